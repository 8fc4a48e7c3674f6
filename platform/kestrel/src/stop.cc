// The stop: a signal or Stop() writes to the stop pipe; the loop then ends
// the connections that are not being answered, lets the requests under way
// answer (a second at most), and stops.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/bind_executor.hpp>

#include "connection.h"

namespace kestrel {

using namespace server;

namespace {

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

}  // namespace

StopSignalScope::StopSignalScope(int stop_fd) {
  struct sigaction act {};
  act.sa_handler = OnStopSignal;
  sigemptyset(&act.sa_mask);
  g_signalStopFd = stop_fd;
  sigaction(SIGTERM, &act, &m_oldTerm);
  sigaction(SIGINT, &act, &m_oldInt);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &m_oldPipe);
}

StopSignalScope::~StopSignalScope() {
  sigaction(SIGTERM, &m_oldTerm, nullptr);
  sigaction(SIGINT, &m_oldInt, nullptr);
  sigaction(SIGPIPE, &m_oldPipe, nullptr);
  g_signalStopFd = -1;
}

void Server::Stop() {
  if (m_stopWrite) {
    ssize_t ignored = write(m_stopWrite.get(), "s", 1);
    (void)ignored;
  }
}

void Server::SetStopHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopHook = std::move(hook);
}

// Runs on m_acceptStrand, so that no accept or retry is under way on
// another thread while the acceptor closes.
void Server::BeginStop() {
  std::deque<std::shared_ptr<Session>> queued;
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
  // Requests that waited for a slot never ran: their connections close.
  for (auto& s : queued) s->Abandon();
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
void Server::Sweep() {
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

void Server::CheckStopped() {
  if (!m_stopping.load()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_io is null while the destructor drops what the context still held.
    if (m_open != 0 || m_refusing != 0 || !m_io || m_ioStopped) return;
  }
  StopIo();
}

}  // namespace kestrel
