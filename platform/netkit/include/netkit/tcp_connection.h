// One accepted TCP connection, owned by its server and by whoever holds a
// shared reference. All socket work runs on the loop thread; send() and
// shutdown() may be called from any thread.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "netkit/buffer.h"
#include "netkit/callbacks.h"
#include "netkit/inet_address.h"

namespace netkit {

class EventLoop;

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(EventLoop* loop, std::string name, boost::asio::ip::tcp::socket socket,
                const InetAddress& localAddr, const InetAddress& peerAddr);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  EventLoop* getLoop() const { return loop_; }
  const std::string& name() const { return name_; }
  const InetAddress& localAddress() const { return localAddr_; }
  const InetAddress& peerAddress() const { return peerAddr_; }
  bool connected() const { return state_.load() == kConnected; }
  bool disconnected() const { return state_.load() == kDisconnected; }

  // Queues bytes for the peer; ignored once the connection is shutting down.
  void send(const std::string& message);
  void send(const void* data, size_t len) { send(std::string(static_cast<const char*>(data), len)); }
  // Closes the writing side once pending output has gone out.
  void shutdown();
  // Closes the socket at once; pending output is dropped.
  void forceClose();

  // Per-connection slot for the user's own state; touched on the loop thread only.
  void setContext(std::any context) { context_ = std::move(context); }
  const std::any& getContext() const { return context_; }
  std::any* getMutableContext() { return &context_; }

  Buffer* inputBuffer() { return &input_; }

  // Used by TcpServer.
  void setConnectionCallback(ConnectionCallback cb) { connectionCallback_ = std::move(cb); }
  void setMessageCallback(MessageCallback cb) { messageCallback_ = std::move(cb); }
  void setCloseCallback(CloseCallback cb) { closeCallback_ = std::move(cb); }
  void connectEstablished();
  // Drops the callbacks and closes the socket without telling anyone (server teardown).
  void detachAndClose();

 private:
  enum State { kConnecting, kConnected, kDisconnecting, kDisconnected };

  void startRead();
  void handleRead(const boost::system::error_code& ec, size_t n);
  void sendInLoop(std::string message);
  void startWrite();
  void handleWrite(const boost::system::error_code& ec);
  void shutdownInLoop();
  void forceCloseInLoop();
  void handleClose();

  EventLoop* loop_;
  const std::string name_;
  boost::asio::ip::tcp::socket socket_;
  const InetAddress localAddr_;
  const InetAddress peerAddr_;
  std::atomic<State> state_{kConnecting};
  bool writing_ = false;
  bool closed_ = false;
  std::string outgoing_;  // being written
  std::string pending_;   // queued behind outgoing_
  std::array<char, 16384> readChunk_{};
  Buffer input_;
  std::any context_;
  ConnectionCallback connectionCallback_;
  MessageCallback messageCallback_;
  CloseCallback closeCallback_;
};

}  // namespace netkit
