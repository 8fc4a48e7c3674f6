/*
 * Compares the XML produced for notifications with expected text, byte for byte, and checks how a
 * NotificationRouter passes messages to its handlers. The expected documents are joined from
 * shared pieces: an envelope opening, a motion message and a synchronisation message built around
 * a topic. Messages are stamped with one fixed time, so their text is the same on every run. The
 * last test turns to routing: what the handlers receive while they are set, and that nothing
 * arrives after they are cleared.
 */
#include "notification.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const time_t kT = 1700000000;  // 2023-11-14T22:13:20Z

// Has to stay above kMotion, which is joined from it during start-up: objects at namespace scope
// in one file are initialised in the order of their definitions.
const std::string kDialect = "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";

// Compared as exact text, so the order of the declarations and the single spaces between them
// matter, as does the total length, which two tests below check as part of their heads.
const std::string kEnvelopeOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:xs=\"http://www.w3.org/2000/10/XMLSchema\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
    "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
    "xmlns:tet=\"http://www.onvif.org/ver10/events/wsdl\">";

const std::string kMotion =
    "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + kDialect +
    "\">tns1:VideoSource/MotionAlarm</wsnt:Topic><wsnt:Message>"
    "<tt:Message UtcTime=\"2023-11-14T22:13:20Z\" PropertyOperation=\"Initialized\">"
    "<tt:Source><tt:SimpleItem Name=\"Source\" Value=\"1\"/></tt:Source>"
    "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/></tt:Data>"
    "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";

// Hands over an empty string, so the result holds the text of this one message and nothing else.
std::string Serialise(const OnvifNotificationMsg& msg) {
  std::string text;
  AppendNotificationMessage(msg, text);
  return text;
}

// Inserts the topic as it stands, so a caller passes the escaped form it expects to see, such as
// a&lt;b for the topic a<b. Unlike the motion message, this one has no Source part.
std::string SyncMessage(const std::string& topic) {
  return "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + kDialect + "\">" + topic +
         "</wsnt:Topic><wsnt:Message>"
         "<tt:Message UtcTime=\"2023-11-14T22:13:20Z\" PropertyOperation=\"Initialized\">"
         "<tt:Data><tt:SimpleItem Name=\"Level\" Value=\"25\"/></tt:Data>"
         "</tt:Message></wsnt:Message></wsnt:NotificationMessage>";
}

TEST(NotificationXml, MotionAlarmExact) {
  EXPECT_EQ(Serialise(*NotificationRouter::MakeMotionAlarm(kT)), kMotion);
}

// The router writes a message's text once; queues and consumers send it as is.
TEST(NotificationXml, RouterMessagesCarryTheTextTheirFieldsGive) {
  // The second topic contains a character that XML must escape, so the stored text is also
  // compared where escaping changes it.
  OnvifNotificationMsgPtr built[] = {NotificationRouter::MakeMotionAlarm(kT),
                                     NotificationRouter::MakeSynchronizationMessage("a<b", kT)};
  for (const OnvifNotificationMsgPtr& msg : built) {
    // Works on a copy so that the router's message keeps its text for the comparison. The copy's
    // xml is emptied to have the text built from the fields; otherwise the check could compare the
    // stored text with itself.
    OnvifNotificationMsg fields = *msg;
    fields.xml.clear();
    EXPECT_EQ(msg->xml, Serialise(fields));
  }
}

TEST(NotificationXml, SynchronisationMessages) {
  struct Case {
    const char* topic;
    std::string expected;
  } cases[] = {
      {"tns1:VideoSource/MotionAlarm", SyncMessage("tns1:VideoSource/MotionAlarm")},
      {"", SyncMessage("tns1:Device/tns1:Temperature")},
      // A client's topic text cannot break the document.
      {"a<b&c\">", SyncMessage("a&lt;b&amp;c&quot;&gt;")},
  };
  // The empty topic is replaced by tns1:Device/tns1:Temperature, while any other topic in the
  // table is kept and escaped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(Serialise(*NotificationRouter::MakeSynchronizationMessage(c.topic, kT)), c.expected);
  }
}

TEST(NotificationXml, OptionalPartsAndOperations) {
  // Filled by hand with no topic, source or data, so the expected text has no element for these,
  // while the two references and the key do appear.
  OnvifNotificationMsg msg;
  msg.subscriptionReference = "http://x/Subscription?Idx=1&a=2";
  msg.producerReference = "prod";
  msg.key.push_back(std::make_shared<SimpleItem>(SimpleItem{"K", "v<"}));
  msg.utcTime = kT;
  // Lies outside the named operations 0 to 2: the attribute is still written, but with an empty
  // value.
  msg.propertyOperation = 7;
  EXPECT_EQ(Serialise(msg),
            "<wsnt:NotificationMessage>"
            "<wsnt:SubscriptionReference>http://x/Subscription?Idx=1&amp;a=2</wsnt:SubscriptionReference>"
            "<wsnt:ProducerReference>prod</wsnt:ProducerReference><wsnt:Message>"
            "<tt:Message UtcTime=\"2023-11-14T22:13:20Z\" PropertyOperation=\"\">"
            "<tt:Key><tt:SimpleItem Name=\"K\" Value=\"v&lt;\"/></tt:Key>"
            "</tt:Message></wsnt:Message></wsnt:NotificationMessage>");
  const char* ops[] = {"Initialized", "Deleted", "Changed"};
  // The position in ops is the operation's number, so 1 has to give Deleted and 2 Changed.
  for (int op = 0; op < 3; ++op) {
    msg.propertyOperation = op;
    EXPECT_NE(Serialise(msg).find(std::string("PropertyOperation=\"") + ops[op] + "\""),
              std::string::npos);
  }
}

TEST(NotificationXml, NotifyEnvelope) {
  // Text already in the buffer has to survive, which shows that the builder appends instead of
  // replacing.
  std::string body = "keep";
  BuildNotifyEnvelope(*NotificationRouter::MakeMotionAlarm(kT), body);
  const std::string head = kEnvelopeOpen +
                           "<soap:Header><wsa:Action>http://docs.oasis-open.org/wsn/bw-2/"
                           "NotificationConsumer/Notify</wsa:Action></soap:Header>"
                           "<soap:Body><wsnt:Notify>";
  // Measures the expected text itself, so an accidental edit to the shared opening shows up here
  // as well as in the comparison.
  EXPECT_EQ(head.size(), 581u);
  EXPECT_EQ(body, "keep" + head + kMotion + "</wsnt:Notify></soap:Body></soap:Envelope>");
}

TEST(NotificationXml, PullMessagesResponse) {
  const std::string head = kEnvelopeOpen +
                           "<soap:Header><wsa:Action>http://www.onvif.org/ver10/events/wsdl/"
                           "PullPointSubscription/PullMessagesResponse</wsa:Action></soap:Header>"
                           "<soap:Body><tet:PullMessagesResponse><tet:CurrentTime>";
  EXPECT_EQ(head.size(), 629u);
  struct Case {
    size_t count;
  } cases[] = {{0}, {2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<OnvifNotificationMsgPtr> list;
    std::string expectedMessages;
    for (size_t i = 0; i < c.count; ++i) {
      list.push_back(i == 0 ? NotificationRouter::MakeMotionAlarm(kT)
                            : NotificationRouter::MakeSynchronizationMessage("", kT));
      expectedMessages += i == 0 ? kMotion : SyncMessage("tns1:Device/tns1:Temperature");
    }
    std::string body;
    BuildPullMessagesResponse(kT, list, body);
    // Stops the test on a mismatch, because the offsets below count from the end of head and mean
    // nothing if the body starts differently.
    ASSERT_EQ(body.compare(0, head.size(), head), 0) << body;
    // The current time is "YYYY-MM-DDTHH:MM:SSZ", 20 bytes.
    const std::string now = body.substr(head.size(), 20);
    EXPECT_EQ(now.size(), 20u);
    EXPECT_EQ(now[19], 'Z');
    // The termination time is the kT passed in, whereas the current time is not an argument, so
    // only its shape is checked above. With a count of 0 the closing tag follows the termination
    // time directly.
    EXPECT_EQ(body.substr(head.size() + 20),
              "</tet:CurrentTime><tet:TerminationTime>2023-11-14T22:13:20Z</tet:TerminationTime>" +
                  expectedMessages + "</tet:PullMessagesResponse></soap:Body></soap:Envelope>");
  }
}

TEST(NotificationRouterTest, HandlersRouteAndClear) {
  NotificationRouter router;
  router.PublishMotionAlarm();  // no handler: dropped, nothing happens
  router.SendSynchronizationMessage(3, "x");

  std::vector<OnvifNotificationMsgPtr> broadcast;
  std::vector<std::pair<uint32_t, OnvifNotificationMsgPtr>> unicast;
  router.SetBroadcastHandler([&](const OnvifNotificationMsgPtr& m) {
    broadcast.push_back(m);
    return true;
  });
  router.SetUnicastHandler([&](uint32_t id, const OnvifNotificationMsgPtr& m) {
    unicast.emplace_back(id, m);
    // Reports failure, yet the list ends up with one entry: the router does not call the handler a
    // second time.
    return false;
  });
  router.PublishMotionAlarm();
  router.SendSynchronizationMessage(3, "");
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(broadcast[0]->topic, "tns1:VideoSource/MotionAlarm");
  ASSERT_EQ(unicast.size(), 1u);
  EXPECT_EQ(unicast[0].first, 3u);
  EXPECT_EQ(unicast[0].second->topic, "tns1:Device/tns1:Temperature");

  // Setting nullptr removes a handler. The two calls after it must leave both lists at the one
  // entry they already had.
  router.SetBroadcastHandler(nullptr);
  router.SetUnicastHandler(nullptr);
  router.PublishMotionAlarm();
  router.SendSynchronizationMessage(4, "");
  EXPECT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(unicast.size(), 1u);
}

}  // namespace
