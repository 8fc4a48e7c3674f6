#include "kestrel/fd_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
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
#include <utility>
#include <vector>

// GCC 12 with the sanitizers reports a maybe-uninitialized optional inside
// Beast's parser once inlined here; the warning is about Beast's code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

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
    if (piece == "mask") {
      // Which signals the serving thread blocks.
      sigset_t mask;
      pthread_sigmask(SIG_BLOCK, nullptr, &mask);
      kestrel::HttpMsgUtility::SetDefaultStatusCode(response, 200);
      const std::pair<int, const char*> signals[] = {{SIGSEGV, "SEGV"}, {SIGBUS, "BUS"}, {SIGFPE, "FPE"},
                                                     {SIGABRT, "ABRT"}, {SIGUSR1, "USR1"}, {SIGTERM, "TERM"},
                                                     {SIGINT, "INT"}};
      for (const auto& sig : signals) {
        response.body += std::string(sig.second) + (sigismember(&mask, sig.first) ? "=1 " : "=0 ");
      }
      return;
    }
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
  // Requests to "wait" are held again, none counted as waiting.
  void Hold() {
    std::lock_guard<std::mutex> lock(echo_->mutex);
    echo_->released = false;
    echo_->waiting = 0;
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

  // The next response on s; ec tells how the read ended.
  template <class Stream>
  static http::response<http::string_body> Read(Stream& s, boost::beast::flat_buffer& buf,
                                                boost::system::error_code& ec) {
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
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

// Held requests and idle, trickling or silent clients: a new client is still
// answered at once, and everyone held gets an answer when released.
TEST_F(ServerTest, NoClientHoldsAnother) {
  ASSERT_EQ(server_->Start(true), 0);
  struct Case { const char* what; int waiting; int idle; int trickling; };
  constexpr Case cases[] = {
      {"200 held requests", 200, 0, 0},
      {"64 idle and 64 trickling connections", 0, 64, 64},
      {"all of them", 200, 64, 64},
  };
  const std::string wait_req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hold();
    std::vector<std::unique_ptr<Local::socket>> held, idle;
    for (int i = 0; i < c.waiting; ++i) {
      held.push_back(std::make_unique<Local::socket>(io_));
      held.back()->connect(Local::endpoint(path_));
      asio::write(*held.back(), asio::buffer(wait_req));
    }
    ASSERT_TRUE(WaitForWaiting(c.waiting));
    for (int i = 0; i < c.idle + c.trickling; ++i) {
      idle.push_back(std::make_unique<Local::socket>(io_));
      idle.back()->connect(Local::endpoint(path_));
      if (i >= c.idle) asio::write(*idle.back(), asio::buffer("POST /echo HTTP/1.1\r\nHo", 24));
    }
    Local::socket late(io_);
    late.connect(Local::endpoint(path_));
    const auto t0 = std::chrono::steady_clock::now();
    auto res = Post(late, "/echo", "late");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(res.body(), "late");
    std::printf("%s: a new client answered in %.1f ms\n", c.what, ms);
    {
      std::lock_guard<std::mutex> lock(echo_->mutex);
      EXPECT_EQ(echo_->waiting, c.waiting);  // none of them was answered meanwhile
    }
    Release();
    for (auto& s : held) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      EXPECT_EQ(Read(*s, buf, ec).body(), "wait");
      EXPECT_FALSE(ec);
    }
  }
}

// A request must arrive whole soon after it begins: a client that trickles
// loses its connection, while an idle keep-alive client keeps it.
TEST_F(ServerTest, ClosesARequestThatDoesNotArriveWhole) {
  ASSERT_EQ(server_->Start(true), 0);
  struct Case { const char* what; std::string sent; };
  const Case cases[] = {
      {"half a request line", "POST /ec"},
      {"a header without its end", "POST /echo HTTP/1.1\r\nHost: x\r\n"},
      {"a body short of its length", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  std::vector<std::unique_ptr<Local::socket>> slow;
  for (const Case& c : cases) {
    slow.push_back(std::make_unique<Local::socket>(io_));
    slow.back()->connect(Local::endpoint(path_));
    asio::write(*slow.back(), asio::buffer(c.sent));
  }
  Local::socket idle(io_);
  idle.connect(Local::endpoint(path_));
  EXPECT_EQ(Post(idle, "/echo", "first").body(), "first");
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // The server ends it on its own within seconds; the limit here is a
    // generous safety net, below the 30 s a client may stay idle.
    ::timeval tv{20, 0};
    setsockopt(slow[i]->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char byte;
    EXPECT_EQ(recv(slow[i]->native_handle(), &byte, 1, 0), 0);
  }
  EXPECT_EQ(Post(idle, "/echo", "second").body(), "second");
}

// A header cut short by the end of the stream is judged on all of it: a
// fault after the first piece the server read is refused as one in it, and
// a sound but unfinished header is closed unanswered.
TEST_F(ServerTest, JudgesAnUnfinishedHeaderOnAllItsBytes) {
  ASSERT_EQ(server_->Start(true), 0);
  struct Case { const char* what; std::string first, rest; unsigned status; };
  const Case cases[] = {
      {"a version that is not HTTP", "POST /ec", "ho x\r\nHost: y", 400},
      {"a control byte in a field name", "POST /echo HTTP/1.1\r\nHost", "\x01: y", 400},
      {"a sound header", "POST /ec", "ho HTTP/1.1\r\nHost: y", 0},
  };
  const std::string ask = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Local::socket s(io_);
    s.connect(Local::endpoint(path_));
    // The answer to the first request shows that the server has read the
    // first piece of the next before the rest is sent.
    asio::write(s, asio::buffer(ask + c.first));
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    EXPECT_EQ(Read(s, buf, ec).body(), "one");
    asio::write(s, asio::buffer(c.rest));
    s.shutdown(Local::socket::shutdown_send);
    const auto res = Read(s, buf, ec);
    if (c.status != 0) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.result_int(), c.status);
    } else {
      EXPECT_EQ(ec, http::error::end_of_stream);
    }
  }
}

// Past kMaxConnections a new connection gets a clear refusal, not a stall;
// once one leaves, the next is served again.
TEST_F(ServerTest, RefusesConnectionsPastTheLimit) {
  ASSERT_EQ(server_->Start(true), 0);
  const int bound = kestrel::FDHTTPServer::kMaxConnections;
  std::vector<std::unique_ptr<Local::socket>> open;
  for (int i = 0; i < bound; ++i) {
    open.push_back(std::make_unique<Local::socket>(io_));
    open.back()->connect(Local::endpoint(path_));
    ASSERT_EQ(Post(*open.back(), "/echo", "x").result_int(), 200u) << i;  // each one counted
  }
  Local::socket extra(io_);
  extra.connect(Local::endpoint(path_));
  auto res = Post(extra, "/echo", "extra");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(std::string(res[http::field::connection]), "close");
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  Read(extra, buf, ec);
  EXPECT_EQ(ec, http::error::end_of_stream);

  open.front()->close();
  // The server sees the close on its own time: retry until it has.
  bool served = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !served && std::chrono::steady_clock::now() < deadline;) {
    Local::socket next(io_);
    next.connect(Local::endpoint(path_));
    served = Post(next, "/echo", "next").result_int() == 200;
  }
  EXPECT_TRUE(served);
}

// Pipelined requests are answered in order on one connection, however many
// come in one burst, also on a thread the server added (a request held
// first keeps the thread that started with it) with its small stack.
TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  ASSERT_EQ(server_->Start(true), 0);
  struct Case { const char* what; int requests; bool hold_first; };
  constexpr Case cases[] = {
      {"two", 2, false},
      {"10,000 in one burst", 10000, false},
      {"10,000 beside a held request", 10000, true},
  };
  const std::string wait_req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hold();
    Local::socket held(io_);
    if (c.hold_first) {
      held.connect(Local::endpoint(path_));
      asio::write(held, asio::buffer(wait_req));
      ASSERT_TRUE(WaitForWaiting(1));
    }
    Local::socket s(io_);
    s.connect(Local::endpoint(path_));
    std::string burst;
    for (int i = 0; i < c.requests; ++i) {
      const std::string body = "r" + std::to_string(i);
      burst += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    }
    // The whole burst sits in the socket at once: the server never waits
    // for the next request.
    const int room = static_cast<int>(burst.size());
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room));
    std::thread writer([&] {
      for (size_t off = 0; off < burst.size();) {
        const ssize_t n = send(s.native_handle(), burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
    });
    boost::beast::flat_buffer buf;
    int in_order = 0;
    for (int i = 0; i < c.requests; ++i) {
      boost::system::error_code ec;
      const auto res = Read(s, buf, ec);
      if (ec || res.body() != "r" + std::to_string(i)) break;
      ++in_order;
    }
    writer.join();
    EXPECT_EQ(in_order, c.requests);
    if (c.hold_first) {
      Release();
      boost::beast::flat_buffer hbuf;
      boost::system::error_code ec;
      EXPECT_EQ(Read(held, hbuf, ec).body(), "wait");
    }
  }
}

// Threads the server adds keep only the stop signals blocked: a fault on
// them reaches the sanitizers and crash handlers as on any other thread.
TEST_F(ServerTest, AddedThreadsLeaveFaultSignalsUnblocked) {
  ASSERT_EQ(server_->Start(true), 0);
  // The held request keeps the thread the server started on; the next one
  // runs on a thread the server added.
  Local::socket held(io_);
  held.connect(Local::endpoint(path_));
  asio::write(held, asio::buffer(std::string("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait")));
  ASSERT_TRUE(WaitForWaiting(1));
  Local::socket s(io_);
  s.connect(Local::endpoint(path_));
  EXPECT_EQ(Post(s, "/echo", "mask").body(), "SEGV=0 BUS=0 FPE=0 ABRT=0 USR1=0 TERM=1 INT=1 ");
}

// A client that asks first gets the go-ahead, then its answer.
TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  ASSERT_EQ(server_->Start(true), 0);
  Local::socket s(io_);
  s.connect(Local::endpoint(path_));
  asio::write(s, asio::buffer(std::string(
                     "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")));
  std::string go;
  char c;
  while (go.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1)) == 1) go += c;
  EXPECT_EQ(go, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("later")));
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  EXPECT_EQ(Read(s, buf, ec).body(), "later");
  EXPECT_FALSE(ec);
}

// A stop lets the stop hook end waiting requests; they answer and the
// server returns at once.
TEST_F(ServerTest, StopEndsWaitingRequestsThroughTheHook) {
  server_->SetStopHook([this] { Release(); });
  int result = -1;
  std::thread serve([&] { result = server_->Start(false); });
  std::vector<std::unique_ptr<Local::socket>> held;
  const std::string wait_req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwait";
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       held.size() < 10 && std::chrono::steady_clock::now() < deadline;) {
    auto s = std::make_unique<Local::socket>(io_);
    boost::system::error_code ec;
    s->connect(Local::endpoint(path_), ec);  // the server may not listen yet
    if (ec) continue;
    asio::write(*s, asio::buffer(wait_req));
    held.push_back(std::move(s));
  }
  ASSERT_TRUE(WaitForWaiting(10));
  server_->Stop();
  serve.join();
  EXPECT_EQ(result, 0);
  for (auto& s : held) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    auto r = Read(*s, buf, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.body(), "wait");
    EXPECT_EQ(std::string(r[http::field::connection]), "");
    Read(*s, buf, ec);  // then closed
    EXPECT_EQ(ec, http::error::end_of_stream);
  }
  struct stat st {};
  EXPECT_NE(stat(path_.c_str(), &st), 0);  // the socket file is gone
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
