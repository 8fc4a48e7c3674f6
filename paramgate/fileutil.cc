#include "fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "camera_root.h"

namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(w);
  }
  return true;
}

}  // namespace

int CreateNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int CreateExclusiveFile(const char* fmt, std::string& path) {
  // Bounded: with 10000 names a full folder is a failure, not a loop.
  for (int attempt = 0; attempt < 200; ++attempt) {
    char name[128];
    std::snprintf(name, sizeof name, fmt, std::rand() % 10000 + 1);
    std::string candidate = CameraPath(name);
    int fd = CreateNewFile(candidate);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return true;
}

bool RewriteFd(int fd, const std::string& data) {
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, data);
}

bool CopyToNewFile(const std::string& src, const std::string& dst) {
  std::string data;
  if (!ReadWholeFile(src, data)) return false;
  int fd = CreateNewFile(dst);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data);
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(dst.c_str());
  return ok;
}

bool AtomicReplace(const std::string& src, const std::string& dst) {
  std::string data;
  if (!ReadWholeFile(src, data)) return false;
  return AtomicWriteFile(dst, data);
}

bool AtomicWriteFile(const std::string& dst, const std::string& data) {
  size_t slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  std::string tmp = dir + "/." + dst.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  int fd = ::mkstemp(&tmp[0]);
  if (fd < 0) return false;
  struct stat st;
  mode_t mode = ::stat(dst.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  bool ok = WriteAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}
