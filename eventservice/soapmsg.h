#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

#include "timeutil.h"

// Reading of SOAP request bodies into one flat record.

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
[[nodiscard]] SoapMsg* soapmsg_parse(const char* body);

// Releases the record and its texts; null is ignored.
void soapmsg_free(SoapMsg* msg);

struct SoapMsgDeleter {
  void operator()(SoapMsg* msg) const { soapmsg_free(msg); }
};
// Owner of a record from soapmsg_parse.
using SoapMsgPtr = std::unique_ptr<SoapMsg, SoapMsgDeleter>;

// The subscription index after the first "Idx=" of a wsa:To text; -1 when
// the text is null or has no "Idx=".
[[nodiscard]] int GetSubscriberIndex(const char* to);
