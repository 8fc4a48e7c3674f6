/*
 * Feeds small SOAP documents to soapmsg_parse and checks the fields of the message that comes
 * back, along with the helper that reads a subscriber number from an address. Most tests wrap a
 * header and a body fragment in a common envelope, parse it and compare the result with a table
 * row. Together they fix how actions are matched, how durations and dates become seconds, and what
 * is stored when a value is missing, too long or unreadable. The last test covers input that gives
 * no message at all.
 */
#include "soapmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

namespace {

// Held as long long so that it can be compared with dates beyond 2038 even where time_t has 32
// bits.
constexpr long long kTimeMax = std::numeric_limits<time_t>::max();

// Begins with a space because it is pasted directly after the name of the Envelope tag.
const char kNs[] =
    " xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:wsa=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:tet=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"";
const char kPullAction[] = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";

// Both arguments are inserted unescaped, so they have to be well-formed XML that uses the prefixes
// declared in kNs. Empty strings are fine and leave Header or Body empty.
std::string Envelope(const std::string& header, const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope") + kNs +
         "><soap:Header>" + header + "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}
std::string Action(const std::string& uri) { return "<wsa:Action>" + uri + "</wsa:Action>"; }

using Msg = SoapMsgPtr;
// The returned pointer owns the message, and it is empty when parsing fails, which is why the
// tests assert it before reading a field.
Msg Parse(const std::string& body) { return Msg(soapmsg_parse(body.c_str())); }

// The number is taken from the first "Idx=" in the text, wherever that stands, with leading spaces
// skipped. No marker gives -1, but a marker without digits gives 0, so the two cases stay
// distinct. A number too large for an int stops at 2147483647 instead of wrapping.
TEST(GetSubscriberIndexTest, ReadsTheNumberAfterIdx) {
  struct Case { const char* to; int index; };
  const Case cases[] = {
      {"http://192.168.1.5/Subscription?Idx=12", 12}, {"http://h/Subscription?Idx=abc", 0},
      {"http://h/Subscription", -1}, {"Idx=3&Idx=4", 3}, {"Idx= 7", 7}, {"", -1},
      {"Idx=99999999999", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(GetSubscriberIndex(c.to), c.index);
  }
  EXPECT_EQ(GetSubscriberIndex(nullptr), -1);
}

TEST(SoapMsgParseTest, FillsEveryFieldFromItsElement) {
  Msg m = Parse(Envelope(
      Action("http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest") +
          "<wsa:To>http://cam/onvif/event_service</wsa:To>",
      "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>http://10.0.0.9:8080/notify</wsa:Address>"
      "</wsnt:ConsumerReference><wsnt:Filter>"
      "<wsnt:TopicExpression Dialect=\"d\">tns1:VideoSource/MotionAlarm</wsnt:TopicExpression>"
      "<wsnt:MessageContent Dialect=\"m\">boolean(//tt:SimpleItem)</wsnt:MessageContent></wsnt:Filter>"
      "<wsnt:InitialTerminationTime>PT60S</wsnt:InitialTerminationTime></wsnt:Subscribe>"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->act_type, ACT_SUBSCRIBE);
  EXPECT_STREQ(m->to, "http://cam/onvif/event_service");
  EXPECT_STREQ(m->consumer_address, "http://10.0.0.9:8080/notify");
  EXPECT_STREQ(m->topic_expression, "tns1:VideoSource/MotionAlarm");
  EXPECT_STREQ(m->message_content, "boolean(//tt:SimpleItem)");
  EXPECT_EQ(m->initial_termination, 60);

  // The space before 17 is deliberate: the limit has to be read despite leading white space.
  m = Parse(Envelope(Action(kPullAction) + "<wsa:To>http://cam/Subscription?Idx=4</wsa:To>",
                     "<tet:PullMessages><tet:Timeout>PT5S</tet:Timeout>"
                     "<tet:MessageLimit> 17</tet:MessageLimit></tet:PullMessages>"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->act_type, ACT_PULL_MESSAGES);
  EXPECT_EQ(m->pull_timeout, 5);
  EXPECT_EQ(m->message_limit, 17);
  // Text fields whose elements do not occur in the request are null, not empty strings, so code
  // that reads them must check first.
  EXPECT_EQ(m->consumer_address, nullptr);
  EXPECT_EQ(m->topic_expression, nullptr);

  // The pull-point termination also names the action, whatever the header says.
  m = Parse(Envelope(Action(kPullAction),
                     "<tet:CreatePullPointSubscription><tet:Filter>"
                     "<wsnt:TopicExpression>tns1:Device</wsnt:TopicExpression></tet:Filter>"
                     "<tet:InitialTerminationTime>PT1H</tet:InitialTerminationTime>"
                     "</tet:CreatePullPointSubscription>"));
  ASSERT_TRUE(m);
  // The header names PullMessages, but the element in the Body decides. PT1H is stored as 3600
  // seconds.
  EXPECT_EQ(m->act_type, ACT_CREATE_PULL_POINT_SUBSCRIPTION);
  EXPECT_EQ(m->initial_termination, 3600);
  EXPECT_STREQ(m->topic_expression, "tns1:Device");
}

TEST(SoapMsgParseTest, MatchesNamespacesNotPrefixes) {
  // Default namespaces and other prefixes, as other clients write them.
  Msg m = Parse(
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<e:Header><Action xmlns=\"http://www.w3.org/2005/08/addressing\">" + std::string(kPullAction) +
      "</Action><w:To xmlns:w=\"http://www.w3.org/2005/08/addressing\">x?Idx=2</w:To></e:Header>"
      "<e:Body><PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\"><Timeout>PT3S</Timeout>"
      "<MessageLimit>9</MessageLimit></PullMessages></e:Body></e:Envelope>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->act_type, ACT_PULL_MESSAGES);
  EXPECT_STREQ(m->to, "x?Idx=2");
  EXPECT_EQ(m->pull_timeout, 3);
  EXPECT_EQ(m->message_limit, 9);
  // The right local names in the wrong namespace are not read.
  m = Parse(Envelope(Action(kPullAction), "<wsnt:PullMessages><wsnt:Timeout>PT3S</wsnt:Timeout></wsnt:PullMessages>"));
  ASSERT_TRUE(m);
  // Timeout was sent in the wsnt namespace instead of tet, so it is passed over and the field
  // keeps 0.
  EXPECT_EQ(m->pull_timeout, 0);
}

// Rounds up, so a short wait such as PT0.5S does not turn into 0. Only a fraction above zero
// counts: PT1.000S stays 1, while PT1.001S becomes 2.
TEST(SoapMsgParseTest, ReadsAFractionalTimeoutAsTheNextWholeSecond) {
  struct Case { const char* text; int seconds; };
  const Case cases[] = {{"PT0.5S", 1}, {"PT1S", 1}, {"PT1.000S", 1}, {"PT1.001S", 2},
                        {"PT0.0S", 0}, {"PT0S", 0}, {"PT9.99S", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Msg m = Parse(Envelope(Action(kPullAction), std::string("<tet:PullMessages><tet:Timeout>") + c.text +
                                                    "</tet:Timeout></tet:PullMessages>"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pull_timeout, c.seconds);
  }
}

TEST(SoapMsgParseTest, SelectsTheActionByExactUri) {
  // The expected actions are plain numbers, so renumbering the ACT_ constants fails here. The
  // whole URI has to match, case included: a trailing space or a lower-case spelling of the pull
  // action gives 7.
  struct Case { std::string action; int act; };
  const Case cases[] = {
      {"http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest", 0},
      {"http://docs.oasis-open.org/wsn/bw-2/NotificationProducer/SubscribeRequest", 1},
      {"http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest", 2},
      {"http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest", 3},
      {"http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest", 4},
      {kPullAction, 5},
      {"http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/SetSynchronizationPointRequest", 6},
      {std::string(kPullAction) + " ", 7},
      {"http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/pullmessagesrequest", 7},
      {"http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest", 7},
      {"", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Msg m = Parse(Envelope(Action(c.action), ""));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->act_type, c.act);
  }
  Msg none = Parse(Envelope("", ""));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->act_type, ACT_UNSUPPORTED);
  // A repeated element converts again: the last one holds.
  Msg twice = Parse(Envelope(Action(kPullAction) + Action("nothing") + "<wsa:To>a</wsa:To><wsa:To>b</wsa:To>", ""));
  ASSERT_TRUE(twice);
  // The unknown second action replaces the pull action read before it; the parser does not hold on
  // to the last one it recognised.
  EXPECT_EQ(twice->act_type, ACT_UNSUPPORTED);
  EXPECT_STREQ(twice->to, "b");
}

TEST(SoapMsgParseTest, CutsTextsAt255Bytes) {
  // The prefix is 16 bytes long, so 284 more make 300, well over the limit.
  std::string address = "http://10.0.0.9/" + std::string(284, 'a');
  ASSERT_EQ(address.size(), 300u);
  Msg m = Parse(Envelope("", "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>" + address +
                                 "</wsa:Address></wsnt:ConsumerReference></wsnt:Subscribe>"));
  ASSERT_TRUE(m);
  // A long address is shortened, not refused: the first 255 bytes remain and the message is still
  // returned.
  EXPECT_EQ(std::string(m->consumer_address), address.substr(0, 255));
}

TEST(SoapMsgParseTest, ReadsRenewTimesAsDurationsOrUtcTimes) {
  // A text that starts with P, or with a minus sign and P, is a duration and leaves renew_time at
  // zero, even if it is malformed like PX. P1DT2H gives 86400 + 7200 = 93600. Other texts fill
  // renew_time in the manner of struct tm, with years from 1900 and months from 0, so May 2024 is
  // 124 and 4. A zone suffix does not change the stored fields, and a text without a date leaves
  // -1900 and -1, which is year 0 and month 0 after those offsets.
  struct Case {
    const char* text;
    bool duration;
    int seconds;
    int year, mon, mday, hour, min, sec;  // renew_time as stored
  };
  const Case cases[] = {
      {"PT60S", true, 60, 0, 0, 0, 0, 0, 0},
      {"P1D", true, 86400, 0, 0, 0, 0, 0, 0},  // a day longer, not an absolute time
      {"P1DT2H", true, 93600, 0, 0, 0, 0, 0, 0},
      {"-PT5S", true, -5, 0, 0, 0, 0, 0, 0},
      {"PT0.5S", true, 1, 0, 0, 0, 0, 0, 0},  // a fraction is a whole second more
      {"PT59.01S", true, 60, 0, 0, 0, 0, 0, 0},
      {"PX", true, 0, 0, 0, 0, 0, 0, 0},
      {"2024-05-06T07:08:09Z", false, 0, 124, 4, 6, 7, 8, 9},
      {"2024-05-06T07:08:09", false, 0, 124, 4, 6, 7, 8, 9},
      {"2024-05-06T07:08:09+02:00", false, 0, 124, 4, 6, 7, 8, 9},
      {"2024-05-06", false, 0, 124, 4, 6, 0, 0, 0},
      {"tomorrow", false, 0, -1900, -1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Msg m = Parse(Envelope("", std::string("<wsnt:Renew><wsnt:TerminationTime>") + c.text +
                                   "</wsnt:TerminationTime></wsnt:Renew>"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->renew_is_duration, c.duration);
    EXPECT_EQ(m->renew_termination, c.seconds);
    const struct tm& t = m->renew_time;
    EXPECT_EQ(t.tm_year, c.year);
    EXPECT_EQ(t.tm_mon, c.mon);
    EXPECT_EQ(t.tm_mday, c.mday);
    EXPECT_EQ(t.tm_hour, c.hour);
    EXPECT_EQ(t.tm_min, c.min);
    EXPECT_EQ(t.tm_sec, c.sec);
  }
}

TEST(SoapMsgParseTest, CountsAbsoluteInitialTerminationFromNow) {
  char future[64], past[64];
  time_t now = time(nullptr);
  FormatTime(now + 3600, future, sizeof(future), true);
  FormatTime(now - 3600, past, sizeof(past), true);
  // Far ahead, even where the clock ends in 2038: never "already over".
  const int farLow = static_cast<int>(std::min<long long>(INT_MAX, std::min(4102444800LL, kTimeMax) - now) - 10);
  struct Case { std::string text; int low, high; };
  // The first 19 characters of future are its date and time without the zone, so another zone can
  // be added. At -01:00 the same reading lies an hour later, 7200 seconds from now. Past times and
  // unreadable text both give 0, and the ranges are 10 seconds wide because the clock moves on
  // between taking now and parsing.
  const Case cases[] = {
      {"2100-01-01T00:00:00Z", farLow, INT_MAX},
      {future, 3590, 3600},
      {std::string(future, 19) + "+01:00", 0, 0},  // the same clock reading an hour east: now
      {std::string(future, 19) + ".75-01:00", 7190, 7200},
      {past, 0, 0},
      {"soon", 0, 0},
      {"PT2M", 120, 120},
      {"PT0.5S", 1, 1},  // a fraction is a whole second more
      {"PT2.25S", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (const char* op : {"tet:CreatePullPointSubscription", "wsnt:Subscribe"}) {
      // Takes the prefix before the colon, so the child is in the same namespace as its request:
      // tet for the pull point, wsnt for Subscribe.
      std::string element = std::string(op).substr(0, std::string(op).find(':')) + ":InitialTerminationTime";
      Msg m = Parse(Envelope("", std::string("<") + op + "><" + element + ">" + c.text + "</" + element +
                                     "></" + op + ">"));
      ASSERT_TRUE(m);
      EXPECT_GE(m->initial_termination, c.low);
      EXPECT_LE(m->initial_termination, c.high);
    }
  }
}

// Where time_t has 32 bits, dates past January 2038 and long sums must hold
// at the clock's last second rather than wrap into the past.
TEST(SoapMsgParseTest, GivesNullForWhatDoesNotParseAndRecovers) {
  // The last entry is well formed, yet it is refused too, because it declares an entity in a
  // DOCTYPE.
  const char* bad[] = {"", "not xml", "<soap:Envelope>", "<a></b>",
                       "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"};
  for (const char* body : bad) {
    SCOPED_TRACE(body);
    EXPECT_EQ(soapmsg_parse(body), nullptr);
    // A good request is parsed after each bad one, to show that a failure leaves nothing behind
    // that disturbs the next call.
    Msg ok = Parse(Envelope(Action(kPullAction), ""));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->act_type, ACT_PULL_MESSAGES);
  }
  // Null is accepted by both functions: parsing it gives null, and freeing it does nothing, so
  // callers need no check of their own.
  EXPECT_EQ(soapmsg_parse(nullptr), nullptr);
  soapmsg_free(nullptr);
}

}  // namespace
