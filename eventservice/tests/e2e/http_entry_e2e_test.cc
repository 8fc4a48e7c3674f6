// The built program on its socket: what it answers before any operation runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"
#include "testkit/net.h"

namespace {

const char kServer[] = "ONVIF Event Service";

// The action is inserted without escaping, so it must not contain XML special characters.
std::string Envelope(const std::string& action) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://www.w3.org/2005/08/addressing\"><s:Header><a:Action>" +
         action + "</a:Action></s:Header><s:Body/></s:Envelope>";
}
// Well-formed, but an action the service never serves.
const std::string kUnservedAction =
    "http://www.onvif.org/ver10/events/wsdl/EventPortType/GetServiceCapabilitiesRequest";

// Starts a service for each test on a path where a socket file already lies, and requires exit
// status 0 afterwards, so every test here also covers startup over a stale socket and an orderly
// stop.
class HttpEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(service_.root().empty());
    // Must come before Start: once the service has bound the path, this bind would fail.
    LeaveStaleSocket();
    ASSERT_TRUE(service_.Start()) << service_.Output();
  }
  void TearDown() override {
    int status = service_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << service_.Output();
  }
  // A socket file as a crashed earlier run leaves it: the program replaces it.
  void LeaveStaleSocket() {
    // Closing a bound Unix socket does not remove its file, so when fd goes out of scope the path
    // remains with nobody behind it.
    const testkit::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes into the zeroed struct keeps the path terminated.
    std::strncpy(addr.sun_path, service_.SocketPath().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // Returns curl's result with out holding the status code and body size, such as "404 0".
  // --data-binary sends the file byte for byte, which the tests of exact body sizes rely on.
  e2e::CurlResult Post(const std::string& path, const std::string& body_file,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--unix-socket", service_.SocketPath(), "-o", "/dev/null", "-w",
                                     "%{http_code} %{size_download}", "-H",
                                     "Content-Type: application/soap+xml; charset=utf-8",
                                     "--data-binary", "@" + body_file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://localhost" + path);
    return e2e::RunCurl(args);
  }

  e2e::ServiceProcess service_;
};

// The last two rows sit on either side of the size limit: 65536 spaces are accepted and then
// answered 500 like other unusable bodies, while 65537 are refused with 413. The 500 answers name
// the server; the 404 and 413 ones do not.
TEST_F(HttpEntryTest, AnswersWhatItCannotServe) {
  struct Case { const char* name; std::string path; std::string body; std::string want; bool server; };
  const Case cases[] = {
      {"empty body", "/onvif/event_service", "", "500 0", true},
      {"malformed body", "/onvif/event_service", "<s:Envelope><s:Body>", "500 0", true},
      {"unserved action", "/onvif/event_service", Envelope(kUnservedAction), "500 0", true},
      {"unserved action, second route", "/Subscription?Idx=1", Envelope(kUnservedAction), "500 0", true},
      {"another path", "/onvif/device_service", Envelope(kUnservedAction), "404 0", false},
      {"body over 65536 bytes", "/onvif/event_service", std::string(65537, ' '), "413 0", false},
      {"body of 65536 bytes", "/onvif/event_service", std::string(65536, ' '), "500 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = e2e::WriteFile(service_.root(), "body.xml", c.body);
    e2e::CurlResult r = Post(c.path, file);
    // Without --fail curl exits 0 on HTTP error codes too, so this checks that a complete reply
    // arrived, whatever its status.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(e2e::HeaderValue(r.headers, "Server"), c.server ? kServer : "");
    EXPECT_EQ(e2e::HeaderValue(r.headers, "Content-Length"), "0");
  }
  EXPECT_NE(service_.Output().find("soapmsg_parse fail"), std::string::npos);
}

TEST_F(HttpEntryTest, AnswersEveryRequestOnOneKeepAliveConnection) {
  std::string file = e2e::WriteFile(service_.root(), "body.xml", Envelope(kUnservedAction));
  // One curl run with five URLs keeps its connection between them, and num_connects counts the new
  // connections made for each transfer. The single -o covers only the first URL; later bodies
  // would go to standard output, so the exact comparison below also requires them to be empty.
  std::vector<std::string> args = {"--unix-socket", service_.SocketPath(), "-o", "/dev/null", "-w",
                                   "%{http_code} %{num_connects};", "--data-binary", "@" + file};
  for (int i = 0; i < 5; ++i) args.push_back("http://localhost/onvif/event_service");
  e2e::CurlResult r = e2e::RunCurl(args);
  EXPECT_EQ(r.exit_code, 0);
  // One connection made for the first request, reused by the other four.
  EXPECT_EQ(r.out, "500 1;500 0;500 0;500 0;500 0;");
}

// The front web server runs as another user and must be able to connect.
TEST_F(HttpEntryTest, LetsAnotherUserConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // Connecting to a Unix socket needs search permission on the directories leading to it. Opening
  // these leaves the socket file's own mode as what the test checks.
  for (const std::string& dir : {service_.root(), service_.root() + "/var", service_.root() + "/var/run"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  const std::string request =
      "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strncpy(un.sun_path, service_.SocketPath().c_str(), sizeof(un.sun_path) - 1);
  // Only the child gives up root, as the parent could not regain it for the other tests. It drops
  // groups, then gid, then uid, because after setuid it may no longer change the other two. Exit
  // codes name the failed step: 2 switching user, 3 connecting, 4 writing, 5 the reply.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // nobody:nogroup
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) _exit(3);
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) _exit(4);
    char reply[64] = {};
    ssize_t n = read(fd, reply, sizeof(reply) - 1);
    // The 12 characters compared are exactly "HTTP/1.1 404", the status expected for a path that
    // is not served.
    _exit(n > 0 && std::strncmp(reply, "HTTP/1.1 404", 12) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A front server hands client TCP connections over the Unix socket, one
// descriptor per message with one byte of data; HTTP is served on each.
TEST_F(HttpEntryTest, ServesTcpConnectionsHandedOverTheSocket) {
  const testkit::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  // The port was left at 0, so the kernel chose it at bind; it has to be read back before the URL
  // can be built.
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  const testkit::UniqueFd channel = testkit::ConnectUnix(service_.SocketPath());
  ASSERT_TRUE(channel);

  std::string body = e2e::WriteFile(service_.root(), "body.xml", Envelope(kUnservedAction));
  std::string missing = e2e::WriteFile(service_.root(), "other.xml", "x");
  // Two clients, each handed over on the same channel; the first sends two
  // requests on its connection.
  struct Client { std::vector<std::string> args; std::string want; };
  // Both URLs of the first client share a host and port, so curl reuses its connection. Only one
  // accept is made per client; a second connection would wait in the listener's backlog and never
  // reach the service.
  const Client clients[] = {
      {{"-o", "/dev/null", "-w", "%{http_code};", "--data-binary", "@" + body, url + "/onvif/event_service",
        url + "/Subscription?Idx=7"},
       "500;500;"},
      {{"-o", "/dev/null", "-w", "%{http_code};", "--data-binary", "@" + missing, url + "/nowhere"}, "404;"},
  };
  for (const Client& c : clients) {
    e2e::CurlResult result;
    // curl blocks until it is answered, and that takes the accept and hand-over done by this
    // thread, so it runs on its own. result may be read only after the join.
    std::thread curl([&] { result = e2e::RunCurl(c.args); });
    testkit::UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) curl.join();  // never leave the thread running past the assertion
    ASSERT_TRUE(conn);
    // EXPECT rather than ASSERT, since returning here would destroy a thread not yet joined, which
    // terminates the process.
    EXPECT_TRUE(e2e::HandOver(channel.get(), conn.get()));
    // While this copy stayed open, a close by the service would not end the connection for curl.
    conn.reset();  // the service has its own copy now
    curl.join();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, c.want);
  }
}

}  // namespace
