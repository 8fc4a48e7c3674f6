// Publishes one event on the event service's internal hub, as the camera's
// daemons do: "pub TOPIC\r\nCONTENT\r\n" to TCP port 9999.
//
//   hub-pub [-h HOST] [-p PORT] [TOPIC [CONTENT]]

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port = "9999";
  int opt;
  while ((opt = getopt(argc, argv, "h:p:")) != -1) {
    if (opt == 'h') host = optarg;
    else if (opt == 'p') port = optarg;
    else {
      std::fprintf(stderr, "usage: %s [-h HOST] [-p PORT] [TOPIC [CONTENT]]\n", argv[0]);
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
  size_t sent = 0;
  while (sent < line.size()) {
    ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      std::fprintf(stderr, "hub-pub: send: %s\n", std::strerror(errno));
      close(fd);
      return 1;
    }
    sent += static_cast<size_t>(n);
  }
  // The hub sends nothing back to a publisher, so a plain close delivers
  // everything sent before its FIN.
  close(fd);
  std::printf("published \"%s\" on %s:%s\n", topic.c_str(), host.c_str(), port.c_str());
  return 0;
}
