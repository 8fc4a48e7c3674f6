#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SimpleItem {
  std::string name;
  std::string value;
};

using SimpleItemPtr = std::shared_ptr<SimpleItem>;

struct OnvifNotificationMsg {
  std::string topic;
  std::string topicDialect;
  std::string producerReference;
  std::string subscriptionReference;
  std::vector<SimpleItemPtr> source;
  std::vector<SimpleItemPtr> key;
  std::vector<SimpleItemPtr> data;
  time_t utcTime = 0;
  int propertyOperation = 0;  // 0 Initialized, 1 Deleted, 2 Changed
  // The NotificationMessage text, written once by the router before the
  // message is shared, so that every queue and push consumer sends the same
  // bytes without serialising again. Empty: built from the fields on demand.
  std::string xml;
};

using OnvifNotificationMsgPtr = std::shared_ptr<const OnvifNotificationMsg>;

// Appends one wsnt:NotificationMessage. Field texts are XML-escaped, so a
// client's topic cannot break the surrounding document.
void AppendNotificationMessage(const OnvifNotificationMsg& msg, std::string& text);

// One Notify request carrying exactly one notification.
void BuildNotifyEnvelope(const OnvifNotificationMsg& msg, std::string& body);

// PullMessagesResponse with the current time, the given termination time and
// the messages, oldest first.
void BuildPullMessagesResponse(time_t termination,
                               const std::vector<OnvifNotificationMsgPtr>& messages,
                               std::string& body);

// Appends text with &, <, > and " replaced by their entities.
void AppendXmlEscaped(const std::string& in, std::string& out);

// Builds the service's notifications and hands them to the subscriber table.
class NotificationRouter {
 public:
  using BroadcastHandler = std::function<bool(const OnvifNotificationMsgPtr&)>;
  using UnicastHandler = std::function<bool(uint32_t, const OnvifNotificationMsgPtr&)>;

  NotificationRouter() = default;
  NotificationRouter(const NotificationRouter&) = delete;
  NotificationRouter& operator=(const NotificationRouter&) = delete;

  void SetBroadcastHandler(BroadcastHandler handler);
  void SetUnicastHandler(UnicastHandler handler);

  // A motion alarm for every subscription (called by the hub).
  void PublishMotionAlarm();
  // The synchronisation notification for one subscription.
  void SendSynchronizationMessage(uint32_t id, const std::string& topic);

  static OnvifNotificationMsgPtr MakeMotionAlarm(time_t now);
  static OnvifNotificationMsgPtr MakeSynchronizationMessage(const std::string& topic, time_t now);

 private:
  // Guards both handlers: they are set at start-up while the hub thread may
  // already call in.
  std::mutex m_handlerMutex;
  BroadcastHandler m_broadcast;
  UnicastHandler m_unicast;
};
