// TCP server on one event loop: accepts connections and hands their events to
// the connection and message callbacks, all on the loop thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "netkit/callbacks.h"
#include "netkit/inet_address.h"

namespace netkit {

class EventLoop;

class TcpServer {
 public:
  // Decides whether a freshly accepted peer may stay; a refused peer's socket
  // is closed at once and no callback sees it.
  using AcceptFilter = std::function<bool(const InetAddress& peer, const InetAddress& local)>;

  TcpServer(EventLoop* loop, const InetAddress& listenAddr, std::string name);
  // Closes the listening socket and every connection without running callbacks.
  // Destroy on the loop thread, or after the loop has stopped.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  const std::string& name() const { return name_; }
  EventLoop* getLoop() const { return loop_; }

  void setConnectionCallback(ConnectionCallback cb) { connectionCallback_ = std::move(cb); }
  void setMessageCallback(MessageCallback cb) { messageCallback_ = std::move(cb); }
  void setAcceptFilter(AcceptFilter filter) { acceptFilter_ = std::move(filter); }

  // Binds, listens and starts accepting. Returns false, with a log line, when
  // the address cannot be bound. Call on the loop thread (or before loop()).
  [[nodiscard]] bool start();
  // The bound address (the real port when listening on port 0); valid after start().
  InetAddress listenAddress() const;
  size_t connectionCount() const { return connections_.size(); }

 private:
  void doAccept();
  void newConnection(boost::asio::ip::tcp::socket socket);
  void removeConnection(const TcpConnectionPtr& conn);

  EventLoop* loop_;
  const InetAddress listenAddr_;
  const std::string name_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ConnectionCallback connectionCallback_;
  MessageCallback messageCallback_;
  AcceptFilter acceptFilter_;
  bool started_ = false;
  int nextConnId_ = 1;
  std::map<std::string, TcpConnectionPtr> connections_;
  // Handlers still queued when the server goes away find this expired.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace netkit
