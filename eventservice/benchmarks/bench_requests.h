/*
 * Builds complete SOAP 1.2 request texts by plain string concatenation. The request helpers hand
 * their ONVIF action, destination and body to Envelope, which declares the tev prefix that those
 * bodies rely on. Arguments go in unescaped, so they must already be valid XML text.
 */
#pragma once

// The SOAP requests the benchmarks send, written once so that every
// benchmark measures the same bytes.

#include <string>

namespace esbench {

inline std::string Envelope(const std::string& action, const std::string& to, const std::string& body) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><s:Header><a:Action>" +
      action + "</a:Action>";
  // An empty destination leaves the header out altogether; only PullMessages passes one.
  if (!to.empty()) s += "<a:To>" + to + "</a:To>";
  return s + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

inline const std::string kGetEventProperties =
    Envelope("http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest", "",
             "<tev:GetEventProperties/>");

// The termination time is an XML duration such as "PT1H" for one hour.
inline std::string CreatePullPoint(const std::string& termination) {
  return Envelope(
      "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest", "",
      "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>" + termination +
          "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
}

// The id selects the subscription through the To header: id 3 gives an address ending in
// "Subscription?Idx=3".
inline std::string PullMessages(long id, const std::string& timeout, int limit) {
  return Envelope("http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest",
                  "http://127.0.0.1/Subscription?Idx=" + std::to_string(id),
                  "<tev:PullMessages><tev:Timeout>" + timeout + "</tev:Timeout><tev:MessageLimit>" +
                      std::to_string(limit) + "</tev:MessageLimit></tev:PullMessages>");
}

}  // namespace esbench
