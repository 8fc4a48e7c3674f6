/*
 * Keeps camera storage above its free-space reserve by deleting old recordings. Init must succeed
 * before the uevent loop can wait; that loop only attaches or detaches the SD card, while the
 * recycling thread alternates between one bus message and one free-space check. A reload message
 * rereads a device's settings and rebuilds or empties its lists, which the next check draws on.
 * The two threads meet in the device list, the running flag and the devices' own state. Deinit
 * ends the thread before it frees the remote disk.
 */
#include "ExtStorageDevMgr.h"

#include <errno.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bus_handle.h"

namespace {
constexpr uint64_t kMB = 1ull << 20;
constexpr int kRecvWaitMs = 3000;
// Compared with <=, so a new check needs at least 21 seconds since the last one.
constexpr time_t kCheckInterval = 20;
}  // namespace

// Compares prefixes, so text after the name is ignored: "sd1" gives 1 as "sd" does. The result is
// matched against m_nType in HandleRecord.
int DeviceTypeFromMessage(const char* msg) {
  if (std::strncmp(msg, "sd", 2) == 0) return 1;
  if (std::strncmp(msg, "rmdsk", 5) == 0) return 2;
  if (std::strncmp(msg, "remotedisk", 10) == 0) return 2;
  return 0;
}

void BlockAgentSignals() {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
}

CExtStorageDevMgr::CExtStorageDevMgr(DevMgrLogFn pfnLog) : m_pfnLog(pfnLog) {}

CExtStorageDevMgr::~CExtStorageDevMgr() {
  // Normally Deinit has run; make sure no thread or heap device outlives us.
  if (m_pRecyclingProcThrd || m_nUeventSock) Deinit();
}

int CExtStorageDevMgr::Init() {
  UniqueFd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!sock) {
    if (m_pfnLog != nullptr) m_pfnLog(0, "error getting socket: %s", std::strerror(errno));
    m_nUeventSock.reset();
    return kDwFail;
  }
  int bufSize = 16777216;
  // Uevents come in bursts, and a full buffer drops them. The result is ignored: without the
  // privilege to force the size, the socket works with its default buffer.
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bufSize, sizeof(bufSize));
  sockaddr_nl addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = static_cast<__u32>(getpid());
  addr.nl_groups = 1;
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (m_pfnLog != nullptr) m_pfnLog(0, "bind failed: %s", std::strerror(errno));
    m_nUeventSock.reset();
    return kDwFail;
  }
  m_nUeventSock = std::move(sock);
  // Set before the thread starts, as RecyclingProc would leave its loop at once on 0.
  m_bRunning = 1;

  if (m_SDCard.IsAvailable()) m_SDCard.Attach();

  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The SD card is listed even when absent, since a later uevent may attach it. The remote disk
    // is listed only when its configuration was read.
    m_lstDevices.push_back(&m_SDCard);
    auto remote = std::make_unique<CRemoteStorage>(2);
    if (remote->IsAvailable()) {
      remote->Attach();
      m_lstDevices.push_back(remote.get());
      m_pRemoteDisk = std::move(remote);
    }
  }

  if (m_pRecyclingProcThrd == nullptr) {
    std::fprintf(stderr, "create m_pRecyclingProcThrd\r\n");
    m_pRecyclingProcThrd = std::make_unique<std::thread>(&CExtStorageDevMgr::RecyclingProc, this);
    std::fprintf(stderr, "create m_pRecyclingProcThrd success\r\n");
  }
  return 0;
}

void CExtStorageDevMgr::Run(const std::atomic<int>& runFlag, void (*pfnAfterWait)()) {
  if (!m_nUeventSock && Init() != 0) return;
  // The daemon keeps its signals blocked and lets them in only during the wait,
  // so that one arriving just before the wait is not lost.
  sigset_t waitMask;
  // With a null new set this only reads the current mask.
  pthread_sigmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGHUP);
  sigdelset(&waitMask, SIGTERM);
  char buf[4096];
  while (runFlag != 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_nUeventSock.get(), &readable);
    int ready = pselect(m_nUeventSock.get() + 1, &readable, nullptr, nullptr, nullptr, &waitMask);
    // Runs before the result is tested, because a signal makes pselect return -1 and its work
    // would otherwise be skipped.
    if (pfnAfterWait != nullptr) pfnAfterWait();
    if (ready <= 0 || !FD_ISSET(m_nUeventSock.get(), &readable)) continue;
    std::memset(buf, 0, sizeof(buf));
    // MSG_DONTWAIT keeps a false readiness report from blocking here, where the signals are
    // blocked and could not end the wait.
    ssize_t n = recv(m_nUeventSock.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) continue;
    if (std::strncmp(buf, "add@/block/mmcblk", 17) == 0) {
      if (m_SDCard.IsAvailable()) m_SDCard.Attach();
    } else if (std::strncmp(buf, "remove@/block/mmcblk", 20) == 0) {
      if (m_pfnLog != nullptr) m_pfnLog(0, "[diskwarden](%d)SD card is detached!\n", 184);
      m_SDCard.Detach();
    }
  }
}

void CExtStorageDevMgr::Deinit() {
  m_bRunning = 0;
  m_nUeventSock.reset();  // only the main thread uses it
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (CExternalStorage* dev : m_lstDevices) {
      std::lock_guard<std::mutex> devLock(dev->m_mutex);
      dev->m_lstVideoDirs.clear();
      dev->m_lstSnapshotDirs.clear();
    }
  }
  if (m_pRecyclingProcThrd) {
    std::fprintf(stderr, "delete m_pRecyclingProcThrd\r\n");
    // Joined without m_mutex: the thread may need that lock to finish its round, and holding it
    // here would deadlock. The wait can last a full receive timeout.
    m_pRecyclingProcThrd->join();
    m_pRecyclingProcThrd.reset();
    std::fprintf(stderr, "delete m_pRecyclingProcThrd success\r\n");
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The list holds plain pointers, so it is emptied before the remote disk is destroyed.
  m_lstDevices.clear();
  m_pRemoteDisk.reset();
}

void CExtStorageDevMgr::HandleRecord(int type, const char* msg) {
  const int devType = DeviceTypeFromMessage(msg);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (devType == 0 || type != 2) return;
  for (CExternalStorage* dev : m_lstDevices) {
    if (dev->m_nType != devType) continue;
    // A remote disk whose file is gone keeps the defaults its loader set; the
    // lists follow m_nRecycle below either way.
    (void)dev->LoadConfig();
    // Takes the device's m_mutex itself, so devLock is held only around the direct clearing below.
    dev->ForgetStuckDirs();  // a reload tries every folder again
    if (dev->m_nRecycle == 0) {
      std::lock_guard<std::mutex> devLock(dev->m_mutex);
      dev->m_lstVideoDirs.clear();
      dev->m_lstSnapshotDirs.clear();
    } else {
      dev->RefreshRecyclingFileList(RECYCLE_ALL);
    }
    break;
  }
}

void CExtStorageDevMgr::RecyclingProc(CExtStorageDevMgr* mgr) {
  // Signals belong to the main thread, whose wait they interrupt.
  BlockAgentSignals();

  // The idle benchmark searches the daemon's output for this wording to know that it is up.
  std::fprintf(stderr, "[diskwarden] recycle threadshold:%d (MB)\r\n", mgr->m_SDCard.m_nReserved);
  const BusHandle handle = OpenBus(SYSMSG_MODE_RECV);
  while (mgr->m_bRunning != 0) {
    try {
      SysMsgRecord record;
      std::memset(&record, 0, sizeof(record));
      // Stays -1 without a bus handle, so the empty record is not handled as a message; free space
      // is still checked, paced by the sleep.
      int got = -1;
      if (handle) {
        got = SYSMSGCtrlRecv(handle.get(), &record, kRecvWaitMs);
      } else {
        sleep(3);
      }
      if (got == 0) {
        std::fprintf(stderr, "[diskwarden] sysmsgctrl type:%d, msg:%s, prog:%s\n", record.type, record.msg,
                     record.prog);
        mgr->HandleRecord(record.type, record.msg);
      }
      mgr->CheckFreeSpace();
    } catch (const std::exception& e) {
      // A failed allocation or library error ends this round, not the thread.
      std::fprintf(stderr, "[diskwarden] recycling round failed: %s\n", e.what());
    }
  }
  std::fprintf(stderr, "exit m_pRecyclingProcThrd\r\n");
  // The handle is released on the way out, after this line.
}

void CExtStorageDevMgr::CheckFreeSpace() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_lstDevices.empty()) return;
  const time_t now = time(nullptr);
  if (now - m_tLastCheck <= kCheckInterval) return;
  for (CExternalStorage* dev : m_lstDevices) {
    // The SD card's IsActive returns 0, so it is checked only while recycling is on; an attached
    // remote disk is checked either way.
    if (dev->IsActive() == 0 && dev->m_nRecycle == 0) continue;
    struct stat st;
    if (stat(dev->m_strMountPoint.c_str(), &st) != 0) {
      // Stamped on failure too, so a missing mount point is retried after the interval and not
      // every round.
      m_tLastCheck = now;
      continue;
    }
    SpaceInfo space;
    const bool queried = QuerySpace(dev->m_strMountPoint, &space);
    const uint64_t capacityMB = queried ? space.capacity / kMB : 0;
    const uint64_t freeMB = queried ? space.free / kMB : 0;
    std::printf("MountPath: %s, Capacity: %lluMB, Reserved:%d(MB), FreeSpace: %lluMB\n",
                dev->m_strMountPoint.c_str(), static_cast<unsigned long long>(capacityMB), dev->m_nReserved,
                static_cast<unsigned long long>(freeMB));
    std::fflush(stdout);
    m_tLastCheck = now;
    if (!queried || capacityMB == 0) continue;
    if (dev->m_nRecycle == 0) continue;  // an active device without recycling is only reported
    int64_t reserved = dev->m_nReserved;
    // A reserve of 8000 MB on a 4000 MB device becomes 1000 MB; otherwise the free space could
    // never reach it.
    if (reserved > static_cast<int64_t>(capacityMB)) reserved = static_cast<int64_t>(capacityMB / 4);
    // Compare with the reserve actually in use: a reserve cut down for a small
    // device must not make its recordings go while it has more than that free.
    if (static_cast<int64_t>(freeMB) >= reserved) continue;
    // With 1000 MB reserved and 900 MB free, the size passed is 110. It is at least 11 here, so
    // the -1 for size 0 cannot occur. A result of 1 means a failed removal or nothing to delete,
    // so the lists are rebuilt for the next check.
    if (dev->Recycle(RECYCLE_ALL, static_cast<int>(reserved - static_cast<int64_t>(freeMB) + 10)) == 1)
      dev->RefreshRecyclingFileList(RECYCLE_ALL);
  }
}
