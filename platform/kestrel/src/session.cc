#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>

#include "connection.h"

namespace kestrel {
namespace server {

Conn::Conn(Server& impl, Socket socket, bool refusal)
    : m_impl(impl), m_socket(std::move(socket)), m_refusal(refusal) {
  std::lock_guard<std::mutex> lock(m_impl.m_mutex);
  m_fd = m_socket.native_handle();
  m_impl.m_live.insert(this);
}

Conn::~Conn() {
  {
    std::lock_guard<std::mutex> lock(m_impl.m_mutex);
    m_impl.m_live.erase(this);
    if (m_refusal) {
      --m_impl.m_refusing;
    } else if (m_counted) {
      --m_impl.m_open;
    }
  }
  m_impl.CheckStopped();
}

void Conn::Expire(Clock::rep now, bool stopping) {
  const Clock::rep deadline = m_deadline.load();
  const bool due = (deadline != kNoDeadline && deadline <= now) || (stopping && m_stoppable.load());
  if (due && m_fd >= 0) {
    m_deadline.store(kNoDeadline);
    m_cut = true;
    ::shutdown(m_fd, SHUT_RDWR);
  }
}

void Conn::Close() {
  Disarm();
  std::lock_guard<std::mutex> lock(m_impl.m_mutex);
  m_fd = -1;
  error_code ec;
  m_socket.close(ec);
}

Socket Conn::TakeSocket() {
  Disarm();
  std::lock_guard<std::mutex> lock(m_impl.m_mutex);
  m_fd = -1;
  return std::move(m_socket);
}

Session::Session(Server& impl, Socket socket, bool refusal)
    : Conn(impl, std::move(socket), refusal) {
  // Reads and writes are tried at once and waited for only when the socket
  // is not ready.
  error_code ec;
  m_socket.non_blocking(true, ec);
}

void Session::Begin(const char* prefix, size_t size) {
  if (size > 0) {
    m_buffer.commit(asio::buffer_copy(m_buffer.prepare(size), asio::buffer(prefix, size)));
  }
  ServeTurn();
}

void Session::Refuse(int code) {
  Stoppable(true);
  auto res = std::make_shared<http::response<http::empty_body>>(
      http::int_to_status(static_cast<unsigned>(code)), 11);
  res->result(static_cast<unsigned>(code));
  res->reason(HttpMsgUtility::DefaultReason(code));
  res->keep_alive(false);
  res->prepare_payload();
  Arm(kRefuseTimeout);
  auto self = Self();
  http::async_write(m_socket, *res, [self, res](error_code ec, size_t) {
    if (ec) return self->Close();
    self->m_socket.shutdown(Socket::shutdown_send, ec);
    self->Arm(kDrainTimeout);
    self->m_buffer.consume(self->m_buffer.size());
    self->Drain();
  });
}

void Session::RunQueued() {
  Server::Turn turn(m_impl);
  m_impl.Resume(turn);
  if (Answer(turn)) Serve(turn, 1);
}

void Session::Abandon() {
  auto self = Self();
  asio::post(*m_impl.m_io, [self] { self->Close(); });
}

void Session::ServeTurn() {
  Server::Turn turn(m_impl);
  Serve(turn, 0);
}

// Each pass of the loop is one request; whatever has to wait comes back
// through a completion handler, so the stack stays as deep as one request
// however many a client sends in a row.
void Session::Serve(Server::Turn& turn, int served) {
  for (;;) {
    if (!m_parser) {
      if (Stoppable(true)) return Close();
      if (m_buffer.size() == 0) return WaitIdle();
      if (served >= kRequestsPerTurn) {
        // Pipelined: the next one waits behind what the thread has ready.
        auto self = Self();
        asio::post(*m_impl.m_io, [self] { self->ServeTurn(); });
        return;
      }
      // The parser comes when the next request begins.
      m_parser.emplace();
      m_parser->header_limit(kHeaderLimit);
      m_parser->body_limit(m_impl.m_maxBody);
      m_scanned = 0;
      Arm(kHeaderTimeout);
    }
    if (!Parse()) return;
    switch (m_impl.Acquire(Self(), turn)) {
      case Server::Grant::kRun:
        break;
      case Server::Grant::kQueued:
        return;
      case Server::Grant::kClosed:
        m_parser.reset();
        return Close();
    }
    ++served;
    if (!Answer(turn)) return;
  }
}

// Between requests the connection costs its descriptor and a small buffer.
void Session::WaitIdle() {
  m_buffer.shrink_to_fit();  // empty: the last request's room goes
  Arm(kIdleTimeout);
  auto self = Self();
  m_socket.async_read_some(m_buffer.prepare(kIdleRead), [self](error_code ec, size_t n) {
    if (ec) return self->Close();
    self->m_buffer.commit(n);
    self->ServeTurn();
  });
}

// Reads what the socket has without waiting and parses it; waits for more
// only when the socket has nothing yet. A request that arrives in one piece
// is thus read, served and answered in one go.
bool Session::Parse() {
  bool ended = false;  // the client has ended its side
  for (;;) {
    if (m_buffer.size() > 0 && (ended || HeaderInView())) {
      const bool header_was_done = m_parser->is_header_done();
      error_code ec;
      const size_t used = m_parser->put(m_buffer.data(), ec);
      m_buffer.consume(used);
      if (used > 0) m_scanned = 0;
      if (ec && ec != http::error::need_more) {
        Failed(ec);
        return false;
      }
      if (m_parser->is_done()) return true;
      if (!header_was_done && m_parser->is_header_done()) {
        Arm(kBodyTimeout);
        if (boost::beast::iequals(m_parser->get()[http::field::expect], "100-continue")) {
          Continue();
          return false;
        }
      }
      if (!ec && used > 0) continue;
    }
    if (ended) {
      if (!m_parser->got_some()) {  // the client left between requests
        Close();
        return false;
      }
      error_code ec;
      m_parser->put_eof(ec);
      if (!ec && m_parser->is_done()) return true;
      Failed(ec ? ec : http::error::partial_message);
      return false;
    }
    error_code ec;
    const size_t n = m_socket.read_some(m_buffer.prepare(boost::beast::read_size(m_buffer, 65536)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto self = Self();
      m_socket.async_read_some(m_buffer.prepare(boost::beast::read_size(m_buffer, 65536)),
                               [self](error_code rec, size_t got) {
                                 if (rec == asio::error::eof) return self->ServeTurn();
                                 if (rec) return self->Close();
                                 self->m_buffer.commit(got);
                                 self->ServeTurn();
                               });
      return false;
    }
    if (ec == asio::error::eof) {
      ended = true;
      continue;
    }
    if (ec) {
      Close();
      return false;
    }
    m_buffer.commit(n);
  }
}

// Beast checks a request line as far as the first piece it is given
// reaches, then waits for the end of the header. What it found wrong in a
// header cut short by the end of the stream thus hung on how the bytes were
// split; given the header only once it is whole (or at its limit, or at the
// end of the stream), it answers the same however they arrive.
bool Session::HeaderInView() {
  if (m_parser->is_header_done()) return true;
  const auto data = m_buffer.data();
  const char* p = static_cast<const char*>(data.data());
  const size_t n = data.size();
  if (n >= kHeaderLimit) return true;
  // The header ends at its first empty line: found line end by line end,
  // a few per request.
  const char* const end = p + n;
  for (const char* q = p + m_scanned; q < end; ++q) {
    q = static_cast<const char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
    if (q == nullptr) break;
    if (q - p >= 3 && q[-1] == '\r' && q[-2] == '\n' && q[-3] == '\r') return true;
  }
  m_scanned = n;
  return false;
}

// The client waits for a go-ahead before it sends the body.
void Session::Continue() {
  auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                              m_parser->get().version());
  auto self = Self();
  http::async_write(m_socket, *go, [self, go](error_code ec, size_t) {
    if (ec) return self->Close();
    self->ServeTurn();
  });
}

bool Session::Answer(Server::Turn& turn) {
  http::request<http::string_body> req = m_parser->release();
  m_parser.reset();
  HttpRequestMsg request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.path = request.target.substr(0, request.target.find('?'));
  request.version = static_cast<int>(req.version());
  for (const auto& field : req) {
    request.headers[std::string(field.name_string())] = std::string(field.value());
  }
  request.body = std::move(req.body());
  request.socket_fd = m_socket.native_handle();
  HttpResponseMsg response;
  try {
    m_impl.m_handler->HandlePartialBody(request, response, request.body, kBodyComplete);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrel: handler failed: %s\n", e.what());
    response.Reset();
    HttpMsgUtility::SetDefaultStatusCode(response, 500);
  }
  m_impl.Release(turn);

  auto res = std::make_shared<http::response<http::string_body>>(
      http::int_to_status(static_cast<unsigned>(response.status_code)), req.version());
  if (response.status_code < 100 || response.status_code > 999) {
    res->result(http::status::internal_server_error);
  } else {
    res->result(static_cast<unsigned>(response.status_code));
    res->reason(response.reason);
  }
  for (const auto& header : response.headers) res->set(header.first, header.second);
  res->body() = std::move(response.body);
  res->keep_alive(req.keep_alive());
  res->prepare_payload();
  // Written at once when the socket takes it all (the usual case); else the
  // rest goes out as the client reads.
  auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
  error_code ec;
  while (!ec && !sr->is_done()) http::write_some(m_socket, *sr, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    Arm(kWriteTimeout);
    auto self = Self();
    http::async_write(m_socket, *sr, [self, res, sr](error_code wec, size_t) {
      if (self->Written(wec, res->keep_alive())) self->ServeTurn();
    });
    return false;
  }
  return Written(ec, res->keep_alive());
}

bool Session::Written(error_code ec, bool keep_alive) {
  Disarm();
  if (ec || !keep_alive || m_impl.m_stopping.load()) {
    if (!ec) m_socket.shutdown(Socket::shutdown_send, ec);
    Close();
    return false;
  }
  return true;
}

// A deadline or a stop shuts the socket down: the read then ends as at the
// end of the stream, and the connection closes without an answer.
void Session::Failed(error_code ec) {
  m_parser.reset();
  if (ec == http::error::body_limit) return Refuse(413);
  if (ec == http::error::header_limit) return Refuse(431);
  if (ec.category() == error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refuse(400);
  }
  Close();  // end of stream or a broken connection
}

void Session::Drain() {
  auto self = Self();
  m_socket.async_read_some(m_buffer.prepare(4096), [self](error_code ec, size_t n) {
    self->m_drained += n;
    if (ec || self->m_drained >= kDrainLimit) return self->Close();
    self->Drain();
  });
}

}  // namespace server
}  // namespace kestrel
