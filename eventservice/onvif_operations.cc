// The seven operations of the event service and their SOAP responses.
#include "onvif_evt.h"

#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <string>

#include "InetSockUtil.h"
#include "kestrel/http_msg.h"
#include "notification.h"
#include "onvif_ns.h"
#include "soapmsg.h"
#include "subscriber.h"

namespace {

// The topics and item names here describe what NotificationRouter builds: MotionAlarm with Source
// and State, Temperature with Level. A change to the Make functions in the router needs the same
// change here, or clients are told of a different message than they receive.
const char kGetEventPropertiesResponse[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope xmlns:soap=\"" ONVIF_NS_SOAP "\" xmlns:xs=\"" ONVIF_NS_XS2000
    "\" xmlns:tt=\"" ONVIF_NS_TT "\" xmlns:tns1=\"" ONVIF_NS_TNS1 "\" xmlns:wsa=\"" ONVIF_NS_WSA
    "\" xmlns:wstop=\"" ONVIF_NS_WSTOP "\" xmlns:wsnt=\"" ONVIF_NS_WSNT "\" xmlns:tet=\"" ONVIF_NS_TET
    "\">"
    "<soap:Header><wsa:Action>" ONVIF_NS_TET
    "/EventPortType/GetEventPropertiesResponse</wsa:Action></soap:Header>"
    "<soap:Body><tet:GetEventPropertiesResponse>"
    "<tet:TopicNamespaceLocation>http://www.onvif.org/onvif/ver10/topics/topicns.xml"
    "</tet:TopicNamespaceLocation>"
    "<wsnt:FixedTopicSet>true</wsnt:FixedTopicSet>"
    "<wstop:TopicSet>"
    "<tns1:VideoSource><MotionAlarm wstop:topic=\"true\"><tt:MessageDescription IsProperty=\"true\">"
    "<tt:Source><tt:SimpleItemDescription Name=\"Source\" Type=\"tt:ReferenceToken\"/></tt:Source>"
    "<tt:Data><tt:SimpleItemDescription Name=\"State\" Type=\"xs:boolean\"/></tt:Data>"
    "</tt:MessageDescription></MotionAlarm></tns1:VideoSource>"
    "<tns1:Device wstop:topic=\"true\"><tns1:Temperature wstop:topic=\"true\">"
    "<tt:MessageDescription IsProperty=\"true\">"
    "<tt:Data><tt:SimpleItemDescription Name=\"Level\" Type=\"xs:integer\"/></tt:Data>"
    "</tt:MessageDescription></tns1:Temperature></tns1:Device>"
    "</wstop:TopicSet>"
    "<wsnt:TopicExpressionDialect>http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
    "</wsnt:TopicExpressionDialect>"
    "<wsnt:TopicExpressionDialect>" ONVIF_TOPIC_DIALECT_CONCRETE "</wsnt:TopicExpressionDialect>"
    "<tet:MessageContentFilterDialect>http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"
    "</tet:MessageContentFilterDialect>"
    "<tet:MessageContentSchemaLocation>http://www.onvif.org/onvif/ver10/schema/onvif.xsd"
    "</tet:MessageContentSchemaLocation>"
    "</tet:GetEventPropertiesResponse></soap:Body></soap:Envelope>";

// The answer carries no values, so the whole document is one constant and is assigned in a single
// step.
const char kUnsubscribeResponse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"" ONVIF_NS_SOAP "\" xmlns:a=\"" ONVIF_NS_WSA "\">"
    "<s:Header><a:Action s:mustUnderstand=\"1\">" ONVIF_NS_WSNT_WSDL
    "/SubscriptionManager/UnsubscribeResponse</a:Action></s:Header>"
    "<s:Body xmlns:xsi=\"" ONVIF_NS_XSI "\" xmlns:xsd=\"" ONVIF_NS_XSD "\">"
    "<UnsubscribeResponse xmlns=\"" ONVIF_NS_WSNT "\"/></s:Body></s:Envelope>";

const char kSetSynchronizationPointResponse[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"" ONVIF_NS_SOAP "\" xmlns:a=\"" ONVIF_NS_WSA "\">"
    "<s:Header><a:Action s:mustUnderstand=\"1\">" ONVIF_NS_TET
    "/PullPointSubscription/SetSynchronizationPointResponse</a:Action></s:Header>"
    "<s:Body xmlns:xsi=\"" ONVIF_NS_XSI "\" xmlns:xsd=\"" ONVIF_NS_XSD "\">"
    "<SetSynchronizationPointResponse xmlns=\"" ONVIF_NS_TET "\"/></s:Body></s:Envelope>";

// Ends inside an open Timestamp element, which kFaultTail closes. WriteFault puts the time between
// the two, so edit them as a pair.
const char kFaultHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"" ONVIF_NS_SOAP "\" xmlns:ter=\"" ONVIF_NS_TER
    "\" xmlns:wsrf-bf=\"" ONVIF_NS_WSRF_BF "\" xmlns:wsrf-r=\"" ONVIF_NS_WSRF_R
    "\" xmlns:xs=\"" ONVIF_NS_XS2000 "\">"
    "<soapenv:Body><soapenv:Fault>"
    "<soapenv:Code><soapenv:Value>ter:Receiver</soapenv:Value></soapenv:Code>"
    "<soapenv:Reason><soapenv:Text xml:lang=\"en\">ResourcUnknownFault</soapenv:Text></soapenv:Reason>"
    "<soapenv:Node>" ONVIF_NS_SOAP "/node/ultimateReceiver</soapenv:Node>"
    "<soapenv:Role>" ONVIF_NS_SOAP "/role/ultimateReceiver</soapenv:Role>"
    "<soapenv:Detail><wsrf-r:ResourceUnknownFault><wsrf-bf:Timestamp>";

const char kFaultTail[] =
    "</wsrf-bf:Timestamp><wsrf-bf:Description>Resource unknown</wsrf-bf:Description>"
    "</wsrf-r:ResourceUnknownFault></soapenv:Detail></soapenv:Fault></soapenv:Body>"
    "</soapenv:Envelope>";

// A Subscribe or CreatePullPointSubscription refused because the table is
// full: the WS-BaseNotification fault both operations declare for it.
const char kSubscribeFailedHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"" ONVIF_NS_SOAP "\" xmlns:wsnt=\"" ONVIF_NS_WSNT
    "\" xmlns:wsrf-bf=\"" ONVIF_NS_WSRF_BF "\">"
    "<soapenv:Body><soapenv:Fault>"
    "<soapenv:Code><soapenv:Value>soapenv:Receiver</soapenv:Value></soapenv:Code>"
    "<soapenv:Reason><soapenv:Text xml:lang=\"en\">SubscribeCreationFailedFault</soapenv:Text>"
    "</soapenv:Reason>"
    "<soapenv:Node>" ONVIF_NS_SOAP "/node/ultimateReceiver</soapenv:Node>"
    "<soapenv:Role>" ONVIF_NS_SOAP "/role/ultimateReceiver</soapenv:Role>"
    "<soapenv:Detail><wsnt:SubscribeCreationFailedFault><wsrf-bf:Timestamp>";

const char kSubscribeFailedTail[] =
    "</wsrf-bf:Timestamp><wsrf-bf:Description>Too many subscriptions</wsrf-bf:Description>"
    "</wsnt:SubscribeCreationFailedFault></soapenv:Detail></soapenv:Fault></soapenv:Body>"
    "</soapenv:Envelope>";

// Envelope opening of the subscription responses: soap, xs, [tt,] wsa, wsnt, tet.
std::string EnvelopeOpen(bool withTt, const char* action) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soap:Envelope xmlns:soap=\"" ONVIF_NS_SOAP "\" xmlns:xs=\"" ONVIF_NS_XS2000 "\"";
  if (withTt) s += " xmlns:tt=\"" ONVIF_NS_TT "\"";
  s += " xmlns:wsa=\"" ONVIF_NS_WSA "\" xmlns:wsnt=\"" ONVIF_NS_WSNT "\" xmlns:tet=\"" ONVIF_NS_TET
       "\"><soap:Header><wsa:Action>";
  // Inserted without escaping; callers pass literals built from the namespace macros.
  s += action;
  // Body is left open here. The caller adds its response element and then kEnvelopeClose, or the
  // document is incomplete.
  s += "</wsa:Action></soap:Header><soap:Body>";
  return s;
}

const char kEnvelopeClose[] = "</soap:Body></soap:Envelope>";

void WriteSoapHeaders(kestrel::HttpResponseMsg& response) {
  kestrel::HttpMsgUtility::SetDefaultStatusCode(response, 200);
  response.headers["Content-Type"] = "application/soap+xml; charset=utf-8";
}

void WriteFault(kestrel::HttpResponseMsg& response) {
  char stamp[64];
  time_t now = time(nullptr);
  struct tm local;
  // The reentrant form is used because requests run on several threads at once, and localtime
  // would share one static result among them.
  localtime_r(&now, &local);
  // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified, so
  // it is made an empty string before it is appended.
  if (strftime(stamp, sizeof(stamp), "%FT%X", &local) == 0) stamp[0] = '\0';
  // Assigns where the later lines append, which discards anything a failed operation left in the
  // body, such as a PullMessages call that returned false.
  response.body = kFaultHead;
  response.body += stamp;
  response.body += kFaultTail;
}

void WriteSubscribeFailedFault(kestrel::HttpResponseMsg& response) {
  response.body = kSubscribeFailedHead;
  response.body += UtcText(time(nullptr));
  response.body += kSubscribeFailedTail;
}

}  // namespace

// Address of a new subscription as seen from the peer: eth0's IPv6 address in
// brackets for an IPv6 peer, else its IPv4 address. No port is written.
static std::string SubscriptionAddress(std::mutex& localAddrMutex, char* localAddr,
                                       size_t size, const struct sockaddr_storage* peer,
                                       uint32_t id, bool unsignedId) {
  // Stands in for a null peer. Its family is 0, which is not AF_INET6, so the IPv4 branch is taken
  // and the lookup below still gets a valid pointer.
  struct sockaddr_storage none;
  memset(&none, 0, sizeof(none));
  if (peer == nullptr) peer = &none;
  int family = AF_INET;
  // The family is tested before the cast, since the address field exists only for an IPv6 peer. A
  // mapped address belongs to an IPv4 client that came in through an IPv6 socket, so it is given
  // the IPv4 address.
  if (peer->ss_family == AF_INET6 &&
      !IsV4Mapped(reinterpret_cast<const struct sockaddr_in6*>(peer)->sin6_addr)) {
    family = AF_INET6;
  }
  std::string host;
  {
    // The lock also covers the copy into host. localAddr is one buffer for all requests, and
    // another thread could overwrite it as soon as the lock is released.
    std::lock_guard<std::mutex> lock(localAddrMutex);
    host = InetUtil_GetIfAddr(family, localAddr, size, peer);
  }
  // Room for the longest result of either format: 10 digits unsigned, or 11 characters with a
  // minus sign, plus the terminator.
  char idText[16];
  // The two formats differ only above 2147483647: id 4294967295 is written as 4294967295 when
  // unsigned and as -1 when signed.
  if (unsignedId) {
    snprintf(idText, sizeof(idText), "%u", id);
  } else {
    snprintf(idText, sizeof(idText), "%d", static_cast<int>(id));
  }
  std::string address = "http://";
  if (family == AF_INET6) address += "[";
  address += host;
  if (family == AF_INET6) address += "]";
  // The path must stay the one that main registers for this handler. Id 7 gives an address ending
  // in Idx=7; later requests name their subscription through msg->to, from which
  // GetSubscriberIndex takes the number.
  address += "/Subscription?Idx=";
  address += idText;
  return address;
}

// Each case writes a complete document to response.body, either the answer or a fault, and breaks
// to the shared header step at the end. A fault therefore also returns 0. The operations on an
// existing subscription take its number from msg->to and reject a negative one before the cast to
// uint32_t, because -1 would otherwise turn into id 4294967295. They work through a shared pointer
// or through the table, never through a bare id kept for later.
int OnvifEvt::HandleSoapRequest(SoapMsg* msg, kestrel::HttpRequestMsg& /*request*/,
                                kestrel::HttpResponseMsg& response,
                                const struct sockaddr_storage* peer) {
  switch (msg->act_type) {
    case ACT_GET_EVENT_PROPERTIES:
      response.body = kGetEventPropertiesResponse;
      break;

    case ACT_CREATE_PULL_POINT_SUBSCRIPTION:
    case ACT_SUBSCRIBE: {
      // Both kinds of subscription share this case; the flag selects the subscriber class, the id
      // format in the address, and the prefix and names of the response elements.
      const bool pull = msg->act_type == ACT_CREATE_PULL_POINT_SUBSCRIPTION;
      // A std::string must not be built from a null pointer, so a request without a topic
      // expression becomes an empty topic.
      const std::string topic = msg->topic_expression ? msg->topic_expression : "";
      // The constructor gets a pointer to this variable, and what it leaves there is reported as
      // CurrentTime.
      time_t now = 0;
      SubscriberPtr subscriber;
      if (pull) {
        subscriber = std::make_shared<PullPointNotificationSubscriber>(
            topic, msg->initial_termination, true, &now);
      } else {
        subscriber = std::make_shared<BasicNotificationSubscriber>(
            topic, msg->initial_termination, true,
            msg->consumer_address ? msg->consumer_address : "", &now);
      }
      // The table has to accept the subscriber before anything else happens. A refusal leaves the
      // case ahead of Start, so no delivery thread is begun for a subscriber the table does not
      // hold, and the local pointer gives up its reference on return.
      if (!m_subscriberMgr->AddSubscriber(subscriber)) {
        printf("subscriber refused: the table is full\n");
        WriteSubscribeFailedFault(response);
        break;
      }
      // The static_cast below is valid only under this test, since the same flag chose
      // BasicNotificationSubscriber above.
      if (!pull) {
        // A thread that cannot start has been logged; the subscription stays
        // and its notifications queue up to the bound.
        static_cast<void>(static_cast<BasicNotificationSubscriber*>(subscriber.get())->Start());
      }
      const uint32_t id = subscriber->GetId();
      if (pull) {
        printf("subscriber (%d) @ %p is created\n", static_cast<int>(id),
               static_cast<void*>(subscriber.get()));
      } else {
        printf("subscriber (%u) @ %p is created\n", id, static_cast<void*>(subscriber.get()));
      }
      const std::string current = UtcText(now);
      // Read back from the subscriber instead of the request, so the client is told the time that
      // the subscription really holds.
      const std::string termination = UtcText(subscriber->GetTerminationTime());
      const std::string address =
          SubscriptionAddress(m_localAddrMutex, m_localAddr, sizeof(m_localAddr), peer, id, !pull);
      std::string& body = response.body;
      if (pull) {
        body = EnvelopeOpen(true, ONVIF_NS_TET "/EventPortType/CreatePullPointSubscriptionResponse");
        body += "<tet:CreatePullPointSubscriptionResponse><tet:SubscriptionReference><wsa:Address>";
      } else {
        body = EnvelopeOpen(false, ONVIF_NS_WSNT_WSDL "/NotificationProducer/SubscribeResponse");
        body += "<wsnt:SubscribeResponse><wsnt:SubscriptionReference><wsa:Address>";
      }
      AppendXmlEscaped(address, body);
      // Must match the prefix opened above: tet for a pull point, wsnt for a push subscription.
      // The two time elements that follow are wsnt for both.
      body += pull ? "</wsa:Address></tet:SubscriptionReference>"
                   : "</wsa:Address></wsnt:SubscriptionReference>";
      body += "<wsnt:CurrentTime>" + current + "</wsnt:CurrentTime><wsnt:TerminationTime>" +
              termination + "</wsnt:TerminationTime>";
      body += pull ? "</tet:CreatePullPointSubscriptionResponse>" : "</wsnt:SubscribeResponse>";
      body += kEnvelopeClose;
      break;
    }

    case ACT_UNSUBSCRIBE: {
      const int n = GetSubscriberIndex(msg->to);
      // The range test comes first, so DeleteSubscriber never sees a converted negative number. A
      // false result from it gets the same fault as an address without a usable index.
      if (n >= 0 && m_subscriberMgr->DeleteSubscriber(static_cast<uint32_t>(n))) {
        printf("subscriber (%d) is deleted\n", n);
        response.body = kUnsubscribeResponse;
      } else {
        WriteFault(response);
      }
      break;
    }

    case ACT_RENEW: {
      const int n = GetSubscriberIndex(msg->to);
      SubscriberPtr subscriber;
      time_t now = 0, termination = 0;
      bool ok = false;
      if (n >= 0) {
        time_t t;
        // The meaning of t depends on the flag: a duration of 60 is passed on as 60 with true, an
        // absolute time as its time_t value with false. Renew gets the flag as well, because the
        // number alone does not tell which it is.
        if (msg->renew_is_duration) {
          t = msg->renew_termination;
        } else {
          t = UtcTimeOf(msg->renew_time);
        }
        // Renew runs only if the lookup succeeded, as subscriber is null before that. Any failure,
        // including a negative index, leaves ok false and ends in the fault.
        ok = m_subscriberMgr->GetSubscriber(static_cast<uint32_t>(n), subscriber) &&
             subscriber->Renew(t, msg->renew_is_duration, &now, &termination);
      }
      if (ok) {
        std::string& body = response.body;
        body = EnvelopeOpen(false, ONVIF_NS_WSNT_WSDL "/SubscriptionManager/RenewResponse");
        // TerminationTime comes before CurrentTime here, the reverse of the subscribe answer.
        // WS-BaseNotification defines the two responses with these different orders, so do not
        // align them.
        body += "<wsnt:RenewResponse><wsnt:TerminationTime>" + UtcText(termination) +
                "</wsnt:TerminationTime><wsnt:CurrentTime>" + UtcText(now) +
                "</wsnt:CurrentTime></wsnt:RenewResponse>";
        body += kEnvelopeClose;
      } else {
        WriteFault(response);
      }
      break;
    }

    case ACT_PULL_MESSAGES: {
      const int n = GetSubscriberIndex(msg->to);
      SubscriberPtr subscriber;
      bool ok = false;
      if (n >= 0 && m_subscriberMgr->GetSubscriber(static_cast<uint32_t>(n), subscriber)) {
        // The reference keeps the pull point alive through the wait, even
        // when it is deleted meanwhile.
        auto* pull = dynamic_cast<PullPointNotificationSubscriber*>(subscriber.get());
        // The cast gives null for a push subscription, so pulling from one is answered with the
        // fault, like an unknown id.
        if (pull != nullptr) {
          // The builders in notification.cc append, so text already in the body would end up in
          // front of the XML declaration.
          response.body.clear();
          ok = pull->PullMessages(msg->pull_timeout, msg->message_limit, response.body);
        }
      }
      if (!ok) WriteFault(response);
      break;
    }

    case ACT_SET_SYNCHRONIZATION_POINT: {
      const int n = GetSubscriberIndex(msg->to);
      SubscriberPtr subscriber;
      // The lookup confirms that the id exists and supplies the topic for the message. There is no
      // cast to a subscriber class, so push and pull subscriptions are both accepted.
      if (n >= 0 && m_subscriberMgr->GetSubscriber(static_cast<uint32_t>(n), subscriber)) {
        // Goes through the router's unicast handler to SubscriberManager::NotifyOne, for this id
        // only. The call returns nothing, so the answer below confirms only that the subscription
        // was found.
        m_router->SendSynchronizationMessage(static_cast<uint32_t>(n), subscriber->GetTopic());
        response.body = kSetSynchronizationPointResponse;
      } else {
        WriteFault(response);
      }
      break;
    }

    default:
      printf("unsupported act type\n");
      // Leaves before the header step, so the response stays untouched for the caller. A new
      // action needs a case that ends in break to get its headers.
      return -1;
  }
  WriteSoapHeaders(response);
  return 0;
}
