#pragma once

// Helpers for end-to-end tests: the built eventservice as a process under a
// camera root of its own, and curl as its client.

#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

#include "testkit/http_client.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace e2e {

// The command that starts the program: the one this build made, unless
// EVENTSERVICE_BIN in the environment names another build's (the armhf one),
// behind the words of CAMERA_TEST_WRAPPER when set (e.g. "qemu-arm").
std::vector<std::string> ProgramCommand();

// A fresh camera root (a short temp dir, with var/run) and the program
// started in it. Stop() sends SIGTERM and returns the exit status; the
// destructor stops a program still running and removes the root.
class ServiceProcess {
 public:
  ServiceProcess();
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the program (behind the words of prefix, when given: a command
  // that sets something up and then runs the rest) and waits until its
  // socket answers. False on failure. maxFiles, when not 0, is the
  // program's descriptor limit (RLIMIT_NOFILE).
  bool Start(const std::vector<std::string>& prefix = {}, rlim_t maxFiles = 0);
  // SIGTERM, then waits (SIGKILL after a generous deadline). The exit status
  // as waitpid gives it, or -1 when it was not running.
  int Stop();

  const std::string& root() const { return m_root.path(); }
  std::string SocketPath() const { return m_root / "/var/run/onvifevt.sck"; }
  // What the program wrote to standard output and standard error so far.
  std::string Output() const;
  pid_t pid() const { return m_process.pid(); }

 private:
  testkit::TempDir m_root{"es"};
  testkit::ChildProcess m_process;
};

struct CurlResult {
  int exit_code = -1;
  std::string out;      // what -w writes, or the body with no -o
  std::string headers;  // response headers (-D)
};

// Runs curl with the given arguments (and -s -D <file>), waits at most a
// generous deadline.
CurlResult RunCurl(const std::vector<std::string>& args);

// Writes a file in the root and returns its path.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text);

// A header's value in a -D dump (the last response's), or "" when absent.
std::string HeaderValue(const std::string& headers, const std::string& name);

// Hands a connected descriptor to the service over a Unix channel the way the
// front web server does: one SCM_RIGHTS message with one byte of data.
bool HandOver(int channel, int fd);

// An HTTP/1.1 client that keeps one connection to the service's socket open
// for many requests; every read waits a generous limit at most.
using KeepAliveClient = testkit::HttpClient;

// VmRSS (kB) of a process, -1 when it cannot be read.
long ResidentKb(pid_t pid);

}  // namespace e2e
