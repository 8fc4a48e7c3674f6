#pragma once

#include <unistd.h>

#include <utility>

namespace kestrel {

// Owns one file descriptor and closes it when it goes out of scope; release()
// hands it to whatever takes it over (an Asio socket or descriptor).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }

  [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

  void reset(int fd = -1) {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int m_fd = -1;
};

}  // namespace kestrel
