// eventservice: the camera's ONVIF Event Service.
#include <cstdlib>
#include <memory>

#include "camera_root.h"
#include "event_service_request_handler.h"
#include "kestrel/fd_http_server.h"
#include "kestrel/http_dispatcher.h"

namespace {

// The service's objects live until the process ends; the hub thread keeps
// using the core, so nothing is destroyed on the way out.
struct Service {
  std::shared_ptr<EventServiceRequestHandler> handler;
  std::shared_ptr<kestrel::HttpRequestDispatcher> dispatcher;
  std::shared_ptr<kestrel::FDHTTPServer> server;
};
Service* g_service = nullptr;

}  // namespace

int main() {
  g_service = new Service;
  g_service->handler = std::make_shared<EventServiceRequestHandler>();
  g_service->dispatcher = std::make_shared<kestrel::HttpRequestDispatcher>();
  g_service->dispatcher->RegisterHandler("POST", "/onvif/event_service", g_service->handler);
  g_service->dispatcher->RegisterHandler("POST", "/Subscription", g_service->handler);
  g_service->server = std::make_shared<kestrel::FDHTTPServer>(
      std::shared_ptr<kestrel::IHttpRequestHandler>(g_service->dispatcher),
      CameraPath("/var/run/onvifevt.sck"), 65536u);
  // A stop signal ends waiting PullMessages, so that the process ends at once.
  std::shared_ptr<EventServiceRequestHandler> handler = g_service->handler;
  g_service->server->SetStopHook([handler] { handler->Shutdown(); });
  if (g_service->server->Start(false) != 0) std::exit(1);
  std::exit(0);
}
