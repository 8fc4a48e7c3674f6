/*
 * Helpers that connect, bind and describe IPv4 and IPv6 sockets. A new socket stays in a UniqueFd
 * until the last step has worked, so an early return closes it; functions that return a descriptor
 * release it to the caller, who must close it. Failures are small negative numbers whose meaning
 * differs between functions. The interface lookups consider only kIfName and write to the caller's
 * buffer.
 */
#include "InetSockUtil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "unique_fd.h"

namespace {

const char kIfName[] = "eth0";

// Tests the ten-bit prefix fe80::/10: with the mask 0xc0, fe80 to febf match, while fec0 belongs
// to IsSiteLocal.
bool IsLinkLocal(const struct in6_addr& a) {
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

bool IsSiteLocal(const struct in6_addr& a) {
  return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0xc0;
}

const char* Fallback(int family) { return family == AF_INET6 ? "::" : "0.0.0.0"; }

bool Ntop(const struct sockaddr* sa, char* buf, size_t size) {
  const void* src = sa->sa_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  return inet_ntop(sa->sa_family, src, buf, static_cast<socklen_t>(size)) != nullptr;
}

// Rank of an IPv6 address for the "prefer global" choice: higher is better.
int V6Rank(const struct in6_addr& a) {
  if (IsLinkLocal(a)) return 1;
  if (IsSiteLocal(a)) return 2;
  // Whatever is neither counts as global here, unique local addresses such as fd00::1 included.
  return 3;
}

}  // namespace

// True for ::ffff:a.b.c.d, that is ten zero bytes and two 0xff bytes. The IPv4 address in the last
// four bytes is not looked at.
bool IsV4Mapped(const struct in6_addr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.s6_addr[i] != 0) return false;
  }
  return a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
}

namespace {

// Connects fd within the time left before deadline; true when connected.
bool ConnectWithin(int fd, const struct sockaddr* addr, socklen_t len,
                   std::chrono::steady_clock::time_point deadline) {
  // The old flags are kept so that a connected socket goes back in the mode it came in. After a
  // failure they are not restored, as InetUtil_Connect closes the descriptor.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool connected = connect(fd, addr, len) == 0;
  if (!connected && errno == EINPROGRESS) {
    for (;;) {
      // Worked out anew on each round, so interrupted polls cannot stretch the limit. Less than
      // one millisecond truncates to 0 and ends the wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p;
      p.fd = fd;
      p.events = POLLOUT;
      p.revents = 0;
      int n = poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t errLen = sizeof(err);
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
      break;
    }
  }
  return connected && fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

// Returns a connected descriptor, -1 when the lookup fails, or -2 when no address could be
// connected. A negative timeoutMs uses blocking connects, and 0 accepts only a connect that
// succeeds at once. The name lookup comes before the clock starts, so the limit does not cover it.
int InetUtil_Connect(int family, const char* host, int port, int timeoutMs) {
  char portText[64];
  snprintf(portText, sizeof(portText), "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = 0;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host, portText, &hints, &result);
  if (rc != 0) {
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    return -1;
  }
  // The limit holds for all the addresses together, and each address gets
  // an equal share of what is left when its turn comes: an address that drops
  // the SYN cannot use up the time of those after it, and one that refuses at
  // once leaves its share to them.
  size_t left = 0;
  for (struct addrinfo* rp = result; rp != nullptr; rp = rp->ai_next) ++left;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count drops for a skipped address too, so it matches the addresses still to try and is at
  // least 1 in the division below.
  for (struct addrinfo* rp = result; rp != nullptr; rp = rp->ai_next, --left) {
    UniqueFd fd(socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol));
    if (!fd) continue;
    bool connected;
    if (timeoutMs < 0) {
      connected = connect(fd.get(), rp->ai_addr, rp->ai_addrlen) == 0;
    } else {
      const auto start = std::chrono::steady_clock::now();
      std::chrono::steady_clock::duration share = std::chrono::steady_clock::duration::zero();
      // With three addresses and 3000 ms the first gets 1000 ms. If it refuses at once, the second
      // gets 3000 / 2 = 1500 ms.
      if (deadline > start) share = (deadline - start) / static_cast<std::chrono::steady_clock::rep>(left);
      connected = ConnectWithin(fd.get(), rp->ai_addr, rp->ai_addrlen, start + share);
    }
    if (connected) {
      freeaddrinfo(result);
      return fd.release();
    }
  }
  fprintf(stderr, "Could not connect\n");
  freeaddrinfo(result);
  return -2;
}

// Use the returned pointer and not buf: when the interfaces cannot be listed, the result is a
// constant string and buf is not written. Otherwise the first address that fits is taken.
const char* InetUtil_GetIfAddr(int family, char* buf, size_t size,
                               const struct sockaddr_storage* peer) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) return Fallback(family);

  bool peerLinkLocal = false;
  bool peerSiteLocal = false;
  if (peer != nullptr && peer->ss_family == AF_INET6) {
    const struct in6_addr& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    if (!IsV4Mapped(a)) {
      peerLinkLocal = IsLinkLocal(a);
      peerSiteLocal = IsSiteLocal(a);
    }
  }

  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || strcmp(it->ifa_name, kIfName) != 0) continue;
    if (!(it->ifa_flags & IFF_UP) || it->ifa_addr->sa_family != family) continue;
    if (family == AF_INET6) {
      const struct in6_addr& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // The address must share the peer's scope: for the peer fe80::1, a global address of the
      // interface is passed over.
      if (peerLinkLocal && !IsLinkLocal(a)) continue;
      if (peerSiteLocal && !IsSiteLocal(a)) continue;
    } else if (family != AF_INET) {
      continue;
    }
    if (Ntop(it->ifa_addr, buf, size)) {
      printf("%s: %s\n", it->ifa_name, buf);
      break;
    }
  }
  freeifaddrs(list);
  return buf;
}

const char* InetUtil_GetIfAddrPreferGlobal(int family, char* buf, size_t size) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) return Fallback(family);
  const struct sockaddr* best = nullptr;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || strcmp(it->ifa_name, kIfName) != 0) continue;
    if (!(it->ifa_flags & IFF_UP) || it->ifa_addr->sa_family != family) continue;
    if (family == AF_INET6) {
      const struct in6_addr& a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      // Only a higher rank replaces the choice, so among equals the first listed stays: of
      // fe80::1, 2001:db8::1 and 2001:db8::2 the second is taken. For IPv4 the last one listed
      // wins.
      if (best == nullptr ||
          V6Rank(a) > V6Rank(reinterpret_cast<const sockaddr_in6*>(best)->sin6_addr)) {
        best = it->ifa_addr;
      }
    } else if (family == AF_INET) {
      best = it->ifa_addr;
    } else {
      continue;
    }
    if (Ntop(best, buf, size)) printf("%s: %s\n", it->ifa_name, buf);
  }
  freeifaddrs(list);
  return buf;
}

const char* InetUtil_AddrToString(const struct sockaddr* addr, char* buf, size_t size) {
  if (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) {
    Ntop(addr, buf, size);
    return buf;
  }
  if (size > 0) {
    strncpy(buf, "Unknown address family.", size);
    // strncpy adds no terminator when the text fills the buffer. A size of 10 gives "Unknown a".
    buf[size - 1] = '\0';
  }
  return nullptr;
}

// Finds the first resolved address that can be bound here by binding a trial socket and closing it
// again. The address is not reserved by this, so the caller still has to bind it. out is written
// only when the result is 0.
int InetUtil_GetAddrFromInfo(const char* host, const char* service, int family, int socktype,
                             const char* ifname, struct sockaddr_storage* out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host, service, &hints, &result);
  if (rc != 0) {
    printf("getaddrinfo error:: [%s]\n", gai_strerror(rc));
    return -1;
  }
  for (struct addrinfo* rp = result; rp != nullptr; rp = rp->ai_next) {
    UniqueFd fd(socket(rp->ai_family, rp->ai_socktype | SOCK_CLOEXEC, rp->ai_protocol));
    if (!fd) {
      int e = errno;
      printf("[%s, %s, %d]: Create socket error. %d, %s\n", "InetSockUtil",
             "InetUtil_GetAddrFromInfo", 395, e, strerror(e));
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (rp->ai_family == AF_INET6 && ifname != nullptr) {
      // A link-local IPv6 address is ambiguous without its interface, so the index goes in before
      // bind.
      reinterpret_cast<sockaddr_in6*>(rp->ai_addr)->sin6_scope_id = if_nametoindex(ifname);
    }
    if (bind(fd.get(), rp->ai_addr, rp->ai_addrlen) == 0) {
      fd.reset();
      memset(out, 0, sizeof(*out));
      memcpy(out, rp->ai_addr, rp->ai_addrlen);
      freeaddrinfo(result);
      return 0;
    }
    int e = errno;
    printf("[%s, %s, %d]: Bind error. %d, %s\n", "InetSockUtil", "InetUtil_GetAddrFromInfo", 388, e,
           strerror(e));
  }
  freeaddrinfo(result);
  return -1;
}

int InetUtil_SetNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int InetUtil_ClearNonBlock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A null host gives the wildcard address, a numeric one is parsed directly, and any other goes
// through the resolver. Returns -1 for a negative port or another family, and -2 when the lookup
// fails.
int InetUtil_FillAddr(int family, struct sockaddr_storage* addr, const char* host, int port) {
  if (port < 0) return -1;
  memset(addr, 0, sizeof(*addr));
  void* dst = nullptr;
  if (family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    a6->sin6_addr = in6addr_any;
    dst = &a6->sin6_addr;
  } else if (family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    dst = &a4->sin_addr;
  } else {
    return -1;
  }
  if (host == nullptr) return 0;
  if (inet_pton(family, host, dst) == 1) return 0;

  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  struct addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) != 0) return -2;
  for (struct addrinfo* rp = result; rp != nullptr; rp = rp->ai_next) {
    if (rp->ai_family != family) continue;
    if (family == AF_INET6) {
      // Only the address bytes are copied, so the family and port set above stay.
      memcpy(dst, &reinterpret_cast<sockaddr_in6*>(rp->ai_addr)->sin6_addr, sizeof(in6_addr));
    } else {
      memcpy(dst, &reinterpret_cast<sockaddr_in*>(rp->ai_addr)->sin_addr, sizeof(in_addr));
    }
    break;
  }
  freeaddrinfo(result);
  return 0;
}

// Each step has its own code: -1 address, -2 socket, -3 option, -4 bind, -5 listen.
int InetUtil_TcpListen(int family, const char* host, int port) {
  struct sockaddr_storage addr;
  if (InetUtil_FillAddr(family, &addr, host, port) != 0) return -1;
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -2;
  // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return -3;
  socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return -4;
  if (listen(fd.get(), 5) != 0) return -5;
  return fd.release();
}

// The codes differ from InetUtil_TcpListen: no option is set here, so -3 means that bind failed.
int InetUtil_UdpBind(int family, const char* host, int port) {
  struct sockaddr_storage addr;
  if (InetUtil_FillAddr(family, &addr, host, port) != 0) return -1;
  UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -2;
  socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return -3;
  return fd.release();
}
