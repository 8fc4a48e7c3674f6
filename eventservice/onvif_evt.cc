#include "onvif_evt.h"

#include <cstdio>

#include "kestrel/http_msg.h"
#include "soapmsg.h"

// ---------------------------------------------------------------------------
// INTERIM: stand-ins until the subscription table, the notification router
// and the event hub are in. Until then the core holds empty parts, starts no
// hub thread, sweeps nothing and serves no action (the handler answers 500).
// Replace this whole block with the real construction, destruction,
// HandleSoapRequest, RemoveExpiredSubscribers and HubThreadMain.
class SubscriberManager {};
class NotificationRouter {};

OnvifEvt::OnvifEvt()
    : m_subscriberMgr(new SubscriberManager),
      m_router(new NotificationRouter),
      m_hubPort(0),
      m_localAddr{},
      m_hubServer(nullptr) {}

OnvifEvt::~OnvifEvt() = default;

int OnvifEvt::HandleSoapRequest(SoapMsg* msg, kestrel::HttpRequestMsg& /*request*/,
                                kestrel::HttpResponseMsg& /*response*/,
                                const struct sockaddr_storage* /*peer*/) {
  std::printf("act type %d not served yet\n", msg->act_type);
  return -1;
}

void OnvifEvt::RemoveExpiredSubscribers() {}

void OnvifEvt::HubThreadMain() {}
// END INTERIM
// ---------------------------------------------------------------------------
