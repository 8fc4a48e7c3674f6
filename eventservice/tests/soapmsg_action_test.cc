// Requests without a wsa:Action header, shaped as widely used clients send
// them: the operation is named only by the request element of the Body.
#include "soapmsg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Has a Header with a Security element but no Action, and ends inside the open Body. A request
// element must follow, then kClose, for the document to be well formed.
const std::string kOpen =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<s:Header><Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
    "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>u</Username>"
    "</UsernameToken></Security></s:Header>"
    "<s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
const std::string kClose = "</s:Body></s:Envelope>";
// Goes inside a start tag as a default namespace, so the element and its unprefixed children
// belong to it. A child from another namespace has to declare its own, as Address does within
// Subscribe.
const std::string kTev = "xmlns=\"http://www.onvif.org/ver10/events/wsdl\"";
const std::string kWsnt = "xmlns=\"http://docs.oasis-open.org/wsn/b-2\"";

// The first rows find the operation by the local name and namespace of the Body's first element,
// with or without a prefix. An element that is not known, or no element at all, gives
// ACT_UNSUPPORTED. The last two rows carry an Action header, and the Body's GetEventProperties
// must then not be used: urn:x stays unsupported, and the Unsubscribe action wins.
TEST(SoapActionFromBody, RequestElementNamesTheOperation) {
  struct Case {
    const char* name;
    std::string body;
    int expected;
  } cases[] = {
      {"GetEventProperties", kOpen + "<GetEventProperties " + kTev + "/>" + kClose,
       ACT_GET_EVENT_PROPERTIES},
      {"CreatePullPointSubscription",
       kOpen + "<CreatePullPointSubscription " + kTev + "><Filter><TopicExpression " +
           "xmlns=\"http://docs.oasis-open.org/wsn/b-2\" Dialect=\"x\">tns1:VideoSource</"
           "TopicExpression></Filter></CreatePullPointSubscription>" + kClose,
       ACT_CREATE_PULL_POINT_SUBSCRIPTION},
      {"PullMessages",
       kOpen + "<PullMessages " + kTev + "><Timeout>PT5S</Timeout><MessageLimit>3</MessageLimit>"
               "</PullMessages>" + kClose,
       ACT_PULL_MESSAGES},
      {"SetSynchronizationPoint", kOpen + "<SetSynchronizationPoint " + kTev + "/>" + kClose,
       ACT_SET_SYNCHRONIZATION_POINT},
      {"Subscribe",
       kOpen + "<Subscribe " + kWsnt + "><ConsumerReference><Address " +
           "xmlns=\"http://www.w3.org/2005/08/addressing\">http://10.0.0.2/n</Address>"
           "</ConsumerReference></Subscribe>" + kClose,
       ACT_SUBSCRIBE},
      {"Renew", kOpen + "<Renew " + kWsnt + "><TerminationTime>PT60S</TerminationTime></Renew>" +
                    kClose,
       ACT_RENEW},
      {"Unsubscribe", kOpen + "<Unsubscribe " + kWsnt + "/>" + kClose, ACT_UNSUBSCRIBE},
      {"other prefix", kOpen + "<tev:GetEventProperties xmlns:tev=\"http://www.onvif.org/ver10/"
                               "events/wsdl\"/>" + kClose,
       ACT_GET_EVENT_PROPERTIES},
      {"unknown element", kOpen + "<GetServiceCapabilities " + kTev + "/>" + kClose,
       ACT_UNSUPPORTED},
      {"empty body", kOpen + kClose, ACT_UNSUPPORTED},
      // A header that is present keeps its meaning, known or not.
      {"unknown action present",
       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
       "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header><a:Action>urn:x</a:Action>"
       "</s:Header><s:Body><GetEventProperties " + kTev + "/></s:Body></s:Envelope>",
       ACT_UNSUPPORTED},
      {"action header wins",
       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
       "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header><a:Action>"
       "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest</a:Action>"
       "</s:Header><s:Body><GetEventProperties " + kTev + "/></s:Body></s:Envelope>",
       ACT_UNSUBSCRIBE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoapMsgPtr msg(soapmsg_parse(c.body.c_str()));
    // Ends the test on a failed parse, since the next line reads through the pointer.
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->act_type, c.expected);
  }
}

TEST(SoapActionFromBody, FieldsAreReadAsWithTheHeader) {
  // Naming the operation from the Body must not use up the element: its children still have to be
  // read, so PT5S arrives as 5 seconds and the limit as 3.
  const std::string body = kOpen + "<PullMessages " + kTev +
                           "><Timeout>PT5S</Timeout><MessageLimit>3</MessageLimit>"
                           "</PullMessages>" + kClose;
  SoapMsgPtr msg(soapmsg_parse(body.c_str()));
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->pull_timeout, 5);
  EXPECT_EQ(msg->message_limit, 3);
}

}  // namespace
