/*
 * Reads WS-Discovery requests, decides whether they concern this camera and writes the messages
 * that answer or announce it. ReadDiscoveryRequest collects header fields, types, scopes and
 * counts through parser callbacks without judging them. Answerable then checks the form of the
 * request, and ProbeMatchesCamera or ResolveMatchesCamera checks its content; these two do not
 * repeat the header checks, so Answerable belongs before them. The four message functions share
 * Message for the envelope and the size limit.
 */
#include "discovery.h"

#include <cctype>
#include <cstring>

#include "device_service.h"
#include "xmlwrapper/xmlwrapper.h"

namespace box {
namespace {

// Literals as macros, so that the action names, rule names and envelope text below can be composed
// at compile time.
#define NS_SOAP "http://www.w3.org/2003/05/soap-envelope"
#define NS_WSA "http://schemas.xmlsoap.org/ws/2004/08/addressing"
#define NS_WSD "http://schemas.xmlsoap.org/ws/2005/04/discovery"
#define NS_DN "http://www.onvif.org/ver10/network/wsdl"
#define NS_TDS "http://www.onvif.org/ver10/device/wsdl"

const char kProbeAction[] = NS_WSD "/Probe";
const char kResolveAction[] = NS_WSD "/Resolve";
const char kRuleRfc3986[] = NS_WSD "/rfc3986";
const char kRuleStrcmp0[] = NS_WSD "/strcmp0";
// Lists in a Probe beyond this many items are not matched.
const size_t kMaxListItems = 32;

// Passed to the callbacks in place of the bare request, because OnTypes and OnScopes also have to
// ask the parser about prefixes and attributes.
struct ReadState {
  HANDLE_XMLWRAPPER handle;
  DiscoveryRequest* request;
};

// The pointer is the ReadState given to the parser in ReadDiscoveryRequest, not the request
// itself.
DiscoveryRequest* Req(void* data) { return static_cast<ReadState*>(data)->request; }

// Items of an xs:list, split at XML white space; false beyond kMaxListItems.
bool SplitList(const char* text, int length, std::vector<std::string>* out) {
  const std::string s(text, length < 0 ? 0 : static_cast<size_t>(length));
  const char* ws = " \t\r\n";
  size_t pos = s.find_first_not_of(ws);
  // Runs of white space count as one separator, and an empty list succeeds with no items: " a  b "
  // gives "a" and "b".
  while (pos != std::string::npos) {
    const size_t end = s.find_first_of(ws, pos);
    // Tested before adding, so exactly 32 items pass and the 33rd fails. The first 32 are then
    // still in the output, and the callers have to deal with them.
    if (out->size() == kMaxListItems) return false;
    out->push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = s.find_first_not_of(ws, end);
  }
  return true;
}

int OnBody(void* d, const char*, int) {
  Req(d)->envelope = true;
  return 0;
}
int OnAction(void* d, const char* text, int length) {
  // A second header makes the request ambiguous. It is counted here and refused in Answerable,
  // although the later value replaces the earlier one.
  if (!Req(d)->action.empty()) ++Req(d)->header_repeats;
  Req(d)->action = TrimmedText(text, length);
  return 0;
}
int OnMessageId(void* d, const char* text, int length) {
  if (!Req(d)->message_id.empty()) ++Req(d)->header_repeats;
  Req(d)->message_id = TrimmedText(text, length);
  return 0;
}
void SetOp(void* d, DiscoveryOp op) {
  // The first operation sets the kind, but the others are counted too: Probe plus Resolve in one
  // body gives 2, which Answerable refuses.
  if (Req(d)->operations++ == 0) Req(d)->op = op;
}
int OnProbe(void* d, const char*, int) {
  SetOp(d, DiscoveryOp::kProbe);
  return 0;
}
int OnResolve(void* d, const char*, int) {
  SetOp(d, DiscoveryOp::kResolve);
  return 0;
}
// A list that does not fit counts as a type nobody has.
const std::pair<std::string, std::string> kUnknownType{"", ""};

// Turns each qualified name into a pair of namespace and local name, so the prefix a client chose
// does not matter: "dn:Device" has its colon at 2, giving prefix "dn" and name "Device". The
// lookup happens here because prefixes mean something only inside the document being read.
int OnTypes(void* d, const char* text, int length) {
  ReadState* st = static_cast<ReadState*>(d);
  std::vector<std::string> names;
  if (!SplitList(text, length, &names)) {
    st->request->types.push_back(kUnknownType);
    return 0;
  }
  for (const std::string& qname : names) {
    const size_t colon = qname.find(':');
    const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    const char* uri = XmlWrapper_LookupNamespace(st->handle, prefix.c_str());
    // The lookup result is tested first, since a std::string must not be built from a null
    // pointer. A name without a colon is kept whole.
    st->request->types.emplace_back(uri != nullptr ? uri : "",
                                    colon == std::string::npos ? qname : qname.substr(colon + 1));
  }
  return 0;
}
int OnScopes(void* d, const char* text, int length) {
  ReadState* st = static_cast<ReadState*>(d);
  if (!SplitList(text, length, &st->request->scopes)) {
    // Too many to match: an empty scope never matches.
    st->request->scopes.assign(1, "");
  }
  const char* rule = XmlWrapper_GetAttribute(st->handle, "MatchBy");
  // Remembers that the attribute was there, so a MatchBy with unusable content is not mistaken for
  // a missing one, which selects the default rule.
  st->request->match_by_given = rule != nullptr;
  st->request->match_by = rule != nullptr ? TrimmedText(rule, static_cast<int>(std::strlen(rule))) : "";
  return 0;
}
int OnAddress(void* d, const char* text, int length) {
  Req(d)->address = TrimmedText(text, length);
  return 0;
}

// The prefixes of the paths in kElements; the null pair ends the array.
const TXmlWrapperNamespaceMap kNamespaces[] = {
    {"s", NS_SOAP},
    {"a", NS_WSA},
    {"d", NS_WSD},
    {nullptr, nullptr},
};

// Just Probe and Resolve have rows among the operations. Another message, such as a Hello from a
// different device, leaves the operation count at 0 and is refused by Answerable.
const TXmlWrapperTreeMap kElements[] = {
    {"s:Envelope/s:Header/a:Action", OnAction},
    {"s:Envelope/s:Header/a:MessageID", OnMessageId},
    {"s:Envelope/s:Body", OnBody},
    {"s:Envelope/s:Body/d:Probe", OnProbe},
    {"s:Envelope/s:Body/d:Probe/d:Types", OnTypes},
    {"s:Envelope/s:Body/d:Probe/d:Scopes", OnScopes},
    {"s:Envelope/s:Body/d:Resolve", OnResolve},
    {"s:Envelope/s:Body/d:Resolve/a:EndpointReference/a:Address", OnAddress},
    {nullptr, nullptr},
};

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is defined for unsigned char values and EOF, so a byte from 0x80 up has to be cast
    // before the call.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Serves as the validity test too: Unescape and EndpointFromMac both treat a negative value as a
  // broken digit.
  return -1;
}

// %XX escapes undone; false on a broken escape.
bool Unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 fails it. "%41" passes and gives 4 *
    // 16 + 1 = 65, the letter A.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop itself steps over the percent sign. Decoding is done once, so
    // "%2541" becomes "%41" and no more.
    i += 2;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme and authority are held in lower case, the segments with their case kept, so path
// comparison is case-sensitive.
struct ScopeParts {
  std::string scheme, authority;
  std::vector<std::string> segments;
};

// An absolute URI in the parts the rule compares, canonical; false when it
// is not one or holds a dot segment.
bool SplitScope(const std::string& uri, ScopeParts* out) {
  const size_t colon = uri.find(':');
  // A scheme needs at least one character and starts with a letter; the loop below checks the rest
  // of it.
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  out->scheme = Lower(uri.substr(0, colon));
  std::string rest = uri.substr(colon + 1);
  // The query and fragment take no part in matching. Cutting them first keeps them out of the
  // authority and the last segment.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = rest;
  out->authority.clear();
  if (rest.compare(0, 2, "//") == 0) {
    // The search starts behind the two slashes, so it finds the end of the authority; without a
    // further slash there is no path.
    const size_t slash = rest.find('/', 2);
    if (!Unescape(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2), &out->authority)) {
      return false;
    }
    out->authority = Lower(out->authority);
    path = slash == std::string::npos ? "" : rest.substr(slash);
  }
  out->segments.clear();
  // No path means no segments, so a probed scope of just scheme and authority matches whatever the
  // camera has below them.
  if (path.empty()) return true;
  size_t pos = 0;
  while (true) {
    const size_t slash = path.find('/', pos);
    std::string segment;
    // The path is split before it is decoded, so an escaped slash, "%2F", stays inside its segment
    // and does not create a new one.
    if (!Unescape(path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos), &segment)) {
      return false;
    }
    // Tested after decoding, so "%2e%2e" is refused like a plain "..".
    if (segment == "." || segment == "..") return false;
    // A path that starts with a slash yields an empty first segment: "/a/b" gives "", "a", "b".
    // Both sides of a comparison are split alike, so this does no harm.
    out->segments.push_back(segment);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // "a/b/" names the same place as "a/b".
  if (out->segments.size() > 1 && out->segments.back().empty()) out->segments.pop_back();
  return true;
}

// Namespace and name have to match as a pair. Endpoint announces the same two types, so change
// both places together.
bool IsCameraType(const std::pair<std::string, std::string>& type) {
  return (type.first == NS_DN && type.second == "NetworkVideoTransmitter") ||
         (type.first == NS_TDS && type.second == "Device");
}

// Random-looking but fixed time, clock sequence and version 1: the node
// field is the MAC, as RFC 4122 allows.
const char kEndpointStem[] = "urn:uuid:7d4ec1b0-9a3f-11ee-b4d1-";

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Wraps a body in the envelope and headers common to the outgoing messages. The body is inserted
// unescaped and must be finished markup; the action is the last part of its URI, such as "Hello".
// The caller supplies the message number.
std::string Message(const char* action, const std::string& message_id, const std::string& relates_to,
                    const char* to, const DiscoveryFacts& f, unsigned long number, const std::string& body) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"" NS_SOAP "\" xmlns:a=\"" NS_WSA "\" xmlns:d=\"" NS_WSD "\" xmlns:dn=\"" NS_DN
      "\" xmlns:tds=\"" NS_TDS "\"><s:Header>";
  out += XmlElement("a:MessageID", message_id);
  // Answers name the request they belong to; Hello and Bye have none, so the element is left out.
  if (!relates_to.empty()) out += XmlElement("a:RelatesTo", relates_to);
  out += XmlElement("a:To", to);
  out += XmlElement("a:Action", std::string(NS_WSD "/") + action);
  out += "<d:AppSequence InstanceId=\"" + std::to_string(f.instance_id) + "\" MessageNumber=\"" +
         std::to_string(number) + "\"/></s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
  // A message over the limit is withheld whole, since a cut one would not be well-formed XML.
  // Callers have to expect an empty result.
  return out.size() <= kMaxDiscoveryMessage ? out : "";
}

// The endpoint with all it offers, as Hello, ProbeMatch and ResolveMatch carry it.
std::string Endpoint(const DiscoveryFacts& f) {
  std::string out = "<a:EndpointReference>" + XmlElement("a:Address", f.endpoint) + "</a:EndpointReference>";
  // The prefixes inside this text are resolved by the receiver, so they must be the ones Message
  // declares on the envelope.
  out += "<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>";
  out += XmlElement("d:Scopes", Joined(f.scopes));
  out += XmlElement("d:XAddrs", Joined(f.xaddrs));
  out += XmlElement("d:MetadataVersion", std::to_string(f.metadata_version));
  return out;
}

// Answers go to the anonymous address, meaning back to the asker, while Hello and Bye go to the
// discovery address below.
const char kAnonymous[] = NS_WSA "/role/anonymous";
const char kDiscoveryTo[] = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";

}  // namespace

DiscoveryRequest ReadDiscoveryRequest(const std::string& datagram) {
  DiscoveryRequest request;
  // Embedded NUL bytes would cut the document short unseen.
  if (datagram.size() > kMaxDiscoveryRequest || datagram.find('\0') != std::string::npos) return request;
  TXmlWrapperInitOptions init{};
  init.dwVersion = XMLWRAPPER_VERSION;
  HANDLE_XMLWRAPPER raw = nullptr;
  if (XmlWrapper_Initial(&raw, &init) != 0) return request;
  const XmlWrapperHandle handle(raw);
  if (XmlWrapper_SetHandler(raw, kElements, kNamespaces) != 0) return request;
  // Lives on the stack and points at the local request, which is enough because it is used only
  // during the read call below.
  ReadState state{raw, &request};
  // A document that fails midway may already have set fields, so these are thrown away and an
  // empty request is returned.
  if (XmlWrapper_ReadBuf_UsrDefFunc(datagram.c_str(), raw, &state) != 0) return DiscoveryRequest{};
  return request;
}

// Checks form, not whether the camera is meant. The action header must also agree with the element
// in the body: a Probe body under the Resolve action is refused.
bool Answerable(const DiscoveryRequest& r) {
  if (!r.envelope || r.operations != 1 || r.header_repeats != 0) return false;
  if (r.message_id.empty() || r.message_id.size() > kMaxMessageId) return false;
  switch (r.op) {
    case DiscoveryOp::kProbe: return r.action == kProbeAction;
    case DiscoveryOp::kResolve: return r.action == kResolveAction;
    case DiscoveryOp::kNone: break;
  }
  return false;
}

// Matches whole segments from the left, not characters: a probe for ".../hardware/A" finds
// ".../hardware/A/1" but not ".../hardware/AB". A scope that cannot be split on either side does
// not match.
bool ScopeMatchesRfc3986(const std::string& probe_scope, const std::string& target_scope) {
  ScopeParts p, t;
  if (!SplitScope(probe_scope, &p) || !SplitScope(target_scope, &t)) return false;
  if (p.scheme != t.scheme || p.authority != t.authority) return false;
  // Checked before the loop, which would otherwise read past the end of the camera's segments.
  if (p.segments.size() > t.segments.size()) return false;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    if (p.segments[i] != t.segments[i]) return false;
  }
  return true;
}

bool ProbeMatchesCamera(const DiscoveryRequest& r, const std::vector<std::string>& scopes) {
  if (r.op != DiscoveryOp::kProbe) return false;
  // The types add up: one that the camera lacks rules it out, and a probe without types accepts
  // it.
  for (const auto& type : r.types) {
    if (!IsCameraType(type)) return false;
  }
  bool strcmp0 = false;
  // Without MatchBy the RFC 3986 rule applies, the same as when it is named.
  if (r.match_by_given && r.match_by != kRuleRfc3986) {
    if (r.match_by != kRuleStrcmp0) return false;  // a rule this camera does not know
    strcmp0 = true;
  }
  // Every scope asked for needs a match among the camera's own, though several may be met by the
  // same one. A probe without scopes passes.
  for (const std::string& wanted : r.scopes) {
    bool found = false;
    for (const std::string& have : scopes) {
      // strcmp0 compares the full text, so case, escapes and a trailing slash all count there.
      if (strcmp0 ? wanted == have : ScopeMatchesRfc3986(wanted, have)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool ResolveMatchesCamera(const DiscoveryRequest& r, const std::string& endpoint) {
  // The empty check keeps a camera without an endpoint from matching a Resolve without an address.
  // Case is ignored because the hex digits of a UUID may come in either.
  return r.op == DiscoveryOp::kResolve && !endpoint.empty() && SameIgnoringCase(r.address, endpoint);
}

// Accepts 12 bare digits, or six pairs split by colons or hyphens, and fills the last field of the
// UUID, which is 12 digits long. The same MAC gives the same endpoint in either notation, so the
// camera keeps its identity across restarts.
std::string EndpointFromMac(const std::string& mac) {
  std::string hex;
  if (mac.size() == 12) {
    hex = mac;
  } else if (mac.size() == 17 && (mac[2] == ':' || mac[2] == '-')) {
    for (size_t i = 0; i < mac.size(); ++i) {
      // In the long form the separators sit at 2, 5, 8, 11 and 14, the indexes with remainder 2.
      // Each must equal the first, so mixed ones are refused.
      if (i % 3 != 2) {
        hex += mac[i];
      } else if (mac[i] != mac[2]) {
        return "";
      }
    }
  } else {
    return "";
  }
  // Just the length was checked so far. Digits are verified here and made lower case, so the
  // spelling of the MAC does not change the endpoint.
  for (char& c : hex) {
    if (HexValue(c) < 0) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return kEndpointStem + hex;
}

// relates_to is the message id of the Probe being answered, and message_id a new one for this
// answer.
std::string ProbeMatchesMessage(const DiscoveryFacts& f, const std::string& message_id,
                                const std::string& relates_to, unsigned long number) {
  return Message("ProbeMatches", message_id, relates_to, kAnonymous, f, number,
                 "<d:ProbeMatches><d:ProbeMatch>" + Endpoint(f) + "</d:ProbeMatch></d:ProbeMatches>");
}

std::string ResolveMatchesMessage(const DiscoveryFacts& f, const std::string& message_id,
                                  const std::string& relates_to, unsigned long number) {
  return Message("ResolveMatches", message_id, relates_to, kAnonymous, f, number,
                 "<d:ResolveMatches><d:ResolveMatch>" + Endpoint(f) + "</d:ResolveMatch></d:ResolveMatches>");
}

std::string HelloMessage(const DiscoveryFacts& f, const std::string& message_id, unsigned long number) {
  return Message("Hello", message_id, "", kDiscoveryTo, f, number, "<d:Hello>" + Endpoint(f) + "</d:Hello>");
}

// Carries just the endpoint address: a camera that leaves has no scopes or addresses left to
// offer.
std::string ByeMessage(const DiscoveryFacts& f, const std::string& message_id, unsigned long number) {
  return Message("Bye", message_id, "", kDiscoveryTo, f, number,
                 "<d:Bye><a:EndpointReference>" + XmlElement("a:Address", f.endpoint) +
                     "</a:EndpointReference></d:Bye>");
}

}  // namespace box
