/*
 * Implements four parameter groups: clock settings, product identity, LED status and dynamic DNS.
 * Each class ties a static table of names and XML paths to one configuration file, and its factory
 * runs Init on the new object before returning it. Storing values is left to the base class. Three
 * of the groups extend the listing instead: the base fills the output first, then the current
 * time, the firmware version or the result of a network probe is put into that text. The probe
 * runs inside the listing call, so listing DDNS can block.
 */
#include "system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "camera_root.h"
#include "dbgtrace.h"
#include "unique_fd.h"

const char FIRMWARE_RELEASE_FILE[] = "/usr/local/firmware/.firmware-release";

// ----------------------------------------------------------------- System

const std::string CSystem::m_strXMLName = "system.xml";

const _tagXMLPARAMSTABLE CSystem::m_gXMLParmasTable[] = {
    {"System/Time/TimeZone", "/root/system/timezone", nullptr},
    {"System/Time/Mode", "/root/system/time_mode", nullptr},
    {"System/Time/SetTime", "/root/system/set_time", nullptr},
    {"System/Time/NTPServer", "/root/system/ntp_server", nullptr},
    {"System/Time/DaylightSaving/Enable", "/root/system/daylightsaving", nullptr},
    {"System/Time/DaylightSaving/Start", "/root/system/start_time", nullptr},
    {"System/Time/DaylightSaving/End", "/root/system/end_time", nullptr},
};

CSystem::CSystem() : CXMLObjct("/etc/conf.d/system.xml", '4', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CSystem::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CSystem;
  obj->Init();
  return obj;
}

// Month, day, hour, minute, year, then seconds without padding. For 5 March 2024 14:07:09, tm_mon
// is 2 and tm_year 124, which gives 030514072024.9 between the tags.
std::string CSystem::SetTimeElement(const struct tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "<SetTime>%02d%02d%02d%02d%04d.%d</SetTime>", t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_year + 1900, t.tm_sec);
  return text;
}

// Takes the time as an argument so the output depends only on its inputs and the time zone;
// ListParams passes the current time. The base result is returned unchanged, whether or not the
// element was replaced.
int CSystem::ListParamsAt(std::string& out, const char* group, time_t now) {
  int r = CXMLObjct::ListParams(out, group);
  struct tm local;
  if (::localtime_r(&now, &local) == nullptr) return r;
  const std::string element = SetTimeElement(local);
  // The listing shows the clock, never the stored value.
  size_t p = out.find("<SetTime>");
  size_t q = out.find("</SetTime>");
  // The closing tag is 10 characters long, so q - p + 10 spans the whole element: with p = 0 and q
  // = 10, 20 characters are replaced. If neither tag is present, no time is added.
  if (p != std::string::npos) {
    if (q != std::string::npos && p < q) out.replace(p, q - p + 10, element);
  } else if (q != std::string::npos && q != 0) {
    out.replace(q, 10, element);
  }
  return r;
}

int CSystem::ListParams(std::string& out, const char* group) { return ListParamsAt(out, group, ::time(nullptr)); }

void CSystem::Confirm() { CXMLObjct::Confirm(); }

// ---------------------------------------------------------------- Product

const std::string CZUMAXML::m_strXMLName = "zuma.xml";

const _tagXMLPARAMSTABLE CZUMAXML::m_gXMLParmasTable[] = {
    {"Product/Brand", "/root/zuma/brand", nullptr},
    {"Product/ID", "/root/zuma/product_id", nullptr},
    {"Product/Name", "/root/zuma/product_name", nullptr},
    {"Product/Mac", "/root/zuma/mac", nullptr},
    {"Product/P2P", "/root/zuma/p2p", nullptr},
};

CZUMAXML::CZUMAXML() : CXMLObjct("/etc/conf.d/zuma_ui.xml", NOTIFY_NONE, GroupTable(m_strXMLName, m_gXMLParmasTable)) {
  DbgTRACE("CZUMAXML() start\n");
  // Zeroed, and filled to at most 255 bytes, so the text stays terminated for strstr. A version
  // marker beyond that point is not found.
  char text[256] = {0};
  UniqueFd fd(::open(CameraPath(FIRMWARE_RELEASE_FILE).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    size_t got = 0;
    while (got < sizeof text - 1) {
      ssize_t n = ::read(fd.get(), text + got, sizeof text - 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  const char* at = std::strstr(text, "Firmware Version: ");
  if (at != nullptr) {
    // %63s leaves room for the terminator and stops at white space, so "Firmware Version: 1.2.3
    // beta" yields "1.2.3". Without a match the member is not assigned.
    char version[64] = {0};
    if (std::sscanf(at, "Firmware Version: %63s", version) == 1) m_strFirmwareVersion = version;
  }
  DbgTRACE("CZUMAXML() end\n");
}

CXMLObjct* CZUMAXML::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CZUMAXML;
  obj->Init();
  return obj;
}

int CZUMAXML::ListParams(std::string& out, const char* group) {
  int r = CXMLObjct::ListParams(out, group);
  // The version comes from the release file read in the constructor, not from the XML table, so it
  // is appended separately, and only after a successful base listing.
  if (r != PG_OK) return r;
  out += "<FirmwareVersion>" + EscapeXml(m_strFirmwareVersion) + "</FirmwareVersion>";
  return PG_OK;
}

// -------------------------------------------------------------------- LED

const std::string CLED::m_strXMLName = "ledstatus.xml";

const _tagXMLPARAMSTABLE CLED::m_gXMLParmasTable[] = {
    {"LED/Status", "/root/status/led", nullptr},
    {"LED/PIR", "/root/status/pir", nullptr},
};

CLED::CLED() : CXMLObjct("/etc/conf.d/ledstatus.xml", 'c', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CLED::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CLED;
  obj->Init();
  return obj;
}

// ------------------------------------------------------------------- DDNS

const std::string CDDNSXML::m_strXMLName = "ddns.xml";

const _tagXMLPARAMSTABLE CDDNSXML::m_gXMLParmasTable[] = {
    {"DDNS/Enable", "/root/ddns/enable", IsOnOff},
    {"DDNS/Server", "/root/ddns/server", nullptr},
    {"DDNS/HostName", "/root/ddns/hostname", AcceptAlways},
    {"DDNS/UserName", "/root/ddns/username", AcceptAlways},
    {"DDNS/Password", "/root/ddns/password", AcceptAlways},
    {"DDNS/UpdatePeriod", "/root/ddns/update_period", AcceptAlways},
};

CDDNSXML::CDDNSXML() : CXMLObjct("/etc/conf.d/ddns.xml", '8', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CDDNSXML::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CDDNSXML;
  obj->Init();
  return obj;
}

int CDDNSXML::Update(const char* name, const char* value) { return CXMLObjct::Update(name, value); }

// Returns 1 with the first IPv4 address as dotted text, otherwise 0. A null name leaves ip
// untouched; any other failure leaves it empty. The lookup blocks and has no time limit of its own
// here.
int CDDNSXML::HostnameResolver(const char* name, std::string& ip) {
  DbgTRACE("HostnameResolver: %s\n", name != nullptr ? name : "(null)");
  if (name == nullptr) return 0;
  ip.clear();
  struct hostent* he = ::gethostbyname(name);
  if (he == nullptr) {
    ::herror("gethostbyname");
    DbgTRACE("%s\n", "gethostbyname failed");
    return 0;
  }
  if (he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) return 0;
  struct in_addr addr;
  std::memcpy(&addr, he->h_addr_list[0], sizeof addr);
  ip = ::inet_ntoa(addr);
  return 1;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until `deadline`: 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on every pass, so a signal that interrupts poll does not extend the wait. Once
    // the deadline has passed, poll still runs with 0 and can report a descriptor that is already
    // ready.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // Errors and hang-ups count as ready, so the caller learns the cause from its next socket
    // call.
    return (p.revents & (events | POLLERR | POLLHUP)) != 0 ? 1 : -1;
  }
}

bool HasDisplayKeys(const char* text) {
  return std::strstr(text, "resVisible=") != nullptr && std::strstr(text, "resROI=") != nullptr &&
         std::strstr(text, "resProj=") != nullptr;
}

// Applied separately to the connect and to the reply, so a probe can take about 10 seconds on top
// of the name lookup.
const auto kBudget = std::chrono::seconds(5);

}  // namespace

// Returns 1 only if the stored host accepts a connection on port 80 and its reply contains all
// three display keys. An open port alone is not enough.
int CDDNSXML::IsDDNSConnectOK() {
  const char* stored = GetValue("root/ddns/hostname");
  if (stored == nullptr || *stored == '\0') return 0;
  const std::string host(stored);
  std::string ip;
  if (!HostnameResolver(host.c_str(), ip)) return 0;
  DbgTRACE("host:%s, ip:%s\n", host.c_str(), ip.c_str());

  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return 0;
  const int fd = sock.get();
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  // Non-blocking mode lets connect return at once, so that WaitFor can bound the wait.
  int on = 1;
  ::ioctl(fd, FIONBIO, &on);

  bool ok = false;
  DbgTRACE("Connect to DDNS Server\n");
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else {
    int w = WaitFor(fd, POLLOUT, Clock::now() + kBudget);
    if (w == 0) {
      DbgTRACE("timeout or error happen \n");
    } else if (w == 1) {
      // A refused connection also makes the descriptor ready, so SO_ERROR decides whether the
      // connect succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }

  int result = 0;
  if (ok) {
    const std::string request = "GET /cgi-bin/displayinfo.cgi HTTP/1.1\r\nConnection: keep-alive\r\nHost: " + ip +
                                "\r\nAccept: */*\r\n\r\n";
    DbgTRACE("Send CGI to DDNS server\n");
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    // One budget for the whole reply, however it is split.
    char reply[1024] = {0};
    size_t got = 0;
    const Clock::time_point deadline = Clock::now() + kBudget;
    // Leaves the last of the 1024 bytes zero as the terminator HasDisplayKeys needs. At got = 1022
    // one byte can still be read; at 1023 the loop ends, so recv is never asked for zero bytes.
    while (got <= 1022) {
      if (WaitFor(fd, POLLIN, deadline) != 1) break;
      ssize_t n = ::recv(fd, reply + got, sizeof reply - 1 - got, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      got += size_t(n);
      // Searches everything received so far, so a key split between two reads is still found.
      // Stopping here matters because the request asks for keep-alive and the peer may not close
      // the connection.
      if (HasDisplayKeys(reply)) {
        result = 1;
        break;
      }
    }
  }
  sock.reset();
  if (result == 0) DbgTRACE("DDNS server connect failed\n");
  return result;
}

int CDDNSXML::ListParams(std::string& out, const char* group) {
  int r = CXMLObjct::ListParams(out, group);
  int status = 0;
  // The probe runs only when the listing shows the service enabled; otherwise no network traffic
  // occurs. The status element is appended in either case, even if the base listing failed.
  if (out.find("<Enable>on</Enable>") != std::string::npos) status = IsDDNSConnectOK();
  out += "<Status>";
  out += status == 1 ? "Connected" : "NoConnection";
  out += "</Status>";
  DbgTRACE("DDNS Status:%d\n", status);
  return r;
}
