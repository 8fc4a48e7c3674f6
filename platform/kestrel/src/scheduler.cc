// The request threads.
//
// One thread normally does all the reading and writing and runs each
// complete request itself, as a single-threaded server would: no hand-off
// between threads on the way. While it runs requests, nobody reads; so when
// a thread has been away from the connections for a couple of milliseconds
// (a long poll waiting out its timeout, say, or a client's long pipeline),
// the watchdog brings in another thread, from those standing by or a new
// one. A thread back from its requests stands by again when another already
// serves the connections.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "connection.h"

namespace kestrel {

using namespace server;

sigset_t server::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

Server::Grant Server::Acquire(const std::shared_ptr<Session>& session, Turn& turn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Under the lock the sweep and the stop hold while they end connections:
  // the request is either theirs (never runs) or ours (answered).
  if (m_stopping.load() || !session->ClaimLocked()) return Grant::kClosed;
  if (!m_queue.empty() || m_busy >= kMaxRequests) {
    m_queue.push_back(session);
    return Grant::kQueued;
  }
  ++m_busy;
  LeaveConnectionsLocked(turn);
  return Grant::kRun;
}

void Server::Resume(Turn& turn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LeaveConnectionsLocked(turn);
}

void Server::Release(Turn& turn) {
  std::shared_ptr<Session> next;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopping.load() && !m_queue.empty()) {
      next = std::move(m_queue.front());  // the slot passes on
      m_queue.pop_front();
    } else {
      --m_busy;
    }
    ++m_ioThreads;
    ++m_between;
    turn.m_between = true;
  }
  if (next) asio::post(*m_io, [next] { next->RunQueued(); });
}

// The calling thread leaves the connections to others while it runs a
// request.
void Server::LeaveConnectionsLocked(Turn& turn) {
  --m_ioThreads;
  if (turn.m_between) {
    turn.m_between = false;
    --m_between;
  }
  m_lastRequest = Clock::now();
  // Requests that wait come in bursts: while they do, a thread takes over
  // the connections at once rather than after the watchdog's ticks.
  if (m_ioThreads <= 0 && m_lastRequest - m_lastStall < kWatchdogAwake) AddIoThreadLocked();
  if (m_watchdogAsleep) {
    m_watchdogAsleep = false;
    m_watchCv.notify_one();
  }
}

void Server::EndTurn() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_between;
  ++m_ioSeq;
}

// Starts a thread with a small stack running body; m_mutex held.
bool Server::StartThreadLocked(void* (*body)(void*), void* arg, pthread_t* id) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  // The stop signals go to the thread that runs Start; the rest as the
  // starter had them, except that a fault is never blocked, so that the
  // sanitizers and crash handlers see it on these threads too.
  sigset_t mask, old;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  const sigset_t stop = StopSignals();
  sigorset(&mask, &mask, &stop);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, &old);
  int rc = pthread_create(id, &attr, body, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// One more thread on the connections: one standing by, else a new one.
void Server::AddIoThreadLocked() {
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
  auto arg = std::make_unique<std::pair<Server*, Worker*>>(this, w);
  if (!StartThreadLocked(&Server::WorkerMain, arg.get(), &w->id)) {
    m_workers.pop_back();
    return;
  }
  static_cast<void>(arg.release());
  ++m_threads;
  ++m_ioThreads;
}

void* Server::WorkerMain(void* p) {
  std::unique_ptr<std::pair<Server*, Worker*>> arg(static_cast<std::pair<Server*, Worker*>*>(p));
  Server* impl = arg->first;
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
// (self not null) ends after a while standing by: it detaches and returns
// false.
bool Server::Serve(Worker* self) {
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

void* Server::WatchdogMain(void* p) {
  static_cast<Server*>(p)->Watch();
  return nullptr;
}

// Brings in a thread when every thread has been kept from the connections
// (running requests, or between the requests of one turn) for two ticks in
// a row. Ticks only while requests come; asleep otherwise.
void Server::Watch() {
  std::unique_lock<std::mutex> lock(m_mutex);
  uint64_t seen = m_ioSeq;
  bool held = false;
  while (!m_ioStopped) {
    if (m_ioThreads - m_between <= 0) {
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
void Server::JoinWorkers(bool only_done) {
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

void Server::StopIo() {
  m_io->stop();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ioStopped = true;
  m_standbyCv.notify_all();
  m_watchCv.notify_all();
}

}  // namespace kestrel
