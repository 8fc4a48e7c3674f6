#pragma once

#include <memory>
#include <string>

#include "kestrel/http_msg.h"

class OnvifEvt;

// The one handler of both service routes: parses the SOAP body and hands it
// to the service core. Called by several server threads at once.
class EventServiceRequestHandler : public kestrel::IHttpRequestHandler {
 public:
  EventServiceRequestHandler();
  ~EventServiceRequestHandler() override;

  void HandlePartialBody(kestrel::HttpRequestMsg& request, kestrel::HttpResponseMsg& response,
                         const std::string& piece, int state) override;

  // The server is stopping: requests waiting in the service return at once.
  void Shutdown();

 private:
  std::shared_ptr<OnvifEvt> m_evt;
};
