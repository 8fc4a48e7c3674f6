/*
 * Checks the storage code directly: reading settings, parsing the partition and mount tables,
 * listing and removing the oldest directories, and attaching or detaching the SD card. Tests that
 * touch files build a TempRoot first, because the storage objects read their settings from files
 * below it as they are constructed. The list functions are then driven with hand-made RecycleEntry
 * lists, and the results are compared with what is left on disk, in the list and in the captured
 * output. Directory times decide what goes first, so the tests set them explicitly after creating
 * the content. Several tests mount a tmpfs below the root to get a file system of known size.
 */
#include "ExtStorage.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/fanotify.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "camera_root.h"
#include "dw_test_util.h"

namespace {

using dwtest::ReadFile;
using dwtest::TempRoot;
using dwtest::WriteFile;
namespace fs = std::filesystem;

// Paths as the camera sees them; the tests join them to a TempRoot before writing.
constexpr char kVrec[] = "/etc/conf.d/vrec_conf.xml";
constexpr char kEvent[] = "/etc/conf.d/event/event_handling_video_conf.xml";
constexpr char kMount[] = "/etc/conf.d/mount.xml";

// ---- configuration ----------------------------------------------------------

TEST(ConfigReading, ReserveFromTheEventConfiguration) {
  struct Case { const char* text; int want; };
  // A missing, empty, zero or negative value falls back to 64, and blanks before the number are
  // skipped.
  const Case cases[] = {
      {"<root><video></video></root>", 64},
      {"<freespace>0</freespace>", 64},
      {"<freespace>-5</freespace>", 64},
      {"<freespace></freespace>", 64},
      {"<freespace>128</freespace>", 128},
      {"<a><freespace>  300</freespace></a>", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReserveFromEventConfig(c.text), c.want);
  }
}

TEST(ConfigReading, RemoteReserveIsATenthOfTheCapacityWithinBounds) {
  struct Case { uint64_t capacity; int want; };
  // Worked in MB: 4 GiB is 4096, a tenth is 409. 1 GiB would give 102 and is raised to 256; 16 GiB
  // would give 1638 and is cut to 1024. 10 GiB lands exactly on the upper bound, and a capacity of
  // 0 still yields the lower one.
  const Case cases[] = {
      {1ull << 30, 256}, {4ull << 30, 409}, {10ull << 30, 1024}, {16ull << 30, 1024}, {0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    EXPECT_EQ(RemoteReserveFromCapacity(c.capacity), c.want);
  }
}

TEST(ConfigReading, SDCardFollowsItsFilesAtEveryLoad) {
  TempRoot root;
  // Built before either file exists, so these are the defaults: no recycling and a reserve of 64.
  CSDCard missing;
  EXPECT_EQ(missing.m_nReserved, 64);
  EXPECT_EQ(missing.m_nRecycle, 0);
  EXPECT_EQ(missing.m_strMountPoint, root / "/tmp/vrecord/videoclips");

  WriteFile(root / kVrec, "<vrec><cyclic_storage>1</cyclic_storage></vrec>");
  WriteFile(root / kEvent, "<e><freespace>128</freespace></e>");
  // A second object is needed here because the constructor is what reads the files just written.
  CSDCard card;
  EXPECT_EQ(card.m_nRecycle, 1);
  EXPECT_EQ(card.m_nReserved, 128);

  // Turning cyclic storage off in the file turns recycling off on reload.
  WriteFile(root / kVrec, "<vrec><cyclic_storage>0</cyclic_storage></vrec>");
  WriteFile(root / kEvent, "<e><freespace>0</freespace></e>");
  // The same object must go back from 1 and 128. A load that only overwrote its fields when it
  // found a positive value would keep the old settings.
  EXPECT_EQ(card.LoadConfig(), 0);
  EXPECT_EQ(card.m_nRecycle, 0);
  EXPECT_EQ(card.m_nReserved, 64);
}

TEST(ConfigReading, RemoteDiskTypeEnableAndRecycle) {
  struct Case {
    const char* text;  // nullptr: no mount.xml
    int configured, enable, recycle, nfs;
    const char* mount;
  };
  // Only smbfs selects the samba directory; cifs, or no type at all, falls back to nfs. A
  // mount.xml counts as configured even without a type, and enable and recycle are read
  // independently of each other.
  const Case cases[] = {
      {nullptr, 0, 0, 0, 1, "/mnt/nfs"},
      {"<m><type>smbfs</type><enable>on</enable><recycle>on</recycle></m>", 1, 1, 1, 0, "/mnt/samba"},
      {"<m><type>nfs</type><enable>off</enable></m>", 1, 0, 0, 1, "/mnt/nfs"},
      {"<m><type>cifs</type><recycle>on</recycle></m>", 1, 0, 1, 1, "/mnt/nfs"},
      {"<m><enable>on</enable></m>", 1, 1, 0, 1, "/mnt/nfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Each case gets a fresh root, so the mount.xml of the case before cannot leak into the one
    // that expects no file.
    TempRoot root;
    if (c.text) WriteFile(root / kMount, c.text);
    CRemoteStorage disk(2);
    EXPECT_EQ(disk.IsAvailable(), c.configured);
    EXPECT_EQ(disk.m_nEnable, c.enable);
    EXPECT_EQ(disk.m_nRecycle, c.recycle);
    EXPECT_EQ(disk.m_nNfs, c.nfs);
    EXPECT_EQ(disk.m_strMountPoint, root / c.mount);
    EXPECT_EQ(disk.m_nReserved, 256);  // no mount point there: the space query fails
  }
}

// Byte counts past 4 GiB must not wrap where size_t and long have 32 bits.
TEST(ConfigReading, RemoteReserveFromTheMountedCapacity) {
  // The sizes are chosen so that 32-bit arithmetic shows: 4 GiB and 12 GiB would wrap to 0 and 6
  // GiB to 2 GiB, and each of these would end at the lower bound of 256 instead of the reserve
  // given here.
  struct Case { const char* size; uint64_t bytes; int reserve; };
  const Case cases[] = {
      {"4g", 4ull << 30, 409},
      {"6g", 6ull << 30, 614},
      {"12g", 12ull << 30, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempRoot root;
    // The size of a tmpfs is a limit and not an allocation, so mounting 12 GiB does not need that
    // much memory. While it is empty, available equals capacity.
    ASSERT_TRUE(root.MountTmpfs("/mnt/samba", c.size));
    SpaceInfo space;
    ASSERT_TRUE(QuerySpace(root / "/mnt/samba", &space));
    EXPECT_EQ(space.capacity, c.bytes);
    EXPECT_EQ(space.available, c.bytes);
    // The type must be smbfs, since that makes the disk measure /mnt/samba, where the tmpfs is. It
    // has to be written before the disk is constructed, and the reserve is worked out although the
    // disk is not enabled.
    WriteFile(root / kMount, "<m><type>smbfs</type></m>");
    CRemoteStorage disk(2);
    EXPECT_EQ(disk.m_nReserved, c.reserve);
  }
}

// ---- /proc files -------------------------------------------------------------

TEST(ProcFiles, PartitionTable) {
  struct Case { const char* text; bool want; };
  const Case cases[] = {
      {"major minor  #blocks  name\n\n   8        0   1000 sda\n", false},
      {"major minor  #blocks  name\n\n 179        0   7761920 mmcblk0\n 179        1   7757824 mmcblk0p1\n", true},
      {" 179        0\n", false},  // the name field is missing
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PartitionsListMmcblk(c.text), c.want);
  }
  TempRoot root;
  CSDCard card;
  EXPECT_EQ(card.IsAvailable(), 0) << "no partition file";
  // The same card object changes its answer once the file appears, so the table is read at each
  // call and not remembered from construction.
  WriteFile(root / "/proc/partitions", cases[1].text);
  EXPECT_EQ(card.IsAvailable(), 1);
}

TEST(ProcFiles, MountTable) {
  // The root and /tmp lines also lead the card's path, but their devices do not carry the card's
  // prefix. A match needs both the directory and the device to fit on one line, which is why
  // /tmp/vrecord alone is not reported.
  const std::string mounts =
      "/dev/root / ext4 rw 0 0\n"
      "/dev/mmcblk0p1 /tmp/vrecord/videoclips vfat rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n";
  struct Case { const char* path; const char* prefix; bool want; };
  const Case cases[] = {
      {"/tmp/vrecord/videoclips", "/dev/mmcblk", true},
      {"/tmp/vrecord/videoclips/sub", "/dev/mmcblk", true},  // the mount directory leads the path
      {"/tmp/vrecord", "/dev/mmcblk", false},
      {"/tmp/vrecord/videoclips", "/dev/sd", false},
      {"/mnt/nfs", "/dev/mmcblk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.prefix);
    EXPECT_EQ(MountsShowDevice(mounts, c.path, c.prefix), c.want);
  }
  TempRoot root;
  EXPECT_EQ(IsDeviceMounted("/tmp/vrecord/videoclips", "/dev/mmcblk"), 0) << "no mount table";
  WriteFile(root / "/proc/mounts", mounts);
  EXPECT_EQ(IsDeviceMounted("/tmp/vrecord/videoclips", "/dev/mmcblk"), 1);
}

// ---- directory expansion -------------------------------------------------------

std::vector<std::string> ListingOrder(const std::string& dir) {
  // The order readdir gives depends on the file system, so expected orders are worked out from the
  // directory itself at run time. The names must stay unsorted here.
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Drops the times, so that a comparison covers just the paths and their order.
std::vector<std::string> Paths(const std::list<RecycleEntry>& lst) {
  std::vector<std::string> out;
  for (const RecycleEntry& e : lst) out.push_back(e.strPath);
  return out;
}

TEST(FindOldestDirectories, OldestFirstAndEqualTimesKeepTheListingOrder) {
  TempRoot root;
  const std::string top = root / "/video";
  for (const char* n : {"a", "b", "c", "d", "e"}) fs::create_directories(top + "/" + n);
  // Directory a gets the latest time although its name sorts first, so ordering by name would
  // fail. The other four tie and must come out as readdir lists them.
  dwtest::SetMtime(top + "/a", 3000);
  for (const char* n : {"b", "c", "d", "e"}) dwtest::SetMtime(top + "/" + n, 1000);

  std::list<RecycleEntry> lst{{9999, "/tail"}};
  ASSERT_TRUE(CExternalStorage::FindOldestDirectories(top, lst));
  std::vector<std::string> want;
  for (const std::string& n : ListingOrder(top))
    if (n != "a") want.push_back(top + "/" + n);
  want.push_back(top + "/a");
  want.push_back("/tail");
  EXPECT_EQ(Paths(lst), want);
}

TEST(FindOldestDirectories, ARecordingFileStopsTheWalkOnlyBelowTheTop) {
  TempRoot root;
  const std::string dir = root / "/video/day";
  for (const char* n : {"d1", "d2", "d3", "d4"}) fs::create_directories(dir + "/" + n);
  WriteFile(dir + "/clip.AVI", "x");
  WriteFile(dir + "/note.txt", "x");
  for (const char* n : {"d1", "d2", "d3", "d4"}) dwtest::SetMtime(dir + "/" + n, 1000);

  // Expanding the head of a non-empty list: entries after the recording are not added.
  std::list<RecycleEntry> lst{{0, dir}};
  ASSERT_TRUE(CExternalStorage::FindOldestDirectories(dir, lst));
  std::vector<std::string> want;
  // Repeats the expected rule: directories listed before clip.AVI count, later ones do not. How
  // many that is varies with the file system. The upper-case ending must match too, while note.txt
  // does not stop the walk.
  for (const std::string& n : ListingOrder(dir)) {
    if (n == "clip.AVI") break;
    if (n[0] == 'd') want.push_back(dir + "/" + n);
  }
  // The parent carries time 0, older than its children's 1000, and still stays behind them: new
  // entries go in front of the existing ones and are sorted only among themselves. Children are
  // therefore removed before their parent.
  want.push_back(dir);
  EXPECT_EQ(Paths(lst), want);

  // At the top of a tree the list is empty and the file does not stop the walk.
  std::list<RecycleEntry> fresh;
  ASSERT_TRUE(CExternalStorage::FindOldestDirectories(dir, fresh));
  EXPECT_EQ(fresh.size(), 4u);
}

TEST(FindOldestDirectories, SymbolicLinksAreNotFollowed) {
  TempRoot root;
  fs::create_directories(root / "/outside/keep");
  fs::create_directories(root / "/video/real");
  // One link lies inside a tree and the other takes the place of a tree's root. The first is left
  // out of the list; the second makes the call fail, as a missing directory does.
  fs::create_directory_symlink(root / "/outside", root / "/video/link");
  fs::create_directory_symlink(root / "/outside", root / "/snapshot");

  std::list<RecycleEntry> lst;
  ASSERT_TRUE(CExternalStorage::FindOldestDirectories(root / "/video", lst));
  EXPECT_EQ(Paths(lst), std::vector<std::string>{root / "/video/real"});
  std::list<RecycleEntry> snap;
  EXPECT_FALSE(CExternalStorage::FindOldestDirectories(root / "/snapshot", snap)) << "a tree root that is a link";
  EXPECT_TRUE(snap.empty());
}

TEST(FindOldestDirectories, MissingDirectoryKeepsTheList) {
  TempRoot root;
  // The entry already in the list shows that a failed listing neither clears nor changes it.
  std::list<RecycleEntry> lst{{1, "/x"}};
  EXPECT_FALSE(CExternalStorage::FindOldestDirectories(root / "/nowhere", lst));
  EXPECT_EQ(lst.size(), 1u);
}

// ---- removal -------------------------------------------------------------------

TEST(RemoveDirectory, KeepsTheParentTimeAndNeverRemovesThroughLinks) {
  TempRoot root;
  fs::create_directories(root / "/outside/precious");
  WriteFile(root / "/outside/precious/f.avi", "keep");
  const std::string old = root / "/video/20260101";
  fs::create_directories(old + "/10");
  WriteFile(old + "/10/a.avi", "x");
  // One link points to a directory and one to a file, both outside the tree. Removal has to delete
  // the links themselves and leave their targets.
  fs::create_directory_symlink(root / "/outside", old + "/10/escape");
  fs::create_symlink(root / "/outside/precious/f.avi", old + "/f.avi");
  fs::create_directories(root / "/video/20260102/11");
  // Set last, because creating the children changes the parent's time. Removing a child would
  // change it as well, so seeing 5000 afterwards proves that the time was put back.
  dwtest::SetMtime(root / "/video", 5000);

  std::list<RecycleEntry> lst{{1, old}, {2, root / "/video/20260102"}};
  EXPECT_EQ(CExternalStorage::RemoveDirectory(lst), 0);
  // symlink_status looks at the name itself instead of following it, so a dangling link left there
  // would also be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_EQ(dwtest::Mtime(root / "/video"), 5000);
  EXPECT_EQ(ReadFile(root / "/outside/precious/f.avi"), "keep");
  // The next directory had its subdirectory put in front of it.
  EXPECT_EQ(Paths(lst), (std::vector<std::string>{root / "/video/20260102/11", root / "/video/20260102"}));
}

TEST(RemoveDirectory, AFailedRemovalKeepsTheEntryAndQuotesThePath) {
  TempRoot root;
  std::list<RecycleEntry> lst{{1, root / "/go\"n&e/dir"}};  // parent missing
  testing::internal::CaptureStdout();
  EXPECT_EQ(CExternalStorage::RemoveDirectory(lst), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lst.size(), 1u);
  // The first line names the parent, which is what is missing, and not dir. An ampersand is put
  // before each quote and each ampersand in the name, so go"n&e is written as go&"n&&e.
  EXPECT_EQ(out.substr(0, out.find('\n')), "[DISKWARDEN] (ExtStorage 89)\"" + root.path() + "/go&\"n&&e\"");
  EXPECT_NE(out.find("\n[DISKWARDEN] (ExtStorage 90)"), std::string::npos) << out;
}

// Folders thousands of levels deep, removed with a descriptor limit below
// their depth and on a 1 MB stack.
TEST(RemoveDirectory, DeepFoldersNeedNeitherADescriptorNorAStackFramePerLevel) {
  struct Case { int levels; rlim_t files; };
  // Each depth is larger than its descriptor limit, so holding one descriptor open per level would
  // fail. With 40,000 levels a 1 MB stack leaves about 26 bytes per level, too little for a
  // recursive call.
  constexpr Case kCases[] = {{3000, 1024}, {15000, 1024}, {40000, 20000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.levels);
    TempRoot root;
    ASSERT_TRUE(root.MountTmpfs("/card", "16m"));
    fs::create_directories(root / "/outside/keep");
    WriteFile(root / "/outside/keep/f.avi", "keep");
    const std::string video = root / "/card/video";
    ASSERT_TRUE(dwtest::MakeDeepFolder(video + "/deep", c.levels, root / "/outside"));
    fs::create_directories(video + "/next/1");
    dwtest::SetMtime(video, 5000);

    std::list<RecycleEntry> lst{{1, video + "/deep"}, {2, video + "/next"}};
    // Starts at a value the test does not accept, so a call that never ran cannot pass as success.
    int result = -1;
    {
      // The inner block limits the lowered descriptor count to the removal; the checks after it
      // run without it.
      dwtest::ScopedLimit files(RLIMIT_NOFILE, c.files);
      ASSERT_TRUE(files.ok());
      ASSERT_TRUE(dwtest::RunWithStack(1 << 20, [&] { result = CExternalStorage::RemoveDirectory(lst); }));
    }
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(video + "/deep")));
    EXPECT_EQ(ReadFile(root / "/outside/keep/f.avi"), "keep") << "the link at the bottom was not followed";
    EXPECT_EQ(dwtest::Mtime(video), 5000);
    EXPECT_EQ(Paths(lst), (std::vector<std::string>{video + "/next/1", video + "/next"}));
  }
}

// The walk keeps a little memory per level: past its depth bound a folder is
// left whole and reported, like any folder that cannot be removed.
TEST(RemoveDirectory, AFolderDeeperThanTheBoundIsLeftAndReported) {
  TempRoot root;
  ASSERT_TRUE(root.MountTmpfs("/card", "16m"));
  const std::string deep = root / "/card/video/deep";
  // 70,000 levels lie beyond the bound of 65,536 that the message below names.
  ASSERT_TRUE(dwtest::MakeDeepFolder(deep, 70000));
  std::list<RecycleEntry> lst{{1, deep}};
  testing::internal::CaptureStdout();
  EXPECT_EQ(CExternalStorage::RemoveDirectory(lst), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lst.size(), 1u);
  EXPECT_TRUE(fs::exists(deep + "/d/d/d"));
  // rfind with position 0 tests whether the output starts with this text. A path of two characters
  // per level can run to about 131,000 characters at the bound, so a failure prints only the first
  // 200.
  EXPECT_EQ(out.rfind("[DISKWARDEN] (ExtStorage 89)\"" + deep + "/d/d/", 0), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("\n[DISKWARDEN] (ExtStorage 90)remove: more than 65536 levels: \"" + deep + "/d/d/"),
            std::string::npos);
}

// A folder moved elsewhere on the card while the walk is inside it. Going
// back up through "..", the walk would land in the folder it was moved to and
// go on removing by name there; it stops instead and reports the folder.
// fanotify holds each open of a folder on the card until the test lets it go,
// so the move happens at a known step of the walk.
TEST(RemoveDirectory, AFolderMovedDuringTheWalkIsNotWalkedOutOf) {
  TempRoot root;
  ASSERT_TRUE(root.MountTmpfs("/card", "16m"));
  const std::string card = root / "/card";
  const std::string old = card + "/video/old", newest = card + "/video/new";
  for (const char* n : {"s1", "s2"}) {
    WriteFile(old + "/" + n + "/c/clip.avi", "x");
    WriteFile(newest + "/" + n + "/keep.avi", "keep");  // the names the walk still has to visit
  }
  struct stat c1, c2;
  // Inode numbers are taken before the walk, because the events deliver an open descriptor and no
  // name. They are how the gate thread recognises the two c folders.
  ASSERT_EQ(stat((old + "/s1/c").c_str(), &c1), 0);
  ASSERT_EQ(stat((old + "/s2/c").c_str(), &c2), 0);
  // Both folders are opened before the mount is watched. The gate thread can then rename relative
  // to these descriptors without opening anything on the card; such an open would wait for an
  // answer that only this same thread can give.
  const int oldFd = open(old.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int newFd = open(newest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(oldFd, 0);
  ASSERT_GE(newFd, 0);
  // Permission events, which hold the opener until they are answered, need a class such as
  // FAN_CLASS_CONTENT.
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (fan < 0 && errno == ENOSYS) {
    close(oldFd);
    close(newFd);
    GTEST_SKIP() << "no fanotify here (qemu-arm does not carry it); the host build runs this test";
  }
  ASSERT_GE(fan, 0) << std::strerror(errno);
  // FAN_MARK_MOUNT covers the whole card through one mark, and FAN_ONDIR is needed because opens
  // of directories are otherwise not reported.
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, card.c_str()), 0)
      << std::strerror(errno);

  // When the walk opens s1/c or s2/c, it is inside s1 or s2: that one moves.
  std::atomic<bool> done{false};
  std::atomic<bool> moved{false};
  // The answers must come from a second thread, since the main thread is blocked inside
  // RemoveDirectory whenever an open is waiting.
  std::thread gate([&] {
    alignas(fanotify_event_metadata) char buf[4096];
    while (!done) {
      pollfd p{fan, POLLIN, 0};
      // The 50 ms timeout lets the loop look at done again when no more events arrive; a poll
      // without one could keep the join waiting forever.
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(fan, buf, sizeof(buf));
      // One read may return several events, and each opener waits for its own answer.
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
        if (m->fd < 0) continue;
        struct stat st;
        // Which of s1 and s2 is entered first depends on the listing order, so either may trigger
        // the move, and moved keeps it to one. The rename happens before the open is allowed, so
        // the walk goes on inside a folder that already has a new parent.
        if (!moved && fstat(m->fd, &st) == 0 && (st.st_ino == c1.st_ino || st.st_ino == c2.st_ino))
          moved = renameat(oldFd, st.st_ino == c1.st_ino ? "s1" : "s2", newFd, "moved") == 0;
        fanotify_response r{m->fd, FAN_ALLOW};
        if (write(fan, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) break;
        close(m->fd);
      }
    }
  });
  std::list<RecycleEntry> lst{{1, old}};
  testing::internal::CaptureStdout();
  const int result = CExternalStorage::RemoveDirectory(lst);
  const std::string out = testing::internal::GetCapturedStdout();
  // Set only after the removal has returned, because every open on the card until then needs the
  // gate thread to answer it.
  done = true;
  gate.join();
  // Closing the group ends the watch. It must come before the checks below, which open files on
  // the card: with the gate thread gone, those opens would never be answered.
  close(fan);
  close(oldFd);
  close(newFd);

  // Without the move the remaining checks would prove nothing. This fatal check comes after the
  // join, as leaving the test with the thread still joinable would end the whole program.
  ASSERT_TRUE(moved);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(lst.size(), 1u);
  EXPECT_EQ(ReadFile(newest + "/s1/keep.avi"), "keep");
  EXPECT_EQ(ReadFile(newest + "/s2/keep.avi"), "keep");
  EXPECT_FALSE(fs::exists(newest + "/moved/c")) << "what was inside when it moved still went";
  // The path is matched only up to /s, because either s1 or s2 may be the one that moved.
  EXPECT_NE(out.find("(ExtStorage 90)remove: moved while it was removed: \"" + old + "/s"), std::string::npos)
      << out;
}

// Names a PC may write on a card, and a folder of 10,000 entries.
TEST(RemoveDirectory, OddNamesAndTenThousandEntries) {
  TempRoot root;
  ASSERT_TRUE(root.MountTmpfs("/card", "64m"));
  const std::string old = root / "/card/video/old";
  constexpr const char* kNames[] = {"new\nline", "quo\"te", "amp&ersand", "-n", " lead", "trail ",
                                    "back\\slash", "\x01", "caf\xc3\xa9", "a.AVI", ".hidden", "..."};
  // Each name serves as a directory, a subdirectory, a file and the target of a relative link, so
  // every kind of entry is removed under it. Names like ... and .hidden start with a dot but are
  // ordinary entries, unlike the two that readdir adds.
  for (const char* n : kNames) {
    SCOPED_TRACE(n);
    const std::string dir = old + "/" + n;
    WriteFile(dir + "/" + n + "/" + n, "x");
    WriteFile(dir + "/clip.avi", "x");
    fs::create_symlink(n, dir + "/link");
  }
  fs::create_directories(old + "/many");
  for (int i = 0; i < 10000; ++i) {
    const std::string entry = old + "/many/" + std::to_string(i);
    // Half the entries are directories and half are empty files, so both ways of removing an entry
    // run 5,000 times in one folder.
    if (i % 2 == 0)
      fs::create_directory(entry);
    else
      WriteFile(entry, "");
  }
  std::list<RecycleEntry> lst{{1, old}};
  EXPECT_EQ(CExternalStorage::RemoveDirectory(lst), 0);
  EXPECT_FALSE(fs::exists(old));
  // The removed folder was the last entry, so there is no next directory to expand and the list
  // ends empty.
  EXPECT_TRUE(lst.empty());
}

// Which kinds lose a directory in one Recycle call.
// The lines a refresh writes, per file type: the video line has a blank
// before its newline, the snapshot line none; a missing tree lists nothing.
TEST(RefreshRecyclingFileList, WritesOneLinePerRebuiltList) {
  TempRoot root;
  CSDCard card;
  const std::string v = card.m_strMountPoint + "/video/old";
  fs::create_directories(v);
  const std::string head = "[CExternalStorage] RefreshRecyclingFileList\r\n";
  const std::string video = "video dir size:1, path:" + v + ", files:0 \n";
  const std::string snapshot = "snapshot dir size:0, path:, files:0\n";
  struct Case { int type; bool video, snapshot; };
  constexpr Case cases[] = {{RECYCLE_ALL, true, true}, {RECYCLE_VIDEO, true, false}, {RECYCLE_SNAPSHOT, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::internal::CaptureStderr();
    card.RefreshRecyclingFileList(c.type);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(head, 0), 0u) << err;
    EXPECT_EQ(err.find(video) != std::string::npos, c.video) << err;
    EXPECT_EQ(err.find(snapshot) != std::string::npos, c.snapshot) << err;
    // The card is shared by the three cases. The size stays at 1 because a video refresh replaces
    // the old list instead of adding to it, and a snapshot refresh leaves the video list alone.
    EXPECT_EQ(card.m_lstVideoDirs.size(), 1u);
  }
}

TEST(Recycle, TheWithinADayRule) {
  struct Case {
    const char* name;
    time_t video, snapshot;  // times of the oldest directories; 0: no such tree
    bool videoGone, snapshotGone;
    int result;
  };
  const time_t t = 1700000000;
  // The older directory goes in any case; the younger goes too when the gap is within the limit,
  // here 24 hours or 86,400 seconds, with the exact boundary included. At two days, 172,800
  // seconds, only the older one goes, whichever kind it is. The result is 1 when there was nothing
  // to remove.
  const Case cases[] = {
      {"same time", t, t, true, true, 0},
      {"snapshot a day younger, within", t, t + 86400, true, true, 0},
      {"snapshot two days younger", t, t + 2 * 86400, true, false, 0},
      {"snapshot two days older", t + 2 * 86400, t, false, true, 0},
      {"video only", t, 0, true, false, 0},
      {"snapshot only", 0, t, false, true, 0},
      {"nothing", 0, 0, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    WriteFile(root / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
    CSDCard card;
    const std::string v = card.m_strMountPoint + "/video/old", s = card.m_strMountPoint + "/snapshot/old";
    if (c.video) {
      fs::create_directories(v);
      dwtest::SetMtime(v, c.video);
    }
    if (c.snapshot) {
      fs::create_directories(s);
      dwtest::SetMtime(s, c.snapshot);
    }
    // Recycle takes its candidates from the lists, so they must be built after the directories
    // exist and have their times.
    card.RefreshRecyclingFileList(RECYCLE_ALL);
    EXPECT_EQ(card.Recycle(RECYCLE_ALL, 24), c.result);
    // A tree that was never created is absent as well, hence the second half of the condition.
    EXPECT_EQ(!fs::exists(v), c.videoGone || !c.video);
    EXPECT_EQ(!fs::exists(s), c.snapshotGone || !c.snapshot);
    // A limit of 0 is refused with -1, whatever the lists hold by then.
    EXPECT_EQ(card.Recycle(RECYCLE_ALL, 0), -1);
  }
}

// ---- attach and detach -------------------------------------------------------------

class SDCardAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    // A recording stand-in for the camera tool, found first on PATH.
    WriteFile(root_ / "/bin/msgctrl", "#!/bin/sh\necho \"$@\" >> \"$CAMERA_ROOT/msgctrl.log\"\n");
    // The script must be executable, or the search along PATH would pass over it.
    fs::permissions(root_ / "/bin/msgctrl", fs::perms::owner_all);
    // Kept so that TearDown can restore it; PATH belongs to the whole process and would otherwise
    // affect later tests.
    oldPath_ = std::getenv("PATH");
    setenv("PATH", (root_ / "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  // The script appends one line per run, so the number of newlines is the number of runs. Before
  // the first run there is no log and the count is 0.
  int ToolRuns() {
    std::string log = ReadFile(root_ / "/msgctrl.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  TempRoot root_;
  std::string oldPath_;
};

TEST_F(SDCardAttach, RecoveryCommandRunsOnEveryOtherAttach) {
  ASSERT_TRUE(root_.MountTmpfs("/tmp/vrecord/videoclips", "8m"));
  CSDCard card;
  // Attaches 1, 3 and 5 run the tool and 2 and 4 do not. The alternation is kept in the card
  // object, so the same one has to be used throughout.
  const int want[] = {1, 1, 2, 2, 3};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    card.Attach();
    EXPECT_EQ(card.m_nEnable, 1);
    EXPECT_EQ(ToolRuns(), want[i]);
  }
  std::string first = ReadFile(root_ / "/msgctrl.log");
  EXPECT_EQ(first.substr(0, first.find('\n')),
            "-f " + CameraPath("/tmp/selfchk/command.fifo") + " -h timer -c sdpopoutrecovery");
}

TEST_F(SDCardAttach, NoMountPointNoRecoveryCommand) {
  // Unlike the test above, nothing creates the card's directory here, so even the first attach
  // must not run the tool.
  CSDCard card;
  card.Attach();
  EXPECT_EQ(ToolRuns(), 0);
}

TEST_F(SDCardAttach, DetachUnmountsOnlyACardMountedThere) {
  struct Case { const char* mounts; bool unmounted; };
  // The same kind of tmpfs is really mounted in both cases; only the device name written to the
  // mount table differs, and that alone decides whether Detach unmounts.
  const Case cases[] = {
      {"/dev/mmcblk0p1 %s vfat rw 0 0\n", true},
      {"/dev/sda1 %s vfat rw 0 0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounts);
    ASSERT_TRUE(root_.MountTmpfs("/tmp/vrecord/videoclips", "8m"));
    CSDCard card;
    char line[512];
    // The table must hold the card's full mount point below the temporary root, because that is
    // the path Detach looks for.
    std::snprintf(line, sizeof(line), c.mounts, card.m_strMountPoint.c_str());
    WriteFile(root_ / "/proc/mounts", line);
    // The made-up entry and the enable flag show that Detach resets both even when it leaves the
    // mount in place.
    card.m_lstVideoDirs.push_back({1, "/x"});
    card.m_nEnable = 1;
    card.Detach();
    EXPECT_EQ(card.m_nEnable, 0);
    EXPECT_TRUE(card.m_lstVideoDirs.empty());
    EXPECT_EQ(!dwtest::IsMountPoint(card.m_strMountPoint), c.unmounted);
    // Clears the mount that the second case leaves behind. After the first case there is nothing
    // to unmount, and the failure is ignored.
    umount2(card.m_strMountPoint.c_str(), MNT_DETACH);
  }
}

}  // namespace
