/*
 * Runs the built program in a temporary root and talks to it from outside, through its socket,
 * curl and passed descriptors. Start() spawns the child and returns once the socket wait ends;
 * Stop() ends it and resets the handle, so one object can run the program several times in the
 * same root. The free functions keep no state between calls, and HeaderValue() reads the header
 * dump that RunCurl() collects.
 */
#include "service_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>

#include "testkit/net.h"
#include "testkit/proc.h"

namespace e2e {

std::vector<std::string> ProgramCommand() {
  return testkit::ProgramCommand("EVENTSERVICE_BIN", EVENTSERVICE_BIN);
}

ServiceProcess::ServiceProcess() {
  if (m_root.ok()) m_root.MakeDirs("/var/run");
}

ServiceProcess::~ServiceProcess() { Stop(); }

bool ServiceProcess::Start(const std::vector<std::string>& prefix, rlim_t maxFiles) {
  if (!m_root.ok() || m_process.Running()) return false;
  std::vector<std::string> command = prefix;
  for (const std::string& word : ProgramCommand()) command.push_back(word);
  testkit::SpawnOptions options;
  options.maxFiles = maxFiles;
  options.env = {"CAMERA_ROOT=" + m_root.path()};
  options.stdoutPath = options.stderrPath = m_root / "/output.log";
  // Keeps what earlier runs in this root wrote, so Output() spans restarts.
  options.append = true;
  if (!m_process.Spawn(command, options)) return false;
  // The callback ends the wait early once the program has exited. After a plain timeout the child
  // may still run, and Stop() or the destructor ends it.
  return testkit::WaitForUnixSocket(SocketPath(), std::chrono::seconds(30),
                                    [this] { return !m_process.Running(); });
}

int ServiceProcess::Stop() {
  // The reset below clears the pid, so the destructor does nothing after an explicit Stop().
  if (m_process.pid() <= 0) return -1;
  const int status = m_process.Stop(SIGTERM, std::chrono::seconds(60));
  m_process = testkit::ChildProcess();  // stopped: no pid any more
  return status;
}

std::string ServiceProcess::Output() const { return testkit::ReadFile(m_root / "/output.log"); }

CurlResult RunCurl(const std::vector<std::string>& args) {
  CurlResult result;
  testkit::TempDir dir("curl");
  if (!dir.ok()) return result;
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-D", dir / "/headers"};
  argv.insert(argv.end(), args.begin(), args.end());
  testkit::SpawnOptions options;
  options.stdoutPath = dir / "/out";
  testkit::ChildProcess curl;
  // curl limits itself to 60 seconds, so the longer wait runs out only if curl itself hangs. A
  // failed spawn leaves exit_code at -1.
  if (curl.Spawn(argv, options)) result.exit_code = curl.WaitExitCode(std::chrono::seconds(90));
  curl.Kill();
  result.out = testkit::ReadFile(dir / "/out");
  result.headers = testkit::ReadFile(dir / "/headers");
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
    // The colon must sit right after the name: for "Server", "Server: x" has it at 6 and passes,
    // while "Server-Timing: x" has it at 13 and is skipped.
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
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves, for example 20 against 24
  // bytes on 64-bit Linux.
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
  // A closed peer gives false here instead of a SIGPIPE. The kernel passes a duplicate, so the
  // caller still has to close its own fd.
  return sendmsg(channel, &msg, MSG_NOSIGNAL) == 1;
}

long ResidentKb(pid_t pid) { return testkit::StatusField(pid, "VmRSS"); }

}  // namespace e2e
