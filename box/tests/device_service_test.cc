/*
 * Checks how ONVIF device requests are read and answered, entirely on strings in memory. Tables of
 * SOAP text go through ReadDeviceRequest, which yields a DeviceRequest. Hand-built DeviceRequests
 * go with fixed DeviceFacts into AnswerDeviceRequest, and the reply body is searched for exact
 * fragments. Because the current time is one of those facts, the expected replies do not depend on
 * the clock. ServiceRoot and ListingValue, which work on plain strings, are checked on their own
 * at the end.
 */
#include "device_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace box {
namespace {

// The body is pasted in as it is, so a caller passes well-formed XML and declares every prefix it
// uses except s.
std::string Soap(const std::string& body) {
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// One input and what reading it must give. A row with `whole` set is passed unwrapped, which is
// how broken or foreign envelopes get in.
struct ReadCase {
  const char* name;
  const char* body;  // inside a SOAP 1.2 body unless `whole`
  bool whole;
  // Tells a readable envelope from a known operation: an empty body or an unlisted operation still
  // expects true here, with kNone as the operation.
  bool envelope;
  DeviceOp op;
};

// The operation is known by namespace and local name together. GetServices is found under the tds
// prefix, while GetHostname in the media namespace gives kNone. Each row that is not a readable
// SOAP 1.2 envelope expects both envelope false and kNone.
constexpr ReadCase kReadCases[] = {
    {"date and time", "<GetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false, true,
     DeviceOp::kGetSystemDateAndTime},
    {"services, prefixed",
     "<tds:GetServices xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><tds:IncludeCapability>true"
     "</tds:IncludeCapability></tds:GetServices>",
     false, true, DeviceOp::kGetServices},
    {"capabilities", "<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Category>All</Category></GetCapabilities>",
     false, true, DeviceOp::kGetCapabilities},
    {"device information", "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false, true,
     DeviceOp::kGetDeviceInformation},
    {"scopes", "<GetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false, true, DeviceOp::kGetScopes},
    {"hostname", "<GetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false, true, DeviceOp::kGetHostname},
    {"another device operation", "<SystemReboot xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>", false, true,
     DeviceOp::kNone},
    {"right name, wrong namespace", "<GetHostname xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>", false, true,
     DeviceOp::kNone},
    {"empty body", "", false, true, DeviceOp::kNone},
    {"SOAP 1.1 envelope",
     "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><GetHostname "
     "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>",
     true, false, DeviceOp::kNone},
    {"not XML", "GetHostname", true, false, DeviceOp::kNone},
    {"cut short", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>", true, false,
     DeviceOp::kNone},
    {"entity declaration",
     "<!DOCTYPE s [<!ENTITY a \"aaaa\">]><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
     "<s:Body/></s:Envelope>",
     true, false, DeviceOp::kNone},
    {"empty document", "", true, false, DeviceOp::kNone},
};

TEST(ReadDeviceRequest, NamesTheOperationOfTheBody) {
  for (const ReadCase& c : kReadCases) {
    // EXPECT failures do not stop the loop, so the trace is what says which row failed.
    SCOPED_TRACE(c.name);
    const DeviceRequest r = ReadDeviceRequest(c.whole ? std::string(c.body) : Soap(c.body));
    EXPECT_EQ(r.envelope, c.envelope);
    EXPECT_EQ(r.op, c.op);
  }
}

TEST(ReadDeviceRequest, ReadsIncludeCapabilityAndCategories) {
  // Despite its name this declares a default namespace, not a tds prefix. The child elements
  // inherit it and so need no prefix of their own.
  const char* tds = "xmlns=\"http://www.onvif.org/ver10/device/wsdl\"";
  // The spaces around "true" are deliberate: the value has to be recognised with white space
  // around it.
  EXPECT_TRUE(ReadDeviceRequest(Soap(std::string("<GetServices ") + tds +
                                     "><IncludeCapability> true </IncludeCapability></GetServices>"))
                  .include_capability);
  EXPECT_FALSE(ReadDeviceRequest(Soap(std::string("<GetServices ") + tds +
                                      "><IncludeCapability>false</IncludeCapability></GetServices>"))
                   .include_capability);
  // Category may be repeated, and the values are kept in document order.
  const DeviceRequest r = ReadDeviceRequest(
      Soap(std::string("<GetCapabilities ") + tds + "><Category>Events</Category><Category>Media</Category></GetCapabilities>"));
  // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(r.categories.size(), 2u);
  EXPECT_EQ(r.categories[0], "Events");
  EXPECT_EQ(r.categories[1], "Media");
}

TEST(ReadDeviceRequest, ANulByteInTheBodyIsMalformed) {
  std::string body = Soap("<GetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>");
  // Offset 10 lies inside the name "s:Envelope", before its last letter. The count form of insert
  // puts a real NUL into the string, so the text after it is still passed on and the reader cannot
  // just stop early.
  body.insert(10, 1, '\0');
  EXPECT_FALSE(ReadDeviceRequest(body).envelope);
}

// The same facts serve every AnswerDeviceRequest test. The model holds a space, an ampersand and
// angle brackets, so that XML escaping and percent-encoding both show in the replies.
DeviceFacts Facts() {
  DeviceFacts f;
  f.service_root = "http://10.9.8.2";
  f.manufacturer = "Example";
  f.model = "Dome & <Fisheye>";
  f.firmware = "2.1.0";
  f.serial = "000F7C123456";
  f.hardware_id = "QX420";
  f.hostname = "cam";
  f.now = 1733994307;  // 2024-12-12T09:05:07Z
  return f;
}

DeviceRequest Ask(DeviceOp op) {
  DeviceRequest r;
  // Without this the answer would be the 400 for malformed input, whatever the operation; the last
  // AnswerDeviceRequest test shows that case.
  r.envelope = true;
  r.op = op;
  return r;
}

TEST(AnswerDeviceRequest, ServicesNameTheDeviceAndEventServiceOnTheRequestAddress) {
  DeviceRequest r = Ask(DeviceOp::kGetServices);
  DeviceReply reply = AnswerDeviceRequest(r, Facts());
  EXPECT_EQ(reply.status, 200);
  // Namespace and address are searched as one string, so the pair must be adjacent and belong
  // together. The address is service_root with the service's path appended.
  EXPECT_NE(reply.body.find("<tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace>"
                            "<tds:XAddr>http://10.9.8.2/onvif/device_service</tds:XAddr>"),
            std::string::npos);
  EXPECT_NE(reply.body.find("<tds:Namespace>http://www.onvif.org/ver10/events/wsdl</tds:Namespace>"
                            "<tds:XAddr>http://10.9.8.2/onvif/event_service</tds:XAddr>"),
            std::string::npos);
  // Capabilities are left out unless the request asks for them.
  EXPECT_EQ(reply.body.find("<tds:Capabilities>"), std::string::npos);
  r.include_capability = true;
  reply = AnswerDeviceRequest(r, Facts());
  // The outer element belongs to the GetServices reply; the inner one is in the namespace of the
  // service described, tds for the device and tev for events.
  EXPECT_NE(reply.body.find("<tds:Capabilities><tds:Capabilities><tds:Network "), std::string::npos);
  EXPECT_NE(reply.body.find("<tds:Capabilities><tev:Capabilities "), std::string::npos);
}

TEST(AnswerDeviceRequest, CapabilitiesFollowTheCategories) {
  struct Case {
    const char* name;
    std::vector<std::string> categories;
    bool device, events;
    int status;
  };
  // No category means all of them. A category that is not served is passed over as long as another
  // one is, so Media with Device gives 200, but Media alone gives a fault.
  const Case cases[] = {
      {"none asked", {}, true, true, 200},
      {"All", {"All"}, true, true, 200},
      {"Events", {"Events"}, false, true, 200},
      {"Device and Media", {"Media", "Device"}, true, false, 200},
      {"Media only", {"Media"}, false, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceRequest r = Ask(DeviceOp::kGetCapabilities);
    r.categories = c.categories;
    const DeviceReply reply = AnswerDeviceRequest(r, Facts());
    EXPECT_EQ(reply.status, c.status);
    // Comparing the search result with the flag checks absence as well as presence: asking for
    // Events must not bring the Device part along.
    EXPECT_EQ(reply.body.find("<tt:Device><tt:XAddr>http://10.9.8.2/onvif/device_service</tt:XAddr>") !=
                  std::string::npos,
              c.device);
    EXPECT_EQ(reply.body.find("<tt:Events><tt:XAddr>http://10.9.8.2/onvif/event_service</tt:XAddr>") !=
                  std::string::npos,
              c.events);
    if (c.status != 200) {
      EXPECT_NE(reply.body.find("<s:Value>ter:NoSuchService</s:Value>"), std::string::npos);
    }
  }
}

TEST(AnswerDeviceRequest, DeviceInformationIsEscaped) {
  const DeviceReply reply = AnswerDeviceRequest(Ask(DeviceOp::kGetDeviceInformation), Facts());
  // One search string over five elements also fixes their order.
  EXPECT_NE(reply.body.find("<tds:Manufacturer>Example</tds:Manufacturer><tds:Model>Dome &amp; &lt;Fisheye&gt;"
                            "</tds:Model><tds:FirmwareVersion>2.1.0</tds:FirmwareVersion><tds:SerialNumber>"
                            "000F7C123456</tds:SerialNumber><tds:HardwareId>QX420</tds:HardwareId>"),
            std::string::npos)
      << reply.body;
}

TEST(AnswerDeviceRequest, DateAndTimeIsTheClockInUtc) {
  const DeviceReply reply = AnswerDeviceRequest(Ask(DeviceOp::kGetSystemDateAndTime), Facts());
  // The numbers carry no leading zeros: 09:05:07 is written as 9, 5 and 7.
  EXPECT_NE(reply.body.find("<tt:UTCDateTime><tt:Time><tt:Hour>9</tt:Hour><tt:Minute>5</tt:Minute><tt:Second>7"
                            "</tt:Second></tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>12</tt:Month>"
                            "<tt:Day>12</tt:Day></tt:Date></tt:UTCDateTime>"),
            std::string::npos)
      << reply.body;
}

TEST(AnswerDeviceRequest, ScopeItemsArePercentEncoded) {
  const DeviceReply reply = AnswerDeviceRequest(Ask(DeviceOp::kGetScopes), Facts());
  // The name scope is manufacturer, space, model. Space, ampersand and the angle brackets become
  // %20, %26, %3C and %3E, which leaves nothing for XML to escape.
  EXPECT_NE(reply.body.find("<tt:ScopeItem>onvif://www.onvif.org/name/Example%20Dome%20%26%20%3CFisheye%3E</tt:ScopeItem>"),
            std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("<tt:ScopeItem>onvif://www.onvif.org/hardware/QX420</tt:ScopeItem>"), std::string::npos);
}

TEST(AnswerDeviceRequest, AnythingElseIsTheUnsupportedActionFault) {
  // A readable envelope with no known operation is answered as a Receiver fault with 500, while an
  // unreadable one is a Sender fault with 400.
  const DeviceReply none = AnswerDeviceRequest(Ask(DeviceOp::kNone), Facts());
  EXPECT_EQ(none.status, 500);
  EXPECT_NE(none.body.find("<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>"
                           "ter:ActionNotSupported</s:Value></s:Subcode></s:Code>"),
            std::string::npos)
      << none.body;
  // Left default-constructed on purpose: this stands for a request whose envelope could not be
  // read.
  DeviceRequest malformed;
  const DeviceReply bad = AnswerDeviceRequest(malformed, Facts());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("<s:Value>s:Sender</s:Value><s:Subcode><s:Value>ter:WellFormed</s:Value>"),
            std::string::npos);
}

TEST(ServiceRoot, WritesTheAddressTheRequestCameTo) {
  struct Case {
    const char* addr;
    const char* port;
    const char* root;
  };
  // Port 80 is dropped as the HTTP default, an IPv4-mapped address is written as plain IPv4, and
  // IPv6 gets brackets. A host name, stray characters in address or port, and ports outside 1 to
  // 65535 all give an empty string.
  constexpr Case cases[] = {
      {"10.9.8.2", "80", "http://10.9.8.2"},
      {"10.9.8.2", "8081", "http://10.9.8.2:8081"},
      {"::ffff:10.9.8.2", "80", "http://10.9.8.2"},
      {"fe80::1", "80", "http://[fe80::1]"},
      {"10.9.8.2\"><x", "80", ""},
      {"10.9.8.2", "80a", ""},
      {"10.9.8.2", "0", ""},
      {"10.9.8.2", "65536", ""},
      {"", "80", ""},
      {"camera.local", "80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " " + c.port);
    EXPECT_EQ(ServiceRoot(c.addr, c.port), c.root);
  }
}

TEST(ListingValue, ReadsOneLineOfTheListing) {
  // The Name value contains a tag of its own, so reading must go on to the closing tag and not
  // stop at the next angle bracket.
  const std::string listing =
      "<Product>\n<Brand>Example</Brand>\n<ID>QX420</ID>\n<Name>A <b> c</Name>\n"
      "<FirmwareVersion>2.1.0</FirmwareVersion></Product>\n";
  EXPECT_EQ(ListingValue(listing, "Brand"), "Example");
  EXPECT_EQ(ListingValue(listing, "ID"), "QX420");
  EXPECT_EQ(ListingValue(listing, "Name"), "A <b> c");
  EXPECT_EQ(ListingValue(listing, "FirmwareVersion"), "2.1.0");
  // A missing element gives an empty string, and so does one whose closing tag is on a later line.
  EXPECT_EQ(ListingValue(listing, "Mac"), "");
  EXPECT_EQ(ListingValue("<Brand>cut\n</Brand>\n", "Brand"), "");
}

}  // namespace
}  // namespace box
