// The camera's ONVIF device service as the box serves it: a CGI behind the
// front web server at /onvif/device_service, so that ONVIF clients find the
// event service the way they do on a camera (GetServices or GetCapabilities).
//
// Identity comes from the Product group through libparamgate, the clock is
// the host's, and every address it names is the one the request came to.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "device_service.h"
#include "group_listing.h"

namespace {

const size_t kMaxBody = 65536;

void Reply(int status, const char* reason, const char* type, const std::string& body) {
  std::printf("Status: %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n\r\n", status,
              reason, type, body.size());
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    default: return "Internal Server Error";
  }
}

bool ReadBody(std::string* body) {
  const char* len = std::getenv("CONTENT_LENGTH");
  if (len == nullptr || *len == '\0') return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(len, &end, 10);
  if (*end != '\0' || n == 0 || n > kMaxBody) return false;
  body->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(STDIN_FILENO, &(*body)[got], n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// eth0's IPv4 address, for a request whose local address the server did not give.
std::string Eth0Root() {
  struct ifaddrs* list = nullptr;
  std::string root = "http://127.0.0.1";
  if (getifaddrs(&list) != 0) return root;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || std::strcmp(it->ifa_name, "eth0") != 0)
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text)) {
      root = std::string("http://") + text;
      break;
    }
  }
  freeifaddrs(list);
  return root;
}

}  // namespace

int main() {
  const std::string method = Env("REQUEST_METHOD");
  if (method.empty()) {
    std::fprintf(stderr, "device-standin: not a CGI request\n");
    return 2;
  }
  if (method != "POST") {
    std::printf("Status: 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/plain\r\n\r\nPOST only\n");
    return 0;
  }
  std::string body;
  if (!ReadBody(&body)) body.clear();  // answered as a malformed request

  const box::DeviceRequest request = box::ReadDeviceRequest(body);
  box::DeviceFacts facts;
  facts.now = std::time(nullptr);
  facts.service_root = box::ServiceRoot(Env("SERVER_ADDR"), Env("SERVER_PORT"));
  if (facts.service_root.empty()) facts.service_root = Eth0Root();
  if (request.op == box::DeviceOp::kGetDeviceInformation || request.op == box::DeviceOp::kGetScopes) {
    box::ReadProductFacts(box::GroupListing("Product"), &facts);
  }
  if (request.op == box::DeviceOp::kGetHostname) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) facts.hostname = name;
  }
  const box::DeviceReply reply = box::AnswerDeviceRequest(request, facts);
  Reply(reply.status, Reason(reply.status), "application/soap+xml; charset=utf-8", reply.body);
  return 0;
}
