#pragma once

// Connections from a test to a program: Unix and TCP connects with a limit,
// bounded reads, and a network namespace of its own for a program whose
// fixed port would collide with another test's.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "testkit/unique_fd.h"

namespace testkit {

// A stream connection to a Unix socket. `limit` bounds connect (a server
// whose backlog is full keeps it waiting) and, as SO_SNDTIMEO and
// SO_RCVTIMEO, every send and receive after it. Empty on failure.
UniqueFd ConnectUnix(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60));

// A TCP connection to 127.0.0.1:port with TCP_NODELAY, limited as above.
UniqueFd ConnectLoopback(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(60));

// Keeps trying ConnectUnix until it succeeds, `stop` says the server is gone,
// or `limit` passes.
bool WaitForUnixSocket(const std::string& path, std::chrono::milliseconds limit,
                       const std::function<bool()>& stop = {});

// Sends all of `bytes` (no SIGPIPE); false when the peer is gone or the send limit passed.
bool SendAll(int fd, const std::string& bytes);

// Appends what arrives on fd to *buffer until `complete(*buffer)` holds;
// false when the peer closes, a receive times out, or more than `maxBytes`
// would be held.
bool ReadUntil(int fd, std::string* buffer, const std::function<bool(const std::string&)>& complete,
               size_t maxBytes = 64 * 1024 * 1024);

// A named network namespace ("ip netns") with its loopback up, deleted with
// the object.
class NetNs {
 public:
  explicit NetNs(std::string name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }
  // Runs fn on a thread of its own inside the namespace (a socket made
  // there stays there); false when the thread could not enter it.
  bool RunInside(const std::function<void()>& fn) const;

 private:
  std::string m_name;
  bool m_ok = false;
};

// A keep-alive HTTP/1.1 client on a Unix socket in plain blocking I/O,
// every answer bounded by the connect limit.
class RawHttpClient {
 public:
  explicit RawHttpClient(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60))
      : m_fd(ConnectUnix(path, limit)) {}

  bool ok() const { return static_cast<bool>(m_fd); }
  int fd() const { return m_fd.get(); }
  bool SendRaw(const std::string& bytes) { return ok() && SendAll(m_fd.get(), bytes); }
  // A SOAP POST to /onvif/event_service.
  bool Send(const std::string& body);
  // One whole response (headers and a Content-Length body); "" when the
  // connection ends first or nothing comes within the limit.
  std::string Receive();
  std::string Post(const std::string& body) { return Send(body) ? Receive() : ""; }
  // True when the server has answered or closed (something to read).
  bool Readable();

 private:
  UniqueFd m_fd;
  std::string m_in;
};

}  // namespace testkit
