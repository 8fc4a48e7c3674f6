/*
 * Checks the WS-Discovery side of the camera on strings in memory. A datagram goes through
 * ReadDiscoveryRequest, then Answerable decides whether it deserves a reply, and
 * ProbeMatchesCamera or ResolveMatchesCamera whether this camera is meant. The scopes compared
 * come from DeviceScopes, the same list that the device service gives for GetScopes. The outgoing
 * messages are built from fixed DiscoveryFacts, searched for the parts a client needs and read
 * back with the same reader. Size limits are tested on both sides: requests too long to read and
 * messages too long to send.
 */
#include "discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_service.h"

namespace box {
namespace {

// Used to build the expected Action of outgoing messages. The request texts below spell the
// namespace out instead.
const char kWsd[] = "http://schemas.xmlsoap.org/ws/2005/04/discovery";

// A Probe as clients send it: HEADER and BODY inside a SOAP 1.2 envelope
// that declares s, a, d and dn.
std::string Envelope(const std::string& header, const std::string& body) {
  // Both parts are inserted unescaped, so a test can leave out, repeat or misplace any element.
  // Other prefixes, such as tds, must be declared by the text passed in.
  return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header>" +
         header + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The id is replaceable so that a row can try an overlong one; everything else is what a proper
// Probe carries.
std::string ProbeHeader(const std::string& id = "urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a") {
  return "<a:MessageID>" + id + "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>";
}

// An empty argument gives a Probe with neither Types nor Scopes, which matches every device.
std::string Probe(const std::string& inside) { return Envelope(ProbeHeader(), "<d:Probe>" + inside + "</d:Probe>"); }

// Sets just the facts that the scopes are made from. The spaces in the model make the name scope
// need percent-encoding.
DeviceFacts SampleFacts() {
  DeviceFacts f;
  f.manufacturer = "Example";
  f.model = "Fisheye Dome Camera";
  f.hardware_id = "QX420";
  return f;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid
// in every test.
const std::vector<std::string>& Scopes() {
  static const std::vector<std::string> scopes = DeviceScopes(SampleFacts());
  return scopes;
}

TEST(DeviceScopes, AreWhatGetScopesLists) {
  // Comparing whole vectors fixes the number and order of the scopes as well as their text; the
  // message tests below rely on that order.
  EXPECT_EQ(Scopes(), (std::vector<std::string>{"onvif://www.onvif.org/type/Network_Video_Transmitter",
                                                "onvif://www.onvif.org/hardware/QX420",
                                                "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera"}));
  // Asks the device service for the same facts, so that a client finds the same scopes by
  // discovery and by GetScopes.
  DeviceRequest r;
  r.envelope = true;
  r.op = DeviceOp::kGetScopes;
  const std::string body = AnswerDeviceRequest(r, SampleFacts()).body;
  for (const std::string& item : Scopes()) {
    EXPECT_NE(body.find("<tt:ScopeItem>" + item + "</tt:ScopeItem>"), std::string::npos) << item;
  }
}

// The two sides are not interchangeable: the probe's path segments must be a leading part of the
// target's. A probe for /type matches /type/Network_Video_Transmitter, but a probe longer than the
// target does not match.
struct ScopeCase {
  const char* probe;
  const char* target;
  bool match;
};

constexpr ScopeCase kScopeCases[] = {
    {"onvif://www.onvif.org/type/Network_Video_Transmitter", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org/type/", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org/", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    // A string prefix is not a segment prefix.
    {"onvif://www.onvif.org/ty", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"onvif://www.onvif.org/type/Network", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    // The probe's path longer than the target's.
    {"onvif://www.onvif.org/type/Network_Video_Transmitter/x", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    // Scheme and authority whatever their case; the path as it is.
    {"ONVIF://WWW.ONVIF.ORG/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org/TYPE", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"http://www.onvif.org/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"onvif://www.onvif.com/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"onvif://www.onvif.org:80/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    // Compared unescaped: the name with its space written either way.
    {"onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera",
     "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera", true},
    {"onvif://www.onvif.org/name/Example Fisheye Dome Camera",
     "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera", true},
    {"onvif://www.onvif.org/%6eame", "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera", true},
    {"onvif://www.onvif.org/name/Example", "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera", false},
    // An escaped slash stays inside its segment.
    {"onvif://www.onvif.org/a%2Fb", "onvif://www.onvif.org/a/b", false},
    {"onvif://www.onvif.org/a%2Fb", "onvif://www.onvif.org/a%2fb/c", true},
    // Query and fragment are not compared.
    {"onvif://www.onvif.org/type?x=1", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    {"onvif://www.onvif.org/type#frag", "onvif://www.onvif.org/type/Network_Video_Transmitter", true},
    // Dot segments, in either, written plainly or escaped, never match.
    {"onvif://www.onvif.org/type/../type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"onvif://www.onvif.org/./type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {"onvif://www.onvif.org/%2E%2E/type", "onvif://www.onvif.org/type/x", false},
    {"onvif://www.onvif.org/type", "onvif://www.onvif.org/type/./x", false},
    // Not URIs: no scheme, broken escapes, nothing at all.
    {"www.onvif.org/type", "onvif://www.onvif.org/type/Network_Video_Transmitter", false},
    {":/type", ":/type", false},
    {"onvif://www.onvif.org/type%2", "onvif://www.onvif.org/type%2", false},
    {"onvif://www.onvif.org/t%zzpe", "onvif://www.onvif.org/t%zzpe", false},
    {"", "onvif://www.onvif.org/type", false},
    // URNs have no authority: their path compares segment by segment.
    {"urn:camera", "urn:camera", true},
    {"urn:cam", "urn:camera", false},
};

TEST(ScopeMatchesRfc3986, TableOfCases) {
  for (const ScopeCase& c : kScopeCases) {
    // Prints both URIs, since the rows have no names.
    EXPECT_EQ(ScopeMatchesRfc3986(c.probe, c.target), c.match) << c.probe << " against " << c.target;
  }
}

// One datagram with two separate verdicts: whether it is a request to answer at all, and whether
// it asks for this camera.
struct ProbeCase {
  const char* name;
  // A std::string and not a C string, because one row holds a NUL byte and most are put together
  // at run time.
  std::string datagram;
  bool answerable;
  // Looked at only when the row is answerable; the other rows just say false.
  bool match;
};

// Types are compared by namespace and local name, so any prefix will do if it is declared, and an
// undeclared one never matches. Every type and every scope listed must fit: one that the camera
// lacks spoils the match. A Probe that asks for something else stays answerable and merely fails
// to match, whereas a missing or doubled MessageID, a wrong Action or a second Probe makes the
// datagram unanswerable.
std::vector<ProbeCase> ProbeCases() {
  // Starts with a space so that it can be appended straight to a tag name; the common envelope
  // does not declare tds.
  const std::string tds = " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"";
  return {
      {"no types, no scopes", Probe(""), true, true},
      {"empty types and scopes", Probe("<d:Types/><d:Scopes/>"), true, true},
      {"network video transmitter", Probe("<d:Types>dn:NetworkVideoTransmitter</d:Types>"), true, true},
      {"device", Probe("<d:Types" + tds + ">tds:Device</d:Types>"), true, true},
      {"both, spread over white space",
       Probe("<d:Types" + tds + ">\n  dn:NetworkVideoTransmitter\ttds:Device </d:Types>"), true, true},
      {"the type under another prefix",
       Probe("<d:Types xmlns:x=\"http://www.onvif.org/ver10/network/wsdl\">x:NetworkVideoTransmitter</d:Types>"),
       true, true},
      {"the type in a default namespace",
       Probe("<d:Types xmlns=\"http://www.onvif.org/ver10/network/wsdl\">NetworkVideoTransmitter</d:Types>"), true,
       true},
      {"Device in the network namespace is not the device service",
       Probe("<d:Types>dn:Device</d:Types>"), true, false},
      {"a display", Probe("<d:Types>dn:NetworkVideoDisplay</d:Types>"), true, false},
      {"a camera type and one it lacks",
       Probe("<d:Types>dn:NetworkVideoTransmitter dn:NetworkVideoDisplay</d:Types>"), true, false},
      {"undeclared prefix", Probe("<d:Types>zz:NetworkVideoTransmitter</d:Types>"), true, false},
      {"unprefixed without a default namespace", Probe("<d:Types>NetworkVideoTransmitter</d:Types>"), true, false},
      {"a scope the camera has", Probe("<d:Scopes>onvif://www.onvif.org/hardware/QX420</d:Scopes>"), true, true},
      {"two scopes it has",
       Probe("<d:Scopes> onvif://www.onvif.org/type onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera"
             "</d:Scopes>"),
       true, true},
      {"one it has and one it lacks",
       Probe("<d:Scopes>onvif://www.onvif.org/type onvif://www.onvif.org/location/roof</d:Scopes>"), true, false},
      {"a scope it lacks", Probe("<d:Scopes>onvif://www.onvif.org/location/roof</d:Scopes>"), true, false},
      {"the default rule named",
       Probe("<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986\">"
             "onvif://www.onvif.org/type</d:Scopes>"),
       true, true},
      {"strcmp0, whole",
       Probe("<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
             "onvif://www.onvif.org/hardware/QX420</d:Scopes>"),
       true, true},
      {"strcmp0, a prefix only",
       Probe("<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
             "onvif://www.onvif.org/hardware</d:Scopes>"),
       true, false},
      {"a rule it does not know",
       Probe("<d:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/ldap\">"
             "onvif://www.onvif.org/type</d:Scopes>"),
       true, false},
      {"more scopes than it reads",
       Probe("<d:Scopes>" + [] {
         std::string s;
         // Each of the 40 scopes would match by itself, so the failed match can come only from
         // their number. At 27 bytes each they add 1080 bytes, and the row still expects the
         // datagram to be answerable.
         for (int i = 0; i < 40; ++i) s += "onvif://www.onvif.org/type ";
         return s;
       }() + "</d:Scopes>"),
       true, false},
      {"the probe in another namespace",
       Envelope(ProbeHeader(), "<Probe xmlns=\"http://docs.oasis-open.org/ws-dd/ns/discovery/2009/01\"/>"), false,
       false},
      {"no MessageID",
       Envelope("<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>", "<d:Probe/>"), false,
       false},
      {"a MessageID too long to echo", Envelope(ProbeHeader("urn:" + std::string(kMaxMessageId, 'x')), "<d:Probe/>"), false,
       false},
      {"two MessageIDs", Envelope(ProbeHeader() + "<a:MessageID>urn:x</a:MessageID>", "<d:Probe/>"), false, false},
      {"the action of another operation",
       Envelope("<a:MessageID>urn:x</a:MessageID><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Resolve"
                "</a:Action>",
                "<d:Probe/>"),
       false, false},
      {"two probes", Envelope(ProbeHeader(), "<d:Probe/><d:Probe/>"), false, false},
      {"no body", "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"/>", false, false},
      {"SOAP 1.1",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
       "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>" +
           ProbeHeader() + "</s:Header><s:Body><d:Probe/></s:Body></s:Envelope>",
       false, false},
      {"cut short", Probe("").substr(0, 200), false, false},
      {"not XML", "PROBE", false, false},
      {"entity declaration", "<!DOCTYPE s [<!ENTITY a \"x\">]>" + Probe(""), false, false},
      {"a NUL byte", [] {
         std::string s = Probe("");
         // Overwrites a byte inside the SOAP namespace address, so the length stays the same. The
         // std::string carries the NUL along with all the text after it.
         s[40] = '\0';
         return s;
       }(),
       false, false},
      {"longer than a request may be", Probe("<d:Scopes>" + std::string(kMaxDiscoveryRequest, ' ') + "</d:Scopes>"),
       false, false},
  };
}

TEST(ReadDiscoveryRequest, ProbesTableOfCases) {
  // The vector is a temporary, but the range-for keeps it alive until the loop ends, so the
  // reference to each row stays valid.
  for (const ProbeCase& c : ProbeCases()) {
    SCOPED_TRACE(c.name);
    const DiscoveryRequest r = ReadDiscoveryRequest(c.datagram);
    EXPECT_EQ(Answerable(r), c.answerable);
    // Matching has a meaning only for a request that passed Answerable, so the second question
    // follows the first.
    if (c.answerable) {
      EXPECT_EQ(ProbeMatchesCamera(r, Scopes()), c.match);
    }
  }
}

TEST(ReadDiscoveryRequest, TheClientsProbesMatch) {
  // As the two npm clients write them: a default SOAP namespace with the
  // WS-Addressing prefix on each header, and the type's prefix declared on
  // the Types element itself.
  const std::string onvif =
      "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
      "<Header><wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:uuid:1</wsa:MessageID>"
      "<wsa:To xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">urn:schemas-xmlsoap-org:ws:2005:04:discovery"
      "</wsa:To><wsa:Action xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
      "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body>"
      "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
      "<Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe></Body></Envelope>";
  // Differs from the first in ways the reader must accept: Action comes before MessageID, there is
  // an extra ReplyTo, and some headers carry mustUnderstand. The dp0 prefix is used only in the
  // text of Types, so it has to be looked up among the namespaces declared at that element.
  const std::string node_onvif =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"><s:Header><a:Action s:mustUnderstand=\"1\">"
      "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action><a:MessageID>uuid:2</a:MessageID><a:ReplyTo>"
      "<a:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>"
      "<a:To s:mustUnderstand=\"1\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header><s:Body>"
      "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><d:Types "
      "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" xmlns:dp0=\"http://www.onvif.org/ver10/network/wsdl\">"
      "dp0:NetworkVideoTransmitter</d:Types></Probe></s:Body></s:Envelope>";
  for (const std::string& probe : {onvif, node_onvif}) {
    const DiscoveryRequest r = ReadDiscoveryRequest(probe);
    EXPECT_TRUE(Answerable(r));
    EXPECT_TRUE(ProbeMatchesCamera(r, Scopes()));
  }
  // The id is kept exactly as sent, with or without "urn:", because a client pairs the reply with
  // its request by the RelatesTo that repeats it.
  EXPECT_EQ(ReadDiscoveryRequest(onvif).message_id, "urn:uuid:1");
  EXPECT_EQ(ReadDiscoveryRequest(node_onvif).message_id, "uuid:2");
}

TEST(ReadDiscoveryRequest, ResolveByTheEndpoint) {
  const std::string endpoint = EndpointFromMac("00:0f:7c:12:34:56");
  // Puts a space on each side of the address, so each match below also depends on white space
  // being trimmed.
  auto resolve = [](const std::string& address) {
    return Envelope("<a:MessageID>urn:uuid:3</a:MessageID><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/"
                    "Resolve</a:Action>",
                    "<d:Resolve><a:EndpointReference><a:Address> " + address +
                        " </a:Address></a:EndpointReference></d:Resolve>");
  };
  DiscoveryRequest r = ReadDiscoveryRequest(resolve(endpoint));
  EXPECT_TRUE(Answerable(r));
  EXPECT_EQ(r.op, DiscoveryOp::kResolve);
  EXPECT_TRUE(ResolveMatchesCamera(r, endpoint));
  // A Resolve has no types or scopes, and a Probe without them would match. The operation itself
  // must therefore be checked.
  EXPECT_FALSE(ProbeMatchesCamera(r, Scopes()));
  std::string upper = endpoint;
  // Index 9 is the first character after "urn:uuid:", so only the UUID changes to upper case. Its
  // hex digits have to compare without regard to case.
  for (size_t i = 9; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_TRUE(ResolveMatchesCamera(ReadDiscoveryRequest(resolve(upper)), endpoint));
  // A neighbour whose MAC differs only in the last digit must not be taken for this camera.
  EXPECT_FALSE(ResolveMatchesCamera(ReadDiscoveryRequest(resolve(EndpointFromMac("00:0f:7c:12:34:57"))), endpoint));
  // An address that holds nothing but white space matches no endpoint.
  EXPECT_FALSE(ResolveMatchesCamera(ReadDiscoveryRequest(resolve("")), endpoint));
}

TEST(EndpointFromMac, StableAndOnePerMac) {
  const std::string e = EndpointFromMac("00:0f:7c:12:34:56");
  // The UUID has a fixed front part and ends in the MAC in lower case: 00:0f:7c:12:34:56 becomes
  // 000f7c123456. The value is spelled out because clients remember a device by it, so a change
  // would make a known camera look new.
  EXPECT_EQ(e, "urn:uuid:7d4ec1b0-9a3f-11ee-b4d1-000f7c123456");
  // Colons, dashes or no separator, in either letter case, must all give the same endpoint.
  EXPECT_EQ(EndpointFromMac("00-0F-7C-12-34-56"), e);
  EXPECT_EQ(EndpointFromMac("000F7C123456"), e);
  EXPECT_NE(EndpointFromMac("00:0f:7c:12:34:57"), e);
  // Anything but six pairs of hex digits with one kind of separator, or none, gives an empty
  // string. The last entry has twelve digits and five colons, so counting them is not enough: the
  // grouping has to be right too.
  for (const char* bad : {"", "00:0f:7c:12:34", "00:0f:7c:12:34:5g", "00:0f-7c:12:34:56", "000f7c1234567",
                          "00:0f:7c:12:34:56:", "0:0f:7c:12:34:566"}) {
    EXPECT_EQ(EndpointFromMac(bad), "") << bad;
  }
}

// What the camera tells about itself in its messages. The expected texts below repeat these
// values, so a change here must be made there as well.
DiscoveryFacts Facts() {
  DiscoveryFacts f;
  f.endpoint = EndpointFromMac("00:0f:7c:12:34:56");
  f.scopes = Scopes();
  // One IPv4 and one bracketed IPv6 address, to show that both are listed in this order.
  f.xaddrs = {"http://10.254.80.2/onvif/device_service",
              "http://[fe80::a8c1:abff:fe12:3456]/onvif/device_service"};
  f.metadata_version = 3;
  f.instance_id = 1765000000;
  return f;
}

// Each message read back with the project's XML layer: well-formed, in the
// discovery namespace, with what a client takes from it.
TEST(DiscoveryMessages, CarryTheEndpointAndFitADatagram) {
  const DiscoveryFacts f = Facts();
  const std::string relates = "urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a";
  struct Case {
    const char* name;
    std::string message;
    const char* action;
    // True for the two answers, which must name the request they reply to; Hello and Bye are sent
    // unasked and must not carry a RelatesTo.
    bool relates;
    // False for Bye, which names the endpoint but is not checked for types, scopes or addresses.
    bool full;
  };
  // The messages are written while this table is being built, so the loop only inspects finished
  // text.
  const Case cases[] = {
      {"ProbeMatches", ProbeMatchesMessage(f, "urn:uuid:m1", relates, 7), "ProbeMatches", true, true},
      {"ResolveMatches", ResolveMatchesMessage(f, "urn:uuid:m2", relates, 8), "ResolveMatches", true, true},
      {"Hello", HelloMessage(f, "urn:uuid:m3", 9), "Hello", false, true},
      {"Bye", ByeMessage(f, "urn:uuid:m4", 10), "Bye", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& m = c.message;
    // An empty string is how the writers report that a message could not be made; the searches
    // below would then only add noise.
    ASSERT_FALSE(m.empty());
    EXPECT_LE(m.size(), kMaxDiscoveryMessage);
    // Well-formed: the envelope reads as SOAP 1.2 with a body.
    EXPECT_TRUE(ReadDiscoveryRequest(m).envelope);
    // The action is the discovery namespace, a slash and the message's name, as in
    // ".../discovery/Hello".
    EXPECT_NE(m.find(std::string("<a:Action>") + kWsd + "/" + c.action + "</a:Action>"), std::string::npos);
    // Compared with the flag, so a RelatesTo in Hello or Bye fails just as a missing one in an
    // answer does.
    EXPECT_EQ(m.find("<a:RelatesTo>" + relates + "</a:RelatesTo>") != std::string::npos, c.relates);
    // The search ends at the opening quote of MessageNumber, so the instance id is checked but not
    // the number itself.
    EXPECT_NE(m.find("<d:AppSequence InstanceId=\"1765000000\" MessageNumber=\""), std::string::npos);
    EXPECT_NE(m.find("<a:EndpointReference><a:Address>urn:uuid:7d4ec1b0-9a3f-11ee-b4d1-000f7c123456</a:Address>"),
              std::string::npos);
    // The checks from here on concern details that Bye does not promise.
    if (!c.full) continue;
    EXPECT_NE(m.find("<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>"), std::string::npos);
    // Scopes are separated by single spaces, so a space within a scope must stay written as %20 or
    // a client would read two scopes.
    EXPECT_NE(m.find("<d:Scopes>onvif://www.onvif.org/type/Network_Video_Transmitter "
                     "onvif://www.onvif.org/hardware/QX420 "
                     "onvif://www.onvif.org/name/Example%20Fisheye%20Dome%20Camera</d:Scopes>"),
              std::string::npos);
    EXPECT_NE(m.find("<d:XAddrs>http://10.254.80.2/onvif/device_service "
                     "http://[fe80::a8c1:abff:fe12:3456]/onvif/device_service</d:XAddrs>"),
              std::string::npos);
    EXPECT_NE(m.find("<d:MetadataVersion>3</d:MetadataVersion>"), std::string::npos);
    // The names in Types are plain text to an XML parser, yet a client needs their prefixes
    // declared to resolve them. Both dn and tds must therefore be declared even if no element uses
    // them.
    EXPECT_NE(m.find("xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""), std::string::npos);
    EXPECT_NE(m.find("xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""), std::string::npos);
  }
  // A RelatesTo of any text stays inside its element.
  const std::string odd = ProbeMatchesMessage(f, "urn:uuid:m5", "urn:<x>&\"", 11);
  // The text comes from the sender's MessageID, so its angle brackets, ampersand and quote must
  // each be written as an entity.
  EXPECT_NE(odd.find("<a:RelatesTo>urn:&lt;x&gt;&amp;&quot;</a:RelatesTo>"), std::string::npos);
  EXPECT_TRUE(ReadDiscoveryRequest(odd).envelope);
}

TEST(DiscoveryMessages, TheLongestRelatesToStillFits) {
  // The longest answerable MessageID, the longest IPv6 link-local address.
  DiscoveryFacts f = Facts();
  // The widest IPv4 address and five-digit ports, to make the address list about as long as it
  // gets.
  f.xaddrs = {"http://255.255.255.255:65535/onvif/device_service",
              "http://[fe80::ffff:ffff:ffff:ffff]:65535/onvif/device_service"};
  // The message number is the largest 32-bit value, ten digits long. The id is made of x, which
  // needs no escaping, so it takes exactly kMaxMessageId bytes. If a limit is raised or a field
  // added, this shows whether the longest reply still fits.
  EXPECT_FALSE(ProbeMatchesMessage(f, "urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a",
                                   std::string(kMaxMessageId, 'x'), 4294967295UL)
                   .empty());
}

TEST(DiscoveryMessages, AMessageThatWouldNotFitIsNotWritten) {
  DiscoveryFacts f = Facts();
  DeviceFacts device = SampleFacts();
  // A letter M needs no encoding, so the name scope alone grows by 1200 bytes, enough to push
  // messages that list the scopes over the limit.
  device.model = std::string(1200, 'M');
  f.scopes = DeviceScopes(device);
  // The whole message is given up and nothing is cut short: a truncated one would be broken XML.
  // Callers must be ready for an empty string.
  EXPECT_EQ(HelloMessage(f, "urn:uuid:m", 1), "");
  EXPECT_EQ(ProbeMatchesMessage(f, "urn:uuid:m", "urn:uuid:r", 1), "");
  // Bye names the endpoint only.
  EXPECT_FALSE(ByeMessage(f, "urn:uuid:m", 1).empty());
}

}  // namespace
}  // namespace box
