#include "InetSockUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "netns_util.h"

namespace {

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

class IfAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns.ok()) << "needs root and iproute2";
    // The global address is listed before the link-local one.
    ASSERT_TRUE(ns.Ip("link set eth0 up"));
    ASSERT_TRUE(ns.Ip("addr add 192.0.2.10/24 dev eth0"));
    ASSERT_TRUE(ns.Ip("-6 addr add 2001:db8::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns.Ip("-6 addr add fe80::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns.Ip("-6 addr add fec0::10/64 dev eth0 nodad"));
  }

  std::string Lookup(int family, const sockaddr_storage& peer) {
    std::string result;
    EXPECT_TRUE(ns.RunInside([&] {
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
  int refused = 0, unresolved = 0, badFamily = 0, fallback = -1;
  ASSERT_TRUE(ns.RunInside([&] {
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
    close(lfd);
    refused = InetUtil_Connect(AF_INET, "127.0.0.1", port);
    unresolved = InetUtil_Connect(AF_INET, "host.invalid", 80);
    badFamily = InetUtil_Connect(-1, "consumer", 80);
  }));
  EXPECT_GE(fallback, 0);
  EXPECT_EQ(refused, -2);
  EXPECT_EQ(unresolved, -1);
  EXPECT_EQ(badFamily, -1);
}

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
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(InetUtil_AddrToString(reinterpret_cast<sockaddr*>(&ss), buf, sizeof(buf)), nullptr);
  EXPECT_STREQ(buf, "Unknown address family.");
}

}  // namespace
