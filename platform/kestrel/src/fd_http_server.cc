#include "kestrel/fd_http_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "unique_fd.h"

namespace kestrel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Acceptor = asio::basic_socket_acceptor<Protocol>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connection with no request under way may stay this long (keep-alive,
// or a Unix connection that has not said yet what it is).
constexpr auto kIdleTimeout = 30s;
// Once a request has begun, its header must be in within this time, then
// its body within the next; a client that trickles loses the connection.
constexpr auto kHeaderTimeout = 5s;
constexpr auto kBodyTimeout = 10s;
// A client that stops reading our answer.
constexpr auto kWriteTimeout = 30s;
// A refusal: its answer, then reading what the client still sends so that
// it sees the answer rather than a reset connection.
constexpr auto kRefuseTimeout = 5s;
constexpr auto kDrainTimeout = 1s;
constexpr size_t kDrainLimit = 1 << 20;
// Refusals under way at once; beyond, a connection is closed unanswered.
constexpr int kMaxRefusing = 64;
// After a stop, requests under way get this long to answer.
constexpr auto kStopGrace = 1s;
// How often deadlines are checked: they are kept to within this.
constexpr auto kSweepInterval = 250ms;
// Descriptors accepted from one hand-over message; more are closed.
constexpr int kMaxFdsPerMessage = 8;
// An idle connection waits with a read buffer of this size and no other.
constexpr size_t kIdleRead = 512;

// Requests running at once (each may wait, holding its thread); more wait
// for one to finish. One per connection: none ever waits in practice.
constexpr int kMaxRequests = FDHTTPServer::kMaxConnections;
// Threads: the requests' and one on the connections.
constexpr int kMaxThreads = kMaxRequests + 1;
constexpr int kMinThreads = 1;
// A thread standing by this long ends.
constexpr auto kThreadIdle = 5s;
// Requests holding every thread for two ticks bring in another thread.
constexpr auto kWatchdogTick = 2ms;
// The watchdog sleeps when no request came for this long.
constexpr auto kWatchdogAwake = 1s;
// The handlers are SOAP operations with small frames; 512 threads must fit
// in the camera's 3 GB of address space. Sanitizers need far more stack.
#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_BIG_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_BIG_STACKS 1
#endif
#endif
#ifdef KESTREL_BIG_STACKS
constexpr size_t kThreadStack = 4u << 20;
#else
constexpr size_t kThreadStack = 256u << 10;
#endif

// Write end of the stop pipe of the server running in the foreground.
volatile sig_atomic_t g_signalStopFd = -1;

void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signalStopFd;
  if (fd >= 0) {
    ssize_t ignored = write(fd, "s", 1);
    (void)ignored;
  }
  errno = saved;
}

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

int SocketFamily(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return addr.ss_family;
}

}  // namespace

class FDHTTPServer::Impl {
 public:
  Impl(std::shared_ptr<IHttpRequestHandler> handler, std::string path, unsigned max_body)
      : m_handler(std::move(handler)), m_path(std::move(path)), m_maxBody(max_body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
      m_stopRead.reset(ends[0]);
      m_stopWrite.reset(ends[1]);
    }
  }

  ~Impl() {
    Stop();
    if (m_background.joinable()) m_background.join();
    JoinWorkers(false);
    // Anything still queued (connections of requests that outlived the
    // stop) goes with the context, before the members it refers to.
    m_stopWatch.reset();
    m_acceptor.reset();
    m_acceptRetry.reset();
    m_stopTimer.reset();
    m_sweepTimer.reset();
    m_io.reset();
    // The stop pipe's ends (the read end unless m_stopWatch took it) and a
    // listening socket never handed to m_acceptor close with their members.
  }

  int Start(bool background) {
    if (!m_stopWrite || m_started) return -1;
    if (background) {
      if (!Listen()) return -1;
      m_started = true;
      m_background = std::thread([this] { Run(); });
      return 0;
    }
    // In the foreground the server is the process's main loop: a stop
    // signal ends it, and a client gone mid-answer must not kill the
    // process. The handlers are in place before anyone can connect.
    struct sigaction act {}, old_term{}, old_int{}, old_pipe{};
    act.sa_handler = OnStopSignal;
    sigemptyset(&act.sa_mask);
    g_signalStopFd = m_stopWrite.get();
    sigaction(SIGTERM, &act, &old_term);
    sigaction(SIGINT, &act, &old_int);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old_pipe);
    int result = -1;
    if (Listen()) {
      m_started = true;
      Run();
      result = 0;
    }
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    g_signalStopFd = -1;
    return result;
  }

  void Stop() {
    if (m_stopWrite) {
      ssize_t ignored = write(m_stopWrite.get(), "s", 1);
      (void)ignored;
    }
  }

  void SetStopHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopHook = std::move(hook);
  }

 private:
  // ---- connections ----------------------------------------------------------

  // A connection the server holds: counted against the limit (or among the
  // refusals) and known to the sweep and the stop. Each connection runs one
  // chain of operations at a time, so it needs no strand; the sweep ends
  // an operation that overran its deadline by shutting the socket down,
  // which the chain sees as the end of the connection.
  class Conn : public std::enable_shared_from_this<Conn> {
   public:
    Conn(Impl& impl, Socket socket, bool refusal)
        : m_impl(impl), m_socket(std::move(socket)), m_refusal(refusal) {
      std::lock_guard<std::mutex> lock(m_impl.m_mutex);
      m_fd = m_socket.native_handle();
      m_impl.m_live.insert(this);
    }
    virtual ~Conn() {
      {
        std::lock_guard<std::mutex> lock(m_impl.m_mutex);
        m_impl.m_live.erase(this);
        if (m_refusal) {
          --m_impl.m_refusing;
        } else if (m_counted) {
          --m_impl.m_open;
        }
      }
      m_impl.CheckStopped();
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // With m_impl.m_mutex held: ends the operation under way when its
    // deadline has passed, or when the server stops and nothing is being
    // answered.
    void Expire(Clock::rep now, bool stopping) {
      const Clock::rep deadline = m_deadline.load();
      const bool due = (deadline != kNoDeadline && deadline <= now) || (stopping && m_stoppable.load());
      if (due && m_fd >= 0) {
        m_deadline.store(kNoDeadline);
        ::shutdown(m_fd, SHUT_RDWR);
      }
    }

   protected:
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

    void Arm(Clock::duration d) { m_deadline.store((Clock::now() + d).time_since_epoch().count()); }
    void Disarm() { m_deadline.store(kNoDeadline); }
    // What this connection is doing may be cut short by a stop. Seen
    // against the stop flag, so that a stop that came meanwhile is not lost.
    bool Stoppable(bool yes) {
      m_stoppable.store(yes);
      return yes && m_impl.m_stopping.load();
    }
    void Close() {
      Disarm();
      std::lock_guard<std::mutex> lock(m_impl.m_mutex);
      m_fd = -1;
      error_code ec;
      m_socket.close(ec);
    }
    Socket TakeSocket() {
      Disarm();
      std::lock_guard<std::mutex> lock(m_impl.m_mutex);
      m_fd = -1;
      return std::move(m_socket);
    }

    Impl& m_impl;
    Socket m_socket;
    const bool m_refusal;
    bool m_counted = true;  // false once its count passed to another
    std::atomic<Clock::rep> m_deadline{kNoDeadline};
    std::atomic<bool> m_stoppable{true};
    int m_fd = -1;  // the socket while open; guarded by m_impl.m_mutex
  };

  // HTTP on one connection, request after request. Reading and writing
  // hold no thread; only a complete request runs the handler.
  class Session : public Conn {
   public:
    Session(Impl& impl, Socket socket, bool refusal) : Conn(impl, std::move(socket), refusal) {
      // Reads and writes are tried at once and waited for only when the
      // socket is not ready.
      error_code ec;
      m_socket.non_blocking(true, ec);
    }

    void Begin(const char* prefix, size_t size) {
      if (size > 0) {
        m_buffer.commit(asio::buffer_copy(m_buffer.prepare(size), asio::buffer(prefix, size)));
      }
      WaitRequest();
    }

    // Answers with an error status and closes.
    void Refuse(int code) {
      Stoppable(true);
      auto res = std::make_shared<http::response<http::empty_body>>(
          http::int_to_status(static_cast<unsigned>(code)), 11);
      res->result(static_cast<unsigned>(code));
      res->reason(HttpMsgUtility::DefaultReason(code));
      res->keep_alive(false);
      res->prepare_payload();
      Arm(kRefuseTimeout);
      auto self = Self();
      http::async_write(m_socket, *res, [self, res](error_code ec, size_t) {
        if (ec) return self->Close();
        self->m_socket.shutdown(Socket::shutdown_send, ec);
        self->Arm(kDrainTimeout);
        self->m_buffer.consume(self->m_buffer.size());
        self->Drain();
      });
    }

    // Runs the handler once the server has granted the request a thread.
    void RunHandler() {
      m_impl.EnterHandler();
      http::request<http::string_body> req = m_parser->release();
      m_parser.reset();
      HttpRequestMsg request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      request.path = request.target.substr(0, request.target.find('?'));
      request.version = static_cast<int>(req.version());
      for (const auto& field : req) {
        request.headers[std::string(field.name_string())] = std::string(field.value());
      }
      request.body = std::move(req.body());
      request.socket_fd = m_socket.native_handle();
      HttpResponseMsg response;
      try {
        m_impl.m_handler->HandlePartialBody(request, response, request.body, kBodyComplete);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel: handler failed: %s\n", e.what());
        response.Reset();
        HttpMsgUtility::SetDefaultStatusCode(response, 500);
      }
      m_impl.FinishHandler();

      auto res = std::make_shared<http::response<http::string_body>>(
          http::int_to_status(static_cast<unsigned>(response.status_code)), req.version());
      if (response.status_code < 100 || response.status_code > 999) {
        res->result(http::status::internal_server_error);
      } else {
        res->result(static_cast<unsigned>(response.status_code));
        res->reason(response.reason);
      }
      for (const auto& header : response.headers) res->set(header.first, header.second);
      res->body() = std::move(response.body);
      res->keep_alive(req.keep_alive());
      res->prepare_payload();
      // Written at once when the socket takes it all (the usual case);
      // else the rest goes out as the client reads.
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
      error_code ec;
      while (!ec && !sr->is_done()) http::write_some(m_socket, *sr, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        Arm(kWriteTimeout);
        auto self = Self();
        http::async_write(m_socket, *sr, [self, res, sr](error_code wec, size_t) {
          self->Written(wec, res->keep_alive());
        });
        return;
      }
      Written(ec, res->keep_alive());
    }

    void Written(error_code ec, bool keep_alive) {
      Disarm();
      if (ec || !keep_alive || m_impl.m_stopping.load()) {
        if (!ec) m_socket.shutdown(Socket::shutdown_send, ec);
        return Close();
      }
      WaitRequest();
    }

    // The request will not run (the server stops): closes.
    void Abandon() {
      auto self = Self();
      asio::post(*m_impl.m_io, [self] { self->Close(); });
    }

   private:
    std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    // Between requests the connection costs its descriptor and a small
    // buffer; the parser comes when the next request begins.
    void WaitRequest() {
      if (Stoppable(true)) return Close();
      if (m_buffer.size() > 0) return BeginRequest();  // pipelined
      m_buffer.shrink_to_fit();  // empty: the last request's room goes
      Arm(kIdleTimeout);
      auto self = Self();
      m_socket.async_read_some(m_buffer.prepare(kIdleRead), [self](error_code ec, size_t n) {
        if (ec) return self->Close();
        self->m_buffer.commit(n);
        self->BeginRequest();
      });
    }

    void BeginRequest() {
      m_parser.emplace();
      m_parser->body_limit(m_impl.m_maxBody);
      Arm(kHeaderTimeout);
      Feed();
    }

    // Reads what the socket has without waiting and parses it; waits for
    // more only when the socket has nothing yet. A request that arrives in
    // one piece is thus read, served and answered in one go.
    void Feed() {
      for (;;) {
        if (m_buffer.size() > 0) {
          const bool header_was_done = m_parser->is_header_done();
          error_code ec;
          const size_t used = m_parser->put(m_buffer.data(), ec);
          m_buffer.consume(used);
          if (ec && ec != http::error::need_more) return Failed(ec);
          if (m_parser->is_done()) return Complete();
          if (!header_was_done && m_parser->is_header_done()) {
            Arm(kBodyTimeout);
            if (boost::beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
              return Continue();
            }
          }
          if (!ec && used > 0) continue;
        }
        error_code ec;
        const size_t n = m_socket.read_some(m_buffer.prepare(boost::beast::read_size(m_buffer, 65536)), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          auto self = Self();
          m_socket.async_read_some(m_buffer.prepare(boost::beast::read_size(m_buffer, 65536)),
                                   [self](error_code rec, size_t got) {
                                     if (rec == asio::error::eof) return self->Feed();
                                     if (rec) return self->Close();
                                     self->m_buffer.commit(got);
                                     self->Feed();
                                   });
          return;
        }
        if (ec == asio::error::eof) {
          if (!m_parser->got_some()) return Close();  // the client left between requests
          m_parser->put_eof(ec);
          if (!ec && m_parser->is_done()) return Complete();
          return Failed(ec ? ec : http::error::partial_message);
        }
        if (ec) return Close();
        m_buffer.commit(n);
      }
    }

    // The client waits for a go-ahead before it sends the body.
    void Continue() {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                  m_parser->get().version());
      auto self = Self();
      http::async_write(m_socket, *go, [self, go](error_code ec, size_t) {
        if (ec) return self->Close();
        self->Feed();
      });
    }

    void Complete() {
      Disarm();
      Stoppable(false);  // answered even if a stop comes now
      m_impl.Schedule(Self());
    }

    // A deadline or a stop shuts the socket down: the read then ends as at
    // the end of the stream, and the connection closes without an answer.
    void Failed(error_code ec) {
      m_parser.reset();
      if (ec == http::error::body_limit) return Refuse(413);
      if (ec == http::error::header_limit) return Refuse(431);
      if (ec.category() == error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Refuse(400);
      }
      Close();  // end of stream or a broken connection
    }

    void Drain() {
      auto self = Self();
      m_socket.async_read_some(m_buffer.prepare(4096), [self](error_code ec, size_t n) {
        self->m_drained += n;
        if (ec || self->m_drained >= kDrainLimit) return self->Close();
        self->Drain();
      });
    }

    boost::beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    size_t m_drained = 0;
  };

  // An accepted Unix connection: HTTP spoken on it, or client connections
  // handed over through it. The first message tells which.
  class Channel : public Conn {
   public:
    Channel(Impl& impl, Socket socket) : Conn(impl, std::move(socket), false) {}

    void Begin() { Wait(); }

   private:
    void Wait() {
      if (Stoppable(true)) return Close();
      // The front server keeps its channel open; no idle limit then.
      if (!m_handing) Arm(kIdleTimeout);
      auto self = shared_from_this();
      m_socket.async_wait(Socket::wait_read, [this, self](error_code ec) {
        if (ec) return Close();
        Receive();
      });
    }

    void Receive() {
      std::vector<UniqueFd> fds;
      ssize_t n = ReceiveMessage(&fds);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait();
      if (n <= 0) return Close();  // descriptors that came along close with fds
      if (!fds.empty()) {
        m_handing = true;
        Disarm();
        for (UniqueFd& fd : fds) m_impl.HandOver(std::move(fd));
        return Wait();
      }
      if (m_handing) return Wait();  // a message without descriptors: nothing to hand
      m_counted = false;  // the session takes over this connection's count
      m_impl.BeginSession(TakeSocket(), m_data.data(), static_cast<size_t>(n));
    }

    // recvmsg with room for a few descriptors; received ones go to *fds.
    ssize_t ReceiveMessage(std::vector<UniqueFd>* fds) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
      iovec iov{m_data.data(), m_data.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(m_socket.native_handle(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
      if (n < 0) return n;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int handed;
          std::memcpy(&handed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds->emplace_back(handed);
        }
      }
      return n;
    }

    bool m_handing = false;
    std::array<char, 4096> m_data{};
  };

  // ---- connection bookkeeping -----------------------------------------------

  // Counts a new connection: true when it may be served, false when it is
  // to be refused; *drop when even a refusal would be one too many.
  bool Admit(bool* drop) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *drop = false;
    if (m_open < kMaxConnections) {
      ++m_open;
      return true;
    }
    if (m_refusing < kMaxRefusing) {
      ++m_refusing;
    } else {
      *drop = true;
    }
    return false;
  }

  void Refuse(Socket socket) {
    auto session = std::make_shared<Session>(*this, std::move(socket), true);
    session->Refuse(503);
  }

  void Accept() {
    m_acceptor->async_accept(*m_io, [this](error_code ec, Socket socket) {
      if (m_stopping.load()) return;
      if (ec) {
        // Out of descriptors: let connections end first.
        m_acceptRetry->expires_after(100ms);
        m_acceptRetry->async_wait([this](error_code) {
          if (!m_stopping.load()) Accept();
        });
        return;
      }
      bool drop;
      if (Admit(&drop)) {
        std::make_shared<Channel>(*this, std::move(socket))->Begin();
      } else if (!drop) {
        Refuse(std::move(socket));
      }
      Accept();
    });
  }

  // A Unix connection that speaks HTTP itself; it was counted as a channel.
  void BeginSession(Socket socket, const char* prefix, size_t size) {
    std::make_shared<Session>(*this, std::move(socket), false)->Begin(prefix, size);
  }

  // Serves HTTP on a handed client connection.
  void HandOver(UniqueFd fd) {
    const int family = IsStreamSocket(fd.get()) ? SocketFamily(fd.get()) : -1;
    if (family < 0 || m_stopping.load()) return;
    Socket socket(*m_io);
    error_code ec;
    socket.assign(Protocol(family, 0), fd.get(), ec);
    if (ec) return;
    static_cast<void>(fd.release());  // the socket owns it now
    bool drop;
    if (Admit(&drop)) {
      std::make_shared<Session>(*this, std::move(socket), false)->Begin(nullptr, 0);
    } else if (!drop) {
      Refuse(std::move(socket));
    }
  }

  // ---- request threads --------------------------------------------------------
  //
  // One thread normally does all the reading and writing and runs each
  // complete request itself, as a single-threaded server would: no hand-off
  // between threads on the way. While it runs a request, nobody reads; so
  // when requests have held every thread for a couple of milliseconds (a
  // long poll waiting out its timeout, say), the watchdog brings in another
  // thread, from those standing by or a new one. A thread back from its
  // request stands by again when another already serves the connections.

  // A complete request: runs now on this thread, or waits for a thread to
  // finish its request when the bound is reached.
  void Schedule(const std::shared_ptr<Session>& session) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_stopping.load()) {
        lock.unlock();
        return session->Abandon();
      }
      if (!m_queue.empty() || m_busy >= kMaxRequests) {
        m_queue.push_back(session);
        return;
      }
      ++m_busy;
    }
    session->RunHandler();
  }

  // The calling thread leaves the connections to others while it runs a
  // request.
  void EnterHandler() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_ioThreads;
    m_lastRequest = Clock::now();
    // Requests that wait come in bursts: while they do, a thread takes over
    // the connections at once rather than after the watchdog's ticks.
    if (m_ioThreads <= 0 && m_lastRequest - m_lastStall < kWatchdogAwake) AddIoThreadLocked();
    if (m_watchdogAsleep) {
      m_watchdogAsleep = false;
      m_watchCv.notify_one();
    }
  }

  // The handler returned: its slot goes to the oldest waiting request, and
  // the thread back to the connections.
  void FinishHandler() {
    std::shared_ptr<Session> next;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_ioThreads;
      ++m_ioSeq;
      while (!m_stopping.load() && !m_queue.empty() && !next) {
        next = m_queue.front().lock();
        m_queue.pop_front();
      }
      if (!next) --m_busy;
    }
    if (next) asio::post(*m_io, [next] { next->RunHandler(); });
  }

  struct Worker {
    pthread_t id{};
    bool done = false;
  };

  // Starts a thread with a small stack running body; m_mutex held.
  bool StartThreadLocked(void* (*body)(void*), void* arg, pthread_t* id) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    // Signals go to the thread that runs Start.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(id, &attr, body, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  // One more thread on the connections: one standing by, else a new one.
  void AddIoThreadLocked() {
    if (m_standby > 0) {
      ++m_wakeTokens;
      --m_standby;
      ++m_ioThreads;
      m_standbyCv.notify_one();
      return;
    }
    if (m_threads >= kMaxThreads || m_stopping.load()) return;
    m_workers.emplace_back();
    Worker* w = &m_workers.back();
    // Ours until the thread starts; then WorkerMain's.
    auto arg = std::make_unique<std::pair<Impl*, Worker*>>(this, w);
    if (!StartThreadLocked(&Impl::WorkerMain, arg.get(), &w->id)) {
      m_workers.pop_back();
      return;
    }
    static_cast<void>(arg.release());
    ++m_threads;
    ++m_ioThreads;
  }

  static void* WorkerMain(void* p) {
    std::unique_ptr<std::pair<Impl*, Worker*>> arg(static_cast<std::pair<Impl*, Worker*>*>(p));
    Impl* impl = arg->first;
    Worker* self = arg->second;
    arg.reset();
    if (!impl->Serve(self)) return nullptr;  // retired: forgotten by the server
    std::lock_guard<std::mutex> lock(impl->m_mutex);
    self->done = true;
    impl->m_cv.notify_all();
    return nullptr;
  }

  // Runs completion handlers (and with them the requests) until the server
  // stops. A thread not needed on the connections stands by; an extra one
  // (self not null) ends after a while standing by: it detaches and
  // returns false.
  bool Serve(Worker* self) {
    for (;;) {
      try {
        m_io->run_one();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel: %s\n", e.what());
      }
      if (m_io->stopped()) break;
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_ioThreads <= 1) continue;
      --m_ioThreads;
      ++m_standby;
      bool woken = m_standbyCv.wait_for(lock, kThreadIdle, [&] { return m_wakeTokens > 0 || m_ioStopped; });
      if (m_ioStopped) break;
      if (woken) {
        --m_wakeTokens;  // the waker counted this thread back on the connections
        continue;
      }
      if (self != nullptr && m_threads > kMinThreads) {
        --m_standby;
        --m_threads;
        pthread_detach(pthread_self());
        m_workers.remove_if([self](const Worker& w) { return &w == self; });
        return false;
      }
      --m_standby;
      ++m_ioThreads;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_threads;
    return true;
  }

  static void* WatchdogMain(void* p) {
    static_cast<Impl*>(p)->Watch();
    return nullptr;
  }

  // Brings in a thread when requests have held every thread for two ticks
  // in a row. Ticks only while requests come; asleep otherwise.
  void Watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    uint64_t seen = m_ioSeq;
    bool held = false;
    while (!m_ioStopped) {
      if (m_ioThreads <= 0 && m_busy > 0) {
        if (held && seen == m_ioSeq) {
          m_lastStall = Clock::now();
          AddIoThreadLocked();
        }
        held = true;
      } else {
        held = false;
      }
      seen = m_ioSeq;
      if (held || Clock::now() - m_lastRequest < kWatchdogAwake) {
        m_watchCv.wait_for(lock, kWatchdogTick);
      } else {
        m_watchdogAsleep = true;
        m_watchCv.wait(lock, [this] { return !m_watchdogAsleep || m_ioStopped; });
      }
    }
  }

  // Joins the threads that have ended; all of them when only_done is false
  // (a request still running is then waited for).
  void JoinWorkers(bool only_done) {
    std::list<Worker> done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto it = m_workers.begin(); it != m_workers.end();) {
        auto next = std::next(it);
        if (!only_done || it->done) done.splice(done.end(), m_workers, it);
        it = next;
      }
    }
    for (Worker& w : done) pthread_join(w.id, nullptr);
  }

  void StopIo() {
    m_io->stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ioStopped = true;
    m_standbyCv.notify_all();
    m_watchCv.notify_all();
  }

  // ---- start and stop -------------------------------------------------------

  bool Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_path.empty() || m_path.size() >= sizeof(addr.sun_path)) {
      std::fprintf(stderr, "kestrel: socket path too long: %s\n", m_path.c_str());
      return false;
    }
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "kestrel: %s exists and is not a socket\n", m_path.c_str());
        return false;
      }
      // Replace the file only when nobody answers on it any more.
      const UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const bool live =
          probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      if (live) {
        std::fprintf(stderr, "kestrel: %s is served by another process\n", m_path.c_str());
        return false;
      }
      unlink(m_path.c_str());
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::fprintf(stderr, "kestrel: bind %s: %s\n", m_path.c_str(), std::strerror(errno));
      return false;
    }
    // The front web server runs as another user.
    if (chmod(m_path.c_str(), 0666) != 0 || listen(fd.get(), 128) != 0 ||
        lstat(m_path.c_str(), &st) != 0) {
      std::fprintf(stderr, "kestrel: listen %s: %s\n", m_path.c_str(), std::strerror(errno));
      fd.reset();
      unlink(m_path.c_str());
      return false;
    }
    m_socketIno = st.st_ino;
    m_listenFd = std::move(fd);
    return true;
  }

  void RemoveSocketFile() {
    struct stat st {};
    // Unless a newer server has replaced it.
    if (lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_socketIno) unlink(m_path.c_str());
  }

  void Run() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_threads;
    }
    error_code ec;
    m_acceptor.emplace(*m_io);
    m_acceptor->assign(Protocol(AF_UNIX, 0), m_listenFd.get(), ec);
    if (!ec) static_cast<void>(m_listenFd.release());  // the acceptor owns it now
    m_acceptRetry.emplace(*m_io);
    m_stopTimer.emplace(*m_io);
    m_sweepTimer.emplace(*m_io);
    Sweep();
    m_stopWatch.emplace(*m_io);
    m_stopWatch->assign(m_stopRead.get(), ec);
    if (!ec) static_cast<void>(m_stopRead.release());  // m_stopWatch owns it now
    m_stopWatch->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](error_code) { BeginStop(); });
    Accept();
    pthread_t watchdog{};
    bool watching;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ioThreads = 1;
      watching = StartThreadLocked(&Impl::WatchdogMain, this, &watchdog);
    }
    Serve(nullptr);
    if (watching) pthread_join(watchdog, nullptr);
    // Every thread outside a request has ended; one still in a request past
    // the grace is left to the destructor.
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_for(lock, kStopGrace, [this] { return m_threads == 0; });
    }
    JoinWorkers(true);
    RemoveSocketFile();
  }

  void BeginStop() {
    std::deque<std::weak_ptr<Session>> queued;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping.exchange(true)) return;
      // Connections between requests (or reading one) end now; those being
      // answered end after their answer.
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (Conn* c : m_live) c->Expire(now, true);
      queued.swap(m_queue);
      hook = m_stopHook;
    }
    error_code ec;
    m_acceptor->close(ec);
    m_acceptRetry->cancel();
    for (auto& q : queued) {
      if (auto s = q.lock()) s->Abandon();
    }
    // Lets handlers end their waits, so that requests under way answer now.
    if (hook) {
      try {
        hook();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel: stop hook failed: %s\n", e.what());
      }
    }
    m_stopTimer->expires_after(kStopGrace);
    m_stopTimer->async_wait([this](error_code wec) {
      if (!wec) StopIo();
    });
    CheckStopped();
  }

  // Ends the operations that overran their deadlines.
  void Sweep() {
    m_sweepTimer->expires_after(kSweepInterval);
    m_sweepTimer->async_wait([this](error_code ec) {
      if (ec) return;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Clock::rep now = Clock::now().time_since_epoch().count();
        for (Conn* c : m_live) c->Expire(now, m_stopping.load());
      }
      Sweep();
    });
  }

  void CheckStopped() {
    if (!m_stopping.load()) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // m_io is null while the destructor drops what the context still held.
      if (m_open != 0 || m_refusing != 0 || !m_io || m_ioStopped) return;
    }
    StopIo();
  }

  std::shared_ptr<IHttpRequestHandler> m_handler;
  std::string m_path;
  unsigned m_maxBody;
  // The stop pipe: Stop() and the signal handler write a byte, the loop reads.
  UniqueFd m_stopRead;
  UniqueFd m_stopWrite;
  UniqueFd m_listenFd;           // until m_acceptor takes it over
  ino_t m_socketIno = 0;
  bool m_started = false;
  std::thread m_background;
  std::atomic<bool> m_stopping{false};

  // Guards everything below up to the context.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::function<void()> m_stopHook;
  int m_open = 0;      // connections counted against kMaxConnections
  int m_refusing = 0;  // connections being refused
  int m_threads = 0;   // threads serving, the one in Run included
  int m_busy = 0;      // requests granted a thread
  int m_ioThreads = 0;   // threads on the connections (not in a request, not standing by)
  int m_standby = 0;     // threads standing by
  int m_wakeTokens = 0;  // standing-by threads called back, not yet up
  uint64_t m_ioSeq = 0;  // counts returns from requests
  bool m_ioStopped = false;
  bool m_watchdogAsleep = false;
  Clock::time_point m_lastRequest;
  Clock::time_point m_lastStall;
  std::condition_variable m_standbyCv;
  std::condition_variable m_watchCv;
  std::deque<std::weak_ptr<Session>> m_queue;  // complete requests waiting for a thread
  std::unordered_set<Conn*> m_live;
  std::list<Worker> m_workers;

  // Declared last: destroyed first, while what its handlers reach lives.
  std::unique_ptr<asio::io_context> m_io = std::make_unique<asio::io_context>();
  std::optional<Acceptor> m_acceptor;
  std::optional<asio::steady_timer> m_acceptRetry;
  std::optional<asio::steady_timer> m_stopTimer;
  std::optional<asio::steady_timer> m_sweepTimer;
  std::optional<asio::posix::stream_descriptor> m_stopWatch;
};

FDHTTPServer::FDHTTPServer(std::shared_ptr<IHttpRequestHandler> handler, const std::string& path,
                           unsigned max_body)
    : m_impl(new Impl(std::move(handler), path, max_body)) {}

FDHTTPServer::~FDHTTPServer() = default;

int FDHTTPServer::Start(bool background) { return m_impl->Start(background); }

void FDHTTPServer::Stop() { m_impl->Stop(); }

void FDHTTPServer::SetStopHook(std::function<void()> hook) { m_impl->SetStopHook(std::move(hook)); }

}  // namespace kestrel
