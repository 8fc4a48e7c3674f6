/*
 * Tests descriptor ownership, Unix socket connections, bounded reading and network namespaces
 * against real kernel objects. Listener supplies a server socket in a temporary folder, and the
 * HTTP test plays the server itself in the same thread, relying on the kernel to queue the
 * connection and the bytes.
 */
#include "testkit/net.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A listening Unix socket in a temp folder.
class Listener {
 public:
  // m_path is built from m_dir, so m_dir must stay declared before it.
  Listener() : m_path(m_dir / "/s.sck") {
    m_fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed, and copying one byte less than its size keeps the terminating
    // null.
    std::strncpy(addr.sun_path, m_path.c_str(), sizeof(addr.sun_path) - 1);
    // The backlog lets a client finish connecting before Accept is called, so one thread can do
    // both in turn.
    m_ok = bind(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(m_fd.get(), 8) == 0;
  }
  bool ok() const { return m_ok; }
  const std::string& path() const { return m_path; }
  testkit::UniqueFd Accept() { return testkit::UniqueFd(accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  testkit::TempDir m_dir{"tkn"};
  std::string m_path;
  testkit::UniqueFd m_fd;
  bool m_ok = false;
};

TEST(UniqueFd, ClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testkit::UniqueFd reader(fds[0]);
  {
    testkit::UniqueFd writer(fds[1]);
    testkit::UniqueFd moved(std::move(writer));
    EXPECT_FALSE(writer);
    EXPECT_EQ(moved.get(), fds[1]);
  }
  // End of file needs every write end closed; if one were still open, this read would block.
  char c;
  EXPECT_EQ(read(reader.get(), &c, 1), 0);  // the write end is closed: end of file
}

TEST(ConnectUnix, NothingListeningIsEmptyAndATooLongPathToo) {
  testkit::TempDir dir("tkn");
  EXPECT_FALSE(testkit::ConnectUnix(dir / "/none.sck"));
  // 205 characters do not fit in sun_path, which holds 108 bytes on Linux.
  EXPECT_FALSE(testkit::ConnectUnix("/tmp/" + std::string(200, 'x')));
  EXPECT_FALSE(testkit::WaitForUnixSocket(dir / "/none.sck", 20ms));
}

TEST(RawHttpClient, ReadsOneResponseAtATimeAndStopsAtTheLimit) {
  Listener server;
  ASSERT_TRUE(server.ok());
  testkit::RawHttpClient client(server.path(), 1s);
  ASSERT_TRUE(client.ok());
  testkit::UniqueFd peer = server.Accept();
  ASSERT_TRUE(peer);
  // Two responses in one write, the second cut short.
  ASSERT_TRUE(testkit::SendAll(peer.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP/1.1 500 X\r\n"
                                            "Content-Length: 5\r\n\r\nxy"));
  EXPECT_EQ(client.Receive(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_TRUE(client.Readable());
  // Only 2 of the 5 promised body bytes were sent.
  EXPECT_EQ(client.Receive(), "");  // the rest never comes: the receive limit ends the wait
}

TEST(ReadUntil, RefusesToHoldMoreThanItsBound) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testkit::UniqueFd a(fds[0]), b(fds[1]);
  ASSERT_TRUE(testkit::SendAll(a.get(), std::string(100, 'z')));
  std::string in;
  // The condition never holds, so the bound of 64 ends the read and leaves 100 - 64 = 36 bytes in
  // the socket.
  EXPECT_FALSE(testkit::ReadUntil(b.get(), &in, [](const std::string&) { return false; }, 64));
  EXPECT_EQ(in.size(), 64u);
  a.reset();
  in.clear();
  // The 36 bytes left over outlive the closing of the sender and satisfy the 30 asked for.
  EXPECT_TRUE(testkit::ReadUntil(b.get(), &in, [](const std::string& s) { return s.size() >= 30; }));
}

}  // namespace

namespace {

// Needs root and iproute2, as the end-to-end tests that use it.
TEST(NetNs, AChildStartedInsideSeesOnlyItsLoopback) {
  // The pid in the name keeps test runs at the same time from clashing.
  testkit::NetNs ns("h18tk" + std::to_string(getpid()));
  ASSERT_TRUE(ns.ok());
  testkit::TempDir dir("tkn");
  testkit::SpawnOptions options;
  options.netns = ns.name();
  options.stdoutPath = dir / "/links";
  testkit::ChildProcess ip;
  ASSERT_TRUE(ip.Spawn({"ip", "-o", "link"}, options));
  ASSERT_EQ(ip.WaitExitCode(), 0);
  const std::string links = testkit::ReadFile(dir / "/links");
  EXPECT_NE(links.find(": lo:"), std::string::npos) << links;
  // The first newline is also the last character. Empty output would pass too, since npos equals 0
  // - 1, but the check for lo rules that out.
  EXPECT_EQ(links.find('\n'), links.size() - 1) << links;  // one link only

  // A namespace makes Spawn fork, so this failure has to come back through the report pipe.
  testkit::ChildProcess missing;
  EXPECT_FALSE(missing.Spawn({"testkit-no-such-program"}, options));
  EXPECT_EQ(missing.pid(), -1);
}

}  // namespace
