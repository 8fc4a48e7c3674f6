#pragma once

// The connections the server holds: HTTP sessions (session.cc) and the Unix
// connections that may hand client connections over (handover.cc).

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server_impl.h"

namespace kestrel {
namespace server {

namespace http = boost::beast::http;

// A connection the server holds: counted against the limit (or among the
// refusals) and known to the sweep and the stop. Each connection runs one
// chain of operations at a time, so it needs no strand; the sweep ends
// an operation that overran its deadline by shutting the socket down,
// which the chain sees as the end of the connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& impl, Socket socket, bool refusal);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // With m_impl.m_mutex held: ends the operation under way when its
  // deadline has passed, or when the server stops and nothing is being
  // answered.
  void Expire(Clock::rep now, bool stopping);

  // With m_impl.m_mutex held: a complete request is about to be granted.
  // False when the sweep or the stop ended the connection first; else the
  // connection is no longer theirs to end until the answer is out.
  bool ClaimLocked() {
    if (m_cut) return false;
    m_deadline.store(kNoDeadline);
    m_stoppable.store(false);
    return true;
  }

 protected:
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

  void Arm(Clock::duration d) { m_deadline.store((Clock::now() + d).time_since_epoch().count()); }
  void Disarm() { m_deadline.store(kNoDeadline); }
  // What this connection is doing may be cut short by a stop. Seen
  // against the stop flag, so that a stop that came meanwhile is not lost.
  bool Stoppable(bool yes) {
    m_stoppable.store(yes);
    return yes && m_impl.m_stopping.load();
  }
  void Close();
  Socket TakeSocket();

  Server& m_impl;
  Socket m_socket;
  const bool m_refusal;
  bool m_counted = true;  // false once its count passed to another
  std::atomic<Clock::rep> m_deadline{kNoDeadline};
  std::atomic<bool> m_stoppable{true};
  int m_fd = -1;       // the socket while open; guarded by m_impl.m_mutex
  bool m_cut = false;  // shut down by the sweep or the stop; guarded by m_impl.m_mutex
};

// HTTP on one connection, request after request. Reading and writing hold
// no thread; only a complete request runs the handler. Requests that can be
// answered at once are served in a loop, a bounded number in a row.
class Session : public Conn {
 public:
  Session(Server& impl, Socket socket, bool refusal);

  void Begin(const char* prefix, size_t size);
  // Answers with an error status and closes.
  void Refuse(int code);
  // The request waited for a slot and has it now: runs it, then goes on
  // with the connection.
  void RunQueued();
  // The request will not run (the server stops): closes.
  void Abandon();

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

  // Reads, runs and answers requests until one has to wait for the socket
  // or for a slot, the connection ends, or the turn is used up.
  void Serve(Server::Turn& turn, int served);
  void ServeTurn();
  // Parses what is buffered and what the socket has without waiting: true
  // once a request is complete; false when it waits for the socket (an
  // operation is under way that comes back here) or the connection ended.
  bool Parse();
  // True when the parser may be given what is buffered: the header is done
  // or whole in the buffer, or as long as it may be.
  bool HeaderInView();
  // Runs the handler and writes its answer: true when the answer is out and
  // the connection goes on at once.
  bool Answer(Server::Turn& turn);
  // The answer is out (or failed): false when the connection ends.
  bool Written(error_code ec, bool keep_alive);
  void WaitIdle();
  void Continue();
  void Failed(error_code ec);
  void Drain();

  boost::beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  size_t m_drained = 0;
  size_t m_scanned = 0;  // buffered bytes already searched for the header's end
};

// An accepted Unix connection: HTTP spoken on it, or client connections
// handed over through it. The first message tells which.
class Channel : public Conn {
 public:
  Channel(Server& impl, Socket socket) : Conn(impl, std::move(socket), false) {}

  void Begin() { Wait(); }

 private:
  void Wait();
  void Receive();
  // recvmsg with room for a few descriptors; received ones go to *fds.
  ssize_t ReceiveMessage(std::vector<UniqueFd>* fds);

  bool m_handing = false;
  std::array<char, 4096> m_data{};
};

}  // namespace server
}  // namespace kestrel
