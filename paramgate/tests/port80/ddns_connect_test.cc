// DDNS connection test against a real HTTP listener on 127.0.0.1:80.
// ctest serialises these tests with others that hold port 80.
#include "system.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "paramgate.h"
#include "pg_test_util.h"

namespace {

using pgtest::TempCameraRoot;

// One-connection HTTP listener: reads the request head, sends the reply
// chunks (each its own segment, a short pause between them), then closes
// or keeps the connection open until the client goes.
class Listener {
 public:
  // Socket, bind and listen finish here before the thread starts, so a client may connect as soon
  // as the constructor returns: the connection waits in the backlog until Serve() accepts it. On
  // failure no thread runs, and ok() must be checked before the listener is used.
  Listener(std::vector<std::string> chunks, bool closeAfter) : chunks_(std::move(chunks)), close_(closeAfter) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another program may hold the port for a moment: wait for it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Only a port in use is worth another try, every 100 ms for up to 60 seconds; any other bind
    // error gives up at once.
    while (::bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
      if (errno != EADDRINUSE || std::chrono::steady_clock::now() > deadline) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // The join comes before the close because Serve() still polls and accepts on fd_. With no client
  // at all, the join lasts until Serve()'s 30-second poll runs out.
  ~Listener() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The request head as received (complete once the client is done).
  std::string Request() {
    // The join is also what makes reading request_ sound, since the thread fills it without a
    // lock. Call this after the client has closed its end, or a kept-open connection holds the
    // join until 30 silent seconds pass.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buf[512];
    // The head may come in several pieces. Searching the whole text each time finds the blank line
    // even when it is split between two reads.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, size_t(n));
    }
    for (size_t i = 0; i < chunks_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // MSG_NOSIGNAL turns a send to a client that has already gone into an error; without it
      // SIGPIPE could end the whole test process.
      if (::send(c, chunks_[i].data(), chunks_[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    if (!close_) {
      // Silent until the client gives up (bounded for safety).
      struct pollfd q = {c, POLLIN, 0};
      while (::poll(&q, 1, 30000) == 1) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
      }
    }
    ::close(c);
  }

  std::vector<std::string> chunks_;
  bool close_;
  // Stays or becomes -1 when the port could not be had, which is what ok() reports.
  int fd_ = -1;
  std::string request_;
  std::thread thread_;
};

// There is no Content-Length, so the head does not tell the client where the body ends.
const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// The host is pasted in unescaped, so it must not hold markup characters. The password is a fixed
// word the tests can search for in logs.
void WriteDdns(const TempCameraRoot& root, const char* host) {
  pgtest::WriteFile(root.Path("/etc/conf.d/ddns.xml"),
                    std::string("<root><ddns><enable>on</enable><server>dyndns.example.net</server><hostname>") +
                        host + "</hostname><username>ddnsuser</username><password>ddns-secret</password>"
                               "<update_period>3600</update_period></ddns></root>\n");
}

TEST(DdnsConnect, RepliesFromARealListener) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool close;
    int connected;
  };
  const std::string filler(1100, 'x');
  // Cases that expect 1 with close set to false show that the client stops once it has all three
  // keys, without waiting for the close. In "keys past the buffer" the 45-byte head and 1100
  // filler bytes put 1145 bytes before the first key.
  const Case cases[] = {
      {"keys in one segment", {std::string(kHead) + "resVisible=1\nresROI=0\nresProj=2\n"}, true, 1},
      {"keys split over segments", {kHead, "resVis", "ible=1\nres", "ROI=0\n", "resPr", "oj=2\n"}, false, 1},
      {"keys in any order", {std::string(kHead) + "resProj=2&resROI=0&resVisible=1"}, false, 1},
      {"two keys, then closed", {std::string(kHead) + "resVisible=1\nresROI=0\n"}, true, 0},
      {"keys past the buffer", {std::string(kHead) + filler, "resVisible=1\nresROI=0\nresProj=2\n"}, true, 0},
      {"never answers", {}, false, 0},  // the whole 5-second reply budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempCameraRoot root;
    WriteDdns(root, "127.0.0.1");
    Listener listener(c.chunks, c.close);
    ASSERT_TRUE(listener.ok()) << "port 80 unavailable";
    std::unique_ptr<CDDNSXML> ddns(static_cast<CDDNSXML*>(CDDNSXML::CREATE_XMLOBJ_FUNC()));
    // Stderr is captured around the call so that the stored password can be shown to be missing
    // from the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ddns->IsDDNSConnectOK(), c.connected);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("ddns-secret"), std::string::npos);
    ddns.reset();  // closes nothing of the listener's; it ends on the client's close
    EXPECT_EQ(listener.Request(),
              "GET /cgi-bin/displayinfo.cgi HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1\r\n"
              "Accept: */*\r\n\r\n");
  }
}

TEST(DdnsConnect, ListingReportsTheStatusAndNoListenerMeansNoConnection) {
  TempCameraRoot root;
  WriteDdns(root, "127.0.0.1");
  {
    // Held in an inner block so that port 80 is released before the refused-connection check
    // below.
    Listener listener({std::string(kHead) + "resVisible=1 resROI=1 resProj=1"}, true);
    ASSERT_TRUE(listener.ok());
    void* h = nullptr;
    ASSERT_EQ(ParamGate_Create(&h, "DDNS"), PG_OK);
    std::string out;
    ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
    ParamGate_Delete(&h);
    EXPECT_EQ(out,
              "<DDNS>\n<Enable>on</Enable>\n<Server>dyndns.example.net</Server>\n<HostName>127.0.0.1</HostName>\n"
              "<UserName>ddnsuser</UserName>\n<Password>********</Password>\n<UpdatePeriod>3600</UpdatePeriod>\n"
              "<Status>Connected</Status></DDNS>\n");
  }
  // Nobody listens: refused.
  std::unique_ptr<CDDNSXML> ddns(static_cast<CDDNSXML*>(CDDNSXML::CREATE_XMLOBJ_FUNC()));
  EXPECT_EQ(ddns->IsDDNSConnectOK(), 0);
}

}  // namespace
