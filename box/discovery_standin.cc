// The camera's WS-Discovery responder as the box runs it, beside the device
// service: on eth0 only, UDP 3702, joined to 239.255.255.250 and ff02::c.
// A matching Probe or Resolve gets one unicast answer to its sender after a
// random delay of up to 500 ms; Hello goes out when it starts, Bye when it
// is stopped (SIGINT or SIGTERM). SIGUSR1 logs its counters.
//
// Nothing it is sent makes it send more than the limits below: a datagram
// too long, from a port below 1024, from outside eth0's link, malformed, a
// repeated MessageID or a Probe for another camera gets nothing, and answers
// are rate-limited per sender and in all.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "device_service.h"
#include "discovery.h"
#include "group_listing.h"

namespace {

const char kInterface[] = "eth0";
const uint16_t kPort = 3702;
const char kGroup4[] = "239.255.255.250";
const char kGroup6[] = "ff02::c";
const long kMaxDelayMs = 500;       // before an answer, and before the first Hello
const long kFactsMaxAgeMs = 2000;   // the Product group and port are read again after this
const long kAddressMaxAgeMs = 1000; // eth0's addresses likewise
// Answers: per sender address a bucket of 4, refilled at 2 a second; in all
// 16, refilled at 8 a second; at most 32 waiting for their delay.
const double kSenderBurst = 4, kSenderRate = 2, kTotalBurst = 16, kTotalRate = 8;
const size_t kMaxSenders = 64, kMaxPending = 32;
// MessageIDs already taken, so that a repeated Probe is answered once.
const size_t kRememberedIds = 64;
const long kRememberMs = 10000;

long long NowMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  int family() const { return sa.ss_family; }
};

std::string Text(const Address& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The sender's address without the port: the key of its answer bucket.
std::string HostKey(const Address& a) {
  if (a.family() == AF_INET) {
    return std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_addr), 4);
  }
  return std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(&a.sa)->sin6_addr), 16);
}

uint16_t Port(const Address& a) {
  return ntohs(a.family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&a.sa)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&a.sa)->sin6_port);
}

struct Bucket {
  double tokens;
  long long at;
};

bool Take(Bucket* b, double burst, double rate, long long now) {
  b->tokens = std::min(burst, b->tokens + static_cast<double>(now - b->at) * rate / 1000.0);
  b->at = now;
  if (b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

// eth0 as the responder needs it: its index, its IPv4 network and its IPv6
// prefixes.
struct Link {
  unsigned index = 0;
  in_addr addr4{}, mask4{};
  bool has4 = false;
  std::vector<std::pair<in6_addr, in6_addr>> addr6;  // address, mask
  std::string link_local;                           // text, "" when none
};

Link ReadLink() {
  Link link;
  link.index = if_nametoindex(kInterface);
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return link;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr || std::strcmp(it->ifa_name, kInterface) != 0) continue;
    if (it->ifa_addr->sa_family == AF_INET && !link.has4) {
      link.addr4 = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
      link.mask4 = reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr;
      link.has4 = true;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const in6_addr a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      link.addr6.emplace_back(a, reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a) && link.link_local.empty()) {
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &a, text, sizeof text) != nullptr) link.link_local = text;
      }
    }
  }
  freeifaddrs(list);
  return link;
}

// A sender on the camera's own link: in eth0's IPv4 network (neither its
// network nor broadcast address, nor the camera's own), or an IPv6
// link-local address or one in an eth0 prefix, other than the camera's.
bool OnLink(const Link& link, const Address& from) {
  if (from.family() == AF_INET) {
    if (!link.has4) return false;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(&from.sa)->sin_addr.s_addr);
    const uint32_t own = ntohl(link.addr4.s_addr), mask = ntohl(link.mask4.s_addr);
    if ((a & mask) != (own & mask) || a == own) return false;
    if (mask != 0xffffffffu && mask != 0xfffffffeu && ((a & ~mask) == 0 || (a | mask) == 0xffffffffu)) return false;
    return true;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&from.sa)->sin6_addr;
  if (IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_V4MAPPED(&a)) return false;
  for (const auto& own : link.addr6) {
    if (std::memcmp(&own.first, &a, sizeof a) == 0) return false;
  }
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  for (const auto& own : link.addr6) {
    if (IN6_IS_ADDR_LINKLOCAL(&own.first)) continue;
    bool same = true;
    for (int i = 0; i < 16 && same; ++i) same = ((own.first.s6_addr[i] ^ a.s6_addr[i]) & own.second.s6_addr[i]) == 0;
    if (same) return true;
  }
  return false;
}

void Warn(const char* what) { std::fprintf(stderr, "discovery-standin: %s: %s\n", what, std::strerror(errno)); }

bool SetOpt(int fd, int level, int name, const void* value, socklen_t len, const char* what, bool needed) {
  if (setsockopt(fd, level, name, value, len) == 0) return true;
  Warn(what);
  return !needed;
}

int OpenSocket(int family, unsigned index) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Warn("socket");
    return -1;
  }
  // Bound to eth0, the socket sends multicast there with a TTL of 1 (the
  // kernel's default) even where an emulator refuses to set them again.
  const int one = 1, zero = 0;
  bool ok = SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one, "SO_REUSEADDR", false) &&
            SetOpt(fd, SOL_SOCKET, SO_BINDTODEVICE, kInterface, sizeof kInterface, "SO_BINDTODEVICE", true);
  if (ok && family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ip_mreqn group{};
    inet_pton(AF_INET, kGroup4, &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(index);
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(index);
    ok = (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || (Warn("bind 3702"), false)) &&
         SetOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group, "join 239.255.255.250", true) &&
         SetOpt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out, "IP_MULTICAST_IF", false) &&
         SetOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one, "IP_MULTICAST_TTL", false) &&
         SetOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero, "IP_MULTICAST_LOOP", false);
    // Only the groups this socket joined (a bound socket would get others' too).
    if (ok) setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  } else if (ok) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    ipv6_mreq group{};
    inet_pton(AF_INET6, kGroup6, &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = index;
    ok = SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one, "IPV6_V6ONLY", true) &&
         (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || (Warn("bind [::]:3702"), false)) &&
         SetOpt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group, "join ff02::c", true) &&
         SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index, "IPV6_MULTICAST_IF", false) &&
         SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one, "IPV6_MULTICAST_HOPS", false) &&
         SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero, "IPV6_MULTICAST_LOOP", false);
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Pending {
  long long due;
  int fd;
  Address to;
  std::string message;
};

struct Counters {
  unsigned long datagrams = 0, answered = 0, oversize = 0, low_port = 0, off_link = 0, malformed = 0,
                duplicate = 0, unmatched = 0, limited = 0, too_long = 0, hello = 0, bye = 0;
};

class Responder {
 public:
  Responder() : m_random(std::random_device{}()) {}

  bool Start() {
    m_link = ReadLink();
    m_link_at = NowMs();
    if (m_link.index == 0 || !m_link.has4) {
      std::fprintf(stderr, "discovery-standin: %s has no IPv4 address\n", kInterface);
      return false;
    }
    m_fd4 = OpenSocket(AF_INET, m_link.index);
    if (m_fd4 < 0) return false;
    if (!m_link.link_local.empty()) {
      m_fd6 = OpenSocket(AF_INET6, m_link.index);
      if (m_fd6 < 0) std::fprintf(stderr, "discovery-standin: no IPv6 discovery\n");
    }
    // Every start a greater instance: receivers drop messages of older ones.
    m_instance = static_cast<unsigned long long>(std::time(nullptr));
    RefreshFacts(true);
    m_endpoint = box::EndpointFromMac(m_mac);
    if (m_endpoint.empty()) {
      std::fprintf(stderr, "discovery-standin: no MAC in the Product group\n");
      return false;
    }
    std::fprintf(stderr, "discovery-standin: %s on %s, port %u\n", m_endpoint.c_str(), kInterface, kPort);
    return true;
  }

  // Hello or Bye on every family, sent as SOAP over UDP repeats multicast
  // messages: then twice more after 50-250 ms and twice that.
  void Announce(bool hello, long long first) {
    long long at = first;
    std::uniform_int_distribution<long> gap(50, 250);
    long step = gap(m_random);
    const std::string id = NewId();
    for (int fd : {m_fd4, m_fd6}) {
      if (fd < 0) continue;
      Address to;
      if (fd == m_fd4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&to.sa);
        a->sin_family = AF_INET;
        a->sin_port = htons(kPort);
        inet_pton(AF_INET, kGroup4, &a->sin_addr);
        to.len = sizeof(sockaddr_in);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&to.sa);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(kPort);
        inet_pton(AF_INET6, kGroup6, &a->sin6_addr);
        a->sin6_scope_id = m_link.index;
        to.len = sizeof(sockaddr_in6);
      }
      const box::DiscoveryFacts facts = Facts(fd == m_fd6);
      const std::string message =
          hello ? box::HelloMessage(facts, id, ++m_number) : box::ByeMessage(facts, id, ++m_number);
      if (message.empty()) {
        ++m_count.too_long;
        continue;
      }
      long long when = at;
      for (int i = 0; i < 3; ++i) {
        m_pending.push_back(Pending{when, fd, to, message});
        when += step << i;
      }
    }
    (hello ? m_count.hello : m_count.bye) += 1;
  }

  // Runs until SIGINT or SIGTERM; false on a failure of its own.
  bool Run(int signal_fd) {
    std::uniform_int_distribution<long> delay(0, kMaxDelayMs);
    Announce(true, NowMs() + delay(m_random));
    std::vector<char> buffer(box::kMaxDiscoveryRequest + 1);
    for (;;) {
      SendDue(NowMs());
      long long next = -1;
      for (const Pending& p : m_pending) next = next < 0 ? p.due : std::min(next, p.due);
      const int timeout = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - NowMs()));
      pollfd fds[3] = {{signal_fd, POLLIN, 0}, {m_fd4, POLLIN, 0}, {m_fd6, POLLIN, 0}};
      const int n = poll(fds, m_fd6 >= 0 ? 3 : 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        Warn("poll");
        return false;
      }
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGUSR1) {
            Report();
          } else {
            Stop();
            return true;
          }
        }
      }
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd >= 0 && (fds[i].revents & POLLIN)) Drain(fds[i].fd, &buffer);
      }
    }
  }

  void Report() const {
    const Counters& c = m_count;
    std::fprintf(stderr,
                 "discovery-standin: %lu datagrams, %lu answered; not answered: %lu oversize, %lu from a low port, "
                 "%lu off the link, %lu malformed, %lu repeated, %lu not matching, %lu over the rate, %lu too long; "
                 "%lu hello, %lu bye\n",
                 c.datagrams, c.answered, c.oversize, c.low_port, c.off_link, c.malformed, c.duplicate, c.unmatched,
                 c.limited, c.too_long, c.hello, c.bye);
  }

 private:
  std::string NewId() {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (unsigned char& x : b) x = static_cast<unsigned char>(byte(m_random));
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[64];
    std::snprintf(text, sizeof text,
                  "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                  b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
  }

  // The Product group (identity, scopes) and the web server's port in use.
  void RefreshFacts(bool force) {
    const long long now = NowMs();
    if (!force && now - m_facts_at < kFactsMaxAgeMs) return;
    m_facts_at = now;
    const std::string listing = box::GroupListing("Product,Network");
    if (listing.empty()) return;  // keep what was read before
    box::DeviceFacts facts;
    box::ReadProductFacts(listing, &facts);
    const std::vector<std::string> scopes = box::DeviceScopes(facts);
    const std::string port = box::ListingValue(listing, "Port");
    if (!m_scopes.empty() && (scopes != m_scopes || port != m_port)) ++m_metadata_version;
    m_scopes = scopes;
    m_port = port;
    m_mac = box::ListingValue(listing, "Mac");
  }

  void RefreshLink(long long now) {
    if (now - m_link_at < kAddressMaxAgeMs) return;
    m_link_at = now;
    const Link link = ReadLink();
    if (link.has4) m_link = link;
  }

  // IPv4 XAddr always; the IPv6 link-local one too for an IPv6 receiver.
  box::DiscoveryFacts Facts(bool ipv6) const {
    box::DiscoveryFacts f;
    f.endpoint = m_endpoint;
    f.scopes = m_scopes;
    f.metadata_version = m_metadata_version;
    f.instance_id = m_instance;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &m_link.addr4, text, sizeof text);
    const std::string port = m_port.empty() || m_port == "80" ? "" : ":" + m_port;
    f.xaddrs.push_back("http://" + std::string(text) + port + "/onvif/device_service");
    if (ipv6 && !m_link.link_local.empty()) {
      f.xaddrs.push_back("http://[" + m_link.link_local + "]" + port + "/onvif/device_service");
    }
    return f;
  }

  void Drain(int fd, std::vector<char>* buffer) {
    // A bounded number per wake, so that a flood cannot hold back due answers.
    for (int i = 0; i < 64; ++i) {
      Address from;
      from.len = sizeof from.sa;
      const ssize_t n = recvfrom(fd, buffer->data(), buffer->size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from.sa), &from.len);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Warn("recvfrom");
        return;
      }
      ++m_count.datagrams;
      Handle(fd, from, std::string(buffer->data(), std::min(static_cast<size_t>(n), buffer->size())),
             static_cast<size_t>(n));
    }
  }

  void Handle(int fd, const Address& from, const std::string& datagram, size_t size) {
    const long long now = NowMs();
    if (size > box::kMaxDiscoveryRequest) {
      ++m_count.oversize;
      return;
    }
    // Nothing legitimate probes from a privileged port; answering one would
    // aim the camera at a system service.
    if (Port(from) < 1024) {
      ++m_count.low_port;
      return;
    }
    RefreshLink(now);
    if (!OnLink(m_link, from)) {
      ++m_count.off_link;
      return;
    }
    const box::DiscoveryRequest request = box::ReadDiscoveryRequest(datagram);
    if (!box::Answerable(request)) {
      ++m_count.malformed;
      return;
    }
    while (!m_seen.empty() && (m_seen.size() >= kRememberedIds || now - m_seen.front().second > kRememberMs)) {
      m_seen.pop_front();
    }
    for (const auto& seen : m_seen) {
      if (seen.first == request.message_id) {
        ++m_count.duplicate;
        return;
      }
    }
    m_seen.emplace_back(request.message_id, now);
    RefreshFacts(false);
    const bool match = request.op == box::DiscoveryOp::kProbe ? box::ProbeMatchesCamera(request, m_scopes)
                                                              : box::ResolveMatchesCamera(request, m_endpoint);
    if (!match) {
      ++m_count.unmatched;
      return;
    }
    if (!TakeToken(from, now)) {
      ++m_count.limited;
      return;
    }
    const box::DiscoveryFacts facts = Facts(from.family() == AF_INET6);
    const std::string id = NewId();
    const std::string message =
        request.op == box::DiscoveryOp::kProbe
            ? box::ProbeMatchesMessage(facts, id, request.message_id, ++m_number)
            : box::ResolveMatchesMessage(facts, id, request.message_id, ++m_number);
    if (message.empty()) {
      if (m_count.too_long++ == 0) std::fprintf(stderr, "discovery-standin: an answer does not fit one datagram\n");
      return;
    }
    std::uniform_int_distribution<long> delay(0, kMaxDelayMs);
    m_pending.push_back(Pending{now + delay(m_random), fd, from, message});
    ++m_count.answered;
  }

  bool TakeToken(const Address& from, long long now) {
    size_t waiting = 0;
    for (const Pending& p : m_pending) waiting += p.message.empty() ? 0 : 1;
    if (waiting >= kMaxPending) return false;
    const std::string key = HostKey(from);
    auto it = m_senders.find(key);
    if (it == m_senders.end()) {
      if (m_senders.size() >= kMaxSenders) {
        // Forget the sender heard from longest ago; a full bucket is what it would have by now.
        auto oldest = std::min_element(m_senders.begin(), m_senders.end(),
                                       [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        m_senders.erase(oldest);
      }
      it = m_senders.emplace(key, Bucket{kSenderBurst, now}).first;
    }
    Bucket probe = it->second;
    if (!Take(&probe, kSenderBurst, kSenderRate, now)) {
      it->second = probe;
      return false;
    }
    if (!Take(&m_total, kTotalBurst, kTotalRate, now)) return false;
    it->second = probe;
    return true;
  }

  void SendDue(long long now) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      if (sendto(it->fd, it->message.data(), it->message.size(), 0, reinterpret_cast<const sockaddr*>(&it->to.sa),
                 it->to.len) < 0) {
        std::fprintf(stderr, "discovery-standin: send to %s: %s\n", Text(it->to).c_str(), std::strerror(errno));
      }
      it = m_pending.erase(it);
    }
  }

  // Answers still waiting are dropped; Bye and its repeats go out now.
  void Stop() {
    m_pending.clear();
    Announce(false, NowMs());
    while (!m_pending.empty()) {
      const long long now = NowMs();
      SendDue(now);
      long long next = -1;
      for (const Pending& p : m_pending) next = next < 0 ? p.due : std::min(next, p.due);
      if (next > now) {
        struct timespec ts {};
        ts.tv_sec = static_cast<time_t>((next - now) / 1000);
        ts.tv_nsec = static_cast<long>((next - now) % 1000) * 1000000;
        nanosleep(&ts, nullptr);
      }
    }
    Report();
  }

  std::mt19937 m_random;
  Link m_link;
  long long m_link_at = 0;
  int m_fd4 = -1, m_fd6 = -1;
  unsigned long long m_instance = 0;
  unsigned long m_number = 0;
  std::string m_endpoint, m_mac, m_port;
  std::vector<std::string> m_scopes;
  unsigned m_metadata_version = 1;
  long long m_facts_at = 0;
  std::vector<Pending> m_pending;
  std::deque<std::pair<std::string, long long>> m_seen;
  std::map<std::string, Bucket> m_senders;
  Bucket m_total{kTotalBurst, 0};
  Counters m_count;
};

}  // namespace

int main() {
  sigset_t mask;
  sigemptyset(&mask);
  // A shell starts background jobs with SIGINT ignored, and an ignored
  // signal never reaches the descriptor.
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) {
    signal(sig, SIG_DFL);
    sigaddset(&mask, sig);
  }
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return 1;
  const int signal_fd = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signal_fd < 0) {
    Warn("signalfd");
    return 1;
  }
  Responder responder;
  if (!responder.Start()) return 1;
  return responder.Run(signal_fd) ? 0 : 1;
}
