#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>

struct SoapMsg;
class SubscriberManager;
class NotificationRouter;
namespace kestrel {
class HttpRequestMsg;
class HttpResponseMsg;
}  // namespace kestrel
namespace pubsub {
class PubSubServer;
}  // namespace pubsub

// The service core: the subscription table, the notification router and the
// internal event hub. Request threads call HandleSoapRequest and
// RemoveExpiredSubscribers at once; the hub runs on its own thread.
class OnvifEvt {
 public:
  OnvifEvt();
  ~OnvifEvt();
  OnvifEvt(const OnvifEvt&) = delete;
  OnvifEvt& operator=(const OnvifEvt&) = delete;

  // Carries out one parsed request and writes its SOAP response. Returns 0,
  // or -1 when the action is not one the service serves (nothing written).
  [[nodiscard]] int HandleSoapRequest(SoapMsg* msg, kestrel::HttpRequestMsg& request,
                        kestrel::HttpResponseMsg& response,
                        const struct sockaddr_storage* peer);

  // Sweeps ended subscriptions; runs before every complete request.
  void RemoveExpiredSubscribers();

  // The process is ending: waiting requests and deliveries return at once.
  void Shutdown();

 private:
  // Body of the hub thread: runs the event hub for the life of the process.
  void HubThreadMain();

  std::unique_ptr<SubscriberManager> m_subscriberMgr;
  std::unique_ptr<NotificationRouter> m_router;
  int m_hubPort;  // written by the hub thread as it starts
  // Guards m_localAddr, the buffer that every request's address lookup
  // writes and copies from.
  std::mutex m_localAddrMutex;
  char m_localAddr[46];
  pubsub::PubSubServer* m_hubServer;  // the hub thread's server (a view), while it runs
};
