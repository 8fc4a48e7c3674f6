#pragma once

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
// Each HTTP connection has a thread of its own, with keep-alive; at most
// kMaxConnections are served at once, later ones wait. A body over
// max_body bytes gets 413 and the connection is closed.
class FDHTTPServer {
 public:
  static constexpr int kMaxConnections = 64;

  // path: the socket file (a stale one is replaced; anyone may connect).
  FDHTTPServer(std::shared_ptr<IHttpRequestHandler> handler, const std::string& path,
               unsigned max_body);
  ~FDHTTPServer();  // stops and waits for every connection thread
  FDHTTPServer(const FDHTTPServer&) = delete;
  FDHTTPServer& operator=(const FDHTTPServer&) = delete;

  // background false: serves on the calling thread until SIGTERM, SIGINT or
  // Stop(), then waits for the connections to end and returns 0.
  // background true: serves on a thread of its own and returns 0 at once.
  // Returns -1 when the socket cannot be set up.
  int Start(bool background);
  // Thread safe; also safe before Start.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrel
