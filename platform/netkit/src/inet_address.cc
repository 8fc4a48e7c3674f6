/*
 * Builds endpoints from a port or numeric text and formats them for display.
 */
#include "netkit/inet_address.h"

namespace netkit {

namespace ip = boost::asio::ip;

InetAddress::InetAddress(uint16_t port, bool loopbackOnly)
    : ep_(loopbackOnly ? ip::address(ip::address_v4::loopback()) : ip::address(ip::address_v4::any()),
          port) {}

// make_address() throws when the text is not a numeric address; host names are not resolved.
InetAddress::InetAddress(const std::string& addr, uint16_t port)
    : ep_(ip::make_address(addr), port) {}

std::string InetAddress::toIpPort() const {
  const std::string host = toIp();
  // Brackets separate the address's own colons from the port, as in [::1]:80.
  if (ep_.address().is_v6()) return "[" + host + "]:" + std::to_string(port());
  return host + ":" + std::to_string(port());
}

}  // namespace netkit
