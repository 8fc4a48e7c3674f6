#include "kestrel/fd_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kestrel/http_dispatcher.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Local = asio::local::stream_protocol;

// Answers with the body, the path and the peer's address; holds requests
// with the body "wait" until released.
class EchoHandler : public kestrel::IHttpRequestHandler {
 public:
  void HandlePartialBody(kestrel::HttpRequestMsg& request, kestrel::HttpResponseMsg& response,
                         const std::string& piece, int state) override {
    if (state != kestrel::kBodyComplete) return;
    if (piece == "wait") {
      std::unique_lock<std::mutex> lock(mutex);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    std::string who = "none";
    if (request.HasConnection() &&
        getpeername(request.GetSocketFd(), reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.ss_family == AF_INET) {
      const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&peer);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
      who = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    } else if (peer.ss_family == AF_UNIX) {
      who = "unix";
    }
    kestrel::HttpMsgUtility::SetDefaultStatusCode(response, 200);
    response.headers["X-Path"] = request.path;
    response.headers["X-Peer"] = who;
    response.body = request.body;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int waiting = 0;
  bool released = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kst.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/s.sck";
    echo_ = std::make_shared<EchoHandler>();
    auto dispatcher = std::make_shared<kestrel::HttpRequestDispatcher>();
    dispatcher->RegisterHandler("POST", "/echo", echo_);
    server_ = std::make_unique<kestrel::FDHTTPServer>(dispatcher, path_, 1000);
  }
  void TearDown() override {
    Release();
    server_.reset();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Release() {
    std::lock_guard<std::mutex> lock(echo_->mutex);
    echo_->released = true;
    echo_->cv.notify_all();
  }
  bool WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(echo_->mutex);
    return echo_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return echo_->waiting >= n; });
  }
  template <class Stream>
  static http::response<http::string_body> Post(Stream& s, const std::string& target,
                                                const std::string& body, bool keep_alive = true) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.body() = body;
    req.keep_alive(keep_alive);
    req.prepare_payload();
    http::write(s, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  asio::io_context io_;
  std::string dir_, path_;
  std::shared_ptr<EchoHandler> echo_;
  std::unique_ptr<kestrel::FDHTTPServer> server_;
};

TEST_F(ServerTest, ServesKeepAliveRoutesAndRefusesTheRest) {
  ASSERT_EQ(server_->Start(true), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // the front web server is another user

  Local::socket s(io_);
  s.connect(Local::endpoint(path_));
  struct Case { const char* target; std::string body; unsigned status; const char* path; };
  const Case cases[] = {
      {"/echo", "one", 200, "/echo"},
      {"/echo?Idx=3", "two", 200, "/echo"},
      {"/other", "x", 404, ""},
      {"/echo", std::string(1000, 'b'), 200, "/echo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Post(s, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(std::string(res[http::field::connection]), "");  // still open
    if (c.status == 200) {
      EXPECT_EQ(res.body(), c.body);
      EXPECT_EQ(std::string(res["X-Path"]), c.path);
      EXPECT_EQ(std::string(res["X-Peer"]), "unix");
    }
  }
  // Over the limit: 413, then the server closes the connection.
  auto res = Post(s, "/echo", std::string(1001, 'b'));
  EXPECT_EQ(res.result_int(), 413u);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> more;
  boost::system::error_code ec;
  http::read(s, buf, more, ec);
  EXPECT_EQ(ec, http::error::end_of_stream);
}

TEST_F(ServerTest, ServesConnectionsHandedOverWithTheirRealPeer) {
  ASSERT_EQ(server_->Start(true), 0);
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  Local::socket channel(io_);
  channel.connect(Local::endpoint(path_));
  // Two client connections handed over one channel, one per message.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    clients.back()->connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    int fd = accepted.native_handle();
    char byte = 'F';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ASSERT_EQ(sendmsg(channel.native_handle(), &msg, MSG_NOSIGNAL), 1);
    // Our copy closes when `accepted` goes; the server holds its own.
  }
  for (auto& client : clients) {
    for (int round = 0; round < 2; ++round) {
      auto res = Post(*client, "/echo", "handed");
      EXPECT_EQ(res.result_int(), 200u);
      EXPECT_EQ(res.body(), "handed");
      auto local = client->local_endpoint();
      EXPECT_EQ(std::string(res["X-Peer"]), "127.0.0.1:" + std::to_string(local.port()));
    }
  }
}

TEST_F(ServerTest, WaitingRequestsBlockOnlyTheirConnectionsUpToTheBound) {
  ASSERT_EQ(server_->Start(true), 0);
  const int bound = kestrel::FDHTTPServer::kMaxConnections;
  std::vector<std::unique_ptr<Local::socket>> held;
  const std::string wait_req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait";
  for (int i = 0; i < bound; ++i) {
    held.push_back(std::make_unique<Local::socket>(io_));
    held.back()->connect(Local::endpoint(path_));
    asio::write(*held.back(), asio::buffer(wait_req));
  }
  ASSERT_TRUE(WaitForWaiting(bound));  // all held at once, each on its own thread
  // One more connection is accepted only when a slot frees.
  Local::socket late(io_);
  late.connect(Local::endpoint(path_));
  std::atomic<bool> answered{false};
  std::thread t([&] {
    auto res = Post(late, "/echo", "late");
    answered = res.body() == "late";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
  {
    std::lock_guard<std::mutex> lock(echo_->mutex);
    EXPECT_EQ(echo_->waiting, bound);
  }
  // Answered, the held connections stay open (keep-alive) and keep their
  // slots until their clients leave.
  Release();
  held.clear();
  t.join();
  EXPECT_TRUE(answered);
}

TEST_F(ServerTest, ReplacesAStaleSocketButNotALiveOne) {
  {
    // A socket file left by a process that is gone.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  ASSERT_EQ(server_->Start(true), 0);
  Local::socket s(io_);
  s.connect(Local::endpoint(path_));
  EXPECT_EQ(Post(s, "/echo", "fresh").body(), "fresh");

  kestrel::FDHTTPServer second(echo_, path_, 1000);
  EXPECT_EQ(second.Start(true), -1);
  EXPECT_EQ(Post(s, "/echo", "still").body(), "still");
}

TEST(DispatcherTest, LeavesUnroutedRequestsAt404) {
  auto echo = std::make_shared<EchoHandler>();
  kestrel::HttpRequestDispatcher d;
  d.RegisterHandler("POST", "/a", echo);
  struct Case { const char* method; const char* path; int status; };
  const Case cases[] = {{"POST", "/a", 200}, {"GET", "/a", 404}, {"POST", "/b", 404}, {"POST", "/a/", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    kestrel::HttpRequestMsg req;
    req.method = c.method;
    req.path = c.path;
    kestrel::HttpResponseMsg res;
    res.headers["X-Old"] = "1";
    d.HandlePartialBody(req, res, "", kestrel::kBodyComplete);
    EXPECT_EQ(res.status_code, c.status);
    if (c.status == 404) {
      EXPECT_EQ(res.reason, "Not Found");
      EXPECT_TRUE(res.headers.empty());
    }
  }
}

}  // namespace
