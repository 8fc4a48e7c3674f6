#include "sysmsg/sysmsg.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "unique_fd.h"

struct SysMsgCtrl {
  SysMsgCtrl() = default;
  SysMsgCtrl(const SysMsgCtrl&) = delete;
  SysMsgCtrl& operator=(const SysMsgCtrl&) = delete;
  // The bound name goes with the handle, so that no sender finds it again.
  ~SysMsgCtrl() {
    if (!path.empty()) unlink(path.c_str());
  }

  sysmsg::UniqueFd fd;
  int mode = SYSMSG_MODE_SEND;
  std::string path;  // bound socket of a receiving handle; empty until bound
};

namespace {

constexpr const char kBusDir[] = "/tmp/sysmsg";
constexpr const char kReceiverPrefix[] = "r.";
constexpr int kSendWaitMs = 1000;  // a full receiver queue gets this long to drain

std::string UnderRoot(const std::string& path) {
  const char* root = std::getenv("CAMERA_ROOT");
  if (root == nullptr || *root == '\0') return path;
  std::string mapped(root);
  while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
  return mapped == "/" ? path : mapped + path;
}

// mkdir -p. Only the bus owner's user may add receivers, and only its group may
// send: the folder is never world-writable, whatever the caller's umask.
bool MakeBusDir(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size());
  return true;
}

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One receiver: 0 delivered, 1 stale socket removed, -1 not delivered.
int SendTo(const std::string& path, const SysMsgRecord* record) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return -1;
  // A connected datagram socket can wait for room in this one receiver's queue.
  sysmsg::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == ECONNREFUSED) {
      unlink(path.c_str());  // nobody reads it any more
      return 1;
    }
    return -1;
  }
  int result = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = send(fd.get(), record, sizeof(*record), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof(*record))) {
      result = 0;
      break;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && attempt == 0) {
      pollfd p{fd.get(), POLLOUT, 0};
      poll(&p, 1, kSendWaitMs);
      continue;
    }
    break;
  }
  return result;
}

std::atomic<unsigned> g_nextId{0};

}  // namespace

std::string SYSMSGBusDir() { return UnderRoot(kBusDir); }

int SYSMSGCtrlCreate(HSYSMSGCTRL* phandle, int /*flags*/, int mode) {
  if (phandle == nullptr) return -1;
  *phandle = nullptr;
  auto ctrl = std::make_unique<SysMsgCtrl>();
  ctrl->mode = mode == SYSMSG_MODE_RECV ? SYSMSG_MODE_RECV : SYSMSG_MODE_SEND;
  ctrl->fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!ctrl->fd) return -1;
  if (ctrl->mode == SYSMSG_MODE_RECV) {
    const std::string dir = SYSMSGBusDir();
    sockaddr_un addr;
    std::string path = dir + "/" + kReceiverPrefix + std::to_string(getpid()) + "." +
                       std::to_string(g_nextId.fetch_add(1));
    if (!MakeBusDir(dir) || !FillAddress(path, &addr)) return -1;
    unlink(path.c_str());  // left by an earlier process with the same pid
    if (bind(ctrl->fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
    ctrl->path = std::move(path);
    chmod(ctrl->path.c_str(), 0660);
  }
  *phandle = ctrl.release();
  return 0;
}

int SYSMSGCtrlRecv(HSYSMSGCTRL handle, SysMsgRecord* record, int timeout_ms) {
  if (handle == nullptr || record == nullptr || handle->mode != SYSMSG_MODE_RECV) return -1;
  const long long deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    long long left = deadline - NowMs();
    if (left < 0) left = 0;
    pollfd p{handle->fd.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      if (left == 0) return -1;
      continue;
    }
    if (ready <= 0) return -1;
    SysMsgRecord in;
    ssize_t n = recv(handle->fd.get(), &in, sizeof(in), MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof(in))) {
      in.prog[sizeof(in.prog) - 1] = '\0';
      in.msg[sizeof(in.msg) - 1] = '\0';
      *record = in;
      return 0;
    }
    // A datagram of another size is not a record: drop it and keep waiting.
    if (NowMs() >= deadline) return -1;
  }
}

int SYSMSGCtrlSend(HSYSMSGCTRL handle, const SysMsgRecord* record) {
  if (handle == nullptr || record == nullptr) return -1;
  const std::string dir = SYSMSGBusDir();
  const sysmsg::UniqueDir d(opendir(dir.c_str()));
  if (!d) return errno == ENOENT ? 0 : -1;  // no receiver yet
  int result = 0;
  while (dirent* e = readdir(d.get())) {
    if (std::strncmp(e->d_name, kReceiverPrefix, sizeof(kReceiverPrefix) - 1) != 0) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (SendTo(path, record) < 0) result = -1;
  }
  return result;
}

int SYSMSGCtrlDelete(HSYSMSGCTRL* phandle) {
  if (phandle == nullptr || *phandle == nullptr) return -1;
  // The handle's own destructor unbinds and closes it.
  std::unique_ptr<SysMsgCtrl> ctrl(std::exchange(*phandle, nullptr));
  return 0;
}
