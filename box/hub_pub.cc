// Publishes one event on the event service's internal hub, as the camera's
// daemons do: "pub TOPIC\r\nCONTENT\r\n" to TCP port 9999.
//
//   hub-pub [-h HOST] [-p PORT] [-s] [TOPIC [CONTENT]]
//
// With -s it stays connected, as a daemon does, and reads counts from
// standard input, one a line: each publishes that many events at once and
// prints the total sent so far, so that a driver knows what the hub has been
// given.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Most events one line of standard input may ask for at once.
constexpr unsigned long kMaxBurst = 100000;

// Sends all of TEXT; closes FD and says why when the hub is gone.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "hub-pub: send: %s\n", std::strerror(errno));
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "9999";
  bool stream = false;
  int opt;
  while ((opt = getopt(argc, argv, "h:p:s")) != -1) {
    if (opt == 'h') host = optarg;
    else if (opt == 'p') port = optarg;
    else if (opt == 's') stream = true;
    else {
      std::fprintf(stderr, "usage: %s [-h HOST] [-p PORT] [-s] [TOPIC [CONTENT]]\n", argv[0]);
      return 2;
    }
  }
  const std::string topic = optind < argc ? argv[optind] : "motion";
  const std::string content = optind + 1 < argc ? argv[optind + 1] : "1";
  if (topic.find_first_of("\r\n") != std::string::npos || content.find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "hub-pub: topic and content must be single lines\n");
    return 2;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    std::fprintf(stderr, "hub-pub: %s: %s\n", host.c_str(), gai_strerror(rc));
    return 1;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    std::fprintf(stderr, "hub-pub: cannot connect to %s:%s: %s\n", host.c_str(), port.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string line = "pub " + topic + "\r\n" + content + "\r\n";
  if (!stream) {
    if (!SendAll(fd, line)) return 1;
    // The hub sends nothing back to a publisher, so a plain close delivers
    // everything sent before its FIN.
    close(fd);
    std::printf("published \"%s\" on %s:%s\n", topic.c_str(), host.c_str(), port.c_str());
    return 0;
  }
  unsigned long long total = 0;
  char request[64];
  while (std::fgets(request, sizeof request, stdin) != nullptr) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(request, &end, 10);
    if (end == request || n > kMaxBurst) {
      std::fprintf(stderr, "hub-pub: a line of standard input is a count from 0 to %lu\n", kMaxBurst);
      close(fd);
      return 2;
    }
    std::string burst;
    burst.reserve(line.size() * n);
    for (unsigned long i = 0; i < n; ++i) burst += line;
    if (!SendAll(fd, burst)) return 1;
    total += n;
    std::printf("%llu\n", total);
    std::fflush(stdout);
  }
  close(fd);
  return 0;
}
