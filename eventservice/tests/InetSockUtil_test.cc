/*
 * Exercises the socket helpers against real interfaces, routes and listeners, placed in throwaway
 * network namespaces so the machine's own addresses cannot affect the outcome. A test first
 * configures eth0 through Ip, then makes the calls under test within RunInside, whose lambda
 * stores results in captured locals that are checked once it returns. The dropped-SYN test also
 * needs its own /etc/hosts, so it connects from a forked child and reports back through an exit
 * code. The FillAddr test needs no namespace at all.
 */
#include "InetSockUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "netns_util.h"

namespace {

// Family 0 takes neither branch, so text may then be null and the result is all zeros; the tables
// use this for "no peer". For the two real families text must be a numeric address. The port stays
// 0.
sockaddr_storage Peer(int family, const char* text) {
  sockaddr_storage ss{};
  ss.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  } else if (family == AF_INET) {
    inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
  }
  return ss;
}

// gtest builds a new fixture for each test, so each one gets its own namespace, which SetUp fills
// with one IPv4 and three IPv6 addresses of different scope.
class IfAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok()) << "needs root and iproute2";
    // The global address is listed before the link-local one.
    ASSERT_TRUE(ns.Ip("link set eth0 up"));
    ASSERT_TRUE(ns.Ip("addr add 192.0.2.10/24 dev eth0"));
    // nodad skips duplicate address detection; otherwise the address would stay tentative for a
    // while and the test would race with the kernel.
    ASSERT_TRUE(ns.Ip("-6 addr add 2001:db8::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns.Ip("-6 addr add fe80::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns.Ip("-6 addr add fec0::10/64 dev eth0 nodad"));
  }

  // The buffer starts as "unchanged", so a lookup that writes nothing fails with that word instead
  // of with stray bytes. The text is copied into a std::string before buf goes out of scope.
  std::string Lookup(int family, const sockaddr_storage& peer) {
    std::string result;
    EXPECT_TRUE(ns.RunInside([&] {
      // 46 is INET6_ADDRSTRLEN: the longest IPv6 text plus its terminator.
      char buf[46] = "unchanged";
      result = InetUtil_GetIfAddr(family, buf, sizeof(buf), &peer);
    }));
    return result;
  }

  TestNetNs ns{"ifaddr"};
};

TEST_F(IfAddrTest, AddressSuitsThePeer) {
  struct Case {
    int family;
    int peerFamily;
    const char* peer;
    const char* expected;
  } cases[] = {
      {AF_INET6, AF_INET6, "fe80::99", "fe80::10"},       // link-local peer
      {AF_INET6, AF_INET6, "fec0::99", "fec0::10"},       // site-local peer
      {AF_INET6, AF_INET6, "2001:db8::99", "2001:db8::10"},  // first in list order
      {AF_INET6, 0, nullptr, "2001:db8::10"},
      {AF_INET, AF_INET6, "::ffff:192.0.2.99", "192.0.2.10"},
      {AF_INET, AF_INET, "192.0.2.99", "192.0.2.10"},
      {AF_INET, 0, nullptr, "192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer ? c.peer : "no peer");
    EXPECT_EQ(Lookup(c.family, Peer(c.peerFamily, c.peer)), c.expected);
  }
}

// There is no peer to match here, so the choice rests on scope alone: out of 2001:db8::10,
// fe80::10 and fec0::10 the first must win.
TEST_F(IfAddrTest, PreferGlobal) {
  std::string v6, v4;
  ASSERT_TRUE(ns.RunInside([&] {
    char buf[46] = "";
    v6 = InetUtil_GetIfAddrPreferGlobal(AF_INET6, buf, sizeof(buf));
    char buf4[46] = "";
    v4 = InetUtil_GetIfAddrPreferGlobal(AF_INET, buf4, sizeof(buf4));
  }));
  EXPECT_EQ(v6, "2001:db8::10");
  EXPECT_EQ(v4, "192.0.2.10");
}

// Two ways to find nothing: an interface that has an address but is down, then one that is up but
// was given only an IPv4 address while IPv6 is asked for. The order matters, as the first lookup
// must run before eth0 is brought up.
TEST(IfAddr, NoMatchLeavesTheBufferUnchanged) {
  TestNetNs ns("ifdown");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip("addr add 192.0.2.11/24 dev eth0"));  // eth0 stays down
  std::string down, noV6;
  ASSERT_TRUE(ns.RunInside([&] {
    char buf[46] = "unchanged";
    sockaddr_storage peer{};
    down = InetUtil_GetIfAddr(AF_INET, buf, sizeof(buf), &peer);
  }));
  EXPECT_EQ(down, "unchanged");
  ASSERT_TRUE(ns.Ip("link set eth0 up"));
  ASSERT_TRUE(ns.RunInside([&] {
    char buf[46] = "unchanged";
    sockaddr_storage peer = Peer(AF_INET6, "fe80::1");
    noV6 = InetUtil_GetIfAddr(AF_INET6, buf, sizeof(buf), &peer);
  }));
  EXPECT_EQ(noV6, "unchanged");
}

TEST(Connect, FailuresAndFallback) {
  TestNetNs ns("connect");
  ASSERT_TRUE(ns.ok());
  // Starting values that fail the checks below: an ASSERT inside the lambda leaves only the
  // lambda, and these then still make the test fail.
  int refused = 0, unresolved = 0, badFamily = 0, fallback = -1;
  ASSERT_TRUE(ns.RunInside([&] {
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    int lfd = InetUtil_TcpListen(AF_INET, "127.0.0.1", 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // Nothing listens on ::1 at that port; the next address is tried.
    int fd = InetUtil_Connect(AF_UNSPEC, "localhost", port);
    fallback = fd;
    if (fd >= 0) close(fd);
    // Closing the listener before the next call is what makes the same port refuse. Expected
    // results: -2 when an address was found but did not connect, -1 when there was no address to
    // try.
    close(lfd);
    refused = InetUtil_Connect(AF_INET, "127.0.0.1", port);
    // The .invalid domain is reserved and never resolves.
    unresolved = InetUtil_Connect(AF_INET, "host.invalid", 80);
    badFamily = InetUtil_Connect(-1, "consumer", 80);
  }));
  EXPECT_GE(fallback, 0);
  EXPECT_EQ(refused, -2);
  EXPECT_EQ(unresolved, -1);
  EXPECT_EQ(badFamily, -1);
}

// Runs f in a child process inside ns's network namespace whose /etc/hosts
// is the file at hostsPath (a mount namespace of its own, so the machine's
// file is never touched). The child's exit code, or -1.
int RunWithHosts(const TestNetNs& ns, const std::string& hostsPath, const std::function<int()>& f) {
  // setns and unshare change the process that calls them, so they run in a child and the test
  // process keeps its own namespaces. The child leaves through _exit, which skips the exit
  // handlers and stdio buffers inherited from the parent.
  const pid_t pid = fork();
  if (pid == 0) {
    int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(100);
    close(fd);
    // A new mount namespace starts with the propagation settings of the old one. Without making
    // "/" private recursively first, the bind mount over /etc/hosts could spread back to the
    // machine.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hostsPath.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      _exit(101);
    }
    // An exit status holds 8 bits, and 100 and 101 are taken by the setup above, so f should
    // return 0 to 99.
    _exit(f());
  }
  if (pid < 0) return -1;
  int status = 0;
  // Polling with WNOHANG lets a hung child be killed after 60 s; the blocking waitpid after the
  // kill reaps it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A consumer name that resolves first to an address that drops the SYN, then
// to a host that listens: the first attempt gives up within its share of the
// limit and the second connects.
TEST(Connect, AnAddressThatDropsTheSynLeavesTimeForTheNext) {
  TestNetNs camera("conncam"), consumer("conncons");
  ASSERT_TRUE(camera.ok() && consumer.ok()) << "needs root and iproute2";
  ASSERT_TRUE(camera.Ip("link set eth0 up"));
  ASSERT_TRUE(camera.Ip("addr add 192.0.2.10/24 dev eth0"));
  ASSERT_TRUE(RouteToDropAndConsumer(camera, consumer));
  int lfd = -1;
  // A socket belongs to the namespace it was created in, so lfd keeps listening in the consumer's
  // namespace though it is queried and polled from outside.
  ASSERT_TRUE(consumer.RunInside([&] { lfd = InetUtil_TcpListen(AF_INET, "203.0.113.200", 0); }));
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  char hosts[] = "/tmp/es-hosts.XXXXXX";
  const int hfd = mkstemp(hosts);
  ASSERT_GE(hfd, 0);
  const std::string text = "198.51.100.11 consumer.test\n203.0.113.200 consumer.test\n";
  ASSERT_EQ(write(hfd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(hfd);

  const auto start = std::chrono::steady_clock::now();
  const int code = RunWithHosts(camera, hosts, [port] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Confirms the resolver's order before connecting. If the listening address came first, the
    // connect would succeed without ever meeting the dropped SYN.
    if (getaddrinfo("consumer.test", nullptr, &hints, &list) != 0) return 10;
    char first[INET_ADDRSTRLEN] = "", second[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, first, sizeof(first));
    if (list->ai_next != nullptr) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_next->ai_addr)->sin_addr, second,
                sizeof(second));
    }
    freeaddrinfo(list);
    if (strcmp(first, "198.51.100.11") != 0 || strcmp(second, "203.0.113.200") != 0) return 11;
    // Both attempts share the limit of 5000, so the first must not use all of it.
    const int fd = InetUtil_Connect(AF_INET, "consumer.test", port, 5000);
    if (fd < 0) return 12;
    sockaddr_in peer{};
    socklen_t plen = sizeof(peer);
    char text[INET_ADDRSTRLEN] = "";
    // If getpeername fails, text stays empty and the child returns 13.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    }
    close(fd);
    return strcmp(text, "203.0.113.200") == 0 ? 0 : 13;
  });
  const auto took = std::chrono::steady_clock::now() - start;
  unlink(hosts);
  // 10: no resolution, 11: not the blackholed address first, 12: no
  // connection, 13: connected elsewhere; 100 and up: the child's setup.
  EXPECT_EQ(code, 0);
  std::printf("connected through the second address after %.2f s\n",
              std::chrono::duration<double>(took).count());
  // A listening socket is readable once a finished connection is queued. The child has already
  // connected, so a timeout of 0 is enough, and its close does not take the connection off the
  // queue.
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1);  // the connection waits in the backlog
  close(lfd);
}

// ss starts uninitialized, so the calls that fill it use ASSERT: the reads after them depend on
// success. The first two calls are rejected, one for port -1 and one for a family that is neither
// IPv4 nor IPv6.
TEST(FillAddr, Forms) {
  sockaddr_storage ss;
  EXPECT_EQ(InetUtil_FillAddr(AF_INET, &ss, nullptr, -1), -1);
  EXPECT_EQ(InetUtil_FillAddr(AF_UNIX, &ss, nullptr, 1), -1);
  ASSERT_EQ(InetUtil_FillAddr(AF_INET6, &ss, "::1", 8080), 0);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  EXPECT_EQ(a6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(a6->sin6_port), 8080);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr));
  ASSERT_EQ(InetUtil_FillAddr(AF_INET, &ss, nullptr, 9), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr, htonl(INADDR_ANY));
  char buf[64];
  EXPECT_STREQ(InetUtil_AddrToString(reinterpret_cast<sockaddr*>(&ss), buf, sizeof(buf)),
               "0.0.0.0");
  // For an unknown family the result is null, yet the buffer receives a message. Callers must test
  // the returned pointer, not the buffer.
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(InetUtil_AddrToString(reinterpret_cast<sockaddr*>(&ss), buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "Unknown address family.");
}

}  // namespace
