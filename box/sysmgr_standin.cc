// Stand-in for the camera's system manager on a development host.
//
// Reads "/tmp/sys_mgr.fifo" (under CAMERA_ROOT when set) and acts on each
// record "C PATH $\n": a hand-off file is installed as the configuration file
// that its code names; a command word is only logged. Every record gives one
// log line on standard output.
//
// The fifo is kept open for reading and writing, so a writer never blocks on
// open and a closing writer never ends the loop.
//
// A new HTTP port (code '5') is written into the web server's configuration,
// and a running web server (its pid file "/var/run/lighttpd.pid") is asked to
// stop gracefully after its open requests, with "/var/run/lighttpd.restart"
// left for the box, which starts it again on the new port. A port that cannot
// be bound leaves the configuration and the web server as they are.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string Under(const std::string& path) {
  const char* root = std::getenv("CAMERA_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path[0] != '/') return path;
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? path : r + path;
}

// Which configuration file each hand-off code replaces.
const std::map<char, const char*>& Targets() {
  static const std::map<char, const char*> table = {
      {'1', "/etc/network/network_conf.xml"},
      {'4', "/etc/conf.d/system.xml"},
      {'8', "/etc/conf.d/ddns.xml"},
      {'B', "/etc/conf.d/aenc_conf.xml"},
      {'C', "/etc/conf.d/adec_conf.xml"},
      {'H', "/etc/conf.d/event/event_handling_video_conf.xml"},
      {'I', "/etc/conf.d/event/event_handling_snapshot_conf.xml"},
      {'L', "/etc/conf.d/lsensor.xml"},
      {'M', "/etc/conf.d/c0/vencvideoin_conf.xml"},
      {'N', "/etc/conf.d/c0/vencmaster_conf.xml"},
      {'O', "/etc/conf.d/wireless.xml"},
      {'R', "/etc/conf.d/stream_server_config.xml"},
      {'T', "/etc/conf.d/ait_setting.xml"},
      {'V', "/etc/conf.d/c0/venc_conf.xml"},
      {'c', "/etc/conf.d/ledstatus.xml"},
  };
  return table;
}

const char kLighttpdConf[] = "/etc/conf.d/lighttpd/lighttpd.conf";
const char kLighttpdPid[] = "/var/run/lighttpd.pid";
const char kLighttpdRestart[] = "/var/run/lighttpd.restart";

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Replaces a file by writing a sibling and renaming it over the old one.
bool ReplaceFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".sysmgr-new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A path named in a record: the writer may give it as on the camera or
// already under the sandbox root.
std::string Resolve(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return path;
  return Under(path);
}

// Only files in the camera's /tmp are taken as hand-offs.
bool InTmp(const std::string& resolved) {
  const std::string tmp = Under("/tmp/");
  return resolved.compare(0, tmp.size(), tmp) == 0 && resolved.find("/../") == std::string::npos;
}

// The port of "<root><HTTP_port>N</HTTP_port></root>", or -1.
int ParseHttpPort(const std::string& text) {
  const std::string open = "<HTTP_port>", close = "</HTTP_port>";
  const size_t at = text.find(open);
  if (at == std::string::npos) return -1;
  const size_t start = at + open.size();
  const size_t end = text.find(close, start);
  if (end == std::string::npos || end == start || end - start > 5) return -1;
  int port = 0;
  for (size_t i = start; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    port = port * 10 + (text[i] - '0');
  }
  return port > 0 && port <= 65535 ? port : -1;
}

// The web server's configuration with its "server.port = N" line set to the
// port (added in front when there is none).
std::string WithServerPort(const std::string& cfg, int port) {
  const std::string key = "server.port =";
  const std::string line = "server.port = " + std::to_string(port);
  for (size_t pos = 0; pos < cfg.size();) {
    size_t eol = cfg.find('\n', pos);
    if (eol == std::string::npos) eol = cfg.size();
    if (cfg.compare(pos, key.size(), key) == 0) return cfg.substr(0, pos) + line + cfg.substr(eol);
    pos = eol + 1;
  }
  return line + "\n" + cfg;
}

// Whether a listening socket could take the port now (on every address, as
// the web server listens in the camera's network namespace).
bool PortFree(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell; the web server's own log will say
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  const int err = errno;
  close(fd);
  return rc == 0 || err != EADDRINUSE;
}

// The running web server's pid from its pid file, or -1.
pid_t WebServerPid() {
  std::string text;
  if (!ReadFile(Under(kLighttpdPid), &text)) return -1;
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (pid <= 1 || pid > 0x3fffffff || (*end != '\0' && *end != '\n')) return -1;
  // A stale pid file may name a pid that another program has by now.
  std::string comm;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/comm", &comm) || comm.compare(0, 8, "lighttpd") != 0)
    return -1;
  return static_cast<pid_t>(pid);
}

std::string InstallHttpPort(const std::string& handoff) {
  std::string text;
  if (!ReadFile(handoff, &text)) return "cannot read hand-off file";
  const int port = ParseHttpPort(text);
  if (port < 0) return "no valid HTTP port in hand-off file";
  const std::string conf = Under(kLighttpdConf);
  std::string cfg;
  if (!ReadFile(conf, &cfg)) return "cannot read " + conf;
  const pid_t web = WebServerPid();
  if (web > 0 && !PortFree(port)) {
    unlink(handoff.c_str());
    return "HTTP port " + std::to_string(port) + " is in use; the web server stays where it is";
  }
  if (!ReplaceFile(conf, WithServerPort(cfg, port))) return "cannot write " + conf;
  unlink(handoff.c_str());
  const std::string done = "HTTP port " + std::to_string(port) + " written to " + conf;
  if (web <= 0) return done + " (no web server running; takes effect at its start)";
  if (!ReplaceFile(Under(kLighttpdRestart), std::to_string(port) + "\n"))
    return done + " (cannot leave the restart note; takes effect at the next start)";
  // SIGINT: lighttpd stops accepting and ends once open requests are answered,
  // among them the parameter request that carried this change.
  if (kill(web, SIGINT) != 0) {
    const std::string why = std::strerror(errno);
    unlink(Under(kLighttpdRestart).c_str());
    return done + " (cannot signal the web server: " + why + ")";
  }
  return done + "; web server restarting";
}

std::string Install(char code, const std::string& handoff) {
  if (!InTmp(handoff)) return "refused: hand-off file outside /tmp";
  struct stat st;
  if (lstat(handoff.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no such hand-off file";
  if (code == '5') return InstallHttpPort(handoff);
  auto it = Targets().find(code);
  if (it == Targets().end()) return "unknown code, hand-off file left in place";
  const std::string target = Under(it->second);
  std::string content;
  if (!ReadFile(handoff, &content)) return "cannot read hand-off file";
  if (!ReplaceFile(target, content)) return "cannot write " + target;
  unlink(handoff.c_str());
  return "installed as " + std::string(it->second);
}

void HandleRecord(const std::string& record) {
  // "C WORD $" or "C $"
  std::string body = record;
  if (body.size() >= 2 && body.compare(body.size() - 2, 2, " $") == 0) body.resize(body.size() - 2);
  const char code = body.empty() ? '?' : body[0];
  std::string word = body.size() > 2 ? body.substr(2) : "";
  std::string what;
  if (word.empty()) {
    what = code == 'U' ? "reload stream server" : "command";
  } else if (word[0] == '/') {
    what = Install(code, Resolve(word));
  } else {
    what = "command " + word;
  }
  std::printf("sysmgr: [%s] %s\n", record.c_str(), what.c_str());
  std::fflush(stdout);
}

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main() {
  const std::string fifo = Under("/tmp/sys_mgr.fifo");
  if (mkfifo(fifo.c_str(), 0620) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "sysmgr: mkfifo %s: %s\n", fifo.c_str(), std::strerror(errno));
    return 1;
  }
  struct stat st;
  if (lstat(fifo.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    std::fprintf(stderr, "sysmgr: %s is not a fifo\n", fifo.c_str());
    return 1;
  }
  int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "sysmgr: open %s: %s\n", fifo.c_str(), std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("sysmgr: reading %s\n", fifo.c_str());
  std::fflush(stdout);

  std::string pending;
  char buf[4096];
  while (!g_stop) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string record = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!record.empty()) HandleRecord(record);
    }
    if (pending.size() > 4096) pending.clear();  // no record is that long
  }
  close(fd);
  return 0;
}
