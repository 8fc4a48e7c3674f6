#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace e2e {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool CanConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// Waits for a child with a deadline; the status, or -1 on timeout.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RemoveTree(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) WaitChild(pid, std::chrono::seconds(30));
}

}  // namespace

std::vector<std::string> ProgramCommand() {
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("CAMERA_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  const char* program = std::getenv("EVENTSERVICE_BIN");
  argv.push_back(program != nullptr && *program != '\0' ? program : EVENTSERVICE_BIN);
  return argv;
}

ServiceProcess::ServiceProcess() {
  char tmpl[] = "/tmp/es.XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    m_root = tmpl;
    mkdir((m_root + "/var").c_str(), 0755);
    mkdir((m_root + "/var/run").c_str(), 0755);
  }
}

ServiceProcess::~ServiceProcess() {
  Stop();
  if (!m_root.empty()) RemoveTree(m_root);
}

bool ServiceProcess::Start() {
  if (m_root.empty() || m_pid > 0) return false;
  std::string log = m_root + "/output.log";
  std::vector<std::string> command = ProgramCommand();
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    setenv("CAMERA_ROOT", m_root.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  m_pid = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(SocketPath())) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServiceProcess::Stop() {
  if (m_pid <= 0) return -1;
  kill(m_pid, SIGTERM);
  int status = WaitChild(m_pid, std::chrono::seconds(60));
  if (status == -1) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    status = -1;
  }
  m_pid = -1;
  return status;
}

std::string ServiceProcess::Output() const { return ReadAll(m_root + "/output.log"); }

CurlResult RunCurl(const std::vector<std::string>& args) {
  CurlResult result;
  char tmpl[] = "/tmp/curl.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return result;
  std::string dir = tmpl;
  std::string out = dir + "/out", headers = dir + "/headers";
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-D", headers};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
    std::vector<char*> cargs;
    for (std::string& a : argv) cargs.push_back(&a[0]);
    cargs.push_back(nullptr);
    execvp("curl", cargs.data());
    _exit(127);
  }
  if (pid > 0) {
    int status = WaitChild(pid, std::chrono::seconds(90));
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    }
  }
  result.out = ReadAll(out);
  result.headers = ReadAll(headers);
  RemoveTree(dir);
  return result;
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
  // The last response of the dump counts.
  size_t start = headers.rfind("HTTP/");
  if (start == std::string::npos) return "";
  std::istringstream in(headers.substr(start));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), name.size()) != 0) continue;
    size_t v = line.find_first_not_of(' ', colon + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

bool HandOver(int channel, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  return sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

struct KeepAliveClient::Impl {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket{io};
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

KeepAliveClient::KeepAliveClient(const std::string& socketPath) : m_impl(new Impl) {
  boost::system::error_code ec;
  m_impl->socket.connect(boost::asio::local::stream_protocol::endpoint(socketPath), ec);
  if (ec) return;
  timeval tv{60, 0};
  setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(m_impl->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  m_impl->connected = true;
}

KeepAliveClient::~KeepAliveClient() = default;

bool KeepAliveClient::ok() const { return m_impl->connected; }

bool KeepAliveClient::Post(const std::string& path, const std::string& body, int* status,
                           std::string* out) {
  namespace http = boost::beast::http;
  if (!m_impl->connected) return false;
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::content_type, "application/soap+xml; charset=utf-8");
  req.keep_alive(true);
  req.body() = body;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(m_impl->socket, req, ec);
  if (ec) return false;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(m_impl->socket, m_impl->buffer, parser, ec);
  if (ec) {
    m_impl->connected = false;
    return false;
  }
  *status = parser.get().result_int();
  *out = std::move(parser.get().body());
  return true;
}

long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace e2e
