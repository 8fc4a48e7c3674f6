/*
 * Opens Unix and loopback TCP connections with time limits, moves bytes over them, and runs code
 * inside a network namespace. RawHttpClient builds on SendAll and ReadUntil and cuts the byte
 * stream into responses; what arrives beyond one response waits in m_in for the next call.
 * Failures come back as an empty descriptor, false or an empty string.
 */
#include "testkit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "testkit/process.h"

namespace testkit {
namespace {

void SetLimits(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The shell's exit code of a command line, -1 when it could not run.
int Shell(const std::string& line) {
  return Run({"/bin/sh", "-c", line}, "", {}, std::chrono::seconds(60)).status;
}

}  // namespace

UniqueFd ConnectUnix(const std::string& path, std::chrono::seconds limit) {
  sockaddr_un addr{};
  // The path needs room for its NUL, which the zeroed addr supplies: with the 108 bytes Linux has
  // here, 107 is the longest path.
  if (path.size() >= sizeof(addr.sun_path)) return UniqueFd();
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // A server whose backlog is full keeps connect waiting: the send limit bounds it.
  SetLimits(fd.get(), limit);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fd.reset();
  return fd;
}

UniqueFd ConnectLoopback(unsigned short port, std::chrono::seconds limit) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Set before connect, so that the send limit covers connecting as well.
  SetLimits(fd.get(), limit);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    fd.reset();
    return fd;
  }
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds limit,
                       const std::function<bool()>& stop) {
  bool stopped = false;
  // A true from stop also ends the polling, so WaitFor then reports success; stopped tells that
  // apart from a real connection. An empty stop is not called. The connection made by a successful
  // try is closed at once.
  const bool up = WaitFor([&] {
    if (ConnectUnix(path, std::chrono::seconds(5))) return true;
    stopped = stop && stop();
    return stopped;
  }, limit);
  return up && !stopped;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, so off marks where the next call goes on.
    const ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ReadUntil(int fd, std::string* buffer, const std::function<bool(const std::string&)>& complete,
               size_t maxBytes) {
  char buf[16384];
  // Checked before the first recv, so bytes left from an earlier call can complete the condition
  // without waiting for the peer.
  while (!complete(*buffer)) {
    if (buffer->size() >= maxBytes) return false;
    // The cap on the read size keeps the buffer from growing past maxBytes.
    const ssize_t n = recv(fd, buf, std::min(sizeof(buf), maxBytes - buffer->size()), 0);
    if (n <= 0) return false;
    buffer->append(buf, static_cast<size_t>(n));
  }
  return true;
}

NetNs::NetNs(std::string name) : m_name(std::move(name)) {
  m_ok = Shell("ip netns add " + m_name + " && ip -n " + m_name + " link set lo up") == 0;
}

NetNs::~NetNs() {
  if (m_ok) (void)Shell("ip netns del " + m_name);  // nothing to do about a failure here
}

bool NetNs::RunInside(const std::function<void()>& fn) const {
  bool entered = false;
  // setns moves only the calling thread, so the caller stays in its own namespace. The join makes
  // it valid to capture locals by reference and to read entered afterwards.
  std::thread t([&] {
    UniqueFd ns(open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC));
    entered = ns && setns(ns.get(), CLONE_NEWNET) == 0;
    if (entered) fn();
  });
  t.join();
  return entered;
}

bool RawHttpClient::Send(const std::string& body) {
  return SendRaw("POST /onvif/event_service HTTP/1.1\r\nHost: localhost\r\n"
                 "Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string RawHttpClient::Receive() {
  size_t whole = 0;
  const bool whole_read = ok() && ReadUntil(m_fd.get(), &m_in, [&](const std::string& in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t at = in.find("Content-Length: ");
    // A missing header gives npos, which is not below end, so the length is 0; a match inside the
    // body is ignored the same way. 16 is the length of the searched text. With end at 40 and a
    // length of 5, whole is 49, and of 60 bytes held 11 stay for the next response.
    const size_t length = at < end ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
    whole = end + 4 + length;
    return in.size() >= whole;
  });
  if (!whole_read) return "";
  std::string response = m_in.substr(0, whole);
  m_in.erase(0, whole);
  return response;
}

bool RawHttpClient::Readable() {
  pollfd p{m_fd.get(), POLLIN, 0};
  // Bytes already taken into m_in are invisible to poll, so they are checked first. The zero
  // timeout makes poll return at once.
  return !m_in.empty() || poll(&p, 1, 0) > 0;
}

}  // namespace testkit
