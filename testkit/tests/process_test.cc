/*
 * Tests the starting, waiting for and stopping of child processes with small real programs,
 * judging them by wait statuses and by the files they write. Most starts go through posix_spawnp,
 * while the descriptor limit test takes the fork path. The children that sleep for 600 seconds
 * stand for programs that do not end by themselves, so their end shows that a signal reached them.
 */
#include "testkit/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied before the variable changes, because setenv may invalidate the
    // pointer from getenv.
    if (const char* old = getenv(name)) m_old = old, m_had = true;
    // Null removes the variable, while "" sets it to an empty value; the cases below need both.
    if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_had) setenv(m_name, m_old.c_str(), 1); else unsetenv(m_name);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

TEST(ProgramCommand, WrapperWordsThenTheProgramTheEnvironmentNames) {
  struct Case { const char* wrapper; const char* other; std::vector<std::string> want; };
  const Case kCases[] = {
      {nullptr, nullptr, {"/built/prog", "-h"}},
      {"", "", {"/built/prog", "-h"}},
      {nullptr, "/arm/prog", {"/arm/prog", "-h"}},
      {"  qemu-arm  -L /usr/arm ", "/arm/prog", {"qemu-arm", "-L", "/usr/arm", "/arm/prog", "-h"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.wrapper != nullptr ? c.wrapper : "(unset)");
    ScopedEnv wrapper("CAMERA_TEST_WRAPPER", c.wrapper);
    ScopedEnv other("TESTKIT_PROG_BIN", c.other);
    EXPECT_EQ(testkit::ProgramCommand("TESTKIT_PROG_BIN", "/built/prog", {"-h"}), c.want);
    // Without a wrapper the command is just the program and "-h", two words. The last case has
    // five, three of them from the wrapper.
    EXPECT_EQ(testkit::UnderWrapper(), c.want.size() > 2);
  }
}

TEST(Run, InputOutputErrorsAndEnvironment) {
  // The shell gets its input from a file and finds cat through the PATH given here, which replaces
  // the inherited one.
  auto r = testkit::Run({"/bin/sh", "-c", "cat; echo \"$TK_A\" >&2; exit 3"}, "in\n", {"TK_A=a", "PATH=/bin"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "in\n");
  EXPECT_EQ(r.err, "a\n");
}

TEST(Run, AProgramPastItsLimitIsKilled) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = testkit::Run({"sleep", "600"}, "", {}, 200ms);
  // The status is -1 because the wait ran out; Run then kills the child before it returns.
  EXPECT_EQ(r.status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // a generous bound, not a timing check
}

TEST(Run, AMissingProgramDoesNotStart) {
  EXPECT_EQ(testkit::Run({"/nonexistent/testkit-program"}).status, -1);
  testkit::ChildProcess child;
  // The bare name is searched for in PATH, unlike the absolute path above, and must fail in the
  // same way.
  EXPECT_FALSE(child.Spawn({"testkit-no-such-program"}));
  EXPECT_EQ(child.pid(), -1);
}

TEST(ChildProcess, WaitHasALimitAndStopSignals) {
  testkit::ChildProcess child;
  ASSERT_TRUE(child.Spawn({"sleep", "600"}));
  EXPECT_TRUE(child.Running());
  // Running out of time does not end the child, so Stop still has something to signal.
  EXPECT_EQ(child.Wait(50ms), -1);
  const int status = child.Stop(SIGTERM);
  // Stop returns the raw wait status, so the signal can be read from it.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(child.Signal(SIGTERM));  // nothing of ours to signal any more
}

TEST(ChildProcess, TheDestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    testkit::ChildProcess child;
    ASSERT_TRUE(child.Spawn({"sleep", "600"}));
    // Copied out because the object is gone by the time the pid is checked.
    pid = child.pid();
  }
  // Reaped: the pid is no child of ours any more.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ChildProcess, OutputAndErrorsShareOneFile) {
  testkit::TempDir dir("tkt");
  ASSERT_TRUE(dir.ok());
  testkit::SpawnOptions options;
  // Equal paths make Spawn share one open file, so the second line lands after the first instead
  // of over it.
  options.stdoutPath = options.stderrPath = dir / "/log";
  testkit::ChildProcess child;
  ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", "echo out; echo err >&2"}, options));
  EXPECT_EQ(child.WaitExitCode(), 0);
  EXPECT_EQ(testkit::ReadFile(dir / "/log"), "out\nerr\n");
}

TEST(ChildProcess, ADescriptorLimitHoldsInTheChildOnly) {
  testkit::TempDir dir("tkt");
  ASSERT_TRUE(dir.ok());
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  testkit::SpawnOptions options;
  options.stdoutPath = dir / "/out";
  // Any value but zero sends Spawn down the fork path, where the limit is set in the child and the
  // parent's own stays as it was.
  options.maxFiles = 77;
  testkit::ChildProcess child;
  ASSERT_TRUE(child.Spawn({"/bin/sh", "-c", "ulimit -n; ulimit -H -n"}, options));
  EXPECT_EQ(child.WaitExitCode(), 0);
  EXPECT_EQ(testkit::ReadFile(dir / "/out"), "77\n77\n");
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  options.maxFiles = RLIM_INFINITY;  // above what the kernel allows: refused before exec
  // The same object can start again because WaitExitCode has reaped its first child.
  EXPECT_FALSE(child.Spawn({"true"}, options));
}

TEST(ChildProcess, AStreamFileThatCannotBeOpenedStartsNothing) {
  testkit::SpawnOptions options;
  options.stdinPath = "/nonexistent/testkit-input";
  testkit::ChildProcess child;
  // The parent opens the stream files before it starts anything, so this failure leaves no child
  // to clean up.
  EXPECT_FALSE(child.Spawn({"true"}, options));
  EXPECT_EQ(child.pid(), -1);
}

TEST(TempDir, RemovedWithEverythingBelow) {
  std::string path;
  {
    testkit::TempDir dir("tkt");
    ASSERT_TRUE(dir.ok());
    path = dir.path();
    // Write creates the folders a and b first and returns the full path, which ReadFile takes
    // directly.
    EXPECT_EQ(testkit::ReadFile(dir.Write("/a/b/c.txt", "x")), "x");
  }
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(WaitFor, TrueOnceTheConditionHoldsFalseAfterTheLimit) {
  int calls = 0;
  // The answers are false, false, true, so polling stops at the third call, long before the 60
  // seconds are up.
  EXPECT_TRUE(testkit::WaitFor([&] { return ++calls == 3; }, 60s, 1ms));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(testkit::WaitFor([] { return false; }, 20ms, 1ms));
}

}  // namespace
