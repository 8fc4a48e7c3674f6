#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

// Small socket helpers of the event service. All are stateless and may run on
// any thread; two callers must not share one output buffer.

// True for an IPv4 address in IPv6 form (::ffff:a.b.c.d).
[[nodiscard]] bool IsV4Mapped(const struct in6_addr& a);

// Connects a TCP socket to host:port. Returns the descriptor, -1 when the host
// does not resolve, -2 when no address accepts the connection. With timeoutMs
// at 0 or more, the connection attempts together end after that long, each
// address having an equal share of the time left when its turn comes (an
// address that drops the SYN fails then, and the next is tried); the
// descriptor returned is blocking.
[[nodiscard]] int InetUtil_Connect(int family, const char* host, int port, int timeoutMs = -1);

// The camera's own address on "eth0" for the given family, chosen to suit the
// peer's IPv6 scope. Returns buf (unchanged when nothing matched), or "::" /
// "0.0.0.0" when the interface list cannot be read.
const char* InetUtil_GetIfAddr(int family, char* buf, size_t size,
                               const struct sockaddr_storage* peer);

// Like InetUtil_GetIfAddr without a peer: prefers a global IPv6 address over a
// site-local one over a link-local one.
const char* InetUtil_GetIfAddrPreferGlobal(int family, char* buf, size_t size);

// The address as text, or null (buf then says why) for another family.
const char* InetUtil_AddrToString(const struct sockaddr* addr, char* buf, size_t size);

[[nodiscard]] int InetUtil_GetAddrFromInfo(const char* host, const char* service, int family, int socktype,
                             const char* ifname, struct sockaddr_storage* out);

[[nodiscard]] int InetUtil_SetNonBlock(int fd);
[[nodiscard]] int InetUtil_ClearNonBlock(int fd);

// Fills a wildcard or host address: 0, -1 (bad port or family), -2 (host does
// not resolve).
[[nodiscard]] int InetUtil_FillAddr(int family, struct sockaddr_storage* addr, const char* host, int port);

[[nodiscard]] int InetUtil_TcpListen(int family, const char* host, int port);
[[nodiscard]] int InetUtil_UdpBind(int family, const char* host, int port);
