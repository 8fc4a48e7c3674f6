#include "onvif_evt.h"

#include <cstdint>

#include "hub.h"
#include "netkit/event_loop.h"
#include "netkit/inet_address.h"
#include "netkit/thread.h"
#include "notification.h"
#include "subscriber.h"

OnvifEvt::OnvifEvt()
    : m_subscriberMgr(new SubscriberManager),
      m_router(new NotificationRouter),
      m_hubPort(0),
      m_localAddr{},
      m_hubServer(nullptr) {
  {
    // Runs for the life of the process; the thread object lets it go on.
    netkit::Thread hub([this] { HubThreadMain(); }, "thread for member function without argument");
    hub.start();
  }
  // Set after the hub thread starts: an event that arrives before is dropped
  // by the router.
  SubscriberManager* mgr = m_subscriberMgr.get();
  m_router->SetBroadcastHandler(
      [mgr](const OnvifNotificationMsgPtr& msg) { return mgr->NotifyAll(msg); });
  m_router->SetUnicastHandler(
      [mgr](uint32_t id, const OnvifNotificationMsgPtr& msg) { return mgr->NotifyOne(id, msg); });
}

OnvifEvt::~OnvifEvt() {
  m_router->SetBroadcastHandler(nullptr);
  m_router->SetUnicastHandler(nullptr);
  m_router.reset();
  m_subscriberMgr->Clear();
  m_subscriberMgr.reset();
}

void OnvifEvt::RemoveExpiredSubscribers() { m_subscriberMgr->RemoveExpired(); }

void OnvifEvt::Shutdown() { m_subscriberMgr->Shutdown(); }

// Body of the hub thread: the hub and its loop run for the life of the
// process.
void OnvifEvt::HubThreadMain() {
  m_hubPort = 9999;
  netkit::EventLoop loop;
  pubsub::PubSubServer server(&loop, netkit::InetAddress(static_cast<uint16_t>(m_hubPort)),
                              m_router.get());
  m_hubServer = &server;
  // A hub that cannot listen has said why; its loop runs on all the same.
  static_cast<void>(server.start());
  loop.loop();
  m_hubServer = nullptr;
}
