/*
 * Answers an HTTP request once its body is complete. Expired subscribers are removed first, then
 * the body is parsed and goes with the peer's address to the one OnvifEvt that all calls share. A
 * body that does not parse, or a result of -1, ends as a 500.
 */
#include "event_service_request_handler.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "onvif_evt.h"
#include "soapmsg.h"

namespace {

const char kSource[] = "event_service_request_handler";

void SetInternalError(kestrel::HttpResponseMsg& response) {
  response.Reset();
  kestrel::HttpMsgUtility::SetDefaultStatusCode(response, 500);
}

}  // namespace

EventServiceRequestHandler::EventServiceRequestHandler() : m_evt(std::make_shared<OnvifEvt>()) {}

EventServiceRequestHandler::~EventServiceRequestHandler() = default;

void EventServiceRequestHandler::Shutdown() { m_evt->Shutdown(); }

void EventServiceRequestHandler::HandlePartialBody(kestrel::HttpRequestMsg& request,
                                                   kestrel::HttpResponseMsg& response,
                                                   const std::string& /*piece*/, int state) {
  // Earlier pieces are ignored, since the whole body is read from the request at the end.
  if (state != kestrel::kBodyComplete) return;
  m_evt->RemoveExpiredSubscribers();

  struct sockaddr_storage peer;
  static_assert(sizeof(peer) == 128, "peer address storage is 128 bytes");
  // With no connection, or when getpeername fails, the service sees a zeroed address, whose family
  // is AF_UNSPEC.
  std::memset(&peer, 0, sizeof(peer));

  SoapMsgPtr msg(soapmsg_parse(request.GetBody()));
  if (msg == nullptr) {
    std::fprintf(stderr, "%s,%s: %s\n", kSource, "HandlePartialBody", "soapmsg_parse fail");
    SetInternalError(response);
  } else {
    if (request.HasConnection()) {
      socklen_t len = sizeof(peer);
      if (getpeername(request.GetSocketFd(), reinterpret_cast<struct sockaddr*>(&peer), &len) != 0) {
        std::fprintf(stderr, "%s, %s: %s\n", kSource, "HandlePartialBody", std::strerror(errno));
        std::memset(&peer, 0, sizeof(peer));
      }
    }
    std::printf("soap msg %p is created\n", static_cast<void*>(msg.get()));
    int result = m_evt->HandleSoapRequest(msg.get(), request, response, &peer);
    std::printf("soap msg %p is deleted\n", static_cast<void*>(msg.get()));
    msg.reset();
    if (result == -1) SetInternalError(response);
  }
  // Set last, because SetInternalError resets the response; this way a 500 carries the header too.
  response.headers["Server"] = "ONVIF Event Service";
}
