/*
 * Listens on one address and keeps a TcpConnection in connections_ for each accepted socket, keyed
 * by its name. start() opens the acceptor and arms the first accept; the accept handler passes the
 * socket to newConnection() and arms the next one. A connection's close callback takes it out of
 * the map again. Handlers hold alive_ weakly, so those that run after destruction leave the server
 * alone.
 */
#include "netkit/tcp_server.h"

#include <boost/asio/socket_base.hpp>

#include "netkit/event_loop.h"
#include "netkit/logging.h"
#include "netkit/tcp_connection.h"

namespace netkit {

using boost::asio::ip::tcp;

TcpServer::TcpServer(EventLoop* loop, const InetAddress& listenAddr, std::string name)
    : loop_(loop), listenAddr_(listenAddr), name_(std::move(name)), acceptor_(loop->context()) {}

// Handlers test alive_ and then use the server without a lock, so destruction belongs on the loop
// thread.
TcpServer::~TcpServer() {
  alive_.reset();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& entry : connections_) entry.second->detachAndClose();
  connections_.clear();
}

bool TcpServer::start() {
  if (started_) return true;
  boost::system::error_code ec;
  const tcp::endpoint& ep = listenAddr_.endpoint();
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before it worked, so ec keeps the first error.
  if (!ec) acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    NETKIT_LOG_ERROR << "TcpServer " << name_ << " cannot listen on " << listenAddr_.toIpPort()
                     << ": " << ec.message();
    boost::system::error_code ignored;
    // Closing again lets a later start() open the acceptor afresh.
    acceptor_.close(ignored);
    return false;
  }
  started_ = true;
  doAccept();
  return true;
}

// When the configured port is 0 the system picks one, and only the acceptor knows it.
InetAddress TcpServer::listenAddress() const {
  boost::system::error_code ec;
  tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? listenAddr_ : InetAddress(ep);
}

void TcpServer::doAccept() {
  std::weak_ptr<int> alive = alive_;
  acceptor_.async_accept([this, alive](const boost::system::error_code& ec, tcp::socket socket) {
    if (alive.expired()) return;
    if (ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      // Out of descriptors and the like: keep accepting.
      NETKIT_LOG_ERROR << "TcpServer " << name_ << " accept failed: " << ec.message();
    } else {
      newConnection(std::move(socket));
    }
    doAccept();
  });
}

void TcpServer::newConnection(tcp::socket socket) {
  loop_->assertInLoopThread();
  boost::system::error_code ec1, ec2;
  const tcp::endpoint peer = socket.remote_endpoint(ec1);
  const tcp::endpoint local = socket.local_endpoint(ec2);
  if (ec1 || ec2) return;  // reset before we looked at it; the socket closes here
  const InetAddress peerAddr(peer), localAddr(local);
  if (acceptFilter_ && !acceptFilter_(peerAddr, localAddr)) return;  // the socket closes here
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // The counter keeps names unique within the server, as the map key requires.
  const std::string connName =
      name_ + "-" + listenAddress().toIpPort() + "#" + std::to_string(nextConnId_++);
  auto conn = std::make_shared<TcpConnection>(loop_, connName, std::move(socket), localAddr, peerAddr);
  // The entry goes in before connectEstablished(), so a close finds something to remove.
  connections_[connName] = conn;
  conn->setConnectionCallback(connectionCallback_);
  conn->setMessageCallback(messageCallback_);
  std::weak_ptr<int> alive = alive_;
  conn->setCloseCallback([this, alive](const TcpConnectionPtr& c) {
    if (!alive.expired()) removeConnection(c);
  });
  conn->connectEstablished();
}

void TcpServer::removeConnection(const TcpConnectionPtr& conn) {
  loop_->assertInLoopThread();
  // The object outlives this erase, because handleClose() holds its own reference during the
  // callback.
  connections_.erase(conn->name());
}

}  // namespace netkit
