#pragma once

// A keep-alive HTTP/1.1 client on a Unix socket (Boost.Beast), for tests
// and benchmarks that talk to the event service as the front web server
// does. Every send and receive waits the connect limit at most.

#include <chrono>
#include <memory>
#include <string>

namespace testkit {

class HttpClient {
 public:
  enum class Method { Get, Post };

  HttpClient();
  // Connects at once; see ok().
  explicit HttpClient(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connect(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60));
  // Connected, and no exchange has failed since.
  bool ok() const;

  // A request with the SOAP content type when it is a POST.
  bool Send(Method method, const std::string& target, const std::string& body);
  // The next response (bodies up to 64 MiB); false when none could be read.
  bool Receive(int* status, std::string* body);
  // The next response's body when its status is 200.
  bool ReceiveOk(std::string* body);

  bool Post(const std::string& target, const std::string& body, int* status, std::string* out);
  bool PostOk(const std::string& target, const std::string& body, std::string* out);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace testkit
