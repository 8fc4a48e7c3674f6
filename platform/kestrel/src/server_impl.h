#pragma once

// The server's inside, shared by its parts: the listener (listener.cc), the
// HTTP sessions (session.cc), the hand-over of client connections
// (handover.cc), the request threads and their watchdog (scheduler.cc), and
// the start and the stop (fd_http_server.cc, stop.cc).

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kestrel/fd_http_server.h"
#include "unique_fd.h"

namespace kestrel {
namespace server {

namespace asio = boost::asio;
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
// A request's header (request line and fields) is at most this long.
constexpr size_t kHeaderLimit = 8192;
// Pipelined requests one connection gets answered in a row; then the other
// connections of its thread have their turn before it goes on.
constexpr int kRequestsPerTurn = 16;

// Requests running at once (each may wait, holding its thread); more wait
// for one to finish. One per connection: none ever waits in practice.
constexpr int kMaxRequests = FDHTTPServer::kMaxConnections;
// Threads: the requests' and one on the connections.
constexpr int kMaxThreads = kMaxRequests + 1;
constexpr int kMinThreads = 1;
// A thread standing by this long ends.
constexpr auto kThreadIdle = 5s;
// A thread held (in requests) for two ticks brings in another thread.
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

class Conn;
class Session;
class Channel;

// The signals the server handles itself, in the foreground: its own threads
// keep them blocked so that they reach the thread that runs Start.
sigset_t StopSignals();

// While it lives, the stop signals write a byte to stop_fd and a client gone
// mid-answer does not kill the process (SIGPIPE ignored); then the earlier
// handlers are back.
class StopSignalScope {
 public:
  explicit StopSignalScope(int stop_fd);
  ~StopSignalScope();
  StopSignalScope(const StopSignalScope&) = delete;
  StopSignalScope& operator=(const StopSignalScope&) = delete;

 private:
  struct sigaction m_oldTerm {};
  struct sigaction m_oldInt {};
  struct sigaction m_oldPipe {};
};

// The server behind FDHTTPServer.
class Server {
 public:
  Server(std::shared_ptr<IHttpRequestHandler> handler, std::string path, unsigned max_body);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Start(bool background);
  void Stop();
  void SetStopHook(std::function<void()> hook);

  // ---- for the sessions (scheduler.cc) ---------------------------------------

  // What a thread does between two returns to the event loop. Each request
  // takes it off the connections while its handler runs; between the
  // requests of one turn it is back on them but not yet listening, which the
  // watchdog counts as held too.
  class Turn {
   public:
    explicit Turn(Server& impl) : m_impl(impl) {}
    ~Turn() {
      if (m_between) m_impl.EndTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class Server;
    Server& m_impl;
    bool m_between = false;  // a request of this turn has returned
  };

  enum class Grant { kRun, kQueued, kClosed };
  // A complete request: kRun when it runs now on this thread, kQueued when
  // it waits for a slot (the queue owns the session until then), kClosed
  // when a deadline or a stop ended the connection first (it never runs).
  Grant Acquire(const std::shared_ptr<server::Session>& session, Turn& turn);
  // A queued request granted its slot runs now on this thread.
  void Resume(Turn& turn);
  // The handler returned: its slot goes to the oldest waiting request.
  void Release(Turn& turn);

  // ---- for the connections -----------------------------------------------

  // Serves HTTP on a handed client connection (handover.cc).
  void HandOver(UniqueFd fd);
  // A Unix connection that speaks HTTP itself; it was counted as a channel.
  void BeginSession(server::Socket socket, const char* prefix, size_t size);
  void CheckStopped();

 private:
  friend class server::Conn;
  friend class server::Session;
  friend class server::Channel;

  struct Worker {
    pthread_t id{};
    bool done = false;
  };

  // listener.cc
  bool Listen();
  void RemoveSocketFile();
  void Accept();
  bool Admit(bool* drop);
  void Refuse(server::Socket socket);

  // scheduler.cc
  void LeaveConnectionsLocked(Turn& turn);
  void EndTurn();
  bool StartThreadLocked(void* (*body)(void*), void* arg, pthread_t* id);
  void AddIoThreadLocked();
  static void* WorkerMain(void* p);
  bool Serve(Worker* self);
  static void* WatchdogMain(void* p);
  void Watch();
  void JoinWorkers(bool only_done);
  void StopIo();

  // fd_http_server.cc, stop.cc
  void Run();
  void BeginStop();
  void Sweep();

  std::shared_ptr<IHttpRequestHandler> m_handler;
  std::string m_path;
  const unsigned m_maxBody;
  // The stop pipe: Stop() and the signal handler write a byte, the loop reads.
  UniqueFd m_stopRead;
  UniqueFd m_stopWrite;
  UniqueFd m_listenFd;  // until m_acceptor takes it over
  ino_t m_socketIno = 0;
  bool m_started = false;
  std::thread m_background;
  std::atomic<bool> m_stopping{false};

  // Guards everything below up to the context. The sweep holds it while it
  // ends operations, and a request's grant takes it, so the two never cross.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::function<void()> m_stopHook;
  int m_open = 0;        // connections counted against kMaxConnections
  int m_refusing = 0;    // connections being refused
  int m_threads = 0;     // threads serving, the one in Run included
  int m_busy = 0;        // requests granted a slot
  int m_ioThreads = 0;   // threads on the connections (not in a request, not standing by)
  int m_between = 0;     // of those, threads between the requests of a turn
  int m_standby = 0;     // threads standing by
  int m_wakeTokens = 0;  // standing-by threads called back, not yet up
  uint64_t m_ioSeq = 0;  // counts turns that ran requests
  bool m_ioStopped = false;
  bool m_watchdogAsleep = false;
  server::Clock::time_point m_lastRequest;
  server::Clock::time_point m_lastStall;
  std::condition_variable m_standbyCv;
  std::condition_variable m_watchCv;
  // Complete requests waiting for a slot, each owned here until it runs.
  std::deque<std::shared_ptr<server::Session>> m_queue;
  std::unordered_set<server::Conn*> m_live;
  std::list<Worker> m_workers;

  // Declared last: destroyed first, while what its handlers reach lives.
  std::unique_ptr<server::asio::io_context> m_io = std::make_unique<server::asio::io_context>();
  // The acceptor, its retry timer and the stop run one at a time.
  std::optional<server::asio::strand<server::asio::io_context::executor_type>> m_acceptStrand;
  std::optional<server::Acceptor> m_acceptor;
  std::optional<server::asio::steady_timer> m_acceptRetry;
  std::optional<server::asio::steady_timer> m_stopTimer;
  std::optional<server::asio::steady_timer> m_sweepTimer;
  std::optional<server::asio::posix::stream_descriptor> m_stopWatch;
};

}  // namespace server
}  // namespace kestrel
