#pragma once
// Recording storage devices: the SD card and one remote disk (SMB or NFS), each
// with the reserve to keep free and the lists of recording directories that
// recycling deletes, oldest first.
//
// Threads: Attach/Detach of the SD card run on the main thread; LoadConfig,
// RefreshRecyclingFileList and Recycle on the recycling thread under the
// agent's mutex. m_mutex guards the lists only; it is always taken after
// the agent's mutex, never before.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct RecycleEntry {
  time_t tMtime;        // last-write time of the directory
  std::string strPath;  // full path of the directory
};

// File type numbers of RefreshRecyclingFileList and Recycle.
enum { RECYCLE_ALL = 0, RECYCLE_VIDEO = 1, RECYCLE_SNAPSHOT = 2 };

constexpr int kDwFail = static_cast<int>(0x80004005);

class CExternalStorage {
 public:
  CExternalStorage(const std::string& path, int type);
  virtual ~CExternalStorage();
  CExternalStorage(const CExternalStorage&) = delete;
  CExternalStorage& operator=(const CExternalStorage&) = delete;

  [[nodiscard]] virtual int LoadConfig() = 0;
  [[nodiscard]] virtual int IsActive() { return m_nEnable; }
  [[nodiscard]] virtual int IsAvailable() = 0;
  // Callers go on whatever these return: a status kept for the slot's form.
  virtual int Attach() = 0;
  virtual int Detach() = 0;

  // Rebuilds the lists of the given file type from the device's trees.
  void RefreshRecyclingFileList(int t);
  // Deletes the oldest directory of one or both lists: -1 for size 0, 0 when
  // the last removal succeeded, 1 when it failed or nothing was there.
  [[nodiscard]] int Recycle(int t, int nSizeMB);
  // Puts the subdirectories of path, oldest first, in front of lst. Symbolic
  // links are never followed: a link is an ordinary non-directory entry.
  [[nodiscard]] static bool FindOldestDirectories(const std::string& path, std::list<RecycleEntry>& lst);
  // Deletes the first entry's directory (never through a symbolic link) and
  // expands the next one. 0 on success, 1 on a file system error. The walk
  // holds a few descriptors and no stack frame per level, whatever the depth.
  [[nodiscard]] static int RemoveDirectory(std::list<RecycleEntry>& lst);
  // Forgets the folders that could not be removed, so that they are tried
  // again: on a reload and when the card goes. Takes m_mutex.
  void ForgetStuckDirs();

  std::atomic<int> m_nEnable{0};  // written on the main thread, read by the recycling thread
  int m_nReserved = 0;            // MB to keep free
  int m_nRecycle = 0;             // 1 when old recordings may be deleted
  std::string m_strMountPoint;    // already under CAMERA_ROOT
  int m_nType;                    // 1 SD card, 2 remote disk
  std::mutex m_mutex;             // guards the three lists below
  std::list<RecycleEntry> m_lstVideoDirs;
  std::list<RecycleEntry> m_lstSnapshotDirs;
  // Folders whose removal failed, oldest failure first (at most
  // kMaxStuckDirs): passed over, so that one of them cannot hold back the
  // rest of the recordings.
  std::list<std::string> m_lstStuckDirs;
  static constexpr size_t kMaxStuckDirs = 256;

 private:
  bool IsStuck(const std::string& path) const;
  // RemoveDirectory on lst, past the heads already known to be stuck; a
  // failed head is reported once, remembered and dropped.
  int RemoveOrPass(std::list<RecycleEntry>& lst);
  void DropStuckHeads(std::list<RecycleEntry>& lst);
};

class CSDCard : public CExternalStorage {
 public:
  CSDCard();
  ~CSDCard() override;
  [[nodiscard]] int LoadConfig() override;
  [[nodiscard]] int IsActive() override { return 0; }
  [[nodiscard]] int IsAvailable() override;
  int Attach() override;
  int Detach() override;

  int m_nAttachToggle = 0;  // number of Attach calls modulo 2
};

class CRemoteStorage : public CExternalStorage {
 public:
  explicit CRemoteStorage(int type);
  [[nodiscard]] int LoadConfig() override;
  [[nodiscard]] int IsAvailable() override { return m_nConfigured; }
  int Attach() override {
    m_nEnable = 1;
    return 0;
  }
  int Detach() override {
    m_nEnable = 0;
    return 0;
  }

  int m_nConfigured = 0;  // 1 when the mount configuration was read
  int m_nNfs = 1;         // 1 NFS, 0 SMB
};

// 1 when the mount table shows a device starting with devPrefix on path.
[[nodiscard]] int IsDeviceMounted(const std::string& path, const std::string& devPrefix);

// Pure helpers over file contents, kept apart for tests.
[[nodiscard]] bool PartitionsListMmcblk(const std::string& partitions);
[[nodiscard]] bool MountsShowDevice(const std::string& mounts, const std::string& path, const std::string& devPrefix);
[[nodiscard]] int ReserveFromEventConfig(const std::string& text);  // "<freespace>" in MB, 64 by default
[[nodiscard]] int RemoteReserveFromCapacity(uint64_t capacityBytes);

struct SpaceInfo {
  uint64_t capacity = 0;
  uint64_t free = 0;
  uint64_t available = 0;
};
[[nodiscard]] bool QuerySpace(const std::string& path, SpaceInfo* info);

// Runs a tool found on PATH with the arguments (no shell) and waits for it.
// Returns its exit status, or -1 when it cannot be found or started.
[[nodiscard]] int RunTool(const std::string& name, const std::vector<std::string>& args);
