#pragma once

// The built programs as child processes of a test or a benchmark: the
// command that starts one (another build's under a wrapper when the
// environment says so), a child that is always reaped, and waits that
// always end.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

// The words of a command line held in one string ("qemu-arm -L /x"); none for null.
std::vector<std::string> Words(const char* text);

// The command that starts one of the built programs: `built`, its path in
// this build, unless the environment variable `var` names another build's
// (the armhf one), behind the words of CAMERA_TEST_WRAPPER when set
// ("qemu-arm"), then `args`.
std::vector<std::string> ProgramCommand(const char* var, const std::string& built,
                                        const std::vector<std::string>& args = {});

// True when CAMERA_TEST_WRAPPER runs the programs (another machine's build).
bool UnderWrapper();

// Polls `done` every `every` until it holds or `limit` passes; its last answer.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(60),
             std::chrono::milliseconds every = std::chrono::milliseconds(10));

// Where a child's standard streams go: a file (opened by the child, so the
// path is read in its own file system) or this process's own when empty.
struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value", added to or replacing this process's
  std::string stdinPath;
  std::string stdoutPath;
  std::string stderrPath;  // the same path as stdoutPath shares that file
  bool append = false;     // output files are appended to instead of truncated
  std::string netns;       // a named network namespace (ip netns) the child enters
  rlim_t maxFiles = 0;     // when not 0, the child's descriptor limit (RLIMIT_NOFILE)
};

// One child process. The destructor kills (SIGKILL) and reaps a child still
// running; nothing is left behind whatever the test does.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `command` (searched on PATH); false when it could not be run (no
  // such program, a stream file or the namespace that cannot be opened).
  [[nodiscard]] bool Spawn(const std::vector<std::string>& command, const SpawnOptions& options = {});

  pid_t pid() const { return m_pid; }
  // Started and not reaped yet.
  bool Running();
  // Waits at most `limit` for the end; the status as waitpid gives it, -1
  // when the child still runs (or none was started).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The exit code when the child ended by exit() within the limit, else -1.
  int WaitExitCode(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool Signal(int sig);
  // Sends `sig` and waits at most `limit`; then SIGKILL. The status (also
  // of a child that had ended already), or -1 when the child had to be
  // killed or none was started.
  int Stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGKILL and reap; the status (-1 when nothing ran).
  int Kill();
  // The status of a child already reaped (-1 before).
  int status() const { return m_reaped ? m_status : -1; }
  // The resources the child used (zero until it is reaped).
  const rusage& usage() const { return m_usage; }

 private:
  void Started(pid_t pid);
  bool Reap(bool block);

  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_status = 0;
  rusage m_usage{};
};

struct RunResult {
  int status = -1;  // the exit code, or -1 when the program did not exit normally in time
  std::string out, err;
};

// Runs `command` to its end with `input` on standard input; its output and
// errors go through files (no pipe can fill up). Killed after `limit`.
RunResult Run(const std::vector<std::string>& command, const std::string& input = "",
              const std::vector<std::string>& env = {},
              std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace testkit
