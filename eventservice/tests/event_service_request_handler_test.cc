/*
 * Calls the handler's HandlePartialBody() directly, without a server or socket, and checks what it
 * does to the response. Complete bodies it cannot serve must give a bare 500, while a piece of an
 * unfinished body must leave the response untouched. Both tests share one handler, so neither may
 * count on a fresh one.
 */
#include "event_service_request_handler.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char kServer[] = "ONVIF Event Service";

// The action goes in unescaped, so it must hold no XML special characters.
std::string Envelope(const std::string& action) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header><a:Action>" +
         action + "</a:Action></s:Header><s:Body/></s:Envelope>";
}

// One handler for the process, never destroyed: like the program, the core
// it owns runs a thread for the life of the process.
EventServiceRequestHandler& Handler() {
  static EventServiceRequestHandler* handler = new EventServiceRequestHandler;
  return *handler;
}

TEST(EventServiceRequestHandlerTest, AnswersWhatItCannotServeWith500) {
  EventServiceRequestHandler& handler = Handler();
  struct Case { const char* name; std::string body; };
  const Case cases[] = {
      {"empty", ""},
      {"malformed", "<s:Envelope"},
      {"unknown action", Envelope("http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel::HttpRequestMsg request;
    request.method = "POST";
    request.path = "/onvif/event_service";
    request.body = c.body;
    kestrel::HttpResponseMsg response;
    // Leftovers put in on purpose: the checks below pass only if the handler clears them, not if
    // it merely adds its own header.
    response.body = "stale";
    response.headers["X-Stale"] = "1";
    handler.HandlePartialBody(request, response, request.body, kestrel::kBodyComplete);
    EXPECT_EQ(response.status_code, 500);
    EXPECT_EQ(response.body, "");
    // Comes before the lookup by key, which in a standard map would insert a missing "Server" and
    // change the count.
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers["Server"], kServer);
  }
}

TEST(EventServiceRequestHandlerTest, IgnoresCallsBeforeTheBodyIsComplete) {
  EventServiceRequestHandler& handler = Handler();
  kestrel::HttpRequestMsg request;
  // Malformed on purpose: parsing it too early would show up as an error status.
  request.body = "<broken";
  kestrel::HttpResponseMsg response;
  response.body = "kept";
  handler.HandlePartialBody(request, response, request.body, kestrel::kBodyPiece);
  EXPECT_EQ(response.status_code, 200);
  EXPECT_EQ(response.body, "kept");
  EXPECT_TRUE(response.headers.empty());
}

}  // namespace
