#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/bind_executor.hpp>

#include "connection.h"

namespace kestrel {

using namespace server;

bool Server::Listen() {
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

void Server::RemoveSocketFile() {
  struct stat st {};
  // Unless a newer server has replaced it.
  if (lstat(m_path.c_str(), &st) == 0 && st.st_ino == m_socketIno) unlink(m_path.c_str());
}

// Counts a new connection: true when it may be served, false when it is to
// be refused; *drop when even a refusal would be one too many.
bool Server::Admit(bool* drop) {
  std::lock_guard<std::mutex> lock(m_mutex);
  *drop = false;
  if (m_open < FDHTTPServer::kMaxConnections) {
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

void Server::Refuse(Socket socket) {
  auto session = std::make_shared<Session>(*this, std::move(socket), true);
  session->Refuse(503);
}

// Runs on m_acceptStrand, as the retry and the stop do: the acceptor and its
// timer are never used from two threads at once.
void Server::Accept() {
  m_acceptor->async_accept(*m_io, asio::bind_executor(*m_acceptStrand, [this](error_code ec, Socket socket) {
    if (m_stopping.load()) return;
    if (ec) {
      // Out of descriptors: let connections end first.
      m_acceptRetry->expires_after(100ms);
      m_acceptRetry->async_wait(asio::bind_executor(*m_acceptStrand, [this](error_code) {
        if (!m_stopping.load()) Accept();
      }));
      return;
    }
    bool drop;
    if (Admit(&drop)) {
      std::make_shared<Channel>(*this, std::move(socket))->Begin();
    } else if (!drop) {
      Refuse(std::move(socket));
    }
    Accept();
  }));
}

}  // namespace kestrel
