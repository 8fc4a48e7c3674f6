#pragma once
// The storage agent: owns the devices, follows SD card uevents on the main
// thread and runs RecyclingProc (message bus, free-space check) on a second one.
//
// Lock order: m_mutex first, then a device's m_mutex; never the other way.

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ExtStorage.h"
#include "unique_fd.h"

typedef void (*DevMgrLogFn)(int level, const char* fmt, ...);

class CExtStorageDevMgr {
 public:
  explicit CExtStorageDevMgr(DevMgrLogFn pfnLog);
  ~CExtStorageDevMgr();
  CExtStorageDevMgr(const CExtStorageDevMgr&) = delete;
  CExtStorageDevMgr& operator=(const CExtStorageDevMgr&) = delete;

  // Opens the uevent socket, builds the device list, starts RecyclingProc.
  // 0, or 0x80004005 when the socket cannot be set up. Main thread.
  [[nodiscard]] int Init();
  // The uevent loop; returns once runFlag is 0. pfnAfterWait, when given, runs
  // every time the wait returns (signal work). Main thread, signals blocked
  // outside the wait.
  void Run(const std::atomic<int>& runFlag, void (*pfnAfterWait)() = nullptr);
  // Stops the thread and frees the devices. Main thread.
  void Deinit();
  // Periodic free-space check and recycling. Recycling thread.
  void CheckFreeSpace();
  // Handles one bus record (reload requests). Recycling thread.
  void HandleRecord(int type, const char* msg);

  static void RecyclingProc(CExtStorageDevMgr* mgr);

  // Guards the three fields below and every use of a device by RecyclingProc.
  std::mutex m_mutex;
  // The devices in the order added: m_SDCard, then the remote disk when it is
  // configured. Views only; the agent owns both.
  std::list<CExternalStorage*> m_lstDevices;
  std::unique_ptr<CRemoteStorage> m_pRemoteDisk;  // the remote disk, from Init to Deinit
  time_t m_tLastCheck = 0;                        // last free-space check
  CSDCard m_SDCard;
  UniqueFd m_nUeventSock;  // empty (-1) when closed
  std::unique_ptr<std::thread> m_pRecyclingProcThrd;
  std::atomic<int> m_bRunning{0};
  DevMgrLogFn m_pfnLog;
};

// Blocks SIGINT, SIGHUP and SIGTERM in the calling thread: the daemon lets
// them in only during the main thread's uevent wait.
void BlockAgentSignals();

// Device type named by a bus message: 1 SD card, 2 remote disk, 0 none.
[[nodiscard]] int DeviceTypeFromMessage(const char* msg);
