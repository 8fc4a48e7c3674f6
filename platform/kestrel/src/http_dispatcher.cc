/*
 * Looks up the exact method and path under the lock, then runs the handler outside it, so a slow
 * handler holds up neither other requests nor registration.
 */
#include "kestrel/http_dispatcher.h"

#include <utility>

namespace kestrel {

void HttpRequestDispatcher::RegisterHandler(const std::string& method, const std::string& path,
                                            std::shared_ptr<IHttpRequestHandler> handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes[{method, path}] = std::move(handler);
}

void HttpRequestDispatcher::HandlePartialBody(HttpRequestMsg& request, HttpResponseMsg& response,
                                              const std::string& piece, int state) {
  std::shared_ptr<IHttpRequestHandler> handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find({request.method, request.path});
    // Copying the pointer keeps the handler alive for this call even if a registration replaces it
    // meanwhile.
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
