#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "kestrel/http_msg.h"

namespace kestrel {

// Routes a request by method and path (the target without its query) to
// the handler registered for them; anything else gets 404.
class HttpRequestDispatcher : public IHttpRequestHandler {
 public:
  HttpRequestDispatcher() = default;
  // Replaces an earlier registration of the same method and path.
  void RegisterHandler(const std::string& method, const std::string& path,
                       std::shared_ptr<IHttpRequestHandler> handler);

  void HandlePartialBody(HttpRequestMsg& request, HttpResponseMsg& response,
                         const std::string& piece, int state) override;

 private:
  // Guards m_routes: registration may run while requests are routed.
  std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<IHttpRequestHandler>> m_routes;
};

}  // namespace kestrel
