// An IPv4 or IPv6 socket address.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace netkit {

class InetAddress {
 public:
  // Any IPv4 address (0.0.0.0), or the loopback address, on port.
  explicit InetAddress(uint16_t port = 0, bool loopbackOnly = false);
  // A numeric address text ("192.0.2.1", "::1") and port.
  InetAddress(const std::string& ip, uint16_t port);
  explicit InetAddress(const boost::asio::ip::tcp::endpoint& ep) : ep_(ep) {}

  std::string toIp() const { return ep_.address().to_string(); }
  std::string toIpPort() const;
  uint16_t port() const { return ep_.port(); }
  const boost::asio::ip::tcp::endpoint& endpoint() const { return ep_; }

 private:
  boost::asio::ip::tcp::endpoint ep_;
};

}  // namespace netkit
