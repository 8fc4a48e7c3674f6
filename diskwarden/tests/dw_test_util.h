#pragma once
// Helpers shared by the storage agent's tests: a private CAMERA_ROOT, files,
// tmpfs mounts that are always unmounted, and polling with a deadline.

#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dwtest {

namespace fs = std::filesystem;

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void SetMtime(const std::string& path, time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline time_t Mtime(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// True when the real mount table shows something mounted on path.
inline bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, rest;
  while (in >> dev >> dir && std::getline(in, rest)) {
    if (dir == path) return true;
  }
  return false;
}

// Polls pred until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Makes top with a chain of `levels` folders "d" below it and a recording at
// the bottom, beside a link to linkTarget when one is given. One descriptor
// at a time: no path of that length could be opened.
inline bool MakeDeepFolder(const std::string& top, int levels, const std::string& linkTarget = "") {
  fs::create_directories(top);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    int next = mkdirat(fd, "d", 0755) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = openat(fd, "clip.avi", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  bool ok = file >= 0 && (linkTarget.empty() || symlinkat(linkTarget.c_str(), fd, "escape") == 0);
  if (file >= 0) close(file);
  close(fd);
  return ok;
}

// Lowers a resource limit of this process (and of the processes it starts
// meanwhile) for one scope.
class ScopedLimit {
 public:
  ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
    ok_ = getrlimit(resource_, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ok_ = ok_ && setrlimit(resource_, &lowered) == 0;
  }
  ~ScopedLimit() {
    if (ok_) setrlimit(resource_, &old_);
  }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  int resource_;
  rlimit old_{};
  bool ok_ = false;
};

// Runs fn on a thread of its own with a stack of the given size.
inline bool RunWithStack(size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stackBytes) == 0;
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ok = ok && pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  return ok && pthread_join(thread, nullptr) == 0;
}

// A fresh CAMERA_ROOT for one test, removed with whatever was mounted below it.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/dwXXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    setenv("CAMERA_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    std::error_code ec;
    // Never descend into something still mounted: remove_all stays on this tree.
    fs::remove_all(path_, ec);
    unsetenv("CAMERA_ROOT");
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + rel; }

  // Mounts a size-limited tmpfs at root + rel; unmounted by the destructor.
  bool MountTmpfs(const std::string& rel, const std::string& size) {
    const std::string dir = path_ + rel;
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

 private:
  std::string path_;
  std::vector<std::string> mounts_;
};

}  // namespace dwtest
