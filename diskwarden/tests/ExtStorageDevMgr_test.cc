#include "ExtStorageDevMgr.h"

#include <gtest/gtest.h>

#include "dw_test_util.h"

namespace {

using dwtest::TempRoot;
using dwtest::WriteFile;
namespace fs = std::filesystem;

TEST(DeviceTypeFromMessage, Prefixes) {
  struct Case { const char* msg; int want; };
  const Case cases[] = {
      {"sd", 1}, {"sdcard", 1}, {"s", 0}, {"rmdsk", 2}, {"rmdsk2", 2},
      {"remotedisk", 2}, {"remote", 0}, {"", 0}, {"SD", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(DeviceTypeFromMessage(c.msg), c.want);
  }
}

TEST(Agent, InitListsTheSDCardFirstAndKeepsARemoteDiskOnlyWhenConfigured) {
  struct Case { const char* mountXml; size_t devices; int remoteActive; };
  const Case cases[] = {
      {nullptr, 1, 0},
      {"<m><type>smbfs</type><enable>on</enable></m>", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mountXml ? c.mountXml : "(no mount.xml)");
    TempRoot root;
    if (c.mountXml) WriteFile(root / "/etc/conf.d/mount.xml", c.mountXml);
    CExtStorageDevMgr mgr(nullptr);
    ASSERT_EQ(mgr.Init(), 0);
    EXPECT_GE(mgr.m_nUeventSock.get(), 0);
    EXPECT_EQ(mgr.m_bRunning, 1);
    EXPECT_NE(mgr.m_pRecyclingProcThrd, nullptr);
    {
      std::lock_guard<std::mutex> lock(mgr.m_mutex);
      ASSERT_EQ(mgr.m_lstDevices.size(), c.devices);
      EXPECT_EQ(mgr.m_lstDevices.front(), &mgr.m_SDCard);
      if (c.devices == 2) {
        EXPECT_EQ(mgr.m_lstDevices.back()->m_nType, 2);
        EXPECT_EQ(mgr.m_lstDevices.back()->IsActive(), c.remoteActive);
      }
    }
    mgr.Deinit();
    EXPECT_EQ(mgr.m_pRecyclingProcThrd, nullptr);
    EXPECT_EQ(mgr.m_nUeventSock.get(), -1);
    EXPECT_TRUE(mgr.m_lstDevices.empty());
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Fill(const std::string& path, size_t mb) { WriteFile(path, std::string(mb << 20, 'z')); }

// An SD card as a size-limited tmpfs with cyclic storage on and the given reserve.
class FreeSpaceCheck : public ::testing::Test {
 protected:
  void Prepare(const std::string& size, int reserveMB, bool freshRoot = true) {
    if (freshRoot) Reset();
    ASSERT_TRUE(root_->MountTmpfs("/tmp/vrecord/videoclips", size));
    WriteFile(*root_ / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
    WriteFile(*root_ / "/etc/conf.d/event/event_handling_video_conf.xml",
              "<freespace>" + std::to_string(reserveMB) + "</freespace>");
    mgr_.reset(new CExtStorageDevMgr(nullptr));
    mgr_->m_lstDevices.push_back(&mgr_->m_SDCard);
    card_ = mgr_->m_SDCard.m_strMountPoint;
  }
  // A fresh root and agent; the old agent goes before its root.
  void Reset() {
    if (mgr_) mgr_->Deinit();
    mgr_.reset();
    root_.reset();  // its destructor clears CAMERA_ROOT
    root_.reset(new TempRoot);
  }
  void TearDown() override {
    if (mgr_) mgr_->Deinit();
    mgr_.reset();
    root_.reset();
  }
  // One check, with the 20 s pacing taken out.
  void Check() {
    mgr_->m_tLastCheck = 0;
    mgr_->CheckFreeSpace();
  }
  std::string Dir(const std::string& rel, time_t mtime) {
    fs::create_directories(card_ + rel);
    dwtest::SetMtime(card_ + rel, mtime);
    return card_ + rel;
  }
  std::vector<std::string> Existing(const std::vector<std::string>& dirs) {
    std::vector<std::string> out;
    for (const std::string& d : dirs)
      if (fs::exists(d)) out.push_back(d.substr(card_.size()));
    return out;
  }

  std::unique_ptr<TempRoot> root_{new TempRoot};
  std::unique_ptr<CExtStorageDevMgr> mgr_;
  std::string card_;
};

TEST_F(FreeSpaceCheck, RemovesTheOldestDirectoriesOneListEntryPerCheck) {
  Prepare("16m", 8);
  const time_t day = 1700000000;
  // Children first: creating them changes the parents' times.
  WriteFile(card_ + "/video/d1/h/clip.avi", "v");
  WriteFile(card_ + "/video/d2/h1/clip.avi", "v");
  WriteFile(card_ + "/video/d2/h2/clip.avi", "v");
  WriteFile(card_ + "/snapshot/s1/pic.jpg", "s");
  WriteFile(card_ + "/snapshot/s2/pic.jpg", "s");
  const std::vector<std::string> all = {
      Dir("/video/d1/h", day), Dir("/video/d2/h1", day + 200), Dir("/video/d2/h2", day + 100),
      Dir("/video/d1", day),   Dir("/video/d2", day + 300),    Dir("/snapshot/s1", day + 3600),
      Dir("/snapshot/s2", day + 7200)};
  dwtest::SetMtime(card_ + "/video", 4242);
  dwtest::SetMtime(card_ + "/video/d2", day + 300);

  Check();  // plenty of space: nothing happens
  EXPECT_EQ(Existing(all).size(), all.size());
  EXPECT_TRUE(mgr_->m_SDCard.m_lstVideoDirs.empty());

  Fill(card_ + "/filler", 10);  // now below the 8 MB reserve
  struct Step { std::vector<std::string> left; };
  const Step steps[] = {
      // empty lists: only rebuilt
      {{"/video/d1/h", "/video/d2/h1", "/video/d2/h2", "/video/d1", "/video/d2", "/snapshot/s1", "/snapshot/s2"}},
      // oldest of each kind, within a day: s1 and d1 (whole)
      {{"/video/d2/h1", "/video/d2/h2", "/video/d2", "/snapshot/s2"}},
      // d2 was expanded: its oldest child h2 goes with s2
      {{"/video/d2/h1", "/video/d2"}},
      {{"/video/d2"}},
      {{}},
      {{}},  // both lists empty: rebuilt from empty trees
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE("check " + std::to_string(i + 1));
    Check();
    EXPECT_EQ(Existing(all), steps[i].left);
    EXPECT_EQ(dwtest::Mtime(card_ + "/video"), 4242) << "parent time kept";
    if (fs::exists(card_ + "/video/d2")) {
      EXPECT_EQ(dwtest::Mtime(card_ + "/video/d2"), day + 300);
    }
  }
  EXPECT_TRUE(fs::exists(card_ + "/filler")) << "files outside the trees stay";
}

// A folder 3,000 levels deep among the oldest, with 1,024 descriptors: it
// goes at the first check that removes, and the next oldest at the following.
TEST_F(FreeSpaceCheck, ADeepOldestFolderGoesAndTheNextOldestFollow) {
  Prepare("16m", 8);
  const time_t day = 1700000000;
  ASSERT_TRUE(dwtest::MakeDeepFolder(card_ + "/video/deep", 3000));
  WriteFile(card_ + "/video/n1/clip.avi", "v");
  WriteFile(card_ + "/video/n2/clip.avi", "v");
  const std::vector<std::string> all = {Dir("/video/deep", day), Dir("/video/n1", day + 100),
                                        Dir("/video/n2", day + 200)};
  Fill(card_ + "/filler", 10);
  dwtest::ScopedLimit files(RLIMIT_NOFILE, 1024);
  ASSERT_TRUE(files.ok());
  const std::vector<std::vector<std::string>> left = {
      {"/video/deep", "/video/n1", "/video/n2"},  // lists built
      {"/video/n1", "/video/n2"},
      {"/video/n2"},
      {},
  };
  for (size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE("check " + std::to_string(i + 1));
    Check();
    EXPECT_EQ(Existing(all), left[i]);
  }
}

// A folder that cannot be removed (something is mounted inside it) is
// reported once and passed over; the ones after it go. A reload tries it again.
TEST_F(FreeSpaceCheck, AFolderThatCannotBeRemovedIsReportedOnceAndPassedOver) {
  Prepare("16m", 8);
  const time_t day = 1700000000;
  WriteFile(card_ + "/video/a/clip.avi", "v");
  ASSERT_TRUE(root_->MountTmpfs("/tmp/vrecord/videoclips/video/a/mnt", "1m"));
  WriteFile(card_ + "/video/a/mnt/other.avi", "keep");
  WriteFile(card_ + "/video/b/clip.avi", "v");
  WriteFile(card_ + "/video/c/clip.avi", "v");
  const std::vector<std::string> all = {Dir("/video/a", day), Dir("/video/b", day + 100),
                                        Dir("/video/c", day + 200)};
  Fill(card_ + "/filler", 10);

  const std::string report = "[DISKWARDEN] (ExtStorage 89)\"" + card_ + "/video/a/mnt\"\n";
  const std::vector<std::vector<std::string>> left = {
      {"/video/a", "/video/b", "/video/c"},  // lists built
      {"/video/a", "/video/b", "/video/c"},  // a fails: reported, passed over
      {"/video/a", "/video/c"},
      {"/video/a"},
      {"/video/a"},
      {"/video/a"},
  };
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < left.size(); ++i) {
    SCOPED_TRACE("check " + std::to_string(i + 1));
    Check();
    EXPECT_EQ(Existing(all), left[i]);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, report), 1u) << out;
  EXPECT_FALSE(fs::exists(card_ + "/video/a/clip.avi")) << "what could go in it went";
  EXPECT_EQ(dwtest::ReadFile(card_ + "/video/a/mnt/other.avi"), "keep") << "another file system is not entered";

  mgr_->HandleRecord(2, "sd");
  testing::internal::CaptureStdout();
  Check();
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, report), 1u) << "tried again after the reload: " << out;
}

// The card pulled between two checks, with the slot's folder on a nearly
// full file system of its own: the listed folders are gone, each failure is
// reported once, nothing of the camera's storage is touched, and a card put
// back in is recycled again (its folders are not held against it).
TEST_F(FreeSpaceCheck, ACardPulledBetweenChecksAndPutBack) {
  Reset();
  ASSERT_TRUE(root_->MountTmpfs("/tmp/vrecord", "8m"));
  Fill(*root_ / "/tmp/vrecord/other", 7);
  Prepare("16m", 8, false);
  WriteFile(card_ + "/video/a/clip.avi", "v");
  WriteFile(card_ + "/video/b/clip.avi", "v");
  Dir("/video/a", 1700000000);
  Dir("/video/b", 1700000100);
  Fill(card_ + "/filler", 10);
  Check();  // lists built
  ASSERT_EQ(umount2(card_.c_str(), MNT_DETACH), 0);

  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) Check();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "[DISKWARDEN] (ExtStorage 89)"), 1u) << out;
  EXPECT_TRUE(fs::exists(*root_ / "/tmp/vrecord/other"));
  EXPECT_TRUE(fs::is_empty(card_));

  mgr_->m_SDCard.Detach();
  ASSERT_TRUE(root_->MountTmpfs("/tmp/vrecord/videoclips", "16m"));
  WriteFile(card_ + "/video/a/clip.avi", "v");
  Fill(card_ + "/filler", 10);
  Check();  // lists built
  Check();
  EXPECT_FALSE(fs::exists(card_ + "/video/a"));
}

TEST_F(FreeSpaceCheck, ReserveLargerThanTheCardIsCutToAQuarter) {
  struct Case { size_t fillMB; bool removes; };
  const Case cases[] = {{0, false}, {20, false}, {26, true}};  // 32 MB card, reserve used 8 MB
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fillMB);
    Prepare("32m", 64);
    WriteFile(card_ + "/video/old/a.avi", "v");
    if (c.fillMB) Fill(card_ + "/filler", c.fillMB);
    mgr_->m_SDCard.RefreshRecyclingFileList(RECYCLE_ALL);
    Check();
    EXPECT_EQ(!fs::exists(card_ + "/video/old"), c.removes);
  }
}

TEST_F(FreeSpaceCheck, NothingIsDeletedWhereRecyclingIsOff) {
  // An active remote disk without "<recycle>on</recycle>": reported, never recycled.
  ASSERT_TRUE(root_->MountTmpfs("/mnt/nfs", "16m"));
  WriteFile(*root_ / "/etc/conf.d/mount.xml", "<m><type>nfs</type><enable>on</enable></m>");
  mgr_.reset(new CExtStorageDevMgr(nullptr));
  mgr_->m_pRemoteDisk = std::make_unique<CRemoteStorage>(2);
  CRemoteStorage* disk = mgr_->m_pRemoteDisk.get();
  disk->Attach();
  mgr_->m_lstDevices.push_back(disk);
  WriteFile(disk->m_strMountPoint + "/video/old/a.avi", "v");
  Fill(disk->m_strMountPoint + "/filler", 12);
  disk->m_nReserved = 8;
  testing::internal::CaptureStdout();
  Check();
  Check();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "MountPath: " + disk->m_strMountPoint + ", Capacity: 16MB, Reserved:8(MB), FreeSpace: ";
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << "one line per check: " << out;
  EXPECT_TRUE(fs::exists(disk->m_strMountPoint + "/video/old"));
}

}  // namespace
