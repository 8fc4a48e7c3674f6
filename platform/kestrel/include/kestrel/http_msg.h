#pragma once

#include <map>
#include <memory>
#include <string>

namespace kestrel {

// Header names compare without regard to letter case.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using HttpHeaders = std::map<std::string, std::string, HeaderNameLess>;

// A request as the server read it. The body is complete when a handler is
// called with kBodyComplete; body.c_str() is its NUL-terminated text.
class HttpRequestMsg {
 public:
  std::string method;   // "POST"
  std::string target;   // as sent: "/Subscription?Idx=3"
  std::string path;     // target without its query: "/Subscription"
  int version = 11;     // 10 or 11
  HttpHeaders headers;
  std::string body;
  int socket_fd = -1;   // the client connection, -1 when there is none

  bool HasConnection() const { return socket_fd >= 0; }
  int GetSocketFd() const { return socket_fd; }
  const char* GetBody() const { return body.c_str(); }
};

// The response a handler fills in; the server adds Content-Length and
// Connection and sends it when the handler returns.
class HttpResponseMsg {
 public:
  int status_code = 200;
  std::string reason = "OK";
  HttpHeaders headers;  // assignment by name: headers["Server"] = "..."
  std::string body;

  // Back to an empty 200 response without headers.
  void Reset();
};

class HttpMsgUtility {
 public:
  // Sets the status code and its standard reason phrase.
  static void SetDefaultStatusCode(HttpResponseMsg& response, int code);
  static const char* DefaultReason(int code);
};

// Values of the state argument of HandlePartialBody. The server reads the
// whole body (it is bounded) and calls once, with kBodyComplete.
enum HttpBodyState {
  kBodyPiece = 0,     // a part of the body; more follows
  kBodyComplete = 1,  // the whole body is in the request
};

// Request handlers. Called from the server's connection threads, several at
// once: implementations must be thread safe.
class IHttpRequestHandler {
 public:
  virtual ~IHttpRequestHandler() = default;
  // piece is the part of the body that arrived with this call (the whole
  // body with kBodyComplete); state is an HttpBodyState.
  virtual void HandlePartialBody(HttpRequestMsg& request, HttpResponseMsg& response,
                                 const std::string& piece, int state) = 0;
};

}  // namespace kestrel
