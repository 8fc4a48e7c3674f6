#pragma once

// The device service of the box: reads a SOAP 1.2 request on the project's
// XML layer and writes the answer. Pure functions over strings; the CGI in
// device_standin.cc gathers the inputs (clock, Product group, host name,
// request address) and does the I/O.

#include <ctime>
#include <string>
#include <vector>

namespace box {

enum class DeviceOp {
  kNone,  // a SOAP 1.2 envelope whose body asks for nothing known here
  kGetSystemDateAndTime,
  kGetServices,
  kGetCapabilities,
  kGetDeviceInformation,
  kGetScopes,
  kGetHostname,
};

struct DeviceRequest {
  bool envelope = false;  // a well-formed SOAP 1.2 envelope with a body
  DeviceOp op = DeviceOp::kNone;
  bool include_capability = false;      // GetServices
  std::vector<std::string> categories;  // GetCapabilities, as sent
};

// Never throws; a malformed document or another envelope version leaves
// `envelope` false.
DeviceRequest ReadDeviceRequest(const std::string& body);

// What the answers are made of.
struct DeviceFacts {
  std::string service_root;  // "http://ADDR[:PORT]", the address the request came to
  std::string manufacturer, model, firmware, serial, hardware_id;
  std::string hostname;
  std::time_t now = 0;
};

struct DeviceReply {
  int status = 200;  // HTTP status
  std::string body;
};

DeviceReply AnswerDeviceRequest(const DeviceRequest& request, const DeviceFacts& facts);

// The identity fields of `facts` (manufacturer, model, firmware, hardware id,
// serial: the MAC's hex digits) from a listing of the Product group.
void ReadProductFacts(const std::string& listing, DeviceFacts* facts);

// The scope items the camera lists in GetScopes and announces to discovery,
// in that order.
std::vector<std::string> DeviceScopes(const DeviceFacts& facts);

// "http://ADDR[:PORT]" from the local address and port of the connection as
// the web server reports them (an IPv4-mapped address is written as IPv4, an
// IPv6 one in brackets, port 80 left out); "" when either does not read as
// an address or a port.
std::string ServiceRoot(const std::string& server_addr, const std::string& server_port);

// Text safe inside an XML element or attribute.
std::string XmlEscape(const std::string& text);
// <name>text</name>, the text escaped.
std::string XmlElement(const char* name, const std::string& text);
// Element text as read, without the XML white space around it.
std::string TrimmedText(const char* text, int length);

// The value of <Tag>value</Tag> on its own line of a parameter listing, "" when absent.
std::string ListingValue(const std::string& listing, const std::string& tag);

}  // namespace box
