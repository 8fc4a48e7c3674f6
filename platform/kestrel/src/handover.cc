/*
 * Tells the two kinds of Unix connection apart by their first message and starts HTTP sessions
 * accordingly. A channel waits for readability, then receives one message. Descriptors in it
 * switch the channel to handing over for good, and it goes back to waiting; plain bytes on a
 * channel that has handed nothing over turn the connection itself into a session, with those bytes
 * as its first input.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "connection.h"

namespace kestrel {
namespace server {
namespace {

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

void Channel::Wait() {
  if (Stoppable(true)) return Close();
  // The front server keeps its channel open; no idle limit then.
  if (!m_handing) Arm(kIdleTimeout);
  // The pending wait holds this reference, so the channel lives until its handler has run.
  auto self = shared_from_this();
  m_socket.async_wait(Socket::wait_read, [this, self](error_code ec) {
    if (ec) return Close();
    Receive();
  });
}

void Channel::Receive() {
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

ssize_t Channel::ReceiveMessage(std::vector<UniqueFd>* fds) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
  iovec iov{m_data.data(), m_data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // MSG_DONTWAIT keeps a thread of the event loop from blocking here if the readiness was false;
  // Receive then just waits again.
  ssize_t n = recvmsg(m_socket.native_handle(), &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the aligned header: with a 16-byte header and two descriptors, (24 - 16)
    // / 4 = 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int handed;
      std::memcpy(&handed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds->emplace_back(handed);
    }
  }
  return n;
}

void Server::BeginSession(Socket socket, const char* prefix, size_t size) {
  std::make_shared<Session>(*this, std::move(socket), false)->Begin(prefix, size);
}

void Server::HandOver(UniqueFd fd) {
  // A descriptor that is no stream socket counts as family -1 and is dropped before it takes a
  // place under the connection limit.
  const int family = IsStreamSocket(fd.get()) ? SocketFamily(fd.get()) : -1;
  if (family < 0 || m_stopping.load()) return;
  Socket socket(*m_io);
  error_code ec;
  socket.assign(Protocol(family, 0), fd.get(), ec);
  if (ec) return;
  // Released only after assign succeeded; on the earlier returns fd still owns the descriptor.
  static_cast<void>(fd.release());  // the socket owns it now
  bool drop;
  if (Admit(&drop)) {
    std::make_shared<Session>(*this, std::move(socket), false)->Begin(nullptr, 0);
  } else if (!drop) {
    Refuse(std::move(socket));
  }
}

}  // namespace server
}  // namespace kestrel
