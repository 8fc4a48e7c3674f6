/*
 * Tests the message bus through its public calls and real Unix sockets. The fixture points
 * CAMERA_ROOT at a new temporary folder, so SYSMSGBusDir() leads there and tests do not see each
 * other's records. Most tests create handles, send a filled record and compare what arrives, or
 * look in the folder to see which socket files remain. A hand-made socket, a forked receiver and
 * the command-line sender cover the byte layout, dead receivers and argument checks.
 */
#include "sysmsg/sysmsg.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

SysMsgRecord MakeRecord(int type, const char* prog, const char* msg) {
  SysMsgRecord r;
  // With the record zeroed and one byte less than each field copied, the texts always end in NUL:
  // prog keeps at most 15 characters, msg 127.
  std::memset(&r, 0, sizeof(r));
  r.type = type;
  std::strncpy(r.prog, prog, sizeof(r.prog) - 1);
  std::strncpy(r.msg, msg, sizeof(r.msg) - 1);
  return r;
}

// Each test gets its own bus under a fresh CAMERA_ROOT.
class SysMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the real name over the X's, so this must be a writable array. A short root
    // also leaves room for the socket path in sun_path.
    char tmpl[] = "/tmp/smXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("CAMERA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // With an error code, remove_all() reports a failed cleanup there instead of throwing.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("CAMERA_ROOT");
  }
  std::string root_;
};

TEST(SysMsgRecordLayout, FieldsLieBackToBack) {
  EXPECT_EQ(offsetof(SysMsgRecord, type), 0u);
  EXPECT_EQ(offsetof(SysMsgRecord, prog), 4u);
  // 4 bytes of type plus 16 of prog put msg at 20, and its 128 bytes bring the total to 148.
  EXPECT_EQ(offsetof(SysMsgRecord, msg), 20u);
  EXPECT_EQ(sizeof(SysMsgRecord), 148u);
}

// What crosses the bus: the type in 4 little-endian bytes, then the two texts,
// 148 bytes in all, whatever the width of long on the sender.
TEST_F(SysMsgTest, RecordCrossesTheBusLittleEndianAndWhole) {
  const std::string dir = SYSMSGBusDir();
  // No receiving handle has made the folder yet, so the test does.
  std::filesystem::create_directories(dir);
  int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(raw, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Send only looks at names that begin with "r.", so this socket counts as a receiver.
  const std::string path = dir + "/r.raw";
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  HSYSMSGCTRL s = nullptr;
  ASSERT_EQ(SYSMSGCtrlCreate(&s, 0, SYSMSG_MODE_SEND), 0);
  // Four different bytes make the order visible: the lowest, 4, must come first.
  SysMsgRecord out = MakeRecord(0x01020304, "prog", "text");
  ASSERT_EQ(SYSMSGCtrlSend(s, &out), 0);
  // Larger than a record, so a datagram that is too long would show in n.
  unsigned char bytes[256];
  ssize_t n = recv(raw, bytes, sizeof(bytes), MSG_DONTWAIT);
  ASSERT_EQ(n, 148);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 4), (std::vector<unsigned char>{4, 3, 2, 1}));
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 4), "prog");
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 20), "text");
  EXPECT_EQ(SYSMSGCtrlDelete(&s), 0);
  close(raw);
}

TEST_F(SysMsgTest, EveryReceiverGetsTheRecordTheSendersOwnIncluded) {
  HSYSMSGCTRL a = nullptr, b = nullptr;
  ASSERT_EQ(SYSMSGCtrlCreate(&a, 0, SYSMSG_MODE_RECV), 0);
  ASSERT_EQ(SYSMSGCtrlCreate(&b, 0, SYSMSG_MODE_RECV), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SYSMSGBusDir(), root_ + "/tmp/sysmsg");

  SysMsgRecord out = MakeRecord(2, "diskwarden", "sd");
  EXPECT_EQ(SYSMSGCtrlSend(a, &out), 0);  // a receiving handle sends to itself too
  // Each handle has its own socket and queue, so reading from a leaves b's copy in place.
  for (HSYSMSGCTRL h : {a, b}) {
    SysMsgRecord in;
    std::memset(&in, 0, sizeof(in));
    ASSERT_EQ(SYSMSGCtrlRecv(h, &in, 3000), 0);
    EXPECT_EQ(in.type, 2);
    EXPECT_STREQ(in.prog, "diskwarden");
    EXPECT_STREQ(in.msg, "sd");
  }
  EXPECT_EQ(SYSMSGCtrlDelete(&a), 0);
  EXPECT_EQ(SYSMSGCtrlDelete(&b), 0);
  EXPECT_EQ(a, nullptr);
  // Deleting a handle removes its socket file but leaves the folder.
  EXPECT_TRUE(std::filesystem::is_empty(SYSMSGBusDir()));
}

TEST_F(SysMsgTest, ReceiveGivesUpAtItsLimit) {
  HSYSMSGCTRL r = nullptr, s = nullptr;
  ASSERT_EQ(SYSMSGCtrlCreate(&r, 0, SYSMSG_MODE_RECV), 0);
  ASSERT_EQ(SYSMSGCtrlCreate(&s, 0, SYSMSG_MODE_SEND), 0);
  SysMsgRecord in;
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(SYSMSGCtrlRecv(r, &in, 200), 0);
  // The bound is far above the 200 ms limit, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(SYSMSGCtrlRecv(s, &in, 0), 0) << "a sending handle has nothing to receive";
  EXPECT_EQ(SYSMSGCtrlDelete(&r), 0);
  EXPECT_EQ(SYSMSGCtrlDelete(&s), 0);
}

TEST_F(SysMsgTest, SocketsOfGoneReceiversAreDroppedBySend) {
  HSYSMSGCTRL live = nullptr, s = nullptr;
  ASSERT_EQ(SYSMSGCtrlCreate(&live, 0, SYSMSG_MODE_RECV), 0);
  // A receiver that died without deleting its handle: its socket file stays.
  pid_t pid = fork();
  if (pid == 0) {
    HSYSMSGCTRL h = nullptr;
    // _exit() skips destructors and the test's own teardown. The kernel closes the socket, but its
    // file stays.
    _exit(SYSMSGCtrlCreate(&h, 0, SYSMSG_MODE_RECV) == 0 && h != nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string stale;
  for (const auto& e : std::filesystem::directory_iterator(SYSMSGBusDir())) {
    // Names are "r.", pid, "." and a counter, such as "r.1234.1". The dot after the pid keeps 123
    // from matching 1234.
    if (e.path().filename().string().rfind("r." + std::to_string(pid) + ".", 0) == 0) stale = e.path();
  }
  ASSERT_FALSE(stale.empty());

  ASSERT_EQ(SYSMSGCtrlCreate(&s, 0, SYSMSG_MODE_SEND), 0);
  SysMsgRecord out = MakeRecord(2, "t", "rmdsk");
  // A removed stale socket does not count as a failed delivery, so the result is still 0.
  EXPECT_EQ(SYSMSGCtrlSend(s, &out), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  SysMsgRecord in;
  ASSERT_EQ(SYSMSGCtrlRecv(live, &in, 3000), 0);
  EXPECT_STREQ(in.msg, "rmdsk");
  EXPECT_EQ(SYSMSGCtrlDelete(&live), 0);
  EXPECT_EQ(SYSMSGCtrlDelete(&s), 0);
}

// A receiving handle that cannot be set up leaves nothing behind: no handle,
// no socket file; releasing nothing is refused.
TEST_F(SysMsgTest, FailedCreateLeavesNoHandleAndDeleteRefusesNone) {
  // The bus folder's parent is a plain file: the folder cannot be made.
  { std::ofstream(root_ + "/tmp") << "x"; }
  // Starting from a non-null value shows that a failed create clears the handle.
  HSYSMSGCTRL h = reinterpret_cast<HSYSMSGCTRL>(&h);  // anything but 0
  // Making "/tmp" under the root yields EEXIST, which is accepted; the next level then fails
  // because its parent is a file.
  EXPECT_EQ(SYSMSGCtrlCreate(&h, 0, SYSMSG_MODE_RECV), -1);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(SYSMSGCtrlDelete(&h), -1);
  EXPECT_EQ(SYSMSGCtrlDelete(nullptr), -1);
  EXPECT_EQ(SYSMSGCtrlCreate(nullptr, 0, SYSMSG_MODE_SEND), -1);
}

TEST_F(SysMsgTest, CommandLineSenderCutsLongTextsAndChecksItsArguments) {
  HSYSMSGCTRL r = nullptr;
  ASSERT_EQ(SYSMSGCtrlCreate(&r, 0, SYSMSG_MODE_RECV), 0);
  const std::string bin = SYSMSG_SEND_BIN;
  const std::string longProg(40, 'p');
  // The child process inherits CAMERA_ROOT and so finds this test's bus.
  ASSERT_EQ(std::system((bin + " 7 " + longProg + " remotedisk").c_str()), 0);
  SysMsgRecord in;
  ASSERT_EQ(SYSMSGCtrlRecv(r, &in, 3000), 0);
  EXPECT_EQ(in.type, 7);
  // 40 characters are cut to 15, which leaves the last byte of prog for the NUL.
  EXPECT_EQ(std::string(in.prog), std::string(15, 'p'));
  EXPECT_STREQ(in.msg, "remotedisk");

  struct Case { const char* args; };
  // No arguments, a type that is not a number, and a missing message: each ends with code 2 before
  // the bus is opened.
  const Case bad[] = {{""}, {" x prog msg"}, {" 2 prog"}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.args);
    int rc = std::system((bin + c.args + " 2>/dev/null").c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 2);
  }
  EXPECT_NE(SYSMSGCtrlRecv(r, &in, 100), 0) << "bad calls must send nothing";
  EXPECT_EQ(SYSMSGCtrlDelete(&r), 0);
}

}  // namespace
