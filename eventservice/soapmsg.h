#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

// Reading of SOAP request bodies into one flat record, and the time values
// of the event service.

// The action of a request, from its wsa:Action header.
enum ActType {
  ACT_GET_EVENT_PROPERTIES = 0,
  ACT_SUBSCRIBE = 1,
  ACT_UNSUBSCRIBE = 2,
  ACT_RENEW = 3,
  ACT_CREATE_PULL_POINT_SUBSCRIPTION = 4,
  ACT_PULL_MESSAGES = 5,
  ACT_SET_SYNCHRONIZATION_POINT = 6,
  ACT_UNSUPPORTED = 7,
};

// One parsed request. Allocated zero-filled by soapmsg_parse; owns its texts
// (null when the element was absent). Release with soapmsg_free.
struct SoapMsg {
  int act_type;                // ActType; ACT_UNSUPPORTED when unknown or absent
  char* consumer_address;      // Subscribe ConsumerReference/Address
  char* to;                    // wsa:To header
  char* topic_expression;      // Filter/TopicExpression (pull point or Subscribe)
  char* message_content;       // Subscribe Filter/MessageContent (kept, not used)
  int initial_termination;     // InitialTerminationTime, seconds from now
  int renew_termination;       // Renew TerminationTime as a duration, seconds
  int pull_timeout;            // PullMessages Timeout, seconds
  int message_limit;           // PullMessages MessageLimit
  bool renew_is_duration;      // Renew TerminationTime was a duration
  struct tm renew_time;        // Renew TerminationTime as an absolute UTC time
  // Clients that send no wsa:Action name the operation by the Body's first
  // element; its action is used only when the header is absent.
  bool has_action;             // a wsa:Action header was present
  int body_act_type;           // ActType of the Body's first known element
};

// Parses a NUL-terminated SOAP body. Null when the body is null, does not
// parse, or the parser cannot be set up. Thread safe: parsing is serialised
// by one process-wide lock.
SoapMsg* soapmsg_parse(const char* body);

// Releases the record and its texts; null is ignored.
void soapmsg_free(SoapMsg* msg);

struct SoapMsgDeleter {
  void operator()(SoapMsg* msg) const { soapmsg_free(msg); }
};
// Owner of a record from soapmsg_parse.
using SoapMsgPtr = std::unique_ptr<SoapMsg, SoapMsgDeleter>;

// ISO 8601 duration ("PT10S", "P1DT2H", "-PT5S") to seconds; a year counts
// 360 days, a month 30. Returns 0, or -1 on a malformed text. *seconds is 0
// unless the call succeeds. Totals beyond 32 bits are clamped.
int ParseDuration(const char* text, int* seconds);

// The subscription index after the first "Idx=" of a wsa:To text; -1 when
// the text is null or has no "Idx=".
int GetSubscriberIndex(const char* to);

// Seconds since the epoch of a UTC calendar time (fields out of range carry
// over, as with timegm), held to time_t's range: where time_t has 32 bits, a
// date past January 2038 gives the last second it can hold.
time_t UtcTimeOf(const struct tm& t);

// base + seconds, held to time_t's range.
time_t AddSeconds(time_t base, long long seconds);

// Writes t as "%Y-%m-%dT%H:%M:%SZ" in UTC, or as local time without the zone
// marker when utc is false. Returns the length written (0 when it does not fit).
size_t FormatTime(time_t t, char* buffer, size_t size, bool utc);

// t as FormatTime writes it in UTC; empty when it does not format.
std::string UtcText(time_t t);
