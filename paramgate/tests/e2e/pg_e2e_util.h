#pragma once

// The built `paramgate` host as a process of the end-to-end tests.

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "pg_test_util.h"
#include "testkit/process.h"

namespace pgtest {

// Exit status (-1 when the program did not exit normally in time), output and errors.
using ProgramResult = testkit::RunResult;

// The command line that runs `argv`. The end-to-end tests name the built host
// as PARAMGATE_BIN; the environment variable of that name may name another
// build's (the armhf one), and CAMERA_TEST_WRAPPER the words of a command to
// run it under (e.g. "qemu-arm").
inline std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  return testkit::ProgramCommand(argv[0] == PARAMGATE_BIN ? "PARAMGATE_BIN" : nullptr, argv[0], args);
}

// True when the programs run behind a wrapper (another machine's build).
using testkit::UnderWrapper;

// Runs a host command line as it stands (no wrapper, no program swap) to its
// end with `input` on standard input; standard output and error go through
// files (no pipe can fill up). Inherits the environment (CAMERA_ROOT,
// sanitizer options) with `env` entries ("NAME=value") added.
inline ProgramResult RunCommand(const std::vector<std::string>& command, const std::string& input = "",
                                const std::vector<std::string>& env = {}) {
  return testkit::Run(command, input, env);
}

// Runs one of the built programs (see ProgramCommand) like RunCommand.
inline ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                                const std::vector<std::string>& env = {}) {
  return RunCommand(ProgramCommand(argv), input, env);
}

// The stand-in started on the root's fifo, its log in a file of the root.
class SysMgrStandIn {
 public:
  explicit SysMgrStandIn(const TempCameraRoot& root) : log_(root.Path("/standin.log")) {
    testkit::SpawnOptions options;
    options.stdinPath = "/dev/null";
    options.stdoutPath = options.stderrPath = log_;
    if (!process_.Spawn({PARAMGATE_SYSMGR_BIN}, options)) return;
  }
  // Stopped with up to 5 s to end, then killed.
  ~SysMgrStandIn() { process_.Stop(SIGTERM, std::chrono::seconds(5)); }
  SysMgrStandIn(const SysMgrStandIn&) = delete;
  SysMgrStandIn& operator=(const SysMgrStandIn&) = delete;

  bool Running() const { return process_.pid() > 0; }
  std::string Log() const { return Slurp(log_); }

  // Waits until the log holds `count` lines containing `text`; false when
  // the generous limit passes first.
  bool WaitFor(const std::string& text, size_t count) const {
    return testkit::WaitFor([&] { return Count(Log(), text) >= count; }, std::chrono::seconds(30));
  }

  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  }

 private:
  std::string log_;
  testkit::ChildProcess process_;
};

}  // namespace pgtest
