// The HTTP layer serving one connection whose bytes are the fuzz input,
// through the public API only: a real server on a socket under a private
// folder, a real connection per input that sends the input and then ends
// its writing side. An input that begins with a NUL byte asks for depth:
// the next two bytes (big-endian) are a count K, and the first request of
// the bytes after them is sent K times in all, followed by the rest, so
// that a short input reaches a pipeline of tens of thousands of requests
// (at most 4 MiB in all; without a whole first request the bytes after
// the count are sent as they are). The same bytes are read whole by
// Beast's request parser (the reference) with the server's body limit:
// - the handler gets exactly the reference's complete requests, in order,
//   each body within the limit and each path its target without the query;
// - every byte that comes back is an HTTP response (1xx interim answers
//   aside, one per handled request, in order, then at most one refusal,
//   413 exactly when the body was over the limit);
// - no connection slot is left behind: now and then every slot is taken
//   at once by fresh connections, and each of them is served.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// With ASan, GCC takes the optional content length inside Beast's parser
// for uninitialized where this file drives the parser by hand.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_util.h"
#include "kestrel/fd_http_server.h"
#include "kestrel/http_dispatcher.h"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr unsigned kMaxBody = 2048;
// Limits on waits that only a hung server reaches.
constexpr int kAnswerLimitMs = 60000;

struct Seen {
  std::string method, target, path, body;
};

class Recorder : public kestrel::IHttpRequestHandler {
 public:
  void HandlePartialBody(kestrel::HttpRequestMsg& request, kestrel::HttpResponseMsg& response,
                         const std::string&, int state) override {
    FUZZ_CHECK(state == kestrel::kBodyComplete, "handler called with state %d", state);
    FUZZ_CHECK(request.body.size() <= kMaxBody, "handler got a body of %zu bytes", request.body.size());
    FUZZ_CHECK(request.path == request.target.substr(0, request.target.find('?')),
               "path '%s' is not the target '%s' without its query", request.path.c_str(), request.target.c_str());
    FUZZ_CHECK(request.HasConnection(), "request without its connection");
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back(Seen{request.method, request.target, request.path, request.body});
    }
    response.body = "seen " + std::to_string(request.body.size());
    response.headers["Server"] = "fuzz";
  }
  std::vector<Seen> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Seen> out;
    out.swap(m_seen);
    return out;
  }

 private:
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

class SlotProbe : public kestrel::IHttpRequestHandler {
 public:
  void HandlePartialBody(kestrel::HttpRequestMsg&, kestrel::HttpResponseMsg& response, const std::string&,
                         int) override {
    response.body = "slot";
  }
};

struct Server {
  std::string dir, path;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<kestrel::FDHTTPServer> server;
};

// Never destroyed: libFuzzer may end the process at any point.
Server* g_server = nullptr;

int Connect() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", g_server->path.c_str());
  FUZZ_CHECK(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
             "cannot connect to %s: %s", g_server->path.c_str(), std::strerror(errno));
  return fd;
}

// Sends data (then ends the writing side) while reading the answer, until
// the server closes. The server may stop reading early (a refusal).
std::string Exchange(const std::string& data) {
  int fd = Connect();
  size_t sent = 0;
  bool writing = true;
  if (data.empty()) {
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  std::string answer;
  // Read in large pieces, so that answers to a deep pipeline never fill
  // the socket and hold the server back.
  std::vector<char> buf(65536);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "no end of the answer within %d ms (%zu of %zu bytes sent)", kAnswerLimitMs, sent,
               data.size());
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == data.size()) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed (a reset after unread input counts as closed)
      }
    }
  }
  close(fd);
  return answer;
}

// Takes every slot at once with fresh connections, each asking once and
// keeping its connection; every one must be answered.
void CheckSlots() {
  const int n = kestrel::FDHTTPServer::kMaxConnections;
  std::vector<int> fds;
  std::vector<std::string> answers(n);
  const std::string ask = "GET /slot HTTP/1.1\r\nHost: fuzz\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    fds.push_back(Connect());
    FUZZ_CHECK(send(fds.back(), ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size()),
               "slot probe send failed");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
  int done = 0;
  std::vector<bool> finished(n, false);
  while (done < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "only %d of %d connections served at once: a slot was left behind", done, n);
    std::vector<pollfd> p;
    for (int i = 0; i < n; ++i) p.push_back(pollfd{fds[i], static_cast<short>(finished[i] ? 0 : POLLIN), 0});
    if (poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (finished[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[1024];
      ssize_t got = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      FUZZ_CHECK(got != 0, "slot probe connection closed without an answer");
      if (got < 0) continue;
      answers[i].append(buf, static_cast<size_t>(got));
      if (answers[i].find("slot") != std::string::npos) {
        finished[i] = true;
        ++done;
      }
    }
  }
  for (int fd : fds) close(fd);
}

// At exit: a last slot check, then the server stops and waits for every
// connection thread, so that nothing of theirs is still in use when leaks
// are looked for.
void CheckSlotsAndStop() {
  CheckSlots();
  g_server->server.reset();
}

void SetUp() {
  g_server = new Server;
  g_server->dir = fuzz::MakeTempDir("http");
  g_server->path = g_server->dir + "/http.sck";
  auto dispatcher = std::make_shared<kestrel::HttpRequestDispatcher>();
  dispatcher->RegisterHandler("POST", "/onvif/event_service", g_server->recorder);
  dispatcher->RegisterHandler("POST", "/Subscription", g_server->recorder);
  dispatcher->RegisterHandler("GET", "/slot", std::make_shared<SlotProbe>());
  g_server->server.reset(new kestrel::FDHTTPServer(dispatcher, g_server->path, kMaxBody));
  FUZZ_CHECK(g_server->server->Start(true) == 0, "server does not start on %s", g_server->path.c_str());
  std::atexit(CheckSlotsAndStop);
}

// What the server is expected to do with the whole input.
struct Expected {
  std::vector<Seen> requests;  // handed to the dispatcher, in order
  std::vector<bool> routed;    // request i reaches the recorder
  int refusal = 0;             // 0: none; 413: body over the limit; 400: any other refusal (4xx)
};

// Reads the request that begins at *off in input, with the server's
// limits, and moves *off past what it took.
error_code ReadRequest(const std::string& input, size_t* off, http::request_parser<http::string_body>* parser) {
  parser->body_limit(kMaxBody);
  parser->eager(true);
  error_code ec;
  for (;;) {
    if (parser->is_done()) break;
    const size_t n = parser->put(boost::asio::buffer(input.data() + *off, input.size() - *off), ec);
    *off += n;
    if (ec == http::error::need_more || (!ec && n == 0 && !parser->is_done())) {
      // Everything there is was given: more is needed than will come.
      ec = {};
      if (n == 0 || *off == input.size()) {
        parser->put_eof(ec);
        if (!ec && !parser->is_done()) ec = http::error::partial_message;
        break;
      }
      continue;
    }
    if (ec) break;
  }
  return ec;
}

constexpr size_t kMaxStream = 4 << 20;

// The bytes the connection sends for one input (see the top of the file).
std::string Stream(const uint8_t* data, size_t size) {
  if (size < 3 || data[0] != 0) return std::string(reinterpret_cast<const char*>(data), size);
  size_t repeats = (static_cast<size_t>(data[1]) << 8) | data[2];
  std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  size_t first = 0;
  http::request_parser<http::string_body> parser;
  if (ReadRequest(rest, &first, &parser) || first == 0 || rest.size() >= kMaxStream) return rest;
  // K copies of the first request in all (none asked counts as one).
  repeats = std::max<size_t>(1, std::min(repeats, (kMaxStream - rest.size()) / first + 1));
  std::string out;
  out.reserve(first * (repeats - 1) + rest.size());
  for (size_t i = 1; i < repeats; ++i) out.append(rest, 0, first);
  out.append(rest);
  return out;
}

Expected Reference(const std::string& input) {
  Expected e;
  size_t off = 0;
  while (off < input.size()) {
    http::request_parser<http::string_body> parser;
    const error_code ec = ReadRequest(input, &off, &parser);
    if (ec) {
      if (ec == http::error::partial_message || ec == http::error::end_of_stream) return e;
      e.refusal = ec == http::error::body_limit ? 413 : 400;
      return e;
    }
    const auto& req = parser.get();
    Seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.path = s.target.substr(0, s.target.find('?'));
    s.body = req.body();
    e.routed.push_back(s.method == "POST" && (s.path == "/onvif/event_service" || s.path == "/Subscription"));
    e.requests.push_back(s);
    if (!req.keep_alive()) return e;
  }
  return e;
}

}  // namespace

// libFuzzer's own mutations; only libFuzzer defines it (the replay
// programs never mutate).
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

// A deeper pipeline reaches no new code, so libFuzzer would keep a large
// count only by chance: one mutation in 32 asks for depth instead, with a
// count spread evenly over 1 to 65,535 on a log scale. The others keep a
// count below 256, so that deep inputs kept in the corpus do not slow
// every run made from them.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand rng(seed);
  if (rng() % 32 != 0 || maxSize < 3) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (size >= 3 && data[0] == 0) data[1] = 0;
    return size;
  }
  if (size < 3 || data[0] != 0) {
    size = std::min(size, maxSize - 3);
    std::memmove(data + 3, data, size);
    data[0] = 0;
    size += 3;
  }
  const unsigned bits = static_cast<unsigned>(rng() % 16);
  const unsigned repeats = (1u << bits) + static_cast<unsigned>(rng() % (1u << bits));
  data[1] = static_cast<uint8_t>(repeats >> 8);
  data[2] = static_cast<uint8_t>(repeats & 0xff);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  if (g_server == nullptr) SetUp();
  const std::string input = Stream(data, size);
  const Expected expected = Reference(input);
  const std::string answer = Exchange(input);
  const std::vector<Seen> seen = g_server->recorder->Take();

  size_t routed = 0;
  for (bool r : expected.routed) routed += r;
  FUZZ_CHECK(seen.size() == routed, "handler got %zu requests, the reference reads %zu", seen.size(), routed);
  for (size_t i = 0, j = 0; i < expected.requests.size(); ++i) {
    if (!expected.routed[i]) continue;
    const Seen& a = seen[j++];
    const Seen& b = expected.requests[i];
    FUZZ_CHECK(a.method == b.method && a.target == b.target && a.body == b.body,
               "request %zu differs from the reference (%s %s, %zu body bytes)", i, b.method.c_str(),
               b.target.c_str(), b.body.size());
  }

  // The answer: responses, one per request, then perhaps one refusal.
  size_t off = 0, finals = 0;
  int last_status = 0;
  while (off < answer.size()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    if (finals < expected.requests.size() && expected.requests[finals].method == "HEAD") parser.skip(true);
    error_code ec;
    for (;;) {
      if (parser.is_done()) break;
      const size_t n = parser.put(boost::asio::buffer(answer.data() + off, answer.size() - off), ec);
      off += n;
      if (ec == http::error::need_more || (!ec && n == 0 && !parser.is_done())) {
        ec = {};
        if (n == 0 || off == answer.size()) {
          parser.put_eof(ec);
          break;
        }
        continue;
      }
      if (ec) break;
    }
    FUZZ_CHECK(!ec && parser.is_done(), "the answer is not HTTP at byte %zu: %s", off, ec.message().c_str());
    const unsigned status = parser.get().result_int();
    FUZZ_CHECK(status >= 100 && status <= 599, "status %u", status);
    if (status < 200) continue;
    FUZZ_CHECK(finals <= expected.requests.size(), "a response after the refusal");
    if (finals < expected.requests.size()) {
      const unsigned want = expected.routed[finals] ? 200 : 404;
      FUZZ_CHECK(status == want, "response %zu has status %u, expected %u", finals, status, want);
    } else {
      FUZZ_CHECK(expected.refusal != 0, "an extra response with status %u", status);
      FUZZ_CHECK(status >= 400 && status < 500, "a refusal with status %u", status);
      if (expected.refusal == 413) FUZZ_CHECK(status == 413, "a body over the limit refused with %u", status);
    }
    last_status = static_cast<int>(status);
    ++finals;
  }
  const size_t want_finals = expected.requests.size() + (expected.refusal != 0 ? 1 : 0);
  FUZZ_CHECK(finals == want_finals, "%zu responses, expected %zu (last status %d)", finals, want_finals, last_status);

  if (++runs % 64 == 1) CheckSlots();
  return 0;
}
