/*
 * Serves the mail, network and stream server settings. CNetworkXML carries a CSmtpXML member and
 * fronts for it: updates it does not apply itself are passed on, the mail listing is appended to
 * its own, and Submit covers both. The web server port and the eth0 address are read once at
 * construction and shown in place of stored values. A new port bypasses the stored configuration
 * and goes to the system manager in a small file of its own. CRtspXML is table driven.
 */
#include "network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_root.h"
#include "fileutil.h"

// ------------------------------------------------------------------ SMTP

const std::string CSmtpXML::m_strXMLName = "pppoe_smtp.xml";

const _tagXMLPARAMSTABLE CSmtpXML::m_gSmtpParams[] = {
    {"SMTP/Enable", "/root/smtp/enable", nullptr},
    {"SMTP/Server", "/root/smtp/server", nullptr},
    {"SMTP/Port", "/root/smtp/port", nullptr},
    {"SMTP/User", "/root/smtp/user", nullptr},
    {"SMTP/Password", "/root/smtp/password", nullptr},
    {"SMTP/Rcpt", "/root/smtp/rcpt", nullptr},
    {"SMTP/From", "/root/smtp/from", nullptr},
    {"SMTP/Encrypt", "/root/smtp/encrypt", nullptr},
};

namespace {
const char kSmtpConf[] = "/etc/conf.d/pppoe_smtp.xml";
const char kNetworkConf[] = "/etc/network/network_conf.xml";
const char kRtspConf[] = "/etc/conf.d/stream_server_config.xml";
// Only read here, to learn the port in use; a new port is handed to the system manager instead.
const char kLighttpdConf[] = "/etc/conf.d/lighttpd/lighttpd.conf";
}  // namespace

CSmtpXML::CSmtpXML() : CXMLObjct(kSmtpConf, NOTIFY_NONE, GroupTable(m_strXMLName, m_gSmtpParams)) {}

void CSmtpXML::Confirm() {
  // Written in place, without a record to the system manager.
  // A failed replace leaves the old file whole.
  (void)AtomicReplace(m_strConfPath, m_strConfFile);
}

// --------------------------------------------------------------- Network

const std::string CNetworkXML::m_strXMLName = "network_conf.conf";

// The Port row shares its path with Type and serves to put a Port element in the listing, which
// ListParams overwrites with the port in use. Update catches a new port before the table is
// consulted, so it does not land in net_type.
const _tagXMLPARAMSTABLE CNetworkXML::m_gNetworkParams[] = {
    {"Network/Type", "/root/network_config/net_type", nullptr},
    {"Network/Status", "/root/network_config/network_status", nullptr},
    {"Network/IP", "/root/network_config/ip_addr", nullptr},
    {"Network/Port", "/root/network_config/net_type", nullptr},
    {"Network/SubnetMask", "/root/network_config/subnet_mask", nullptr},
    {"Network/Gateway", "/root/network_config/gateway", nullptr},
    {"Network/DNS1", "/root/network_config/pri_nameserver", nullptr},
    {"Network/DNS2", "/root/network_config/sec_nameserver", nullptr},
    {"Network/PPPOE/Status", "/root/network_config/pppoe/status", nullptr},
    {"Network/PPPOE/IP", "/root/network_config/pppoe/ip", nullptr},
    {"Network/PPPOE/UserName", "/root/network_config/pppoe/username", nullptr},
    {"Network/PPPOE/Password", "/root/network_config/pppoe/password", nullptr},
};

CNetworkXML::CNetworkXML() : CXMLObjct(kNetworkConf, '1', GroupTable(m_strXMLName, m_gNetworkParams)) {
  // Port and address are taken once, so a later Update compares with, and ListParams shows, the
  // state at construction.
  m_nHttpPort = getHttpPort();
  m_strIPAddr = getIPAddr();
  m_Smtp.Init();
  // The network configuration is written and handed off on every Set.
  m_bModified = 1;
}

CXMLObjct* CNetworkXML::CREATE_XMLOBJ_FUNC() {
  CNetworkXML* obj = new CNetworkXML;
  obj->Init();
  return obj;
}

// Returns -1 when the file, the setting or its number is missing. Update accepts only ports from 1
// up, so -1 never passes for the port already in use.
int CNetworkXML::getHttpPort() {
  std::string text;
  if (!ReadWholeFile(CameraPath(kLighttpdConf), text)) return -1;
  size_t at = text.find("server.port =");
  if (at == std::string::npos) return -1;
  int port = -1;
  if (std::sscanf(text.c_str() + at, "server.port = %d\n", &port) != 1) return -1;
  return port;
}

std::string CNetworkXML::getIPAddr() {
  std::string result = "0.0.0.0";
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Interfaces can be listed without an address, so the null test must come before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if (std::strcmp(a->ifa_name, "eth0") != 0) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) result = buf;
    // The first IPv4 address of eth0 wins; without one the result stays 0.0.0.0.
    break;
  }
  ::freeifaddrs(list);
  return result;
}

int CNetworkXML::Update(const char* name, const char* value) {
  if (name != nullptr && value != nullptr && std::strncmp(name, "Network/Port", 12) == 0) {
    // Only a port that is handed to the system manager counts as applied:
    // an empty value changes nothing, the port in use is unchanged, and a
    // value without a usable port is refused.
    if (*value == '\0') return PG_NOT_HANDLED;
    char* end = nullptr;
    errno = 0;
    long port = std::strtol(value, &end, 10);
    // Refuses text without a leading number and ports outside 1 to 65534, so 0 and 65535 both
    // fail. Text after the number is ignored: "8080x" counts as 8080.
    if (end == value || errno == ERANGE || port < 1 || port > 65534) return PG_E_INVALIDARG;
    if (port == m_nHttpPort) return PG_UNCHANGED;
    // The web server's port goes to the system manager in a file of its
    // own; the stored network configuration does not hold it.
    if (m_strConfPath.empty()) return PG_UNCHANGED;
    // The name is built from this object's own working path, so param.cgi.42 gives
    // param.cgi.42.http.conf. SweepStaleFiles knows that suffix and can remove the file if the
    // process dies before the unlink below.
    std::string file = m_strConfPath + ".http.conf";
    UniqueFd fd = CreateNewFile(file);
    if (!fd) return PG_UNCHANGED;
    char text[64];
    int n = std::snprintf(text, sizeof text, "<root><HTTP_port>%d</HTTP_port></root>", int(port));
    bool ok = RewriteFd(fd.get(), std::string(text, size_t(n)));
    // Closed before the hand-off, so the system manager is told of a finished file. The file goes
    // away once the call returns, whether it succeeded or not.
    fd.reset();
    ok = ok && NotifySystemManager('5', file);
    ::unlink(file.c_str());
    return ok ? PG_OK : PG_UNCHANGED;
  }
  int r = CXMLObjct::Update(name, value);
  if (r == PG_OK) return r;
  // Anything the base class did not apply is tried on the mail settings, whose result is the one
  // returned. Skipping the 8 characters of "Network/" turns Network/SMTP/Server into SMTP/Server,
  // the form the mail table uses.
  if (name != nullptr && std::strncmp(name, "Network/", 8) == 0) return m_Smtp.Update(name + 8, value);
  return m_Smtp.Update(nullptr, value);
}

namespace {
// Replaces the first "<tag>...</tag>" span by "<tag>value</tag>".
void ReplaceSpan(std::string& text, const std::string& tag, const std::string& value) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t b = text.find(open);
  if (b == std::string::npos) return;
  size_t e = text.find(close, b);
  if (e == std::string::npos) return;
  text.replace(b, e + close.size() - b, open + value + close);
}
}  // namespace

int CNetworkXML::ListParams(std::string& out, const char* group) {
  // Collected apart from out, so the replacements below cannot touch what the caller already had
  // there.
  std::string text;
  int r = CXMLObjct::ListParams(text, group);
  // The listing shows the port and address in use, not stored values.
  ReplaceSpan(text, "Port", std::to_string(m_nHttpPort));
  // Only the first IP element is replaced; a later one, such as that of PPPOE, keeps its stored
  // value.
  ReplaceSpan(text, "IP", m_strIPAddr);
  out += text;
  if (r != 0) return r;
  std::string smtp;
  r = m_Smtp.ListParams(smtp, "SMTP");
  out += "<SMTP>" + smtp + "</SMTP>";
  return r;
}

// The mail settings live in a file of their own, so they need a Submit of their own.
void CNetworkXML::Submit() {
  CXMLObjct::Submit();
  m_Smtp.Submit();
}

// ------------------------------------------------------------------ RTSP

const std::string CRtspXML::m_strXMLName = "stream_server_config.xml";

// Expands to the six multicast rows of one stream. The digit goes into both name and path, so
// RTSP_STREAM(2) pairs RTSP/Multicast/S02/TTL with stream[@no='2']/multicast/ttl; it must be a
// single digit.
#define RTSP_STREAM(n)                                                                                  \
  {"RTSP/Multicast/S0" #n "/Enable", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/enable", nullptr}, \
  {"RTSP/Multicast/S0" #n "/IP", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/ipaddress", nullptr},  \
  {"RTSP/Multicast/S0" #n "/TTL", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/ttl", nullptr},       \
  {"RTSP/Multicast/S0" #n "/VideoPort", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/videoport",     \
   nullptr},                                                                                            \
  {"RTSP/Multicast/S0" #n "/AudioPort", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/audioport",     \
   nullptr},                                                                                            \
  {"RTSP/Multicast/S0" #n "/DataPort", "/root/rtsp/live_stream/stream[@no='" #n "']/multicast/mdataport", nullptr}

// Streams 0 to 4 appear twice, as a name row and as a multicast block, so another stream needs
// both.
const _tagXMLPARAMSTABLE CRtspXML::m_gRtspParams[] = {
    {"RTSP/Port", "/root/rtsp/port", nullptr},
    {"RTSP/LiveStream/Number", "/root/rtsp/live_stream/total_num", nullptr},
    {"RTSP/LiveStream/S00/Name", "/root/rtsp/live_stream/stream[@no='0']/accessname", nullptr},
    {"RTSP/LiveStream/S01/Name", "/root/rtsp/live_stream/stream[@no='1']/accessname", nullptr},
    {"RTSP/LiveStream/S02/Name", "/root/rtsp/live_stream/stream[@no='2']/accessname", nullptr},
    {"RTSP/LiveStream/S03/Name", "/root/rtsp/live_stream/stream[@no='3']/accessname", nullptr},
    {"RTSP/LiveStream/S04/Name", "/root/rtsp/live_stream/stream[@no='4']/accessname", nullptr},
    RTSP_STREAM(0),
    RTSP_STREAM(1),
    RTSP_STREAM(2),
    RTSP_STREAM(3),
    RTSP_STREAM(4),
};
#undef RTSP_STREAM

CRtspXML::CRtspXML() : CXMLObjct(kRtspConf, 'R', GroupTable(m_strXMLName, m_gRtspParams)) {}

CXMLObjct* CRtspXML::CREATE_XMLOBJ_FUNC() {
  CRtspXML* obj = new CRtspXML;
  obj->Init();
  return obj;
}
