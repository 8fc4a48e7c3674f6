#include "soapmsg.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "onvif_ns.h"
#include "xmlwrapper/xmlwrapper.h"

namespace {

// Indexed by ActType.
const char* const kActionUris[] = {
    ONVIF_NS_TET "/EventPortType/GetEventPropertiesRequest",
    ONVIF_NS_WSNT_WSDL "/NotificationProducer/SubscribeRequest",
    ONVIF_NS_WSNT_WSDL "/SubscriptionManager/UnsubscribeRequest",
    ONVIF_NS_WSNT_WSDL "/SubscriptionManager/RenewRequest",
    ONVIF_NS_TET "/EventPortType/CreatePullPointSubscriptionRequest",
    ONVIF_NS_TET "/PullPointSubscription/PullMessagesRequest",
    ONVIF_NS_TET "/PullPointSubscription/SetSynchronizationPointRequest",
};

// Guards the parser handle and the scratch buffer, which all request threads
// share (the handle is freed when the process exits).
std::mutex g_parserLock;
XmlWrapperHandle g_parser;
char g_scratch[256];

// Copies the element text into the scratch buffer, cut to 255 bytes.
const char* Scratch(const char* text, int len) {
  size_t n = len < 0 ? 0 : static_cast<size_t>(len);
  if (n > sizeof(g_scratch) - 1) n = sizeof(g_scratch) - 1;
  std::memcpy(g_scratch, text, n);
  g_scratch[n] = '\0';
  return g_scratch;
}

void SetText(char** field, const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) return;  // out of memory: keep the earlier value
  std::free(*field);
  *field = copy;
}

// atoi semantics without its undefined behaviour on overflow.
int ToInt(const char* text) {
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool IsDurationText(const char* text) {
  return text[0] == 'P' || (text[0] == '-' && text[1] == 'P');
}

// Seconds from now to an xs:dateTime "YYYY-MM-DDThh:mm:ss[.f][Z|+hh:mm|-hh:mm]"
// (no zone counts as UTC); 0 when it is not in the future or does not read.
int SecondsUntil(const char* text) {
  struct tm t {};
  int used = 0;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                  &t.tm_min, &t.tm_sec, &used) < 6) {
    return 0;
  }
  if (t.tm_year < INT_MIN + 1900 || t.tm_mon == INT_MIN) return 0;
  const char* rest = text + used;
  if (*rest == '.') {
    ++rest;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == '+' || *rest == '-') {
    int hh = 0, mm = 0;
    if (std::sscanf(rest + 1, "%2d:%2d", &hh, &mm) == 2) offset = (hh * 60L + mm) * 60L;
    if (*rest == '-') offset = -offset;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const time_t at = UtcTimeOf(t);
  long long diff = static_cast<long long>(at) - offset - static_cast<long long>(time(nullptr));
  if (diff <= 0) return 0;
  return diff > INT_MAX ? INT_MAX : static_cast<int>(diff);
}

int OnAction(void* user, const char* text, int len) {
  SoapMsg* msg = static_cast<SoapMsg*>(user);
  Scratch(text, len);
  msg->act_type = ACT_UNSUPPORTED;
  msg->has_action = true;
  size_t n = std::strlen(g_scratch);
  for (int i = 0; i < ACT_UNSUPPORTED; ++i) {
    if (std::strlen(kActionUris[i]) == n && std::memcmp(kActionUris[i], g_scratch, n) == 0) {
      msg->act_type = i;
      break;
    }
  }
  return 0;
}

// The operation named by a request element of the Body; the first one wins.
void BodyAction(void* user, int act) {
  SoapMsg* msg = static_cast<SoapMsg*>(user);
  if (msg->body_act_type == ACT_UNSUPPORTED) msg->body_act_type = act;
}
int OnBodyGetEventProperties(void* u, const char*, int) { BodyAction(u, ACT_GET_EVENT_PROPERTIES); return 0; }
int OnBodySubscribe(void* u, const char*, int) { BodyAction(u, ACT_SUBSCRIBE); return 0; }
int OnBodyUnsubscribe(void* u, const char*, int) { BodyAction(u, ACT_UNSUBSCRIBE); return 0; }
int OnBodyRenew(void* u, const char*, int) { BodyAction(u, ACT_RENEW); return 0; }
int OnBodyCreatePullPoint(void* u, const char*, int) {
  BodyAction(u, ACT_CREATE_PULL_POINT_SUBSCRIPTION);
  return 0;
}
int OnBodyPullMessages(void* u, const char*, int) { BodyAction(u, ACT_PULL_MESSAGES); return 0; }
int OnBodySetSyncPoint(void* u, const char*, int) {
  BodyAction(u, ACT_SET_SYNCHRONIZATION_POINT);
  return 0;
}

int OnTo(void* user, const char* text, int len) {
  SetText(&static_cast<SoapMsg*>(user)->to, Scratch(text, len));
  return 0;
}

// A pull point's initial termination is a duration, or an absolute time
// counted from now.
int InitialTermination(const char* text) {
  int seconds = 0;
  if (IsDurationText(text)) {
    // A malformed duration leaves 0 seconds, which is what the request gets.
    static_cast<void>(ParseDuration(text, &seconds));
    return seconds;
  }
  return SecondsUntil(text);
}

int OnPullPointTermination(void* user, const char* text, int len) {
  SoapMsg* msg = static_cast<SoapMsg*>(user);
  msg->initial_termination = InitialTermination(Scratch(text, len));
  msg->act_type = ACT_CREATE_PULL_POINT_SUBSCRIPTION;
  return 0;
}

int OnTopic(void* user, const char* text, int len) {
  SetText(&static_cast<SoapMsg*>(user)->topic_expression, Scratch(text, len));
  return 0;
}

int OnConsumerAddress(void* user, const char* text, int len) {
  SetText(&static_cast<SoapMsg*>(user)->consumer_address, Scratch(text, len));
  return 0;
}

int OnMessageContent(void* user, const char* text, int len) {
  SetText(&static_cast<SoapMsg*>(user)->message_content, Scratch(text, len));
  return 0;
}

int OnSubscribeTermination(void* user, const char* text, int len) {
  static_cast<SoapMsg*>(user)->initial_termination = InitialTermination(Scratch(text, len));
  return 0;
}

int OnPullTimeout(void* user, const char* text, int len) {
  // A malformed timeout reads as 0 seconds: the pull answers at once.
  static_cast<void>(ParseDuration(Scratch(text, len), &static_cast<SoapMsg*>(user)->pull_timeout));
  return 0;
}

int OnMessageLimit(void* user, const char* text, int len) {
  static_cast<SoapMsg*>(user)->message_limit = ToInt(Scratch(text, len));
  return 0;
}

// A text that begins with "P" or "-P" is a duration (so "P1D" extends by a
// day); anything else is an absolute time, read as UTC up to the seconds.
int OnRenewTermination(void* user, const char* text, int len) {
  SoapMsg* msg = static_cast<SoapMsg*>(user);
  const char* s = Scratch(text, len);
  if (IsDurationText(s)) {
    msg->renew_is_duration = true;
    // A malformed duration reads as 0 seconds from now.
    static_cast<void>(ParseDuration(s, &msg->renew_termination));
    return 0;
  }
  msg->renew_is_duration = false;
  struct tm* t = &msg->renew_time;
  std::sscanf(s, "%d-%d-%dT%d:%d:%dZ", &t->tm_year, &t->tm_mon, &t->tm_mday, &t->tm_hour,
              &t->tm_min, &t->tm_sec);
  if (t->tm_year >= INT_MIN + 1900) t->tm_year -= 1900;
  if (t->tm_mon > INT_MIN) t->tm_mon -= 1;
  return 0;
}

const TXmlWrapperNamespaceMap kNamespaces[] = {
    {"soap", ONVIF_NS_SOAP}, {"wsa", ONVIF_NS_WSA}, {"tet", ONVIF_NS_TET}, {"wsnt", ONVIF_NS_WSNT},
    {"a", ONVIF_NS_WSA},
    {nullptr, nullptr},
};

const TXmlWrapperTreeMap kElements[] = {
    {"soap:Envelope/soap:Header/wsa:Action", OnAction},
    {"soap:Envelope/soap:Header/wsa:To", OnTo},
    {"soap:Envelope/soap:Body/tet:CreatePullPointSubscription/tet:InitialTerminationTime",
     OnPullPointTermination},
    {"soap:Envelope/soap:Body/tet:CreatePullPointSubscription/tet:Filter/wsnt:TopicExpression", OnTopic},
    {"soap:Envelope/soap:Body/wsnt:Subscribe/wsnt:ConsumerReference/a:Address", OnConsumerAddress},
    {"soap:Envelope/soap:Body/wsnt:Subscribe/wsnt:Filter/wsnt:TopicExpression", OnTopic},
    {"soap:Envelope/soap:Body/wsnt:Subscribe/wsnt:Filter/wsnt:MessageContent", OnMessageContent},
    {"soap:Envelope/soap:Body/wsnt:Subscribe/wsnt:InitialTerminationTime", OnSubscribeTermination},
    {"soap:Envelope/soap:Body/tet:PullMessages/tet:Timeout", OnPullTimeout},
    {"soap:Envelope/soap:Body/tet:PullMessages/tet:MessageLimit", OnMessageLimit},
    {"soap:Envelope/soap:Body/wsnt:Renew/wsnt:TerminationTime", OnRenewTermination},
    {"soap:Envelope/soap:Body/tet:GetEventProperties", OnBodyGetEventProperties},
    {"soap:Envelope/soap:Body/tet:CreatePullPointSubscription", OnBodyCreatePullPoint},
    {"soap:Envelope/soap:Body/tet:PullMessages", OnBodyPullMessages},
    {"soap:Envelope/soap:Body/tet:SetSynchronizationPoint", OnBodySetSyncPoint},
    {"soap:Envelope/soap:Body/wsnt:Subscribe", OnBodySubscribe},
    {"soap:Envelope/soap:Body/wsnt:Renew", OnBodyRenew},
    {"soap:Envelope/soap:Body/wsnt:Unsubscribe", OnBodyUnsubscribe},
    {nullptr, nullptr},
};

}  // namespace

SoapMsg* soapmsg_parse(const char* body) {
  if (body == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(g_parserLock);
  if (g_parser == nullptr) {
    TXmlWrapperInitOptions init{};
    init.dwVersion = 33554436;
    HANDLE_XMLWRAPPER handle = nullptr;
    if (XmlWrapper_Initial(&handle, &init) != 0) return nullptr;
    XmlWrapperHandle parser(handle);
    if (XmlWrapper_SetHandler(parser.get(), kElements, kNamespaces) != 0) return nullptr;
    g_parser = std::move(parser);
  }
  SoapMsgPtr msg(static_cast<SoapMsg*>(std::calloc(1, sizeof(SoapMsg))));
  if (msg == nullptr) return nullptr;
  msg->act_type = ACT_UNSUPPORTED;
  msg->body_act_type = ACT_UNSUPPORTED;
  if (XmlWrapper_ReadBuf_UsrDefFunc(body, g_parser.get(), msg.get()) != 0 ||
      XmlWrapper_Reset(g_parser.get()) != 0) {
    return nullptr;
  }
  // Without a wsa:Action header the request element names the operation; a
  // header that is present (even an unknown action) keeps its meaning.
  if (!msg->has_action && msg->act_type == ACT_UNSUPPORTED) msg->act_type = msg->body_act_type;
  return msg.release();
}

void soapmsg_free(SoapMsg* msg) {
  if (msg == nullptr) return;
  std::free(msg->consumer_address);
  std::free(msg->to);
  std::free(msg->topic_expression);
  std::free(msg->message_content);
  std::free(msg);
}

int GetSubscriberIndex(const char* to) {
  if (to == nullptr) return -1;
  const char* idx = std::strstr(to, "Idx=");
  if (idx == nullptr) return -1;
  return ToInt(idx + 4);
}
