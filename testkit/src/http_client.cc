/*
 * Sends requests and reads responses over one Unix socket with Beast's blocking calls. Send and
 * Receive share the connected flag: the first failed exchange clears it, and later calls then
 * return false without touching the socket. The Post variants chain the two, so a failed send
 * leaves the caller's outputs untouched.
 */
#include "testkit/http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testkit {

namespace http = boost::beast::http;

struct HttpClient::Impl {
  boost::asio::io_context io;
  // Built from io, so io must be declared before it.
  boost::asio::local::stream_protocol::socket socket{io};
  // Kept across calls: a read can take in bytes beyond the current response, and the next Receive
  // starts with them.
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

HttpClient::HttpClient() : m_impl(new Impl) {}

HttpClient::HttpClient(const std::string& path, std::chrono::seconds limit) : HttpClient() {
  Connect(path, limit);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
HttpClient::~HttpClient() = default;

bool HttpClient::Connect(const std::string& path, std::chrono::seconds limit) {
  boost::system::error_code ec;
  m_impl->socket.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
  if (ec) return false;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  m_impl->connected = true;
  return true;
}

bool HttpClient::ok() const { return m_impl->connected; }

bool HttpClient::Send(Method method, const std::string& target, const std::string& body) {
  if (!m_impl->connected) return false;
  http::request<http::string_body> req{method == Method::Post ? http::verb::post : http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  if (method == Method::Post) req.set(http::field::content_type, "application/soap+xml; charset=utf-8");
  req.keep_alive(true);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(m_impl->socket, req, ec);
  if (ec) m_impl->connected = false;
  return !ec;
}

bool HttpClient::Receive(int* status, std::string* body) {
  if (!m_impl->connected) return false;
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is lower, 8 MiB; a body above the limit makes the
  // read fail.
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(m_impl->socket, m_impl->buffer, parser, ec);
  if (ec) {
    m_impl->connected = false;
    return false;
  }
  *status = parser.get().result_int();
  *body = std::move(parser.get().body());
  return true;
}

bool HttpClient::ReceiveOk(std::string* body) {
  int status = 0;
  // Another status returns false too, but the body is filled in and the connection stays usable.
  return Receive(&status, body) && status == 200;
}

bool HttpClient::Post(const std::string& target, const std::string& body, int* status, std::string* out) {
  return Send(Method::Post, target, body) && Receive(status, out);
}

bool HttpClient::PostOk(const std::string& target, const std::string& body, std::string* out) {
  return Send(Method::Post, target, body) && ReceiveOk(out);
}

}  // namespace testkit
