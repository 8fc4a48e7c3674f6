// SOAP request reading: any body, then a known request on the same shared
// parser. A record comes back only for well-formed XML; its texts are cut
// to 255 bytes; a failed or odd body leaves nothing behind for the next.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "soapmsg.h"

namespace {

// Feeds the input to soapmsg_parse, checks the ranges and text lengths of a record if one comes
// back, then parses kKnownRequest and compares its fields with fixed values. The second parse runs
// even when the first gave no record, so state left by a rejected body shows too. The numbers
// expected at the end of the entry point are read off this text, so change both together.
const char kKnownRequest[] =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:a=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:t=\"http://www.onvif.org/ver10/events/wsdl\">"
    "<s:Header><a:Action>http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/"
    "PullMessagesRequest</a:Action><a:To>http://cam/Subscription?Idx=7</a:To></s:Header>"
    "<s:Body><t:PullMessages><t:Timeout>PT1M5S</t:Timeout><t:MessageLimit>3</t:MessageLimit>"
    "</t:PullMessages></s:Body></s:Envelope>";

// Null passes, as a request need not carry every field; 255 bytes pass and 256 fail, the
// terminator not counted.
void CheckText(const char* field, const char* name) {
  if (field == nullptr) return;
  FUZZ_CHECK(std::strlen(field) <= 255, "%s holds %zu bytes, more than 255", name, std::strlen(field));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const SoapMsgPtr msg(soapmsg_parse(body.c_str()));
  // The parser sees the text up to its first NUL.
  const std::string text(body.c_str());
  if (msg != nullptr) {
    // Checked one way only: well-formed XML that yields no record is accepted.
    FUZZ_CHECK(fuzz::WellFormedXml(text), "a body that is not well-formed XML gave a record");
    // Relies on enumerator order: an action numbered outside these two bounds would fail here.
    FUZZ_CHECK(msg->act_type >= ACT_GET_EVENT_PROPERTIES && msg->act_type <= ACT_UNSUPPORTED,
               "act_type %d out of range", msg->act_type);
    FUZZ_CHECK(msg->body_act_type >= ACT_GET_EVENT_PROPERTIES && msg->body_act_type <= ACT_UNSUPPORTED,
               "body_act_type %d out of range", msg->body_act_type);
    CheckText(msg->consumer_address, "consumer_address");
    CheckText(msg->to, "to");
    CheckText(msg->topic_expression, "topic_expression");
    CheckText(msg->message_content, "message_content");
  }

  const SoapMsgPtr known(soapmsg_parse(kKnownRequest));
  FUZZ_CHECK(known != nullptr, "the known request does not parse after this body");
  FUZZ_CHECK(known->act_type == ACT_PULL_MESSAGES, "known request: act_type %d", known->act_type);
  // PT1M5S is 1 * 60 + 5 = 65 seconds.
  FUZZ_CHECK(known->pull_timeout == 65, "known request: timeout %d", known->pull_timeout);
  FUZZ_CHECK(known->message_limit == 3, "known request: limit %d", known->message_limit);
  FUZZ_CHECK(known->to != nullptr && std::strcmp(known->to, "http://cam/Subscription?Idx=7") == 0,
             "known request: to %s", known->to ? known->to : "(null)");
  // The known request has none of these elements, so each field must hold its null, zero or false
  // default.
  FUZZ_CHECK(known->consumer_address == nullptr && known->topic_expression == nullptr &&
                 known->message_content == nullptr && known->initial_termination == 0 &&
                 !known->renew_is_duration,
             "known request: a field of the earlier body was carried over");
  FUZZ_CHECK(GetSubscriberIndex(known->to) == 7, "known request: index");
  return 0;
}
