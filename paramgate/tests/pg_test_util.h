#pragma once

// Shared helpers for paramgate tests: a fresh CAMERA_ROOT made from the
// sample configuration tree, and a real system-manager fifo that the test
// reads itself.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pgtest {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A temp dir (short: socket paths are limited) holding a copy of the sample
// tree plus an empty tmp/, exported as CAMERA_ROOT for the object's life.
class TempCameraRoot {
 public:
  // `parent` is where the root is made (a tmpfs such as /dev/shm stands in
  // for the camera's RAM-backed /tmp in benchmarks).
  explicit TempCameraRoot(bool withSample = true, const std::string& parent = "/tmp") {
    std::string dir = parent + "/pgr.XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) std::abort();
    root_ = dir;
    if (withSample) {
      std::filesystem::copy(PARAMGATE_SAMPLE_ROOT, root_, std::filesystem::copy_options::recursive);
    }
    std::filesystem::create_directories(root_ + "/tmp");
    const char* old = std::getenv("CAMERA_ROOT");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("CAMERA_ROOT", root_.c_str(), 1);
  }
  ~TempCameraRoot() {
    if (had_) ::setenv("CAMERA_ROOT", saved_.c_str(), 1); else ::unsetenv("CAMERA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempCameraRoot(const TempCameraRoot&) = delete;
  TempCameraRoot& operator=(const TempCameraRoot&) = delete;

  const std::string& root() const { return root_; }
  // A camera path under this root.
  std::string Path(const std::string& camera) const { return root_ + camera; }
  // Files left in the root's tmp/ (working copies, hand-off files).
  std::vector<std::string> TmpFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/tmp")) {
      std::string n = e.path().filename().string();
      if (n != "sys_mgr.fifo") names.push_back(n);
    }
    return names;
  }

 private:
  std::string root_, saved_;
  bool had_ = false;
};

// The system manager's end of "/tmp/sys_mgr.fifo" under the root: held open
// for reading (non-blocking) so that writers never block; Drain() returns
// what was written so far.
class FifoReader {
 public:
  explicit FifoReader(const TempCameraRoot& root) : path_(root.Path("/tmp/sys_mgr.fifo")) {
    if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) std::abort();
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) std::abort();
  }
  ~FifoReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EAGAIN (writer open, nothing more) or 0 (no writer)
    }
    return out;
  }
  // Records ("%c %s $\n"), one per element, without the newline.
  std::vector<std::string> Records() {
    std::vector<std::string> recs;
    std::istringstream in(Drain());
    std::string line;
    while (std::getline(in, line)) recs.push_back(line);
    return recs;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The hand-off path of a record "C /path $".
inline std::string RecordPath(const std::string& record) {
  if (record.size() < 5) return std::string();
  return record.substr(2, record.size() - 4);
}

}  // namespace pgtest

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pgtest {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// The command line that runs `argv`. The end-to-end tests name the built host
// as PARAMGATE_BIN; the environment variable of that name may name another
// build's (the armhf one), and CAMERA_TEST_WRAPPER the words of a command to
// run it under (e.g. "qemu-arm").
inline std::vector<std::string> ProgramCommand(std::vector<std::string> argv) {
#ifdef PARAMGATE_BIN
  const char* other = std::getenv("PARAMGATE_BIN");
  if (!argv.empty() && argv[0] == PARAMGATE_BIN && other != nullptr && *other != '\0') argv[0] = other;
#endif
  std::vector<std::string> command;
  if (const char* wrapper = std::getenv("CAMERA_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) command.push_back(w);
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// True when the programs run behind a wrapper (another machine's build).
inline bool UnderWrapper() { return ProgramCommand({}).size() > 0; }

// Runs a host command line as it stands (no wrapper, no program swap) to its
// end with `input` on standard input; standard output and error go through
// files (no pipe can fill up). Inherits the environment (CAMERA_ROOT,
// sanitizer options) plus `env` entries ("NAME=value").
inline ProgramResult RunCommand(const std::vector<std::string>& command, const std::string& input = "",
                                const std::vector<std::string>& env = {}) {
  ProgramResult r;
  char dir[] = "/tmp/pgp.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return r;
  const std::string d(dir);
  WriteFile(d + "/in", input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (d + "/in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (d + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (d + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const std::string& e : env) envStrings.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) {
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = Slurp(d + "/out");
  r.err = Slurp(d + "/err");
  std::error_code ec;
  std::filesystem::remove_all(d, ec);
  return r;
}

// Runs one of the built programs (see ProgramCommand) like RunCommand.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                                const std::vector<std::string>& env = {}) {
  return RunCommand(ProgramCommand(argv), input, env);
}

}  // namespace pgtest
