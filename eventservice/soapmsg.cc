#include "soapmsg.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "xmlwrapper/xmlwrapper.h"

namespace {

#define NS_SOAP "http://www.w3.org/2003/05/soap-envelope"
#define NS_WSA "http://www.w3.org/2005/08/addressing"
#define NS_TET "http://www.onvif.org/ver10/events/wsdl"
#define NS_WSNT "http://docs.oasis-open.org/wsn/b-2"
#define WSDL_BW2 "http://docs.oasis-open.org/wsn/bw-2"

// Indexed by ActType.
const char* const kActionUris[] = {
    NS_TET "/EventPortType/GetEventPropertiesRequest",
    WSDL_BW2 "/NotificationProducer/SubscribeRequest",
    WSDL_BW2 "/SubscriptionManager/UnsubscribeRequest",
    WSDL_BW2 "/SubscriptionManager/RenewRequest",
    NS_TET "/EventPortType/CreatePullPointSubscriptionRequest",
    NS_TET "/PullPointSubscription/PullMessagesRequest",
    NS_TET "/PullPointSubscription/SetSynchronizationPointRequest",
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
    ParseDuration(text, &seconds);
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
  ParseDuration(Scratch(text, len), &static_cast<SoapMsg*>(user)->pull_timeout);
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
    ParseDuration(s, &msg->renew_termination);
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
    {"soap", NS_SOAP}, {"wsa", NS_WSA}, {"tet", NS_TET}, {"wsnt", NS_WSNT}, {"a", NS_WSA},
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

// Reads "%d%c" at p; false when fewer than two items are read.
bool ReadPart(const char** p, int* value, char* designator) {
  int used = 0;
  if (std::sscanf(*p, "%d%c%n", value, designator, &used) < 2) return false;
  *p += used;
  return true;
}

int Clamp32(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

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

int ParseDuration(const char* text, int* seconds) {
  *seconds = 0;
  if (text == nullptr) return -1;
  const char* p = text;
  long long sign = 1;
  if (*p == '-') {
    sign = -1;
    ++p;
  }
  if (*p != 'P') return -1;
  ++p;
  if (*p == '\0') return 0;
  long long years = 0, months = 0, days = 0, hours = 0, minutes = 0, secs = 0;
  int value = 0;
  char designator = 0;
  if (*p != 'T') {
    for (;;) {
      if (!ReadPart(&p, &value, &designator)) return -1;
      switch (designator) {
        case 'Y': years = value; break;
        case 'M': months = value; break;
        case 'D': days = value; break;
        default: return -1;
      }
      if (*p == '\0') {
        *seconds = Clamp32(sign * (years * 360 + months * 30 + days) * 86400);
        return 0;
      }
      if (*p == 'T') break;
    }
  }
  ++p;  // past "T"
  const long long date_days = years * 360 + months * 30 + days;
  if (*p == '\0') {
    *seconds = Clamp32(sign * date_days * 86400);
    return 0;
  }
  for (;;) {
    if (!ReadPart(&p, &value, &designator)) return -1;
    bool done = false;
    switch (designator) {
      case 'H': hours = value; break;
      case 'M': minutes = value; break;
      case 'S': secs = value; break;
      case '.': {
        // Fractional seconds: the fraction (and anything after it) is dropped.
        float fraction = 0;
        if (std::sscanf(p - 1, "%f", &fraction) != 1) return -1;
        secs = value;
        done = true;
        break;
      }
      default: return -1;
    }
    if (done || *p == '\0') break;
  }
  *seconds = Clamp32(sign * (((date_days * 24 + hours) * 60 + minutes) * 60 + secs));
  return 0;
}

int GetSubscriberIndex(const char* to) {
  if (to == nullptr) return -1;
  const char* idx = std::strstr(to, "Idx=");
  if (idx == nullptr) return -1;
  return ToInt(idx + 4);
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, long long m, long long d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

time_t HeldToTimeT(long long v) {
  constexpr long long lo = static_cast<long long>(std::numeric_limits<time_t>::min());
  constexpr long long hi = static_cast<long long>(std::numeric_limits<time_t>::max());
  return static_cast<time_t>(v < lo ? lo : v > hi ? hi : v);
}

}  // namespace

// Worked out in 64 bits: timegm fails past 2038 where time_t has 32 bits, and
// a client's far-off date must not read as "already over".
time_t UtcTimeOf(const struct tm& t) {
  long long year = 1900LL + t.tm_year + t.tm_mon / 12;
  long long mon = t.tm_mon % 12;
  if (mon < 0) {
    mon += 12;
    --year;
  }
  const long long days = DaysFromCivil(year, mon + 1, 1) + t.tm_mday - 1;
  return HeldToTimeT(days * 86400 + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec);
}

time_t AddSeconds(time_t base, long long seconds) {
  // Saturates instead of wrapping: a long renewal must not end up in the past.
  const long long b = static_cast<long long>(base);
  if (seconds > 0 && b > std::numeric_limits<long long>::max() - seconds)
    return std::numeric_limits<time_t>::max();
  if (seconds < 0 && b < std::numeric_limits<long long>::min() - seconds)
    return std::numeric_limits<time_t>::min();
  return HeldToTimeT(b + seconds);
}

size_t FormatTime(time_t t, char* buffer, size_t size, bool utc) {
  if (buffer == nullptr || size == 0) return 0;
  struct tm parts {};
  bool ok = utc ? gmtime_r(&t, &parts) != nullptr : localtime_r(&t, &parts) != nullptr;
  size_t n = ok ? std::strftime(buffer, size, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", &parts) : 0;
  if (n == 0) buffer[0] = '\0';
  return n;
}

std::string UtcText(time_t t) {
  char buf[64];
  buf[0] = '\0';
  FormatTime(t, buf, sizeof(buf) - 1, true);
  return buf;
}
