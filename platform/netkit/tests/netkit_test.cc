/*
 * Tests the netkit buffer, event loop and TCP server, the latter over real loopback sockets.
 * LoopThread runs an EventLoop on a second thread, and Sync() lets a test touch state that belongs
 * to that loop. ServerTest puts a line server on top of it, and the tests talk to it through plain
 * blocking sockets. Results that arrive later are polled with WaitFor(), so a test goes on as soon
 * as they are there.
 */
#include "netkit/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netkit/buffer.h"
#include "netkit/event_loop.h"
#include "netkit/tcp_connection.h"
#include "netkit/thread.h"

namespace {

using namespace std::chrono_literals;

TEST(BufferTest, FindsCrlfAndConsumes) {
  netkit::Buffer buf;
  EXPECT_EQ(buf.findCRLF(), nullptr);
  buf.append("ab\r");
  EXPECT_EQ(buf.findCRLF(), nullptr);  // a lone CR is not a line end
  buf.append("\ncd\r\n");
  const char* first = buf.findCRLF();
  ASSERT_NE(first, nullptr);
  // The buffer holds "ab\r\ncd\r\n", so the line ends sit at offsets 2 and 6.
  EXPECT_EQ(first - buf.peek(), 2);
  const char* second = buf.findCRLF(first + 2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second - buf.peek(), 6);
  buf.retrieveUntil(first + 2);
  EXPECT_EQ(std::string(buf.peek(), buf.readableBytes()), "cd\r\n");
  // Asking for more than the 4 bytes left just empties the buffer.
  buf.retrieve(100);
  EXPECT_EQ(buf.readableBytes(), 0u);
}

TEST(BufferTest, KeepsUnreadBytesWhenGrowing) {
  netkit::Buffer buf;
  std::string expected;
  // The pieces add up to 690 bytes and 67 rounds take 2 away, so 556 remain. Round 0 appends "0,"
  // and consumes all of it, which covers the empty buffer too.
  for (int i = 0; i < 200; ++i) {
    std::string piece = std::to_string(i) + ",";
    buf.append(piece);
    expected += piece;
    if (i % 3 == 0) {  // consume a little so the unread part moves
      buf.retrieve(2);
      expected.erase(0, 2);
    }
  }
  EXPECT_EQ(buf.retrieveAllAsString(), expected);
}

// Runs an event loop on its own thread for the test's lifetime.
class LoopThread {
 public:
  // thread_ is declared last, so ready_ and loop_ exist before Run() can use them. Waiting on the
  // future means loop() has a valid pointer once the constructor returns.
  LoopThread() : thread_([this] { Run(); }, "netkit-test") {
    thread_.start();
    loop_ = ready_.get_future().get();
  }
  // The loop lives on the thread's stack, so quit() must come before join(), and the pointer is
  // dead afterwards.
  ~LoopThread() {
    loop_->quit();
    thread_.join();
  }
  netkit::EventLoop* loop() { return loop_; }
  // Runs f on the loop thread and waits for it.
  template <typename F>
  void Sync(F f) {
    // Capturing by reference works because Sync() does not return before the task is done. f must
    // not throw, or done is never set; a failed ASSERT inside f only leaves f.
    std::promise<void> done;
    loop_->runInLoop([&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  void Run() {
    // Built here so that the loop belongs to the thread that runs it.
    netkit::EventLoop loop;
    ready_.set_value(&loop);
    loop.loop();
  }
  std::promise<netkit::EventLoop*> ready_;
  netkit::EventLoop* loop_ = nullptr;
  netkit::Thread thread_;
};

// Returns a connected loopback socket that the caller closes, or -1.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};  // a hung server fails the test instead of blocking it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes its writing side; false on timeout or error.
bool ReadToEof(int fd, std::string* out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) return false;
    out->append(chunk, static_cast<size_t>(n));
  }
}

bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return cond();
}

// A line server: each CR LF line comes back as "echo:" line; "bye" shuts the
// connection down after a farewell, so output queued before shutdown must arrive.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accept handler cannot run before this task ends, so the first client already meets all
    // the callbacks.
    lt_.Sync([this] {
      server_ = std::make_unique<netkit::TcpServer>(lt_.loop(), netkit::InetAddress(0, true), "T");
      server_->setConnectionCallback([this](const netkit::TcpConnectionPtr& c) {
        if (c->connected()) {
          c->setContext(std::string("ctx-") + c->name());
          ++up_;
        } else {
          // The context set on the way up is still there on the way down.
          const std::string* ctx = std::any_cast<std::string>(c->getMutableContext());
          if (ctx && *ctx == "ctx-" + c->name()) ++downWithContext_;
          ++down_;
        }
      });
      server_->setMessageCallback([](const netkit::TcpConnectionPtr& c, netkit::Buffer* buf, netkit::Timestamp t) {
        EXPECT_TRUE(t.valid());
        // One read can carry several lines, so all complete ones are taken; an unfinished tail
        // stays in buf for the next call.
        while (const char* crlf = buf->findCRLF()) {
          std::string line(buf->peek(), crlf);
          buf->retrieveUntil(crlf + 2);
          if (line == "bye") {
            c->send(std::string(100000, 'x'));
            // The state changes at once, so the farewell above still goes out while the next
            // send() is ignored.
            c->shutdown();
            c->send("dropped after shutdown");
            return;
          }
          c->send("echo:" + line + "\r\n");
        }
      });
      server_->setAcceptFilter([this](const netkit::InetAddress& peer, const netkit::InetAddress&) {
        // refused_ is read on the loop thread at each accept, so a test changes it through Sync().
        return peer.toIp() != refused_;
      });
      ASSERT_TRUE(server_->start());
      port_ = server_->listenAddress().port();
    });
  }
  void TearDown() override {
    // The server has to go on the loop thread while the loop still runs. Resetting it a second
    // time does nothing.
    lt_.Sync([this] { server_.reset(); });
  }

  // Declared first and so destroyed last: the loop outlives the server.
  LoopThread lt_;
  std::unique_ptr<netkit::TcpServer> server_;
  uint16_t port_ = 0;
  std::string refused_ = "none";
  std::atomic<int> up_{0}, down_{0}, downWithContext_{0};
};

TEST_F(ServerTest, FragmentedLinesComeBackWholeAndShutdownFlushesOutput) {
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  // "hello" is split over two writes, with a wait for the connection between them, so the server
  // has to join the parts.
  ASSERT_EQ(write(fd, "he", 2), 2);
  ASSERT_TRUE(WaitFor([&] { return up_ == 1; }));
  ASSERT_EQ(write(fd, "llo\r\nworld\r\nbye\r\n", 17), 17);
  std::string got;
  EXPECT_TRUE(ReadToEof(fd, &got));
  EXPECT_EQ(got, "echo:hello\r\necho:world\r\n" + std::string(100000, 'x'));
  close(fd);
  // shutdown() closed only the server's sending side; its read ends, and the callback runs, once
  // the client closes too.
  EXPECT_TRUE(WaitFor([&] { return down_ == 1; }));
  EXPECT_EQ(downWithContext_, 1);
  size_t count = 1;
  // down_ rises just before the map entry is erased, but both happen in one handler, so a task on
  // the loop sees the finished result.
  lt_.Sync([&] { count = server_->connectionCount(); });
  EXPECT_EQ(count, 0u);
}

TEST_F(ServerTest, RefusedPeerIsClosedWithoutCallbacks) {
  lt_.Sync([this] { refused_ = "127.0.0.1"; });
  int fd = Connect(port_);
  // The kernel completes the connection before the filter sees it, so connecting works and the
  // refusal shows up as an immediate end of stream.
  ASSERT_GE(fd, 0);
  std::string got;
  EXPECT_TRUE(ReadToEof(fd, &got));
  EXPECT_EQ(got, "");
  close(fd);
  EXPECT_EQ(up_, 0);
}

TEST_F(ServerTest, SendFromAnotherThreadAndManyClients) {
  std::vector<netkit::TcpConnectionPtr> conns;
  std::mutex mu;
  lt_.Sync([&] {
    // This replaces the fixture's callback, so up_ and down_ do not count here. It runs on the
    // loop thread, hence the mutex around conns.
    server_->setConnectionCallback([&](const netkit::TcpConnectionPtr& c) {
      std::lock_guard<std::mutex> lock(mu);
      if (c->connected()) conns.push_back(c);
    });
  });
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(Connect(port_));
  ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> lock(mu); return conns.size() == 5; }));
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : conns) {
      c->send("hi\r\n");  // not the loop thread
      c->shutdown();
    }
    // Drops the test's references, leaving the connections to the server and their pending
    // handlers.
    conns.clear();
  }
  for (int fd : fds) {
    std::string got;
    EXPECT_TRUE(ReadToEof(fd, &got));
    EXPECT_EQ(got, "hi\r\n");
    close(fd);
  }
  lt_.Sync([this] { server_.reset(); });  // its callbacks use this test's locals
}

TEST(EventLoopTest, RepeatingTimerKeepsFiring) {
  // The counters are declared outside the block, so the loop thread has ended before they go away.
  std::atomic<int> ticks{0};
  std::atomic<int> witness{0};
  {
    LoopThread lt;
    netkit::TimerId id;
    lt.Sync([&] { id = lt.loop()->runEvery(0.01, [&] { ++ticks; }); });
    EXPECT_TRUE(WaitFor([&] { return ticks >= 5; }));
    int atCancel = 0;
    // Cancelling and reading ticks in one loop task leaves no room for a tick in between.
    lt.Sync([&] {
      lt.loop()->cancel(id);
      atCancel = ticks;
    });
    // A second timer of the same period ticking three times gives the
    // cancelled one ample chance to fire if it were still armed.
    lt.Sync([&] { lt.loop()->runEvery(0.01, [&] { ++witness; }); });
    EXPECT_TRUE(WaitFor([&] { return witness >= 3; }));
    EXPECT_EQ(ticks, atCancel);
  }
}

TEST(EventLoopTest, RunInLoopRunsOnTheLoopThread) {
  LoopThread lt;
  std::promise<bool> inLoop;
  EXPECT_FALSE(lt.loop()->isInLoopThread());
  // The same question gets false on the test thread and true inside the task.
  lt.loop()->runInLoop([&] { inLoop.set_value(lt.loop()->isInLoopThread()); });
  EXPECT_TRUE(inLoop.get_future().get());
}

TEST(EventLoopDeathTest, LoopOnlyWorkOffItsThreadAborts) {
  // This style starts the child by running the test program again, because a plain fork would copy
  // only the calling thread and not the loop's.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoopThread lt;
  lt.Sync([&] { lt.loop()->assertInLoopThread(); });  // on its thread: fine
  // The log line goes to standard output, which the death test does not read.
  EXPECT_EXIT(lt.loop()->assertInLoopThread(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST(EventLoopTest, ThrowingCallbackDoesNotEndTheLoop) {
  LoopThread lt;
  lt.loop()->queueInLoop([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  // This task completes only if the loop survived the exception before it; the time limit turns a
  // dead loop into a failure instead of a hang.
  lt.loop()->queueInLoop([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TcpServerTest, BusyPortIsReportedNotFatal) {
  LoopThread lt;
  // Both servers live and die inside this task, on the loop thread. The first one is still
  // listening on the port when the second tries to bind it.
  lt.Sync([&] {
    netkit::TcpServer first(lt.loop(), netkit::InetAddress(0, true), "A");
    ASSERT_TRUE(first.start());
    netkit::TcpServer second(lt.loop(), netkit::InetAddress("127.0.0.1", first.listenAddress().port()), "B");
    EXPECT_FALSE(second.start());
  });
}

}  // namespace
