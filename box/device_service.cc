/*
 * Turns the text of a SOAP request into a DeviceRequest, and a DeviceRequest plus DeviceFacts into
 * the complete SOAP answer with its HTTP status. ReadDeviceRequest drives the parser, whose
 * callbacks fill the request through a void pointer. AnswerDeviceRequest switches on the operation
 * found there and builds the answer by joining strings, with the facts escaped by XmlElement.
 * ReadProductFacts and ServiceRoot prepare those facts, so they have to run before the answer is
 * built.
 */
#include "device_service.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xmlwrapper/xmlwrapper.h"

namespace box {
namespace {

// Being macros, these literals can be pasted into longer ones at compile time, as kHead and
// GetServices do. The 2003/05 envelope namespace is the one of SOAP 1.2.
#define NS_SOAP "http://www.w3.org/2003/05/soap-envelope"
#define NS_TDS "http://www.onvif.org/ver10/device/wsdl"
#define NS_TT "http://www.onvif.org/ver10/schema"
#define NS_TEV "http://www.onvif.org/ver10/events/wsdl"
#define NS_TER "http://www.onvif.org/ver10/error"

// The callbacks get back the pointer that Reader::Read handed to the parser, so the two types must
// stay the same; the cast cannot check it.
DeviceRequest* Req(void* data) { return static_cast<DeviceRequest*>(data); }

// The first operation element in the body names the request.
void SetOp(void* data, DeviceOp op) {
  // Later operations are ignored: a body with GetScopes followed by GetHostname is answered as
  // GetScopes.
  if (Req(data)->op == DeviceOp::kNone) Req(data)->op = op;
}

int OnBody(void* d, const char*, int) {
  // Kept apart from the operation so that AnswerDeviceRequest can tell an unknown request (500)
  // from a document without a usable envelope (400).
  Req(d)->envelope = true;
  return 0;
}
int OnDateTime(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetSystemDateAndTime);
  return 0;
}
int OnServices(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetServices);
  return 0;
}
int OnIncludeCapability(void* d, const char* text, int length) {
  const std::string v = TrimmedText(text, length);
  // An XML boolean may be written as a word or a digit, so both spellings of true count. Other
  // text, including "TRUE", reads as false.
  Req(d)->include_capability = v == "true" || v == "1";
  return 0;
}
int OnCapabilities(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetCapabilities);
  return 0;
}
int OnCategory(void* d, const char* text, int length) {
  // The cap bounds the memory one request can claim; categories after the sixteenth are dropped
  // without failing the request.
  if (Req(d)->categories.size() < 16) Req(d)->categories.push_back(TrimmedText(text, length));
  return 0;
}
int OnDeviceInformation(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetDeviceInformation);
  return 0;
}
int OnScopes(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetScopes);
  return 0;
}
int OnHostname(void* d, const char*, int) {
  SetOp(d, DeviceOp::kGetHostname);
  return 0;
}

// Binds the prefixes used in the paths of kElements. The array is passed on without a length, so
// the null pair has to stay last.
const TXmlWrapperNamespaceMap kNamespaces[] = {
    {"s", NS_SOAP},
    {"tds", NS_TDS},
    {nullptr, nullptr},
};

// Ties element paths to callbacks. A new operation needs a row here, a callback, a DeviceOp value
// and a case in AnswerDeviceRequest; without the row it is answered as not implemented.
const TXmlWrapperTreeMap kElements[] = {
    {"s:Envelope/s:Body", OnBody},
    {"s:Envelope/s:Body/tds:GetSystemDateAndTime", OnDateTime},
    {"s:Envelope/s:Body/tds:GetServices", OnServices},
    {"s:Envelope/s:Body/tds:GetServices/tds:IncludeCapability", OnIncludeCapability},
    {"s:Envelope/s:Body/tds:GetCapabilities", OnCapabilities},
    {"s:Envelope/s:Body/tds:GetCapabilities/tds:Category", OnCategory},
    {"s:Envelope/s:Body/tds:GetDeviceInformation", OnDeviceInformation},
    {"s:Envelope/s:Body/tds:GetScopes", OnScopes},
    {"s:Envelope/s:Body/tds:GetHostname", OnHostname},
    {nullptr, nullptr},
};

// One parser handle per call: the CGI answers one request per process.
class Reader {
 public:
  Reader() {
    TXmlWrapperInitOptions init{};
    init.dwVersion = XMLWRAPPER_VERSION;
    // The constructor reports no error itself. After a failed start the null handle makes Read
    // return false, and the request then counts as malformed.
    if (XmlWrapper_Initial(&m_handle, &init) != 0) {
      m_handle = nullptr;
    } else if (XmlWrapper_SetHandler(m_handle, kElements, kNamespaces) != 0) {
      XmlWrapper_Release(&m_handle);
    }
  }
  ~Reader() { XmlWrapper_Release(&m_handle); }
  // The destructor releases the handle, so a copy would release the same one a second time.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool Read(const std::string& body, DeviceRequest* out) {
    // The text goes in as a C string without a length, which is why ReadDeviceRequest refuses NUL
    // bytes first.
    return m_handle != nullptr && XmlWrapper_ReadBuf_UsrDefFunc(body.c_str(), m_handle, out) == 0;
  }

 private:
  HANDLE_XMLWRAPPER m_handle = nullptr;
};

// Declares the prefixes for the whole answer, so the fragments built below can use s, tds, tt, tev
// and ter without declaring them again.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"" NS_SOAP "\" xmlns:tds=\"" NS_TDS "\" xmlns:tt=\"" NS_TT
    "\" xmlns:tev=\"" NS_TEV "\" xmlns:ter=\"" NS_TER "\"><s:Body>";
const char kTail[] = "</s:Body></s:Envelope>";

// The body is inserted as it is: it must already be well-formed markup with its values escaped.
std::string Envelope(const std::string& body) { return kHead + body + kTail; }

// SOAP 1.2 nests its codes: the general code holds a subcode, which may hold a more specific one.
// The arguments are written unescaped, so pass plain literals without markup characters.
DeviceReply Fault(int status, const char* code, const char* subcode, const char* subsubcode,
                  const char* reason) {
  std::string inner;
  // Null means there is no third level; the element is then left out instead of being written
  // empty.
  if (subsubcode != nullptr) {
    inner = std::string("<s:Subcode><s:Value>") + subsubcode + "</s:Value></s:Subcode>";
  }
  std::string body = std::string("<s:Fault><s:Code><s:Value>") + code + "</s:Value><s:Subcode><s:Value>" +
                     subcode + "</s:Value>" + inner + "</s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"en\">" +
                     reason + "</s:Text></s:Reason></s:Fault>";
  return DeviceReply{status, Envelope(body)};
}

const char kVersion[] = "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version>";

// The root has no trailing slash, so the path brings its own.
std::string DeviceXAddr(const DeviceFacts& f) { return f.service_root + "/onvif/device_service"; }
std::string EventsXAddr(const DeviceFacts& f) { return f.service_root + "/onvif/event_service"; }

// Describes two services, device and events. Within a service the order is namespace, address,
// optional capabilities, version; the schema defines a sequence, so keep it when adding elements.
std::string GetServices(const DeviceRequest& r, const DeviceFacts& f) {
  std::string out = "<tds:GetServicesResponse><tds:Service><tds:Namespace>" NS_TDS "</tds:Namespace>";
  out += XmlElement("tds:XAddr", DeviceXAddr(f));
  if (r.include_capability) {
    // The doubled element is intended: the outer one is the slot in the service entry, the inner
    // one the device service's own capabilities. The event service below fills its slot with
    // tev:Capabilities.
    out +=
        "<tds:Capabilities><tds:Capabilities><tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" "
        "IPVersion6=\"true\" DynDNS=\"true\"/><tds:Security/><tds:System DiscoveryResolve=\"false\" "
        "DiscoveryBye=\"false\" RemoteDiscovery=\"false\" SystemBackup=\"false\" FirmwareUpgrade=\"false\"/>"
        "</tds:Capabilities></tds:Capabilities>";
  }
  out += kVersion;
  out += "</tds:Service><tds:Service><tds:Namespace>" NS_TEV "</tds:Namespace>";
  out += XmlElement("tds:XAddr", EventsXAddr(f));
  if (r.include_capability) {
    out +=
        "<tds:Capabilities><tev:Capabilities WSSubscriptionPolicySupport=\"false\" "
        "WSPausableSubscriptionManagerInterfaceSupport=\"false\" PersistentNotificationStorage=\"false\"/>"
        "</tds:Capabilities>";
  }
  out += kVersion;
  out += "</tds:Service></tds:GetServicesResponse>";
  return out;
}

// No category at all means everything, as does "All" anywhere in the list. The comparison is
// exact, so "device" does not select "Device".
bool Wants(const DeviceRequest& r, const char* category) {
  if (r.categories.empty()) return true;
  for (const std::string& c : r.categories) {
    if (c == "All" || c == category) return true;
  }
  return false;
}

std::string GetSystemDateAndTime(const DeviceFacts& f) {
  struct tm t {};
  gmtime_r(&f.now, &t);
  char text[512];
  // The struct counts years from 1900 and months from 0, hence the additions: tm_year 124 and
  // tm_mon 0 give year 2024, month 1. The fixed text takes about 400 of the 512 bytes; snprintf
  // would cut a longer answer, so enlarge the buffer when adding elements.
  std::snprintf(text, sizeof text,
                "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                "<tt:UTCDateTime><tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute>"
                "<tt:Second>%d</tt:Second></tt:Time><tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month>"
                "<tt:Day>%d</tt:Day></tt:Date></tt:UTCDateTime>"
                "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

// A scope item's last segment: unreserved characters kept, the rest %XX.
std::string ScopeSegment(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char, and the
  // shift below would index outside the hex table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The high half of the byte comes first: a space is 0x20, so "A B" becomes "A%20B". A slash
      // is escaped too, which keeps the text one path segment.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Scope(const std::string& item) {
  return "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef>" + XmlElement("tt:ScopeItem", item) + "</tds:Scopes>";
}

}  // namespace

DeviceRequest ReadDeviceRequest(const std::string& body) {
  DeviceRequest request;
  // Embedded NUL bytes would cut the document short unseen.
  if (body.find('\0') != std::string::npos) return request;
  Reader reader;
  // Callbacks may have filled some fields before the parser met an error, so a fresh object is
  // returned instead of the half-filled one.
  if (!reader.Read(body, &request)) return DeviceRequest{};
  return request;
}

DeviceReply AnswerDeviceRequest(const DeviceRequest& r, const DeviceFacts& f) {
  // Has to come before the switch, because a request that was never parsed also has the operation
  // kNone.
  if (!r.envelope) return Fault(400, "s:Sender", "ter:WellFormed", nullptr, "Well-formed Error");
  switch (r.op) {
    case DeviceOp::kGetSystemDateAndTime:
      return DeviceReply{200, Envelope(GetSystemDateAndTime(f))};
    case DeviceOp::kGetServices:
      return DeviceReply{200, Envelope(GetServices(r, f))};
    case DeviceOp::kGetCapabilities: {
      // Unknown categories are ignored as long as one known category is asked for; "Media" alone
      // leaves both flags false and gets the fault.
      const bool device = Wants(r, "Device"), events = Wants(r, "Events");
      if (!device && !events) {
        return Fault(500, "s:Receiver", "ter:ActionNotSupported", "ter:NoSuchService", "No such service");
      }
      std::string out = "<tds:GetCapabilitiesResponse><tds:Capabilities>";
      if (device) out += "<tt:Device>" + XmlElement("tt:XAddr", DeviceXAddr(f)) + "</tt:Device>";
      if (events) {
        out += "<tt:Events>" + XmlElement("tt:XAddr", EventsXAddr(f)) +
               "<tt:WSSubscriptionPolicySupport>false</tt:WSSubscriptionPolicySupport>"
               "<tt:WSPullPointSupport>true</tt:WSPullPointSupport>"
               "<tt:WSPausableSubscriptionManagerInterfaceSupport>false"
               "</tt:WSPausableSubscriptionManagerInterfaceSupport></tt:Events>";
      }
      out += "</tds:Capabilities></tds:GetCapabilitiesResponse>";
      return DeviceReply{200, Envelope(out)};
    }
    case DeviceOp::kGetDeviceInformation:
      return DeviceReply{200, Envelope("<tds:GetDeviceInformationResponse>" +
                                       XmlElement("tds:Manufacturer", f.manufacturer) +
                                       XmlElement("tds:Model", f.model) +
                                       XmlElement("tds:FirmwareVersion", f.firmware) +
                                       XmlElement("tds:SerialNumber", f.serial) +
                                       XmlElement("tds:HardwareId", f.hardware_id) +
                                       "</tds:GetDeviceInformationResponse>")};
    case DeviceOp::kGetScopes: {
      std::string out = "<tds:GetScopesResponse>";
      for (const std::string& item : DeviceScopes(f)) out += Scope(item);
      out += "</tds:GetScopesResponse>";
      return DeviceReply{200, Envelope(out)};
    }
    case DeviceOp::kGetHostname: {
      std::string out = "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>";
      // An empty host name leaves the element out instead of sending an empty name.
      if (!f.hostname.empty()) out += XmlElement("tt:Name", f.hostname);
      out += "</tds:HostnameInformation></tds:GetHostnameResponse>";
      return DeviceReply{200, Envelope(out)};
    }
    // Leaves the switch for the fault below. Without a default case, a compiler can warn when a
    // new DeviceOp value is not handled.
    case DeviceOp::kNone:
      break;
  }
  return Fault(500, "s:Receiver", "ter:ActionNotSupported", nullptr, "Optional Action Not Implemented");
}

void ReadProductFacts(const std::string& listing, DeviceFacts* f) {
  // A tag missing from the listing leaves its field empty. The host name, service root and clock
  // are not touched here.
  f->manufacturer = ListingValue(listing, "Brand");
  f->model = ListingValue(listing, "Name");
  f->firmware = ListingValue(listing, "FirmwareVersion");
  f->hardware_id = ListingValue(listing, "ID");
  // The loop appends, so a value left from an earlier call has to go first. "AA:BB" becomes
  // "AABB".
  f->serial.clear();
  for (char c : ListingValue(listing, "Mac"))
    if (c != ':') f->serial += c;
}

std::vector<std::string> DeviceScopes(const DeviceFacts& f) {
  std::vector<std::string> items{"onvif://www.onvif.org/type/Network_Video_Transmitter"};
  if (!f.hardware_id.empty()) items.push_back("onvif://www.onvif.org/hardware/" + ScopeSegment(f.hardware_id));
  // Without a manufacturer the model stands alone, so the name does not start with a space.
  const std::string name = f.manufacturer.empty() ? f.model : f.manufacturer + " " + f.model;
  if (!name.empty()) items.push_back("onvif://www.onvif.org/name/" + ScopeSegment(name));
  return items;
}

std::string ServiceRoot(const std::string& server_addr, const std::string& server_port) {
  // Digits alone are accepted, which rules out signs and blanks that strtol would take. At most
  // five digits also means the value, 99999 at the most, fits a long.
  if (server_port.empty() || server_port.size() > 5 ||
      server_port.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  const long port = std::strtol(server_port.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return "";
  std::string addr = server_addr;
  const std::string mapped = "::ffff:";
  // The prefix has to go before the IPv4 test, which would refuse it. Requiring a dot leaves a
  // mapped address written in hex groups alone, and that one is treated as IPv6.
  if (addr.compare(0, mapped.size(), mapped) == 0 && addr.find('.') != std::string::npos) {
    addr = addr.substr(mapped.size());
  }
  // Sized for IPv6, so it also holds the four bytes of IPv4. The bytes are not used; inet_pton
  // serves to check the text.
  unsigned char buf[sizeof(struct in6_addr)];
  std::string host;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    host = addr;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    // The brackets separate the colons of the address from the one before the port.
    host = "[" + addr + "]";
  } else {
    return "";
  }
  // Writing the number instead of the text drops leading zeros: "0080" reads as 80, so no port is
  // added.
  return "http://" + host + (port == 80 ? "" : ":" + std::to_string(port));
}

std::string TrimmedText(const char* text, int length) {
  std::string s(text, length < 0 ? 0 : static_cast<size_t>(length));
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  // Has to be checked before the subtraction below, since text of nothing but white space has no
  // first or last character to count from.
  if (b == std::string::npos) return "";
  // For "  a b " the first kept index is 2 and the last 4, so 4 - 2 + 1 = 3 characters remain and
  // the inner space survives.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Escapes the text but not the name, so the name must be a valid element name and the text must
// not be ready-made markup.
std::string XmlElement(const char* name, const std::string& text) {
  return std::string("<") + name + ">" + XmlEscape(text) + "</" + name + ">";
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // The cast lets UTF-8 bytes from 0x80 up through; as signed chars they would be negative and
      // be dropped as control characters.
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
    }
  }
  return out;
}

std::string ListingValue(const std::string& listing, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t eol = listing.find('\n', pos);
    if (eol == std::string::npos) eol = listing.size();
    // The tag must begin the line, as pos is always a line start; an indented or embedded tag does
    // not match.
    if (listing.compare(pos, open.size(), open) == 0) {
      const size_t start = pos + open.size();
      const size_t end = listing.find(close, start);
      // The closing tag may be found on a later line, so its position is checked against the line
      // end. If it lies beyond, the search goes on, and the first complete line wins. The value is
      // returned as written, with no entities decoded.
      if (end != std::string::npos && end <= eol) return listing.substr(start, end - start);
    }
    pos = eol + 1;
  }
  return "";
}

}  // namespace box
