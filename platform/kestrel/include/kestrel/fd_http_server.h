#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kestrel/http_msg.h"

namespace kestrel {

// HTTP/1.1 server on a Unix-domain socket.
//
// A Unix connection either speaks HTTP itself (a reverse proxy), or hands
// over client connections: each message on it carries one descriptor in an
// SCM_RIGHTS record along with at least one byte of ordinary data, and HTTP
// is then served on every handed descriptor (its peer is the real client).
//
// Connections are read and written without a thread of their own, with
// keep-alive; a request must arrive whole within a few seconds of its first
// byte. Only complete requests run a handler, on a pool of threads that
// grows while handlers wait, so a waiting request holds no other. At most
// kMaxConnections are open at once; one more gets 503 and is closed. A body
// over max_body bytes gets 413 and the connection is closed.
class FDHTTPServer {
 public:
  static constexpr int kMaxConnections = 512;

  // path: the socket file (a stale one is replaced; anyone may connect).
  FDHTTPServer(std::shared_ptr<IHttpRequestHandler> handler, const std::string& path,
               unsigned max_body);
  ~FDHTTPServer();  // stops and waits for every thread
  FDHTTPServer(const FDHTTPServer&) = delete;
  FDHTTPServer& operator=(const FDHTTPServer&) = delete;

  // background false: serves on the calling thread until SIGTERM, SIGINT or
  // Stop(), then lets the requests under way answer (a second at most) and
  // returns 0.
  // background true: serves on a thread of its own and returns 0 at once.
  // Returns -1 when the socket cannot be set up.
  [[nodiscard]] int Start(bool background);
  // Thread safe; also safe before Start.
  void Stop();
  // Called once when the server begins to stop, before it waits for the
  // requests under way: lets handlers end their waits. Set before Start.
  void SetStopHook(std::function<void()> hook);

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrel
