// The `paramgate` host killed with SIGKILL in the middle of Sets, as a web
// server kills a CGI that overran its timeout: what it leaves behind must
// not show a secret to other users, and the next agent sweeps it away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include <expat.h>

#include "pg_e2e_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::RunProgram;
using pgtest::Slurp;
using pgtest::TempCameraRoot;
namespace fs = std::filesystem;

const char kGroups[] = "Network,Wireless,DDNS,VideoEvtRcpt,RTSP";

// Secrets of the sample tree; the loop adds its own.
std::vector<std::string> g_secrets = {"ppp-secret", "mail-secret", "wep-secret-1", "psk-secret", "ddns-secret",
                                      "ftp-secret"};

// A document changing every secret of the groups (and a plain value), all
// marked with `tag`.
std::string SecretDocument(const std::string& tag) {
  for (const char* kind : {"ppp-", "mail-", "wep-", "psk-", "ddns-", "ftp-"}) g_secrets.push_back(kind + tag);
  return "<root><Network><PPPOE><Password>ppp-" + tag + "</Password></PPPOE><SMTP><Password>mail-" + tag +
         "</Password></SMTP></Network><Wireless><WEP><Key1>wep-" + tag + "</Key1></WEP><WPA><PreSharedKey>psk-" +
         tag + "</PreSharedKey></WPA></Wireless><DDNS><Password>ddns-" + tag +
         "</Password></DDNS><VideoEvtRcpt><FTP><Password>ftp-" + tag +
         "</Password></FTP></VideoEvtRcpt><RTSP><LiveStream><S00><Name>n" + tag +
         "</Name></S00></LiveStream></RTSP></root>";
}

// The environment of the killed hosts: a kill that lands while a sanitizer
// build checks for leaks at exit makes the checker write a report of its own
// ("Unable to get registers"), so these hosts skip that check; the Sets that
// run to their end are leak-checked by the other tests.
std::string KilledHostAsanOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
}

// Starts `paramgate set` with the document on standard input (a file) and
// its output discarded.
testkit::ChildProcess StartSet(const TempCameraRoot& root, const std::string& doc, int n) {
  const std::string in = root.Path("/doc." + std::to_string(n) + ".xml");
  pgtest::WriteFile(in, doc);
  testkit::SpawnOptions options;
  options.stdinPath = in;
  options.stdoutPath = options.stderrPath = "/dev/null";
  options.env.push_back(KilledHostAsanOptions());
  testkit::ChildProcess set;
  if (!set.Spawn(pgtest::ProgramCommand({PARAMGATE_BIN, "set", kGroups}), options)) return {};
  return set;
}

// Kills and reaps; true when the process was still running (killed mid-Set).
bool KillAndReap(testkit::ChildProcess& set) {
  const int ws = set.Kill();
  return ws != -1 && WIFSIGNALED(ws);
}

bool WellFormed(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// Reads the records as the system manager does and takes their hand-off
// files away.
void ServeRecords(FifoReader& fifo) {
  for (const std::string& rec : fifo.Records()) {
    const std::string path = pgtest::RecordPath(rec);
    if (!path.empty() && path[0] == '/') ::unlink(path.c_str());
  }
}

bool HoldsSecret(const std::string& text) {
  for (const std::string& s : g_secrets)
    if (text.find(s) != std::string::npos) return true;
  return false;
}

// Files under `dir` (recursively) that are not in the sample tree.
std::vector<fs::path> Leftovers(const TempCameraRoot& root, const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root.Path(dir))) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(root.root().size());
    if (fs::exists(std::string(PARAMGATE_SAMPLE_ROOT) + rel)) continue;
    files.push_back(e.path());
  }
  return files;
}

void CheckNothingReadableHoldsASecret(const TempCameraRoot& root) {
  for (const char* dir : {"/tmp", "/etc"}) {
    for (const fs::path& p : Leftovers(root, dir)) {
      struct stat st;
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      if (HoldsSecret(Slurp(p.string()))) {
        EXPECT_EQ(st.st_mode & 077, 0u) << p << " holds a secret";
      }
    }
  }
}

void AgeEverything(const TempCameraRoot& root, const std::string& dir, long seconds) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - seconds;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  for (const fs::path& p : Leftovers(root, dir)) ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

TEST(KilledMidSet, LeavesNoReadableSecretAndTheNextAgentSweepsWhatIsLeft) {
  TempCameraRoot root;  // the documents go to its top, beside etc/ and tmp/

  // Killed while blocked on a fifo nobody reads (a busy system manager):
  // working copies and hand-off files are all there at that moment.
  ASSERT_EQ(::mkfifo(root.Path("/tmp/sys_mgr.fifo").c_str(), 0600), 0);
  for (int n = 0; n < 5; ++n) {
    testkit::ChildProcess set = StartSet(root, SecretDocument("blocked" + std::to_string(n)), n);
    ASSERT_GT(set.pid(), 0);
    bool handoff = false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handoff && std::chrono::steady_clock::now() < limit) {
      for (const auto& e : fs::directory_iterator(root.Path("/tmp"))) {
        const std::string name = e.path().filename().string();
        handoff = handoff || (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0);
      }
      if (!handoff) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(handoff) << "the Set never reached its hand-off";
    EXPECT_TRUE(KillAndReap(set));
    CheckNothingReadableHoldsASecret(root);
  }

  // Killed at random moments while the system manager reads.
  {
    FifoReader fifo(root);
    const auto t0 = std::chrono::steady_clock::now();
    auto whole = RunProgram({PARAMGATE_BIN, "set", kGroups}, SecretDocument("whole"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    ServeRecords(fifo);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long> at(0, std::max<long>(1, span.count()));
    int killed = 0;
    for (int n = 0; n < 80; ++n) {
      testkit::ChildProcess set = StartSet(root, SecretDocument("r" + std::to_string(n)), 100 + n);
      ASSERT_GT(set.pid(), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
      killed += KillAndReap(set) ? 1 : 0;
      ServeRecords(fifo);
    }
    std::printf("%d of 80 runs killed before their end\n", killed);
    CheckNothingReadableHoldsASecret(root);

    // Every configuration file is still whole.
    for (const char* p : {"/etc/network/network_conf.xml", "/etc/conf.d/pppoe_smtp.xml",
                              "/etc/conf.d/wireless.xml", "/etc/conf.d/ddns.xml",
                              "/etc/conf.d/event/event_handling_video_conf.xml",
                              "/etc/conf.d/stream_server_config.xml"}) {
      EXPECT_TRUE(WellFormed(Slurp(root.Path(p)))) << p;
    }

    // An hour later the next agent starts: nothing of the dead is left in
    // /tmp, and the next writes of the configuration files take the store's
    // temp files left beside them.
    AgeEverything(root, "/tmp", 3600);
    AgeEverything(root, "/etc", 3600);
    auto next = RunProgram({PARAMGATE_BIN, "set", kGroups}, SecretDocument("next"));
    ASSERT_EQ(next.status, 0) << next.err;
    ServeRecords(fifo);
  }
  EXPECT_TRUE(root.TmpFiles().empty()) << root.TmpFiles().size() << " files left, first " << root.TmpFiles()[0];
  std::vector<std::string> temps;
  for (const fs::path& p : Leftovers(root, "/etc"))
    if (p.filename().string()[0] == '.') temps.push_back(p.string());
  EXPECT_TRUE(temps.empty()) << temps.size() << " temp files left, first " << temps[0];
}

}  // namespace
