/*
 * Closes the held descriptor when another, or none, replaces it.
 */
#include "testkit/unique_fd.h"

#include <unistd.h>

namespace testkit {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(m_fd, fd);
  if (old >= 0) ::close(old);
}

}  // namespace testkit
