/*
 * Starts programs as child processes and makes sure they are waited for or killed. Spawn prepares
 * arguments, environment and descriptors in the parent, then goes through posix_spawnp, or through
 * fork and ExecChild when a network namespace or descriptor limit is wanted. From then on m_pid,
 * m_reaped and m_status describe the child; Reap is where it is waited for, and Running, Wait,
 * Stop and Kill build on it. Run wraps all this for a single command whose streams are files in a
 * temporary folder.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/unique_fd.h"

extern char** environ;

namespace testkit {
namespace {

// The environment a child gets: this process's, each `added` entry
// replacing one of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // The comparison takes in the '=', so an added "PATH=/bin" replaces "PATH=/usr/bin" but leaves
    // "PATH_X=1" alone.
    for (const std::string& a : added) replaced = replaced || a.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

// In the child between fork and exec: only calls that are safe there. A
// failure is told through `report` (closed by a successful exec).
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int in, int out, int err, int ns,
                            rlim_t maxFiles, int report) {
  // Soft and hard limit are set alike, so an unprivileged child cannot raise its limit again.
  const rlimit files{maxFiles, maxFiles};
  // A negative descriptor or a zero limit means the child keeps what it inherited. The chain stops
  // at the first failure, so errno still belongs to that step when it is saved below.
  if ((ns < 0 || setns(ns, CLONE_NEWNET) == 0) && (maxFiles == 0 || setrlimit(RLIMIT_NOFILE, &files) == 0) &&
      (in < 0 || dup2(in, 0) >= 0) &&
      (out < 0 || dup2(out, 1) >= 0) && (err < 0 || dup2(err, 2) >= 0)) {
    // execvpe searches PATH as the shell does.
    execvpe(argv[0], argv, envp);
  }
  // Reached only when a step above or the exec failed. errno is saved first because write may
  // change it.
  const int error = errno;
  ssize_t ignored = write(report, &error, sizeof error);
  (void)ignored;  // the parent sees a short report as a failure too
  // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit would run
  // and flush a second time.
  _exit(127);
}

// An empty path gives an empty UniqueFd, the same as a failed open, so the caller has to look at
// the path to tell them apart. O_CLOEXEC keeps the original descriptor from leaking into the
// program.
UniqueFd OpenForChild(const std::string& path, int flags) {
  return UniqueFd(path.empty() ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

}  // namespace

// Splits at whitespace only, with no quoting, so a word cannot contain a space. Null gives no
// words, which lets callers pass getenv's result directly.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> ProgramCommand(const char* var, const std::string& built,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> command = Words(std::getenv("CAMERA_TEST_WRAPPER"));
  const char* other = var != nullptr ? std::getenv(var) : nullptr;
  // A variable that is set but empty counts as unset.
  command.push_back(other != nullptr && *other != '\0' ? other : built);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

bool UnderWrapper() { return !Words(std::getenv("CAMERA_TEST_WRAPPER")).empty(); }

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  // A last look after the deadline catches a condition that came true during the final sleep, and
  // means `done` is asked at least once even with a zero limit.
  return done();
}

ChildProcess::~ChildProcess() { Kill(); }

// The source's pid becomes -1, so its destructor finds nothing to kill and one object alone owns
// the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_reaped(other.m_reaped),
      m_status(other.m_status),
      m_usage(other.m_usage) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must go before its pid is overwritten, or it would run on with no
    // owner.
    Kill();
    m_pid = std::exchange(other.m_pid, -1);
    m_reaped = other.m_reaped;
    m_status = other.m_status;
    m_usage = other.m_usage;
  }
  return *this;
}

bool ChildProcess::Spawn(const std::vector<std::string>& command, const SpawnOptions& options) {
  // An object can be used again once its last child is reaped. One that has exited but was not yet
  // waited for still blocks a new start.
  if (command.empty() || (m_pid > 0 && !m_reaped)) return false;
  // Everything the child needs is made here: between fork and exec a
  // threaded parent's child may not allocate.
  std::vector<std::string> args = command, env = ChildEnvironment(options.env);
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of `args` and `env`, so neither vector may change until
  // the child is started.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const int outFlags = O_WRONLY | O_CREAT | (options.append ? O_APPEND : O_TRUNC);
  UniqueFd in = OpenForChild(options.stdinPath, O_RDONLY);
  UniqueFd out = OpenForChild(options.stdoutPath, outFlags);
  // One path for both streams is opened once and shared. Two separate opens would each write from
  // their own offset and overwrite one another.
  UniqueFd err = options.stderrPath == options.stdoutPath ? UniqueFd()
                                                          : OpenForChild(options.stderrPath, outFlags);
  const int errFd = options.stderrPath.empty() ? -1 : err ? err.get() : out.get();
  UniqueFd ns = OpenForChild(options.netns.empty() ? "" : "/var/run/netns/" + options.netns, O_RDONLY);
  // A stream counts as failed only if its path was given; an empty path leaves the descriptor
  // empty on purpose.
  if ((!options.stdinPath.empty() && !in) || (!options.stdoutPath.empty() && !out) ||
      (!options.stderrPath.empty() && errFd < 0) || (!options.netns.empty() && !ns)) {
    return false;
  }
  if (options.netns.empty() && options.maxFiles == 0) {
    // posix_spawn: no copy of this process's memory, and a program that
    // cannot be run is told at once.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    if (out) posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    Started(pid);
    return true;
  }
  // A namespace to enter or a limit to set first: fork, with the exec's
  // failure told through a pipe that a successful exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]), reportWrite(report[1]);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ExecChild(argv.data(), envp.data(), in.get(), out.get(), errFd, ns.get(), options.maxFiles, reportWrite.get());
  }
  Started(pid);
  // The parent's own write end must be closed before the read, which would otherwise never see end
  // of file after a successful exec.
  reportWrite.reset();
  int error = 0;
  ssize_t n;
  while ((n = read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // Zero bytes mean that the exec closed the pipe. Otherwise the child is about to _exit, so a
  // blocking Reap clears it away and the object goes back to holding no child.
  if (n == 0) return true;
  Reap(true);
  m_pid = -1;
  return false;
}

void ChildProcess::Started(pid_t pid) {
  m_pid = pid;
  m_reaped = false;
  m_status = 0;
  m_usage = rusage{};
}

bool ChildProcess::Reap(bool block) {
  // Once reaped, the pid may be given to another process, so it must not be waited for again.
  if (m_pid <= 0 || m_reaped) return m_reaped;
  for (;;) {
    const pid_t r = wait4(m_pid, &m_status, block ? 0 : WNOHANG, &m_usage);
    if (r == m_pid) return m_reaped = true;
    if (r < 0 && errno == EINTR) continue;
    // Reaped elsewhere (ECHILD): nothing of ours runs any more.
    if (r < 0) {
      m_status = -1;
      return m_reaped = true;
    }
    // With WNOHANG, wait4 gives 0 while the child still runs.
    return false;
  }
}

bool ChildProcess::Running() { return m_pid > 0 && !Reap(false); }

// Returns the raw wait status, not the exit code, and leaves the child running when the limit
// passes.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (m_pid <= 0) return -1;
  if (!WaitFor([this] { return Reap(false); }, limit, std::chrono::milliseconds(1))) return -1;
  return m_status;
}

int ChildProcess::WaitExitCode(std::chrono::milliseconds limit) {
  const int status = Wait(limit);
  // On Linux exit code 3 arrives as status 768 and gives 3. A child ended by a signal gives -1,
  // just like one past its limit.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Running reaps a finished child first, so no signal goes to a pid that is no longer ours.
bool ChildProcess::Signal(int sig) { return Running() && ::kill(m_pid, sig) == 0; }

int ChildProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (m_pid <= 0) return -1;
  if (!Reap(false)) {
    ::kill(m_pid, sig);
    // A child that outlasts the limit is killed and reported as -1, although m_status then holds
    // the status of the kill.
    if (Wait(limit) == -1) {
      Kill();
      return -1;
    }
  }
  return m_status;
}

int ChildProcess::Kill() {
  if (m_pid <= 0) return -1;
  if (!m_reaped) {
    ::kill(m_pid, SIGKILL);
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
    Reap(true);
  }
  return m_status;
}

RunResult Run(const std::vector<std::string>& command, const std::string& input,
              const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  RunResult r;
  TempDir dir("tkrun");
  if (!dir.ok()) return r;
  SpawnOptions options;
  options.env = env;
  // Files instead of pipes: the child cannot stall on a full pipe, and nobody has to read while it
  // runs.
  options.stdinPath = dir.Write("/in", input);
  options.stdoutPath = dir / "/out";
  options.stderrPath = dir / "/err";
  ChildProcess child;
  if (child.Spawn(command, options)) r.status = child.WaitExitCode(limit);
  // Ends a child that passed its limit before its output is read; for one already reaped this does
  // nothing.
  child.Kill();
  r.out = ReadFile(dir / "/out");
  r.err = ReadFile(dir / "/err");
  return r;
}

}  // namespace testkit
