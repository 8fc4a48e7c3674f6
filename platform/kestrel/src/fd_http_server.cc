#include "kestrel/fd_http_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>

#include "connection.h"

namespace kestrel {

using namespace server;

Server::Server(std::shared_ptr<IHttpRequestHandler> handler, std::string path,
                         unsigned max_body)
    : m_handler(std::move(handler)), m_path(std::move(path)), m_maxBody(max_body) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_stopRead.reset(ends[0]);
    m_stopWrite.reset(ends[1]);
  }
}

Server::~Server() {
  Stop();
  if (m_background.joinable()) m_background.join();
  JoinWorkers(false);
  // Anything still queued (connections of requests that outlived the stop)
  // goes with the context, before the members it refers to.
  m_queue.clear();
  m_stopWatch.reset();
  m_acceptor.reset();
  m_acceptRetry.reset();
  m_stopTimer.reset();
  m_sweepTimer.reset();
  m_acceptStrand.reset();
  m_io.reset();
  // The stop pipe's ends (the read end unless m_stopWatch took it) and a
  // listening socket never handed to m_acceptor close with their members.
}

int Server::Start(bool background) {
  if (!m_stopWrite || m_started) return -1;
  if (background) {
    if (!Listen()) return -1;
    m_started = true;
    m_background = std::thread([this] { Run(); });
    return 0;
  }
  // In the foreground the server is the process's main loop. The handlers
  // are in place before anyone can connect.
  const StopSignalScope signals(m_stopWrite.get());
  if (!Listen()) return -1;
  m_started = true;
  Run();
  return 0;
}

void Server::Run() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_threads;
  }
  error_code ec;
  m_acceptStrand.emplace(asio::make_strand(*m_io));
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
                          asio::bind_executor(*m_acceptStrand, [this](error_code) { BeginStop(); }));
  Accept();
  pthread_t watchdog{};
  bool watching;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ioThreads = 1;
    watching = StartThreadLocked(&Server::WatchdogMain, this, &watchdog);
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

class FDHTTPServer::Impl : public Server {
 public:
  using Server::Server;
};

FDHTTPServer::FDHTTPServer(std::shared_ptr<IHttpRequestHandler> handler, const std::string& path,
                           unsigned max_body)
    : m_impl(new Impl(std::move(handler), path, max_body)) {}

FDHTTPServer::~FDHTTPServer() = default;

int FDHTTPServer::Start(bool background) { return m_impl->Start(background); }

void FDHTTPServer::Stop() { m_impl->Stop(); }

void FDHTTPServer::SetStopHook(std::function<void()> hook) { m_impl->SetStopHook(std::move(hook)); }

}  // namespace kestrel
