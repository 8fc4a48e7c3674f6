/*
 * Turns notification records into SOAP text and hands finished notifications to the two registered
 * handlers. The Make functions fill a record, serialise it into its own xml field and return it as
 * a pointer to const; the envelope builders later copy that stored text instead of formatting the
 * fields again. The append and build functions add to the caller's string without clearing it, so
 * the order of calls is the order of the document. Handlers are stored under one mutex and called
 * after it is released.
 */
#include "notification.h"

#include "onvif_ns.h"
#include "timeutil.h"

namespace {

// Shared by both envelope builders. The stored message text uses the wsnt and tt prefixes, and
// tns1 inside topic names, without declaring them, so an envelope that carries it must declare all
// three.
const char kEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"" ONVIF_NS_SOAP "\" xmlns:xs=\"" ONVIF_NS_XS2000
    "\" xmlns:tt=\"" ONVIF_NS_TT "\" xmlns:tns1=\"" ONVIF_NS_TNS1 "\" xmlns:wsa=\"" ONVIF_NS_WSA
    "\" xmlns:wstop=\"" ONVIF_NS_WSTOP "\" xmlns:wsnt=\"" ONVIF_NS_WSNT "\" xmlns:tet=\"" ONVIF_NS_TET
    "\">";

// An unknown value gives an empty text, not a null pointer, because the caller appends the result
// to a std::string.
const char* PropertyOperationText(int op) {
  switch (op) {
    case 0: return "Initialized";
    case 1: return "Deleted";
    case 2: return "Changed";
    default: return "";
  }
}

// An empty list leaves the element out altogether, while a list holding only null pointers still
// writes an empty pair of tags. The element name is written unescaped, so pass a literal.
void AppendItems(const char* element, const std::vector<SimpleItemPtr>& items, std::string& text) {
  if (items.empty()) return;
  text += "<";
  text += element;
  text += ">";
  for (const SimpleItemPtr& item : items) {
    if (!item) continue;
    text += "<tt:SimpleItem Name=\"";
    AppendXmlEscaped(item->name, text);
    text += "\" Value=\"";
    AppendXmlEscaped(item->value, text);
    text += "\"/>";
  }
  text += "</";
  text += element;
  text += ">";
}

}  // namespace

// Output is not read again, so an added ampersand is not escaped twice; text that is already
// escaped would be. The two arguments must be different strings, since appending to the one being
// walked would invalidate the loop. Apostrophes pass through, so attribute values must stand in
// double quotes.
void AppendXmlEscaped(const std::string& in, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
}

void AppendNotificationMessage(const OnvifNotificationMsg& msg, std::string& text) {
  // Stored text wins, so changing a field after xml is filled has no effect on what is sent.
  if (!msg.xml.empty()) {
    text += msg.xml;
    return;
  }
  text += "<wsnt:NotificationMessage>";
  if (!msg.subscriptionReference.empty()) {
    text += "<wsnt:SubscriptionReference>";
    AppendXmlEscaped(msg.subscriptionReference, text);
    text += "</wsnt:SubscriptionReference>";
  }
  if (!msg.topic.empty()) {
    text += "<wsnt:Topic Dialect=\"";
    AppendXmlEscaped(msg.topicDialect, text);
    text += "\">";
    AppendXmlEscaped(msg.topic, text);
    text += "</wsnt:Topic>";
  }
  if (!msg.producerReference.empty()) {
    text += "<wsnt:ProducerReference>";
    AppendXmlEscaped(msg.producerReference, text);
    text += "</wsnt:ProducerReference>";
  }
  text += "<wsnt:Message><tt:Message UtcTime=\"";
  text += UtcText(msg.utcTime);
  text += "\" PropertyOperation=\"";
  text += PropertyOperationText(msg.propertyOperation);
  text += "\">";
  AppendItems("tt:Source", msg.source, text);
  AppendItems("tt:Key", msg.key, text);
  AppendItems("tt:Data", msg.data, text);
  text += "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

void BuildNotifyEnvelope(const OnvifNotificationMsg& msg, std::string& body) {
  body += kEnvelopeOpen;
  body += "<soap:Header><wsa:Action>" ONVIF_NS_WSNT_WSDL
          "/NotificationConsumer/Notify</wsa:Action></soap:Header><soap:Body><wsnt:Notify>";
  AppendNotificationMessage(msg, body);
  body += "</wsnt:Notify></soap:Body></soap:Envelope>";
}

void BuildPullMessagesResponse(time_t termination,
                               const std::vector<OnvifNotificationMsgPtr>& messages,
                               std::string& body) {
  // Only a size estimate to save reallocations: three messages with 500 bytes of stored text each
  // reserve 2524 bytes beyond the current length. A message without stored text counts as 0, and
  // the string then grows as needed.
  size_t size = 1024;
  for (const OnvifNotificationMsgPtr& msg : messages) size += msg ? msg->xml.size() : 0;
  body.reserve(body.size() + size);
  body += kEnvelopeOpen;
  body += "<soap:Header><wsa:Action>" ONVIF_NS_TET
          "/PullPointSubscription/PullMessagesResponse</wsa:Action></soap:Header>"
          "<soap:Body><tet:PullMessagesResponse><tet:CurrentTime>";
  body += UtcText(time(nullptr));
  body += "</tet:CurrentTime><tet:TerminationTime>";
  body += UtcText(termination);
  body += "</tet:TerminationTime>";
  for (const OnvifNotificationMsgPtr& msg : messages) {
    if (msg) AppendNotificationMessage(*msg, body);
  }
  body += "</tet:PullMessagesResponse></soap:Body></soap:Envelope>";
}

void NotificationRouter::SetBroadcastHandler(BroadcastHandler handler) {
  std::lock_guard<std::mutex> lock(m_handlerMutex);
  m_broadcast = std::move(handler);
}

void NotificationRouter::SetUnicastHandler(UnicastHandler handler) {
  std::lock_guard<std::mutex> lock(m_handlerMutex);
  m_unicast = std::move(handler);
}

OnvifNotificationMsgPtr NotificationRouter::MakeMotionAlarm(time_t now) {
  auto msg = std::make_shared<OnvifNotificationMsg>();
  msg->topic = "tns1:VideoSource/MotionAlarm";
  msg->topicDialect = ONVIF_TOPIC_DIALECT_CONCRETE;
  msg->utcTime = now;
  msg->propertyOperation = 0;
  msg->source.push_back(std::make_shared<SimpleItem>(SimpleItem{"Source", "1"}));
  msg->data.push_back(std::make_shared<SimpleItem>(SimpleItem{"State", "true"}));
  // The message is source and destination at once. This works because xml is still empty when it
  // is tested, and from then on only the other fields are read.
  AppendNotificationMessage(*msg, msg->xml);
  return msg;
}

OnvifNotificationMsgPtr NotificationRouter::MakeSynchronizationMessage(const std::string& topic,
                                                                       time_t now) {
  auto msg = std::make_shared<OnvifNotificationMsg>();
  msg->topic = topic.empty() ? std::string("tns1:Device/tns1:Temperature") : topic;
  msg->topicDialect = ONVIF_TOPIC_DIALECT_CONCRETE;
  msg->utcTime = now;
  msg->propertyOperation = 0;
  msg->data.push_back(std::make_shared<SimpleItem>(SimpleItem{"Level", "25"}));
  AppendNotificationMessage(*msg, msg->xml);
  return msg;
}

void NotificationRouter::PublishMotionAlarm() {
  OnvifNotificationMsgPtr msg = MakeMotionAlarm(time(nullptr));
  BroadcastHandler handler;
  {
    // Copying the handler lets the call run without the lock, so a slow handler does not hold up
    // the setters. A handler replaced in the meantime may still receive this one message.
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    handler = m_broadcast;
  }
  if (handler) handler(msg);
}

void NotificationRouter::SendSynchronizationMessage(uint32_t id, const std::string& topic) {
  OnvifNotificationMsgPtr msg = MakeSynchronizationMessage(topic, time(nullptr));
  UnicastHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_handlerMutex);
    handler = m_unicast;
  }
  // Calling an empty std::function would throw, so without a handler the message is dropped.
  if (handler) handler(id, msg);
}
