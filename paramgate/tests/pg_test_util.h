#pragma once

// Shared helpers for paramgate tests: a fresh CAMERA_ROOT made from the
// sample configuration tree, and a real system-manager fifo that the test
// reads itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pgtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A temp dir (short: socket paths are limited) holding a copy of the sample
// tree plus an empty tmp/, exported as CAMERA_ROOT for the object's life.
class TempCameraRoot {
 public:
  // `parent` is where the root is made (a tmpfs such as /dev/shm stands in
  // for the camera's RAM-backed /tmp in benchmarks).
  explicit TempCameraRoot(bool withSample = true, const std::string& parent = "/tmp") {
    std::string dir = parent + "/pgr.XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) std::abort();
    root_ = dir;
    if (withSample) {
      std::filesystem::copy(PARAMGATE_SAMPLE_ROOT, root_, std::filesystem::copy_options::recursive);
    }
    std::filesystem::create_directories(root_ + "/tmp");
    const char* old = std::getenv("CAMERA_ROOT");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("CAMERA_ROOT", root_.c_str(), 1);
  }
  ~TempCameraRoot() {
    if (had_) ::setenv("CAMERA_ROOT", saved_.c_str(), 1); else ::unsetenv("CAMERA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempCameraRoot(const TempCameraRoot&) = delete;
  TempCameraRoot& operator=(const TempCameraRoot&) = delete;

  const std::string& root() const { return root_; }
  // A camera path under this root.
  std::string Path(const std::string& camera) const { return root_ + camera; }
  // Files left in the root's tmp/ (working copies, hand-off files); the
  // fifo and the Sets' lock file belong there.
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/tmp")) {
      std::string n = e.path().filename().string();
      if (n != "sys_mgr.fifo" && n != "paramgate.lock") names.push_back(n);
    }
    return names;
  }

 private:
  std::string root_, saved_;
  bool had_ = false;
};

// The system manager's end of "/tmp/sys_mgr.fifo" under the root: held open
// for reading (non-blocking) so that writers never block; Drain() returns
// what was written so far.
class FifoReader {
 public:
  explicit FifoReader(const TempCameraRoot& root) : path_(root.Path("/tmp/sys_mgr.fifo")) {
    if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) std::abort();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) std::abort();
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN (writer open, nothing more) or 0 (no writer)
    }
    return out;
  }
  // Records ("%c %s $\n"), one per element, without the newline.
  std::vector<std::string> Records() {
    std::vector<std::string> recs;
    std::istringstream in(Drain());
    std::string line;
    while (std::getline(in, line)) recs.push_back(line);
    return recs;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The hand-off path of a record "C /path $".
inline std::string RecordPath(const std::string& record) {
  if (record.size() < 5) return std::string();
  return record.substr(2, record.size() - 4);
}

}  // namespace pgtest
