#include "fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "camera_root.h"

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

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

UniqueFd CreateNewFile(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

const long STALE_FILE_AGE = 600;

namespace {

// One try at the number `n`: the descriptor, or none with `taken` telling
// whether the name was taken or something else failed (errno tells).
UniqueFd TryExclusiveName(const char* fmt, int n, std::string& path, bool& taken) {
  char name[128];
  std::snprintf(name, sizeof name, fmt, n);
  const std::string candidate = CameraPath(name);
  taken = true;
  // A hand-off file left under this name would make the hand-off fail.
  struct stat st;
  if (::lstat((candidate + ".tmp").c_str(), &st) == 0) return UniqueFd();
  UniqueFd fd = CreateNewFile(candidate);
  if (!fd) {
    taken = errno == EEXIST;
    return fd;
  }
  ::flock(fd.get(), LOCK_EX | LOCK_NB);  // a file this new is nobody else's
  path = candidate;
  return fd;
}

// "N" with N in 1..10000, no leading zero, followed by one of `suffixes`.
bool NumberedName(const std::string& rest, const char* const* suffixes) {
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  if (digits == 0 || digits > 5 || rest[0] == '0') return false;
  const long n = std::strtol(rest.substr(0, digits).c_str(), nullptr, 10);
  if (n < 1 || n > 10000) return false;
  for (const char* const* s = suffixes; *s != nullptr; ++s)
    if (rest.compare(digits, std::string::npos, *s) == 0) return true;
  return false;
}

// The names SweepStaleFiles may remove: this library's files in /tmp and
// the store's temp files (".NAME.XXXXXX") beside them.
bool SweepableName(std::string name) {
  if (!name.empty() && name[0] == '.') {
    if (name.size() < 9 || name[name.size() - 7] != '.') return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    name = name.substr(1, name.size() - 8);
  }
  static const char* const kCopySuffixes[] = {"", ".tmp", ".http.conf", ".http.conf.tmp", nullptr};
  static const char* const kVencSuffixes[] = {"", ".tmp", nullptr};
  static const char kCopy[] = "param.cgi.", kVenc[] = "venc_conf.xml.";
  if (name.compare(0, sizeof kCopy - 1, kCopy) == 0) return NumberedName(name.substr(sizeof kCopy - 1), kCopySuffixes);
  if (name.compare(0, sizeof kVenc - 1, kVenc) == 0) return NumberedName(name.substr(sizeof kVenc - 1), kVencSuffixes);
  return false;
}

// Removes the entry `name` of the open folder when it is a regular file of
// this user, older than `maxAge` seconds and not locked by a living process.
bool RemoveIfStale(int dfd, const char* name, long maxAge, time_t now) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (now - st.st_mtime < maxAge) return false;
  UniqueFd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat fst;
  bool removed = false;
  // The owner holds the lock as long as it lives; the kernel drops it when
  // the process dies, however it dies.
  if (::fstat(fd.get(), &fst) == 0 && fst.st_dev == st.st_dev && fst.st_ino == st.st_ino &&
      ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
    removed = ::unlinkat(dfd, name, 0) == 0;
  return removed;
}

// The store's own temp files ".BASE.XXXXXX" beside `dir`/`base`, left by a
// writer that died between creating and renaming them.
void SweepStaleTemps(const std::string& dir, const std::string& base, long maxAge) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return;
  const time_t now = std::time(nullptr);
  const std::string prefix = "." + base + ".";
  while (struct dirent* e = ::readdir(d.get())) {
    const size_t len = std::strlen(e->d_name);
    if (len != prefix.size() + 6 || std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    RemoveIfStale(::dirfd(d.get()), e->d_name, maxAge, now);
  }
}

}  // namespace

UniqueFd CreateExclusiveFile(const char* fmt, std::string& path) {
  bool taken = true;
  for (int attempt = 0; attempt < 200; ++attempt) {
    UniqueFd fd = TryExclusiveName(fmt, std::rand() % 10000 + 1, path, taken);
    if (fd || !taken) return fd;
  }
  // Most names are taken: try each once (bounded, 10000 at most).
  const int start = std::rand() % 10000;
  for (int i = 0; i < 10000; ++i) {
    UniqueFd fd = TryExclusiveName(fmt, (start + i) % 10000 + 1, path, taken);
    if (fd || !taken) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

int SweepStaleFiles(long maxAgeSeconds) {
  DirHandle d(::opendir(CameraPath("/tmp").c_str()));
  if (!d) return 0;
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    if (!SweepableName(e->d_name)) continue;
    if (RemoveIfStale(::dirfd(d.get()), e->d_name, maxAgeSeconds, now)) ++removed;
  }
  return removed;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return true;
}

bool RewriteFd(int fd, const std::string& data) {
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, data);
}

UniqueFd CopyToNewLockedFile(const std::string& src, const std::string& dst) {
  std::string data;
  if (!ReadWholeFile(src, data)) return UniqueFd();
  UniqueFd fd = CreateNewFile(dst);
  if (!fd) return fd;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  if (!WriteAll(fd.get(), data)) {
    ::unlink(dst.c_str());
    return UniqueFd();
  }
  return fd;
}

bool CopyToNewFile(const std::string& src, const std::string& dst) {
  UniqueFd fd = CopyToNewLockedFile(src, dst);
  if (!fd) return false;
  if (!fd.Close()) {
    ::unlink(dst.c_str());
    return false;
  }
  return true;
}

bool AtomicReplace(const std::string& src, const std::string& dst) {
  std::string data;
  if (!ReadWholeFile(src, data)) return false;
  return AtomicWriteFile(dst, data);
}

bool AtomicWriteFile(const std::string& dst, const std::string& data) {
  size_t slash = dst.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  std::string base = dst.substr(slash == std::string::npos ? 0 : slash + 1);
  SweepStaleTemps(dir, base, STALE_FILE_AGE);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  UniqueFd fd(::mkstemp(&tmp[0]));  // owner-only
  if (!fd) return false;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  struct stat st;
  mode_t mode = ::stat(dst.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The file takes its final mode only once it is complete on disk, just
  // before it replaces the old one.
  bool ok = WriteAll(fd.get(), data) && ::fsync(fd.get()) == 0 && ::fchmod(fd.get(), mode) == 0;
  ok = ok && ::rename(tmp.c_str(), dst.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  fd.reset();  // flushed above; the rename is what counts
  if (!ok) return false;
  // The rename itself reaches the disk with the folder.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return true;
}
