// The built daemon, started as a process under its own CAMERA_ROOT: options,
// signals, bus records, uevents sent to its netlink port, recycling on tmpfs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "dw_test_util.h"
#include "testkit/net.h"
#include "testkit/process.h"

namespace {

using dwtest::ReadFile;
using dwtest::TempRoot;
using dwtest::WaitFor;
using dwtest::WriteFile;
namespace fs = std::filesystem;

// Compared byte for byte with the end of stderr, so a change to the daemon's help text has to be
// made here too.
const char kUsage[] =
    "Usage:\n    diskwarden [-D] [-h] [-p pidfile]\nOptions:\n    -D                 Run as Daemon\n"
    "    -p pid_file        Write PID to this file\n    -h                 This help\n";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character, so overlapping hits count as well: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One daemon process with its output in files under the root.
class Daemon {
 public:
  // A failed start is reported with ADD_FAILURE because the ASSERT macros cannot return from a
  // constructor. Only a reference to the root is kept, so the root must outlive this object.
  Daemon(const TempRoot& root, const std::vector<std::string>& args) : root_(root) {
    testkit::SpawnOptions options;
    options.stdoutPath = root / "/out.log";
    options.stderrPath = root / "/err.log";
    if (!process_.Spawn(Command(args), options)) ADD_FAILURE() << "diskwarden did not start";
  }
  // Also used by FindDetachedDaemon, which takes the first element as the name of the process to
  // look for.
  static std::vector<std::string> Command(const std::vector<std::string>& args = {}) {
    return testkit::ProgramCommand("DISKWARDEN_BIN", DISKWARDEN_BIN, args);
  }
  pid_t pid() const { return process_.pid(); }
  std::string Out() const { return ReadFile(root_ / "/out.log"); }
  std::string Err() const { return ReadFile(root_ / "/err.log"); }
  bool WaitErr(const std::string& what, size_t times = 1) {
    // Counts over the whole log, not from the moment of the call. A line that is already there
    // satisfies the wait at once, and waiting for a second occurrence needs times = 2.
    return WaitFor([&] { return Count(Err(), what) >= times; });
  }
  // Ready: Init done (netlink bound) and the bus receiver of RecyclingProc exists.
  bool WaitReady() {
    // The directory has to exist before is_empty is asked: given an error code, is_empty returns
    // false for a missing path, which would read here as "something is in it".
    return WaitErr("create m_pRecyclingProcThrd success") && WaitFor([] {
             std::error_code ec;
             return fs::exists(std::string(getenv("CAMERA_ROOT")) + "/tmp/sysmsg", ec) &&
                    !fs::is_empty(std::string(getenv("CAMERA_ROOT")) + "/tmp/sysmsg", ec);
           });
  }
  bool Running() { return process_.Running(); }
  // Exit status, or -1 when it did not end within the deadline.
  int WaitExit() { return process_.WaitExitCode(std::chrono::seconds(60)); }

 private:
  const TempRoot& root_;
  testkit::ChildProcess process_;  // killed and reaped with the object if still running
};

// Gives the sender's exit status. It says nothing about the daemon having handled the record, so
// callers go on to wait for a log line or a change on disk.
int SendBus(const std::string& type, const std::string& prog, const std::string& msg) {
  return testkit::Run(testkit::ProgramCommand("SYSMSG_SEND_BIN", SYSMSG_SEND_BIN, {type, prog, msg})).status;
}

// A kernel-style uevent sent straight to the daemon's netlink port (its pid),
// so that no other daemon sees it.
bool SendUevent(pid_t port, const std::string& action, const std::string& devpath) {
  const testkit::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd) return false;
  // The kernel's layout is a header and then KEY=value strings, each ended by a NUL. For "add" and
  // "/block/mmcblk0" that is "add@/block/mmcblk0", "ACTION=add" and "DEVPATH=/block/mmcblk0", 19 +
  // 11 + 23 = 53 bytes with the NULs, which msg.size() counts too.
  std::string msg = action + "@" + devpath;
  msg.push_back('\0');
  msg += "ACTION=" + action;
  msg.push_back('\0');
  msg += "DEVPATH=" + devpath;
  msg.push_back('\0');
  sockaddr_nl addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.nl_family = AF_NETLINK;
  // With the port set and the group mask left at zero by the memset, the message goes to one
  // socket and is not multicast.
  addr.nl_pid = static_cast<__u32>(port);
  ssize_t n = sendto(fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return n == static_cast<ssize_t>(msg.size());
}

// The daemon a -D run left behind: our child's child, made ours by
// PR_SET_CHILD_SUBREAPER. -1 when none shows up in time.
// The detached child's name is that of the file it runs (the wrapper's when there is one).
pid_t FindDetachedDaemon() {
  // The kernel keeps at most 15 characters of a process name and shows it in parentheses in
  // /proc/<pid>/stat, so a longer file name is cut the same way before comparing.
  const std::string comm = "(" + fs::path(Daemon::Command()[0]).filename().string().substr(0, 15) + ")";
  pid_t child = -1;
  WaitFor([&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      // A process may end during the scan. ReadFile then gives an empty string, no ')' is found
      // and the entry is skipped.
      std::string stat = ReadFile("/proc/" + name + "/stat");
      // The name may itself hold spaces or ')', so parsing starts after the last ')'. What follows
      // looks like " S 1234 ...": the state, then the parent's pid.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      // Call this only after the -D parent has been waited for: that process is our child as well
      // and can carry the same name, so it could be taken for the daemon.
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
          stat.find(comm) != std::string::npos) {
        child = std::stoi(name);
        return true;
      }
    }
    return false;
  });
  return child;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the real msgctrl: it appends its arguments to a log under the root, where a
    // test can read which commands the daemon ran.
    WriteFile(root_ / "/bin/msgctrl", "#!/bin/sh\necho \"$@\" >> \"$CAMERA_ROOT/msgctrl.log\"\n");
    fs::permissions(root_ / "/bin/msgctrl", fs::perms::owner_all);
    oldPath_ = getenv("PATH");
    setenv("PATH", (root_ / "/bin:" + oldPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  TempRoot root_;
  std::string oldPath_;
};

TEST_F(DaemonTest, HelpAndUnknownOptionsPrintTheUsageAndStartNothing) {
  // "-x" is the unknown option. The pairs show that help wins whether -h comes before or after
  // another option.
  const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-x"}, {"-h", "-D"}, {"-d", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Daemon d(root_, args);
    ASSERT_EQ(d.WaitExit(), 0);
    const std::string err = d.Err();
    EXPECT_EQ(err.substr(0, 6), "start\n");
    // Guards the subtraction below: with a shorter log the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GE(err.size(), sizeof(kUsage) - 1);
    EXPECT_EQ(err.substr(err.size() - (sizeof(kUsage) - 1)), kUsage);
    EXPECT_EQ(err.find("create m_pRecyclingProcThrd"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "/tmp/sysmsg"));
  }
}

TEST_F(DaemonTest, UnwritablePidFileEndsWithStatusOne) {
  Daemon d(root_, {"-p", "/no/such/dir/dw.pid"});
  ASSERT_EQ(d.WaitExit(), 1);
  // The message shows the path after it was moved under the root. Comparing the whole log also
  // proves that nothing else was printed before the exit.
  EXPECT_EQ(d.Err(), "start\nCan't open " + root_.path() + "/no/such/dir/dw.pid\nGenerate pid file fail !!\n");
}

TEST_F(DaemonTest, DaemonModeKeepsThePidOfTheProcessBeforeTheFork) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the detached daemon becomes our child
  // The pid file's folder is made here, since a fresh root is empty and the test above shows that
  // a missing folder ends the start with status 1.
  fs::create_directories(root_ / "/var/run");
  Daemon d(root_, {"-D", "-d", "-p", "/var/run/diskwarden.pid"});
  ASSERT_EQ(d.WaitExit(), 0) << "the parent leaves at once";
  // The file holds the pid of the process we started, which has already left, and not that of the
  // daemon that goes on running. The checks below pin down that the two differ.
  EXPECT_EQ(ReadFile(root_ / "/var/run/diskwarden.pid"), std::to_string(d.pid()) + "\n");

  const pid_t child = FindDetachedDaemon();
  ASSERT_GT(child, 0);
  ASSERT_NE(child, d.pid());
  ASSERT_TRUE(d.WaitErr("create m_pRecyclingProcThrd success"));  // -d kept our stderr
  EXPECT_EQ(getsid(child), child) << "detached into its own session";
  kill(child, SIGINT);
  int status = 0;
  // Works only because the subreaper setting made the daemon our child. WNOHANG inside WaitFor
  // turns a daemon that does not stop into a failed test instead of a hang.
  ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same "Got the SIGINT(2)" line is expected for each of the three signals, so the count is 1
// after SIGTERM and 3 at the end. Each signal's effect is awaited before the next one is sent,
// because signals pending together need not arrive in the order sent.
TEST_F(DaemonTest, SignalsTermIgnoredHupReloadsIntStops) {
  Daemon d(root_, {});
  ASSERT_TRUE(d.WaitReady());
  EXPECT_EQ(Count(d.Err(), "[diskwarden] Recycle enable:0\r\n"), 1u);

  kill(d.pid(), SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return Count(d.Out(), "Got the SIGINT(2)\n") == 1; }));

  // Written after the start, which logged "Recycle enable:0" without this file. The value 1 can
  // therefore only come from the reload that SIGHUP asks for.
  WriteFile(root_ / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
  kill(d.pid(), SIGHUP);
  ASSERT_TRUE(d.WaitErr("msg:rmdsk, prog:diskwarden"));
  const std::string err = d.Err();
  EXPECT_NE(err.find("[diskwarden] rscReloadConfigFile...\n"), std::string::npos);
  const size_t sd = err.find("[diskwarden] sysmsgctrl type:2, msg:sd, prog:diskwarden\n");
  const size_t rm = err.find("[diskwarden] sysmsgctrl type:2, msg:rmdsk, prog:diskwarden\n");
  ASSERT_NE(sd, std::string::npos);
  EXPECT_LT(sd, rm);
  // The search begins at the sd record, so only a reload logged after that record counts.
  EXPECT_NE(err.find("[diskwarden] Recycle enable:1\r\n", sd), std::string::npos) << "the SD card was reloaded";
  EXPECT_TRUE(d.Running()) << "SIGTERM left it running";

  kill(d.pid(), SIGINT);
  ASSERT_EQ(d.WaitExit(), 0);
  EXPECT_EQ(Count(d.Out(), "Got the SIGINT(2)\n"), 3u);
  const std::string end = d.Err();
  // The shutdown order matters: the recycling thread leaves its loop, then it is joined, and only
  // then is the card object destroyed.
  const size_t exitLine = end.find("exit m_pRecyclingProcThrd\r\n");
  const size_t joined = end.find("delete m_pRecyclingProcThrd success\r\n");
  ASSERT_NE(exitLine, std::string::npos);
  EXPECT_LT(exitLine, joined);
  EXPECT_LT(joined, end.find("CSDCard::~CSDCard()\r\n"));
  EXPECT_TRUE(fs::is_empty(root_ / "/tmp/sysmsg")) << "the bus handle was released";
}

TEST_F(DaemonTest, BusRecordsReloadOnlyTheDeviceTheyName) {
  // Recycling is switched on for the remote disk only. The SD card has no configuration here, so
  // its reload and the disk's leave different traces in the log.
  WriteFile(root_ / "/etc/conf.d/mount.xml", "<m><type>nfs</type><enable>on</enable><recycle>on</recycle></m>");
  Daemon d(root_, {});
  ASSERT_TRUE(d.WaitReady());
  struct Case { const char* type; const char* msg; };
  const Case cases[] = {
      {"1", "sd"},          // another type: logged only
      {"2", "hello"},       // no device: logged only
      {"2", "sdcard"},      // the SD card, recycling off: reloaded, lists emptied
      {"2", "remotedisk"},  // the remote disk, recycling on: reloaded and lists rebuilt
  };
  for (const Case& c : cases) ASSERT_EQ(SendBus(c.type, "test", c.msg), 0);
  ASSERT_TRUE(d.WaitErr("type:2, msg:remotedisk, prog:test"));
  // The reload is logged when the record arrives and runs after it.
  const std::string videoDirs = "FindOldestDirectories in " + root_.path() + "/mnt/nfs/video";
  // The last record's work is awaited before the counts are taken, so that the records sent before
  // it are in the log as well.
  ASSERT_TRUE(d.WaitErr(videoDirs));
  const std::string err = d.Err();
  EXPECT_NE(err.find("type:1, msg:sd, prog:test"), std::string::npos);
  EXPECT_NE(err.find("type:2, msg:hello, prog:test"), std::string::npos);
  // One line comes from the start and one from "sdcard". A third would mean that the type 1 record
  // or "hello" had caused a reload.
  EXPECT_EQ(Count(err, "Recycle enable:"), 2u) << "start-up and the sdcard record";
  EXPECT_EQ(Count(err, "[CExternalStorage] RefreshRecyclingFileList"), 1u);
  kill(d.pid(), SIGINT);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(DaemonTest, UeventsAttachAndDetachTheCard) {
  // The root has its own partition table. It lists only sda at first, so whether a card is present
  // is decided by this file and not by the host.
  WriteFile(root_ / "/proc/partitions", "major minor  #blocks  name\n\n   8        0   1000 sda\n");
  Daemon d(root_, {});
  ASSERT_TRUE(d.WaitReady());
  // No card in the partition table: an add changes nothing.
  ASSERT_TRUE(SendUevent(d.pid(), "add", "/block/mmcblk0"));
  ASSERT_TRUE(SendUevent(d.pid(), "remove", "/block/mmcblk0"));
  // The detach line comes from the later of the two events. Waiting for it makes the check below
  // meaningful, as the add has been dealt with by then.
  ASSERT_TRUE(d.WaitErr("[diskwarden](184)SD card is detached!\n"));
  EXPECT_EQ(d.Err().find("SD card is attached!"), std::string::npos);

  // The tmpfs plays the card. It is mounted and both tables are written before the add events,
  // since the daemon looks at them when an event arrives.
  ASSERT_TRUE(root_.MountTmpfs("/tmp/vrecord/videoclips", "8m"));
  const std::string card = root_ / "/tmp/vrecord/videoclips";
  WriteFile(root_ / "/proc/partitions",
            "major minor  #blocks  name\n\n 179        0   7761920 mmcblk0\n 179        1   7757824 mmcblk0p1\n");
  WriteFile(root_ / "/proc/mounts", "/dev/mmcblk0p1 " + card + " vfat rw 0 0\n");
  ASSERT_TRUE(SendUevent(d.pid(), "add", "/block/mmcblk0"));
  ASSERT_TRUE(SendUevent(d.pid(), "add", "/block/mmcblk0/mmcblk0p1"));
  ASSERT_TRUE(SendUevent(d.pid(), "change", "/devices/virtual/net/lo"));
  // The disk and its partition each bring one attach line. The event for the network device is
  // there to show that other devices add none.
  ASSERT_TRUE(d.WaitErr("[diskwarden sys](491)SD card is attached!\n", 2));
  ASSERT_TRUE(WaitFor([&] { return Count(d.Out(), "Free size: ") == 2; }));
  EXPECT_NE(d.Out().find("Capacity size: 8MB\n"), std::string::npos);
  EXPECT_EQ(ReadFile(root_ / "/msgctrl.log"),
            "-f " + root_.path() + "/tmp/selfchk/command.fifo -h timer -c sdpopoutrecovery\n")
      << "the recovery command runs on the first of the two attach calls";

  ASSERT_TRUE(SendUevent(d.pid(), "remove", "/block/mmcblk0/mmcblk0p1"));
  // Two, because the remove in the first half of the test has already logged one.
  ASSERT_TRUE(d.WaitErr("SD card is detached!", 2));
  // IsMountPoint reads the host's real mount table and not the file written above, so this proves
  // that an actual unmount took place.
  EXPECT_TRUE(WaitFor([&] { return !dwtest::IsMountPoint(card); })) << "the card was unmounted";
  kill(d.pid(), SIGINT);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(DaemonTest, KeepsTheReserveFreeOnATmpfsCard) {
  ASSERT_TRUE(root_.MountTmpfs("/tmp/vrecord/videoclips", "16m"));
  const std::string card = root_ / "/tmp/vrecord/videoclips";
  WriteFile(root_ / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
  WriteFile(root_ / "/etc/conf.d/event/event_handling_video_conf.xml", "<freespace>8</freespace>");
  WriteFile(card + "/video/old/a.avi", "v");
  WriteFile(card + "/video/new/a.avi", "v");
  WriteFile(card + "/snapshot/old/a.jpg", "s");
  // Times are set after the files are written, because creating a file changes its folder's mtime.
  // In the video list "old" is the older of the two, so it has to go first.
  dwtest::SetMtime(card + "/video/old", 1700000000);
  dwtest::SetMtime(card + "/video/new", 1700090000);
  dwtest::SetMtime(card + "/snapshot/old", 1700000100);
  // Fills 10 MB of the 16 MB card. At most 6 MB are left, which is below the reserve of 8 MB, so
  // the next check has to recycle.
  WriteFile(card + "/filler", std::string(10 << 20, 'z'));

  Daemon d(root_, {});
  ASSERT_TRUE(d.WaitReady());
  ASSERT_EQ(SendBus("2", "test", "sd"), 0);  // reload builds the lists; the check then recycles
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(card + "/video/old"); }));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(card + "/snapshot/old"); }));
  // Deleting the one-byte recordings frees next to nothing, so space is still short afterwards.
  // What spares this folder is the limit of one per check and not a reserve that has been met.
  EXPECT_TRUE(fs::exists(card + "/video/new")) << "one directory per list per check";
  EXPECT_TRUE(fs::exists(card + "/filler"));
  EXPECT_NE(d.Out().find("MountPath: " + card + ", Capacity: 16MB, Reserved:8(MB), FreeSpace: "),
            std::string::npos);
  kill(d.pid(), SIGINT);
  EXPECT_EQ(d.WaitExit(), 0);
}

// Under CAMERA_ROOT as well, the daemon's standard streams go to the real
// null device (there is none under the root), and so stay taken.
TEST_F(DaemonTest, DaemonModeUnderACameraRootPutsTheStreamsOnDevNull) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Daemon d(root_, {"-D"});
  ASSERT_EQ(d.WaitExit(), 0);
  const pid_t child = FindDetachedDaemon();
  ASSERT_GT(child, 0);
  // Past Init: the bus receiver is there, the uevent socket open.
  ASSERT_TRUE(WaitFor([&] {
    // is_empty returns false on an error too, so without the test of ec a folder that does not
    // exist yet would end the wait. The log cannot be used here, since the streams go to the null
    // device.
    std::error_code ec;
    return !fs::is_empty(root_ / "/tmp/sysmsg", ec) && !ec;
  }));
  struct stat null;
  ASSERT_EQ(stat("/dev/null", &null), 0);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec).string(), "/dev/null");
    struct stat st;
    // stat follows the /proc link to the open file itself. The device number then proves that it
    // is the null device and not an ordinary file with that name.
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, null.st_rdev);
  }
  kill(child, SIGINT);
  int status = 0;
  ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Deep folders among the oldest recordings: removed by the daemon with few
// descriptors or a small stack, and the next oldest goes at the next check.
TEST(DeepFolders, GoWithFewDescriptorsOrASmallStackAndTheNextOldestFollows) {
  // The limits rule out simple ways of deleting a tree: 3000 levels cannot each hold a descriptor
  // open when 1024 are allowed, and recursion through 15000 levels would have about 69 bytes of a
  // 1 MiB stack for each.
  struct Case { int levels; int resource; rlim_t limit; bool nextCheck; };
  const Case kCases[] = {
      {3000, RLIMIT_NOFILE, 1024, true},
      {15000, RLIMIT_STACK, 1 << 20, false},
      {40000, RLIMIT_NOFILE, 20000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.levels);
    // Declared before the daemon's pointer, so the process is gone before the root is unmounted
    // and removed.
    TempRoot root;
    ASSERT_TRUE(root.MountTmpfs("/tmp/vrecord/videoclips", "16m"));
    const std::string card = root / "/tmp/vrecord/videoclips";
    WriteFile(root / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
    WriteFile(root / "/etc/conf.d/event/event_handling_video_conf.xml", "<freespace>8</freespace>");
    ASSERT_TRUE(dwtest::MakeDeepFolder(card + "/video/deep", c.levels));
    WriteFile(card + "/video/next/a.avi", "v");
    WriteFile(card + "/video/last/a.avi", "v");
    // Set after the tree is built, as each new entry would have changed the time. Ages run deep,
    // next, last, so the deep folder is the first to go.
    dwtest::SetMtime(card + "/video/deep", 1700000000);
    dwtest::SetMtime(card + "/video/next", 1700000100);
    dwtest::SetMtime(card + "/video/last", 1700000200);
    WriteFile(card + "/filler", std::string(10 << 20, 'z'));

    std::unique_ptr<Daemon> d;
    {
      // The limit covers only the start of the daemon. The test gets its own limit back at the end
      // of the block, while the running daemon keeps the lowered one.
      dwtest::ScopedLimit limit(c.resource, c.limit);  // inherited by the daemon
      ASSERT_TRUE(limit.ok());
      d.reset(new Daemon(root, {}));
    }
    ASSERT_TRUE(d->WaitReady());
    ASSERT_EQ(SendBus("2", "test", "sd"), 0);  // lists built; the check right after removes
    // Also stops when the daemon has died, so that a crash is reported at once with its log and
    // not after the full deadline.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(card + "/video/deep") || !d->Running(); }));
    ASSERT_TRUE(d->Running()) << d->Err().substr(0, 2000);
    EXPECT_FALSE(fs::exists(card + "/video/deep"));
    EXPECT_EQ(d->Out().find("[DISKWARDEN]"), std::string::npos) << d->Out().substr(0, 2000);
    if (c.nextCheck) {
      // Shows that the deep folder does not hold up the list: the next oldest goes at the
      // following check, while "last" is still there.
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(card + "/video/next"); }));
      EXPECT_TRUE(fs::exists(card + "/video/last")) << "one folder per check";
    }
    kill(d->pid(), SIGINT);
    EXPECT_EQ(d->WaitExit(), 0);
  }
}

}  // namespace
