#pragma once

// An owned file descriptor, closed when it goes (move-only).

#include <unistd.h>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_nFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_nFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_nFd; }
  explicit operator bool() const { return m_nFd >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() {
    const int fd = m_nFd;
    m_nFd = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = fd;
  }
  // Closes now and tells whether the close succeeded: after writing a file,
  // a failed close may mean the data did not reach it.
  [[nodiscard]] bool Close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int m_nFd = -1;
};
