/*
 * Serves HTTP over a Unix stream socket on which a peer either speaks HTTP itself or passes
 * connected client sockets as descriptors. Run accepts connections and gives each a thread in
 * ServeChannel, which reaches ServeHttp directly or through HandOver; ServeHttp turns each parsed
 * request into one handler call. Two slot counters bound channels and sessions separately, and
 * m_mutex guards them together with the thread table. A stop is one pipe byte that is never read,
 * so the pipe stays readable and every later WaitFor gives up too.
 */
#include "kestrel/fd_http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace kestrel {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// A client that sends nothing for this long while a request is expected (or
// stops reading our answer) loses its connection and its slot.
constexpr int kIdleTimeoutMs = 30000;
// Descriptors accepted from one hand-over message; more are closed.
constexpr int kMaxFdsPerMessage = 8;

// Write end of the stop pipe of the server running in the foreground.
volatile sig_atomic_t g_signalStopFd = -1;

// Runs in signal context, so it does only a write, which is async-signal-safe, and puts errno back
// for the interrupted code. The pipe is non-blocking, so a full one cannot hang the handler, and
// it is readable already.
void OnStopSignal(int) {
  int saved = errno;
  int fd = g_signalStopFd;
  if (fd >= 0) {
    ssize_t ignored = write(fd, "s", 1);
    (void)ignored;
  }
  errno = saved;
}

// Waits until fd is ready for the given events; false on timeout or stop.
bool WaitFor(int fd, short events, int stop_fd, int timeout_ms, error_code& ec) {
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec.assign(errno, boost::system::system_category());
      return false;
    }
    if (n == 0) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    // The stop pipe is looked at first, so a stop wins even when fd is ready too. An error or
    // hang-up on fd counts as ready; the socket call that follows then reports it.
    if (fds[1].revents != 0) {
      ec = boost::asio::error::operation_aborted;
      return false;
    }
    return true;
  }
}

// A connected socket as a Beast synchronous stream. Reads and writes give
// up on timeout and when the server stops. Works on blocking and
// non-blocking descriptors alike (handed-over ones may be either).
class FdStream {
 public:
  FdStream(int fd, int stop_fd) : m_fd(fd), m_stop(stop_fd) {}

  // Returns what one recv put into the first non-empty buffer; Beast calls again for more. It
  // turns the eof set here into end_of_stream or partial_message, which ServeHttp tests for.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if (!WaitFor(m_fd, POLLIN, m_stop, kIdleTimeoutMs, ec)) return 0;
        ssize_t n = recv(m_fd, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Gathers up to 16 buffers into one sendmsg, so a header and its body can leave together. A
  // short count is normal: Beast calls again with the rest, including buffers beyond the
  // sixteenth.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
      // MSG_NOSIGNAL turns a vanished client into EPIPE. In background mode nothing here ignores
      // SIGPIPE, so a plain send could end the process.
      ssize_t n = sendmsg(m_fd, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitFor(m_fd, POLLOUT, m_stop, kIdleTimeoutMs, ec)) return 0;
        continue;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int m_fd;
  int m_stop;
};

bool IsStreamSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

}  // namespace

class FDHTTPServer::Impl {
 public:
  Impl(std::shared_ptr<IHttpRequestHandler> handler, std::string path, unsigned max_body)
      : m_handler(std::move(handler)), m_path(std::move(path)), m_maxBody(max_body) {
    if (pipe2(m_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_stopPipe[0] = m_stopPipe[1] = -1;
  }

  // The order matters: the stop byte ends the accept loop and the waits of the serving threads,
  // and the joins make sure that no thread still polls the pipe when it is closed.
  ~Impl() {
    Stop();
    if (m_background.joinable()) m_background.join();
    JoinAll();
    CloseListener();
    for (int fd : m_stopPipe) {
      if (fd >= 0) close(fd);
    }
  }

  // Returns -1 when the server cannot listen or was started before; m_started is never cleared, so
  // an object serves once. In the background it returns 0 as soon as the socket listens, in the
  // foreground only after Run has ended.
  int Start(bool background) {
    if (m_stopPipe[0] < 0 || m_started) return -1;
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
    // Set before the handlers are installed, so that the first signal already finds the pipe, and
    // cleared only after the old handlers are back.
    g_signalStopFd = m_stopPipe[1];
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
    if (m_stopPipe[1] >= 0) {
      ssize_t ignored = write(m_stopPipe[1], "s", 1);
      (void)ignored;
    }
  }

 private:
  bool Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit as well: with Linux's 108-byte sun_path, 107 characters pass
    // and 108 are refused.
    if (m_path.empty() || m_path.size() >= sizeof(addr.sun_path)) {
      std::fprintf(stderr, "kestrel: socket path too long: %s\n", m_path.c_str());
      return false;
    }
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path counts as something other than
    // a socket and is left alone.
    if (lstat(m_path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "kestrel: %s exists and is not a socket\n", m_path.c_str());
        return false;
      }
      // Replace the file only when nobody answers on it any more.
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      if (probe >= 0) close(probe);
      if (live) {
        std::fprintf(stderr, "kestrel: %s is served by another process\n", m_path.c_str());
        return false;
      }
      unlink(m_path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::fprintf(stderr, "kestrel: bind %s: %s\n", m_path.c_str(), std::strerror(errno));
      if (fd >= 0) close(fd);
      return false;
    }
    // The front web server runs as another user.
    if (chmod(m_path.c_str(), 0666) != 0 || listen(fd, 128) != 0 || lstat(m_path.c_str(), &st) != 0) {
      std::fprintf(stderr, "kestrel: listen %s: %s\n", m_path.c_str(), std::strerror(errno));
      close(fd);
      unlink(m_path.c_str());
      return false;
    }
    m_socketIno = st.st_ino;
    m_listenFd = fd;
    return true;
  }

  void CloseListener() {
    if (m_listenFd < 0) return;
    close(m_listenFd);
    m_listenFd = -1;
    struct stat st {};
    // Remove the socket file unless a newer server has replaced it.
    if (lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_socketIno) unlink(m_path.c_str());
  }

  void Run() {
    for (;;) {
      Reap();
      // The slot is taken before accept, so at the limit new clients wait in the listen backlog. A
      // stop during this wait takes effect once a serving thread, which watches the pipe itself,
      // gives its slot back.
      if (!Acquire(&m_channels)) break;
      pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
      // Wakes once a second even without clients, so that Reap joins finished threads on an idle
      // server.
      int n = poll(fds, 2, 1000);
      if (fds[1].revents != 0) {
        Release(&m_channels);
        break;
      }
      int fd = n > 0 ? accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
      if (fd < 0) {
        Release(&m_channels);
        if (n > 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
          poll(nullptr, 0, 100);  // out of descriptors: let connections end first
        }
        continue;
      }
      // The thread owns fd and the slot from here on. If Spawn fails the body never ran, so both
      // are given back below.
      if (!Spawn([this, fd] {
            ServeChannel(fd);
            close(fd);
            Release(&m_channels);
          })) {
        close(fd);
        Release(&m_channels);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_cv.notify_all();
    JoinAll();
    CloseListener();
  }

  // One accepted Unix connection: HTTP spoken on it, or descriptors handed
  // over through it. The first message tells which.
  void ServeChannel(int fd) {
    std::vector<char> data(4096);
    std::vector<int> fds;
    ssize_t n = ReceiveMessage(fd, &data, &fds, kIdleTimeoutMs);
    if (n <= 0) return;
    // The bytes just received are gone from the socket, so they are passed on as the start of the
    // request. Such a connection holds a channel slot and a session slot at once.
    if (fds.empty()) {
      if (!Acquire(&m_sessions)) return;
      ServeHttp(fd, std::string(data.data(), static_cast<size_t>(n)));
      Release(&m_sessions);
      return;
    }
    for (;;) {
      // HandOver blocks while no session slot is free, so a full server stops reading this
      // channel. The bytes sent along with the descriptors are not looked at.
      for (int handed : fds) HandOver(handed);
      fds.clear();
      // The front server keeps its channel open; no idle limit here.
      if (ReceiveMessage(fd, &data, &fds, -1) <= 0) {
        for (int handed : fds) close(handed);
        return;
      }
    }
  }

  // recvmsg with room for a few descriptors; > 0 bytes read, 0 at end, -1
  // on error, timeout or stop. Received descriptors go to *fds.
  ssize_t ReceiveMessage(int fd, std::vector<char>* data, std::vector<int>* fds, int timeout_ms) {
    error_code ec;
    if (!WaitFor(fd, POLLIN, m_stopPipe[0], timeout_ms, ec)) return -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
    iovec iov{data->data(), data->size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
      n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length gives the count: on 64-bit Linux three descriptors make cmsg_len 28 and
      // CMSG_LEN(0) is 16, so (28 - 16) / 4 = 3.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int handed;
        std::memcpy(&handed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds->push_back(handed);
      }
    }
    return n;
  }

  // Serves HTTP on a handed client connection, on a thread of its own.
  void HandOver(int fd) {
    // Owns fd on every path. The type is tested first, so a wrong descriptor takes no slot and
    // none has to be released here.
    if (!IsStreamSocket(fd) || !Acquire(&m_sessions)) {
      close(fd);
      return;
    }
    if (!Spawn([this, fd] {
          ServeHttp(fd, std::string());
          close(fd);
          Release(&m_sessions);
        })) {
      close(fd);
      Release(&m_sessions);
    }
  }

  void ServeHttp(int fd, const std::string& prefix) {
    FdStream stream(fd, m_stopPipe[0]);
    // Outlives each request: a read may take in the start of the next one, and the next parser
    // needs those bytes.
    boost::beast::flat_buffer buffer;
    if (!prefix.empty()) {
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(prefix.size()),
                                             boost::asio::buffer(prefix)));
    }
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(m_maxBody);
      error_code ec;
      http::read_header(stream, buffer, parser, ec);
      // Such a client may hold its body back until it gets this interim answer, and the read below
      // would then wait for nothing.
      if (!ec && boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser.get().version()};
        http::write(stream, go, ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
      if (ec) {
        // Both limits share a category with the other parse errors, so they are tested before the
        // general 400. A client that closed between requests or within one gets no answer, nor
        // does a socket error, whose category differs.
        if (ec == http::error::body_limit) {
          Refuse(stream, fd, 413);
        } else if (ec == http::error::header_limit) {
          Refuse(stream, fd, 431);
        } else if (ec.category() == error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          Refuse(stream, fd, 400);
        }
        return;  // end of stream, timeout, stop or a broken connection
      }
      http::request<http::string_body> req = parser.release();
      HttpRequestMsg request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      // "/a/b?x=1" gives the path "/a/b". Without a '?' find returns npos and substr takes the
      // whole target.
      request.path = request.target.substr(0, request.target.find('?'));
      request.version = static_cast<int>(req.version());
      for (const auto& field : req) {
        request.headers[std::string(field.name_string())] = std::string(field.value());
      }
      request.body = std::move(req.body());
      request.socket_fd = fd;
      HttpResponseMsg response;
      try {
        m_handler->HandlePartialBody(request, response, request.body, kBodyComplete);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel: handler failed: %s\n", e.what());
        // Drops what the handler may have set before it threw. The connection itself can still
        // carry the next request.
        response.Reset();
        HttpMsgUtility::SetDefaultStatusCode(response, 500);
      }
      http::response<http::string_body> res{http::int_to_status(static_cast<unsigned>(response.status_code)),
                                            req.version()};
      // The numeric setter takes codes that Beast has no name for, such as 299, but throws above
      // 999. A code of 42 or 1200 therefore goes out as 500, still with the handler's headers and
      // body.
      if (response.status_code < 100 || response.status_code > 999) {
        res.result(http::status::internal_server_error);
      } else {
        res.result(static_cast<unsigned>(response.status_code));
        res.reason(response.reason);
      }
      for (const auto& header : response.headers) res.set(header.first, header.second);
      res.body() = std::move(response.body);
      // Comes after the handler's headers, because keep_alive and prepare_payload adjust
      // Connection and Content-Length to the request and the actual body and must have the last
      // word.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) {
        shutdown(fd, SHUT_WR);
        return;
      }
    }
  }

  // Answers with an error status and closes. The unread rest of the
  // request is drained briefly so that the client sees the answer rather
  // than a reset connection.
  void Refuse(FdStream& stream, int fd, int code) {
    http::response<http::empty_body> res{http::int_to_status(static_cast<unsigned>(code)), 11};
    res.result(static_cast<unsigned>(code));
    res.reason(HttpMsgUtility::DefaultReason(code));
    res.keep_alive(false);
    res.prepare_payload();
    error_code ec;
    http::write(stream, res, ec);
    shutdown(fd, SHUT_WR);
    char sink[4096];
    size_t drained = 0;
    pollfd p{fd, POLLIN, 0};
    // Stops after 1 MiB (1u << 20, or 256 full reads of 4096 bytes), at the first second without
    // data, or when the client closes.
    while (drained < (1u << 20) && poll(&p, 1, 1000) > 0) {
      ssize_t n = recv(fd, sink, sizeof(sink), 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }

  // Counting slots: false when the server stops while waiting.
  bool Acquire(int* in_use) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_stopping || *in_use < kMaxConnections; });
    if (m_stopping) return false;
    ++*in_use;
    return true;
  }
  void Release(int* in_use) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --*in_use;
    }
    // Both counters share one condition variable, so notify_one could wake a waiter for the other
    // counter and leave the freed slot unnoticed.
    m_cv.notify_all();
  }

  // False means that the body never runs and the caller still owns what it would have taken over.
  // The stop test and the insertion share one lock, so JoinAll cannot miss a thread, and a thread
  // cannot report its id before the map holds it.
  template <class F>
  bool Spawn(F body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return false;
    uint64_t id = m_nextThread++;
    try {
      m_threads.emplace(id, std::thread([this, id, body] {
                          body();
                          std::lock_guard<std::mutex> done(m_mutex);
                          m_finished.push_back(id);
                        }));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Without this, ended threads would pile up while the server runs. The joins are short, since a
  // listed thread has already finished its body.
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (uint64_t id : m_finished) {
        auto it = m_threads.find(id);
        if (it == m_threads.end()) continue;
        done.push_back(std::move(it->second));
        m_threads.erase(it);
      }
      m_finished.clear();
    }
    for (std::thread& t : done) t.join();
  }

  // After m_stopping is set no thread is spawned any more.
  void JoinAll() {
    // Joins outside the lock, since ending threads need it to release slots and report their ids;
    // holding it would deadlock. The next round finds the map empty and returns, as does any later
    // call.
    for (;;) {
      std::vector<std::thread> all;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (auto& entry : m_threads) all.push_back(std::move(entry.second));
        m_threads.clear();
        m_finished.clear();
      }
      m_cv.notify_all();
      if (all.empty()) return;
      for (std::thread& t : all) t.join();
    }
  }

  std::shared_ptr<IHttpRequestHandler> m_handler;
  std::string m_path;
  unsigned m_maxBody;
  int m_stopPipe[2] = {-1, -1};
  int m_listenFd = -1;
  ino_t m_socketIno = 0;
  bool m_started = false;
  std::thread m_background;

  // Guards everything below.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stopping = false;
  int m_channels = 0;  // Unix connections being read
  int m_sessions = 0;  // connections being served HTTP
  uint64_t m_nextThread = 0;
  std::map<uint64_t, std::thread> m_threads;
  std::vector<uint64_t> m_finished;
};

FDHTTPServer::FDHTTPServer(std::shared_ptr<IHttpRequestHandler> handler, const std::string& path,
                           unsigned max_body)
    : m_impl(new Impl(std::move(handler), path, max_body)) {}

FDHTTPServer::~FDHTTPServer() = default;

int FDHTTPServer::Start(bool background) { return m_impl->Start(background); }

void FDHTTPServer::Stop() { m_impl->Stop(); }

}  // namespace kestrel
