#include "ExtStorage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "camera_root.h"
#include "unique_fd.h"

namespace {

constexpr uint64_t kMB = 1ull << 20;

const char kSDMountPoint[] = "/tmp/vrecord/videoclips";
const char kVrecConf[] = "/etc/conf.d/vrec_conf.xml";
const char kEventConf[] = "/etc/conf.d/event/event_handling_video_conf.xml";
const char kMountConf[] = "/etc/conf.d/mount.xml";
const char kPartitions[] = "/proc/partitions";
const char kMounts[] = "/proc/mounts";
const char kSelfCheckFifo[] = "/tmp/selfchk/command.fifo";

// Reads at most max bytes of a file as text.
[[nodiscard]] bool ReadHead(const std::string& path, size_t max, std::string* out) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->assign(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd.get(), &(*out)[got], max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

[[nodiscard]] bool ReadAll(const std::string& path, std::string* out) {
  return ReadHead(path, 1u << 20, out);
}

// A path in the error lines: double quotes and ampersands escaped with '&'.
std::string Quoted(const std::string& path) {
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') q += '&';
    q += c;
  }
  return q + "\"";
}

void PrintFsError(int pathLine, const std::string& path, const std::string& text) {
  std::printf("[DISKWARDEN] (ExtStorage %d)%s\n", pathLine, Quoted(path).c_str());
  std::printf("[DISKWARDEN] (ExtStorage %d)%s\n", pathLine + 1, text.c_str());
  std::fflush(stdout);
}

std::string ErrText(const char* op, int err, const std::string& path) {
  return std::string(op) + ": " + std::strerror(err) + ": " + Quoted(path);
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Deeper than this a folder is left in place and reported: the walk keeps a
// few dozen bytes per level, and a card from anywhere must not make it grow
// without bound.
constexpr size_t kMaxRemoveDepth = 65536;

// One directory on the way down: its identity, to check ".." against when we
// come back up, its name in its parent, and its subdirectories still to visit.
struct WalkLevel {
  dev_t dev;
  ino_t ino;
  std::string name;
  std::vector<std::string> subdirs;  // visited from the back
};

// Removes name below dirfd with everything inside. Iterative and holding at
// most three descriptors whatever the depth: a directory's subdirectories are
// listed once, and the walk goes back up through "..", checked against the
// remembered parent, so that a tree moved meanwhile is never walked out of.
// Symbolic links are unlinked, never followed; other file systems are not
// entered. An entry that cannot be removed is noted and the rest still goes;
// a missing entry counts as removed.
class TreeRemover {
 public:
  TreeRemover(int parentFd, const std::string& shown) : parentFd_(parentFd), shown_(shown) {}
  TreeRemover(const TreeRemover&) = delete;
  TreeRemover& operator=(const TreeRemover&) = delete;

  bool Remove(const std::string& name, std::string* errPath, std::string* errText) {
    struct stat top;
    if (fstat(parentFd_, &top) != 0) {
      Note(errno, name);
    } else {
      levels_.push_back(WalkLevel{top.st_dev, top.st_ino, std::string(), {name}});
      Walk(top.st_dev);
    }
    if (errPath_.empty()) return true;
    *errPath = errPath_;
    *errText = errText_;
    return false;
  }

 private:
  int CurFd() const { return curDir_ ? ::dirfd(curDir_.get()) : curFd_ ? curFd_.get() : parentFd_; }

  // Closes the current directory, whichever way it is held.
  void Leave() {
    curDir_.reset();
    curFd_.reset();
  }

  // Full path of child (and of below in it) under the current directory, for
  // the error lines. Built only for the first error: it takes as long as the
  // folder is deep.
  std::string PathOf(const std::string& child, const char* below = nullptr) const {
    std::string path = shown_.substr(0, shown_.rfind('/'));
    for (size_t i = 1; i < levels_.size(); ++i) path += "/" + levels_[i].name;
    path += "/" + child;
    if (below != nullptr) path += std::string("/") + below;
    return path;
  }

  // The first error is the one reported.
  void Note(int err, const std::string& child, const char* below = nullptr) {
    if (!errPath_.empty()) return;
    errPath_ = PathOf(child, below);
    errText_ = ErrText("remove", err, errPath_);
  }

  void NoteText(const std::string& child, const std::string& what) {
    if (!errPath_.empty()) return;
    errPath_ = PathOf(child);
    errText_ = "remove: " + what + ": " + Quoted(errPath_);
  }

  void Walk(dev_t dev) {
    for (;;) {
      WalkLevel& level = levels_.back();
      if (level.subdirs.empty()) {
        if (levels_.size() == 1 || !Ascend()) return;
        continue;
      }
      std::string child = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      Descend(dev, child);
    }
  }

  // Enters child and removes its files; its subdirectories are listed for
  // the walk. On any failure the walk stays where it is.
  void Descend(dev_t dev, const std::string& child) {
    if (levels_.size() > kMaxRemoveDepth) {
      NoteText(child, "more than " + std::to_string(kMaxRemoveDepth) + " levels");
      return;
    }
    const int at = CurFd();
    UniqueFd fd(openat(at, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      int err = errno;
      if (err == ENOTDIR || err == ELOOP) {  // a file or a link: removed itself
        if (unlinkat(at, child.c_str(), 0) == 0) return;
        err = errno;
      }
      if (err != ENOENT) Note(err, child);
      return;
    }
    struct stat st;
    int err = 0;
    if (fstat(fd.get(), &st) != 0)
      err = errno;
    else if (st.st_dev != dev)
      err = EXDEV;  // something mounted there: not ours to empty
    UniqueDir d(err == 0 ? fdopendir(fd.get()) : nullptr);
    if (!d) {
      Note(err != 0 ? err : errno, child);
      return;
    }
    (void)fd.release();  // the stream closes it now
    WalkLevel next{st.st_dev, st.st_ino, child, {}};
    errno = 0;
    while (dirent* e = readdir(d.get())) {
      const char* n = e->d_name;
      if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat est;
        isDir = fstatat(::dirfd(d.get()), n, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
      }
      if (isDir) {
        next.subdirs.emplace_back(n);
      } else if (unlinkat(::dirfd(d.get()), n, 0) != 0 && errno != ENOENT) {
        Note(errno, child, n);
      }
      errno = 0;
    }
    if (errno != 0) Note(errno, child);
    std::reverse(next.subdirs.begin(), next.subdirs.end());
    Leave();
    curDir_ = std::move(d);
    levels_.push_back(std::move(next));
  }

  // Leaves the current directory for its parent and removes it there. False
  // when the parent cannot be reached as the one we came down from.
  bool Ascend() {
    const std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    UniqueFd up;
    if (levels_.size() > 1) {
      up.reset(openat(CurFd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!up) {
        Note(errno, name);
        return false;
      }
      struct stat st;
      const WalkLevel& parent = levels_.back();
      if (fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
        NoteText(name, "moved while it was removed");
        return false;
      }
    }
    // The parent's subdirectories are listed already: a descriptor is enough.
    Leave();
    curFd_ = std::move(up);
    if (unlinkat(CurFd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) Note(errno, name);
    return true;
  }

  const int parentFd_;  // the folder's parent, not ours to close
  const std::string shown_;
  // The directory being emptied: as read (curDir_) or as gone back up to
  // (curFd_); neither at the folder's parent.
  UniqueDir curDir_;
  UniqueFd curFd_;
  std::vector<WalkLevel> levels_;
  std::string errPath_, errText_;
};

bool RemoveAt(int dirfd, const std::string& name, const std::string& shown, std::string* errPath,
              std::string* errText) {
  TreeRemover remover(dirfd, shown);
  return remover.Remove(name, errPath, errText);
}

// Removes the folder p with everything in it and gives its parent back the
// last-write time it had: recording folders are dated by their parents'
// times. False, with the error lines written, when anything failed.
bool RemoveKeepingParentTime(const std::string& p) {
  const std::string parent = ParentOf(p);
  struct stat pst;
  if (lstat(parent.c_str(), &pst) != 0) {
    PrintFsError(89, parent, ErrText("last_write_time", errno, parent));
    return false;
  }
  const UniqueFd parentFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parentFd) {
    PrintFsError(89, parent, ErrText("remove", errno, parent));
    return false;
  }
  std::string errPath, errText;
  if (!RemoveAt(parentFd.get(), p.substr(p.rfind('/') + 1), p, &errPath, &errText)) {
    PrintFsError(89, errPath, errText);
    return false;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, pst.st_mtim};
  if (futimens(parentFd.get(), times) != 0) {
    PrintFsError(89, parent, ErrText("last_write_time", errno, parent));
    return false;
  }
  return true;
}

bool IsRecordingExtension(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return false;
  return std::strcmp(dot, ".AVI") == 0 || std::strcmp(dot, ".JPG") == 0 ||
         std::strcmp(dot, ".avi") == 0 || std::strcmp(dot, ".jpg") == 0;
}

// Reads a directory and its entries' attributes, as a long listing does.
void ListLong(const std::string& path) {
  const UniqueDir d(opendir(path.c_str()));
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    struct stat st;
    fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
  }
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

bool PartitionsListMmcblk(const std::string& partitions) {
  std::istringstream in(partitions);
  std::string line, last;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.find("mmcblk") != std::string::npos) {
      last = line;
      found = true;
    }
  }
  if (!found) return false;
  std::istringstream fields(last);
  std::string major, minor, blocks, name;
  fields >> major >> minor >> blocks >> name;
  return !name.empty();
}

bool MountsShowDevice(const std::string& mounts, const std::string& path,
                      const std::string& devPrefix) {
  std::istringstream in(mounts);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 4095) line.resize(4095);
    std::istringstream fields(line);
    std::string dev, dir;
    if (!(fields >> dev >> dir)) continue;
    if (dev.compare(0, devPrefix.size(), devPrefix) == 0 && path.compare(0, dir.size(), dir) == 0)
      return true;
  }
  return false;
}

int IsDeviceMounted(const std::string& path, const std::string& devPrefix) {
  std::string mounts;
  if (!ReadAll(CameraPath(kMounts), &mounts)) return 0;
  return MountsShowDevice(mounts, path, devPrefix) ? 1 : 0;
}

int ReserveFromEventConfig(const std::string& text) {
  size_t at = text.find("<freespace>");
  if (at == std::string::npos) return 64;
  int n = 0;
  if (std::sscanf(text.c_str() + at, "<freespace>%d</freespace>", &n) < 1 || n <= 0) return 64;
  return n;
}

int RemoteReserveFromCapacity(uint64_t capacityBytes) {
  if (capacityBytes > 10738466815ull) return 1024;
  uint64_t tenth = capacityBytes / 10485760ull;
  return tenth > 256 ? static_cast<int>(tenth) : 256;
}

bool QuerySpace(const std::string& path, SpaceInfo* info) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return false;
  info->capacity = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  info->free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  info->available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

int RunTool(const std::string& name, const std::vector<std::string>& args) {
  // Resolve on PATH here, so that the child only has to exec. Empty PATH
  // entries (the current directory) are not searched.
  const char* pathEnv = std::getenv("PATH");
  std::string found;
  std::istringstream dirs(pathEnv != nullptr ? pathEnv : "/bin:/usr/bin");
  std::string dir;
  while (found.empty() && std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      found = candidate;
  }
  if (found.empty()) return -1;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(found.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);  // the daemon blocks its signals; the tool must not inherit that
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- CExternalStorage ------------------------------------------------------

CExternalStorage::CExternalStorage(const std::string& path, int type)
    : m_strMountPoint(path), m_nType(type) {}

CExternalStorage::~CExternalStorage() {
  m_lstVideoDirs.clear();
  m_lstSnapshotDirs.clear();
}

void CExternalStorage::RefreshRecyclingFileList(int t) {
  std::fprintf(stderr, "[CExternalStorage] RefreshRecyclingFileList\r\n");
  std::lock_guard<std::mutex> lock(m_mutex);
  // Rebuilds one list from its tree and says how it stands; the video line
  // ends with a blank before its newline, the snapshot line does not.
  auto refresh = [this](std::list<RecycleEntry>& lst, const char* kind, const char* end) {
    lst.clear();
    // A tree that cannot be read leaves its list empty; the error is logged.
    (void)FindOldestDirectories(m_strMountPoint + "/" + kind, lst);
    lst.remove_if([this](const RecycleEntry& e) { return IsStuck(e.strPath); });
    std::fprintf(stderr, "%s dir size:%d, path:%s, files:%d%s\n", kind, static_cast<int>(lst.size()),
                 lst.empty() ? "" : lst.front().strPath.c_str(), 0, end);
  };
  if (t == RECYCLE_ALL || t == RECYCLE_VIDEO) refresh(m_lstVideoDirs, "video", " ");
  if (t == RECYCLE_ALL || t == RECYCLE_SNAPSHOT) refresh(m_lstSnapshotDirs, "snapshot", "");
}

bool CExternalStorage::IsStuck(const std::string& path) const {
  return std::find(m_lstStuckDirs.begin(), m_lstStuckDirs.end(), path) != m_lstStuckDirs.end();
}

void CExternalStorage::ForgetStuckDirs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lstStuckDirs.clear();
}

// Without expanding the next head: a stuck folder's parent would list the
// stuck one again in front of itself. The parent goes whole instead.
void CExternalStorage::DropStuckHeads(std::list<RecycleEntry>& lst) {
  while (!lst.empty() && IsStuck(lst.front().strPath)) lst.pop_front();
}

int CExternalStorage::RemoveOrPass(std::list<RecycleEntry>& lst) {
  DropStuckHeads(lst);
  if (lst.empty()) return 1;
  const int result = RemoveDirectory(lst);
  if (result != 0) {
    const std::string p = lst.front().strPath;
    std::fprintf(stderr, "[diskwarden] cannot remove %s: passed over until the card or its settings change\r\n",
                 p.c_str());
    if (m_lstStuckDirs.size() >= kMaxStuckDirs) m_lstStuckDirs.pop_front();
    m_lstStuckDirs.push_back(p);
    lst.pop_front();
  }
  return result;
}

int CExternalStorage::Recycle(int t, int nSizeMB) {
  if (nSizeMB == 0) return -1;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::fprintf(stderr, "[diskwarden] Recycle size:%dMB, FileType:%d\n", nSizeMB, t);
  DropStuckHeads(m_lstVideoDirs);
  DropStuckHeads(m_lstSnapshotDirs);
  const int64_t kDay = 86400;
  if (!m_lstVideoDirs.empty() && !m_lstSnapshotDirs.empty()) {
    int64_t d = static_cast<int64_t>(m_lstSnapshotDirs.front().tMtime) -
                static_cast<int64_t>(m_lstVideoDirs.front().tMtime);
    if (d > kDay) return RemoveOrPass(m_lstVideoDirs);  // video is more than a day older
    if (d < -kDay) t = RECYCLE_SNAPSHOT;                   // snapshots are more than a day older
  }
  int result = 1;
  if ((t == RECYCLE_ALL || t == RECYCLE_SNAPSHOT) && !m_lstSnapshotDirs.empty()) {
    result = RemoveOrPass(m_lstSnapshotDirs);
    if (result == 0 && t == RECYCLE_SNAPSHOT) return 0;
  }
  DropStuckHeads(m_lstVideoDirs);
  if (!m_lstVideoDirs.empty()) result = RemoveOrPass(m_lstVideoDirs);
  return result;
}

bool CExternalStorage::FindOldestDirectories(const std::string& path, std::list<RecycleEntry>& lst) {
  std::fprintf(stderr, "FindOldestDirectories in %s\n", path.c_str());
  // O_NOFOLLOW: a tree root that is a link is not walked into.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueDir d(fd ? fdopendir(fd.get()) : nullptr);
  if (!d) {
    const int err = errno;
    std::fprintf(stderr, "[diskwarden] (%s, %d) err: %s", "FindOldestDirectories", 180, std::strerror(err));
    return false;
  }
  (void)fd.release();  // the stream closes it now
  std::list<RecycleEntry> found;
  while (dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string full = path + "/" + e->d_name;
    struct stat st;
    if (fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      std::printf("[DISKWARDEN] catch exception !!!!\n");
      PrintFsError(208, full, ErrText("status", err, full));
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      found.push_back(RecycleEntry{st.st_mtime, full});
    } else if (IsRecordingExtension(e->d_name) && !lst.empty()) {
      break;  // a directory holding recordings is removed whole
    }
  }
  d.reset();  // the listing is done: nothing stays open across the sync
  if (!found.empty()) {
    found.sort([](const RecycleEntry& a, const RecycleEntry& b) { return a.tMtime < b.tMtime; });  // stable
    lst.splice(lst.begin(), found);
    sync();
  }
  return true;
}

int CExternalStorage::RemoveDirectory(std::list<RecycleEntry>& lst) {
  const std::string p = lst.front().strPath;
  if (!RemoveKeepingParentTime(p)) return 1;
  std::fprintf(stderr, "[diskwarden] (%s, %d), remove dir: %s\r\n", "RemoveDirectory", 94, p.c_str());
  lst.pop_front();
  std::fprintf(stderr, "[diskwarden] (%s, %d), dirlist size: %d\r\n", "RemoveDirectory", 96,
               static_cast<int>(lst.size()));
  // A head that cannot be listed stays a leaf: it is removed whole next time.
  if (!lst.empty()) (void)FindOldestDirectories(lst.front().strPath, lst);
  return 0;
}

// ---- CSDCard ---------------------------------------------------------------

CSDCard::CSDCard() : CExternalStorage(CameraPath(kSDMountPoint), 1) {
  (void)LoadConfig();  // the card's loader cannot fail: missing files give the defaults
}

CSDCard::~CSDCard() { std::fprintf(stderr, "CSDCard::~CSDCard()\r\n"); }

int CSDCard::LoadConfig() {
  std::string text;
  // Recycling follows the device's own setting at every load: absent means off.
  if (ReadHead(CameraPath(kVrecConf), 8191, &text))
    m_nRecycle = text.find("<cyclic_storage>1</cyclic_storage>") != std::string::npos ? 1 : 0;
  else
    m_nRecycle = 0;
  std::fprintf(stderr, "[diskwarden] Recycle enable:%d\r\n", m_nRecycle);
  if (ReadHead(CameraPath(kEventConf), 8191, &text))
    m_nReserved = ReserveFromEventConfig(text);
  else
    m_nReserved = 64;
  return 0;
}

int CSDCard::IsAvailable() {
  std::string partitions;
  if (!ReadAll(CameraPath(kPartitions), &partitions)) return 0;
  return PartitionsListMmcblk(partitions) ? 1 : 0;
}

int CSDCard::Attach() {
  std::fprintf(stderr, "[diskwarden sys](%d)SD card is attached!\n", 491);
  // Reading the listing twice wakes a freshly mounted card's directory cache.
  ListLong(m_strMountPoint);
  usleep(100);
  ListLong(m_strMountPoint);
  m_nEnable = 1;
  m_nAttachToggle = (m_nAttachToggle + 1) % 2;
  struct stat st;
  if (m_nAttachToggle == 1 && stat(m_strMountPoint.c_str(), &st) == 0) {
    // The recovery command is a hint to the self-check service: its outcome changes nothing here.
    (void)RunTool("msgctrl", {"-f", CameraPath(kSelfCheckFifo), "-h", "timer", "-c", "sdpopoutrecovery"});
  }
  SpaceInfo space;
  if (stat(m_strMountPoint.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && QuerySpace(m_strMountPoint, &space)) {
    std::printf("Capacity size: %lluMB\n", static_cast<unsigned long long>(space.capacity / kMB));
    std::fflush(stdout);
    std::printf("Available size: %lluMB\n", static_cast<unsigned long long>(space.available / kMB));
    std::fflush(stdout);
    std::printf("Free size: %lluMB\n", static_cast<unsigned long long>(space.free / kMB));
    std::fflush(stdout);
  }
  return 0;
}

int CSDCard::Detach() {
  std::fprintf(stderr, "[diskwarden] Unmount\r\n");
  m_nEnable = 0;
  if (IsDeviceMounted(m_strMountPoint, "/dev/mmcblk") == 1) {
    sync();
    sync();
    sync();
    umount(m_strMountPoint.c_str());
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lstVideoDirs.clear();
  m_lstSnapshotDirs.clear();
  m_lstStuckDirs.clear();  // the next card may hold the same paths
  return 0;
}

// ---- CRemoteStorage --------------------------------------------------------

CRemoteStorage::CRemoteStorage(int type) : CExternalStorage(CameraPath("/mnt/nfs"), type) {
  if (LoadConfig() == 0) {
    m_nConfigured = 1;
    m_strMountPoint = CameraPath(m_nNfs == 1 ? "/mnt/nfs" : "/mnt/samba");
  }
}

int CRemoteStorage::LoadConfig() {
  m_nReserved = 256;
  m_nEnable = 0;
  m_nRecycle = 0;  // on only where the mount configuration turns it on
  std::string text;
  if (!ReadHead(CameraPath(kMountConf), 4095, &text)) return kDwFail;
  if (text.find("<enable>on</enable>") != std::string::npos) m_nEnable = 1;
  if (text.find("<recycle>on</recycle>") != std::string::npos) m_nRecycle = 1;
  size_t at = text.find("<type>");
  if (at != std::string::npos) {
    std::string fsType = text.substr(at + 6, 7);
    fsType = fsType.substr(0, fsType.find('<'));
    if (fsType.compare(0, 5, "smbfs") == 0) {
      m_nNfs = 0;
      m_strMountPoint = CameraPath("/mnt/samba");
    } else {
      m_nNfs = 1;
      m_strMountPoint = CameraPath("/mnt/nfs");
    }
    SpaceInfo space;
    if (QuerySpace(m_strMountPoint, &space)) m_nReserved = RemoteReserveFromCapacity(space.capacity);
  }
  return 0;
}
