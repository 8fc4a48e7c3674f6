/*
 * Runs one TCP socket on one event loop, with a read chain that re-arms itself after each chunk
 * and a write chain that sends one batch at a time. Received bytes gather in input_ for the
 * message callback; outgoing bytes wait in pending_ until the running write ends. send(),
 * shutdown() and forceClose() check the atomic state_ and pass the work to the loop.
 * connectEstablished() has to come first, because send() drops data until the state is kConnected.
 * The end comes through handleClose(), which reports it, or detachAndClose(), which does not.
 */
#include "netkit/tcp_connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "netkit/event_loop.h"
#include "netkit/logging.h"

namespace netkit {

TcpConnection::TcpConnection(EventLoop* loop, std::string name, boost::asio::ip::tcp::socket socket,
                             const InetAddress& localAddr, const InetAddress& peerAddr)
    : loop_(loop),
      name_(std::move(name)),
      socket_(std::move(socket)),
      localAddr_(localAddr),
      peerAddr_(peerAddr) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::connectEstablished() {
  loop_->assertInLoopThread();
  state_ = kConnected;
  // The state is already kConnected, so the callback can send(); reading starts afterwards, so no
  // message comes before it.
  if (connectionCallback_) connectionCallback_(shared_from_this());
  startRead();
}

// Handlers still queued find closed_ set and return, so nothing calls back into an owner that is
// going away.
void TcpConnection::detachAndClose() {
  connectionCallback_ = nullptr;
  messageCallback_ = nullptr;
  closeCallback_ = nullptr;
  state_ = kDisconnected;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void TcpConnection::startRead() {
  loop_->assertInLoopThread();
  if (closed_) return;
  // The handler's shared_ptr keeps this object and readChunk_ alive until the read ends.
  socket_.async_read_some(boost::asio::buffer(readChunk_),
                          [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                            self->handleRead(ec, n);
                          });
}

void TcpConnection::handleRead(const boost::system::error_code& ec, size_t n) {
  loop_->assertInLoopThread();
  if (closed_) return;
  if (ec) {
    // End of stream, reset, or the socket was closed by forceClose().
    handleClose();
    return;
  }
  // Bytes the callback leaves in input_ stay there and the next chunk is added behind them.
  input_.append(readChunk_.data(), n);
  if (messageCallback_) {
    messageCallback_(shared_from_this(), &input_, Timestamp::now());
  } else {
    input_.retrieveAll();
  }
  startRead();
}

void TcpConnection::send(const std::string& message) {
  if (state_.load() != kConnected) return;
  if (loop_->isInLoopThread()) {
    sendInLoop(message);
  } else {
    // The task owns a copy, since the caller's string may be gone when it runs.
    loop_->queueInLoop([self = shared_from_this(), message] { self->sendInLoop(message); });
  }
}

void TcpConnection::sendInLoop(std::string message) {
  loop_->assertInLoopThread();
  // Bytes accepted by send() before a shutdown() still go out.
  if (closed_) return;
  pending_.append(message);
  startWrite();
}

void TcpConnection::startWrite() {
  loop_->assertInLoopThread();
  // Two overlapping async_write calls could mix their bytes, so later data waits in pending_ for
  // handleWrite().
  if (writing_ || closed_) return;
  if (pending_.empty()) {
    if (state_.load() == kDisconnecting) {
      boost::system::error_code ignored;
      socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  // outgoing_ must not change while the write reads from it; new data goes to pending_ meanwhile.
  outgoing_.swap(pending_);
  pending_.clear();
  writing_ = true;
  boost::asio::async_write(socket_, boost::asio::buffer(outgoing_),
                           [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                             self->handleWrite(ec);
                           });
}

void TcpConnection::handleWrite(const boost::system::error_code& ec) {
  loop_->assertInLoopThread();
  writing_ = false;
  outgoing_.clear();
  if (closed_) return;
  if (ec) {
    // The peer is gone; the pending read reports the close.
    pending_.clear();
    forceCloseInLoop();
    return;
  }
  // Sends what gathered during the last write, or does the delayed half-close if nothing did.
  startWrite();
}

void TcpConnection::shutdown() {
  State expected = kConnected;
  // Only the first caller gets past this, and from here on send() refuses new data.
  if (!state_.compare_exchange_strong(expected, kDisconnecting)) return;
  loop_->runInLoop([self = shared_from_this()] { self->shutdownInLoop(); });
}

void TcpConnection::shutdownInLoop() {
  loop_->assertInLoopThread();
  if (!writing_) startWrite();  // shuts the writing side when nothing is pending
}

void TcpConnection::forceClose() {
  State s = state_.load();
  if (s != kConnected && s != kDisconnecting) return;
  loop_->queueInLoop([self = shared_from_this()] { self->forceCloseInLoop(); });
}

void TcpConnection::forceCloseInLoop() {
  loop_->assertInLoopThread();
  // Cancels the pending read, whose handler then runs handleClose().
  boost::system::error_code ignored;
  // closed_ stays false here, otherwise the cancelled read would return early and the close would
  // go unreported.
  socket_.close(ignored);
}

void TcpConnection::handleClose() {
  loop_->assertInLoopThread();
  if (closed_) return;
  closed_ = true;
  state_ = kDisconnected;
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The close callback may drop the owner's reference, so this one keeps the object alive to the
  // end.
  TcpConnectionPtr guard = shared_from_this();
  if (connectionCallback_) connectionCallback_(guard);
  if (closeCallback_) closeCallback_(guard);
  connectionCallback_ = nullptr;
  messageCallback_ = nullptr;
  closeCallback_ = nullptr;
}

}  // namespace netkit
