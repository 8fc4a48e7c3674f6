/*
 * Holds the parts of request handling that do not touch the network: header name order, response
 * defaults and a route table. The dispatcher has the same entry point as the handlers it stores,
 * and passes each call on by method and path.
 */
#include "kestrel/http_msg.h"

#include <strings.h>

#include "kestrel/http_dispatcher.h"

namespace kestrel {

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Case is ignored, so "Host" and "HOST" are one key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

void HttpResponseMsg::Reset() {
  status_code = 200;
  reason = "OK";
  headers.clear();
  body.clear();
}

const char* HttpMsgUtility::DefaultReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void HttpMsgUtility::SetDefaultStatusCode(HttpResponseMsg& response, int code) {
  response.status_code = code;
  response.reason = DefaultReason(code);
}

void HttpRequestDispatcher::RegisterHandler(const std::string& method, const std::string& path,
                                            std::shared_ptr<IHttpRequestHandler> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Registering the same pair again replaces the earlier handler.
  m_routes[{method, path}] = std::move(handler);
}

void HttpRequestDispatcher::HandlePartialBody(HttpRequestMsg& request, HttpResponseMsg& response,
                                              const std::string& piece, int state) {
  std::shared_ptr<IHttpRequestHandler> handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both parts must match exactly: a POST to a path registered only for GET ends in 404.
    auto it = m_routes.find({request.method, request.path});
    // The copy keeps the handler alive if it is replaced meanwhile, and lets the call below run
    // without the lock.
    if (it != m_routes.end()) handler = it->second;
  }
  if (!handler) {
    response.Reset();
    HttpMsgUtility::SetDefaultStatusCode(response, 404);
    return;
  }
  handler->HandlePartialBody(request, response, piece, state);
}

}  // namespace kestrel
