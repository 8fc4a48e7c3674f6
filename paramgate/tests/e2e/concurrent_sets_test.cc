// Sets started together, as the web server starts one CGI per request: 16
// `paramgate set` processes, each changing another parameter, with the
// box's system-manager stand-in installing hand-offs. Every change a Set
// reports as applied is in the configuration once the stand-in has handled
// every record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pg_e2e_util.h"

namespace {

using pgtest::ProgramCommand;
using pgtest::RunProgram;
using pgtest::Slurp;
using pgtest::SysMgrStandIn;
using pgtest::TempCameraRoot;
namespace fs = std::filesystem;

const int kProcesses = 16;
// Fewer rounds for another machine's build under an emulator, where each
// process costs ten times as much.
int Rounds() { return testkit::UnderWrapper() ? 5 : 20; }

// One parameter changed by one process: its full name and the value it
// gets in a round (different in every round and from every other value of
// the case, so that a listing shows whose change stayed).
struct Change {
  std::string name;  // "Stream0/H264/GOP"
  std::function<std::string(int round)> value;
};

std::string Numbered(int param, int round) { return std::to_string(1000 + param * 100 + round); }

// A Set document of one value: <root><A><B>v</B></A></root> for "A/B".
std::string Document(const std::string& name, const std::string& value) {
  std::vector<std::string> segs;
  for (size_t pos = 0;;) {
    const size_t slash = name.find('/', pos);
    segs.push_back(name.substr(pos, slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string open, close;
  for (const std::string& s : segs) open += "<" + s + ">";
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) close += "</" + *it + ">";
  return "<root>" + open + value + close + "</root>";
}

std::string GroupOf(const std::string& name) { return name.substr(0, name.find('/')); }
std::string LeafOf(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Replace-the-file: the encoder group installs its file itself (one
// parameter of the second stream, as the first has only 15).
std::vector<Change> EncoderChanges() {
  const char* const names[] = {"Stream0/Template",     "Stream0/Fps",          "Stream0/Codec",
                               "Stream0/H264/GOP",     "Stream0/H264/QT",      "Stream0/H264/QP",
                               "Stream0/H264/Bitrate", "Stream0/MPEG4/GOP",    "Stream0/MPEG4/QT",
                               "Stream0/MPEG4/QP",     "Stream0/MPEG4/Bitrate", "Stream0/MJPEG/QP",
                               "Stream0/TextOverlay/Text", "Stream1/Fps"};
  std::vector<Change> out;
  int i = 0;
  for (const char* n : names) {
    const int param = i++;
    out.push_back(Change{n, [param](int r) { return Numbered(param, r); }});
  }
  out.push_back(Change{"Stream0/Resolution", [](int r) { return std::to_string(640 + r) + "x480"; }});
  out.push_back(Change{"Stream0/TextOverlay/Enable", [](int r) { return r % 2 == 0 ? "on" : "off"; }});
  return out;
}

std::vector<Change> WindowNameChanges() {
  std::vector<Change> out;
  for (int w = 0; w < 10; ++w)
    out.push_back(Change{"MotionDetection/W0" + std::to_string(w) + "/Name",
                         [w](int r) { return "win" + std::to_string(w) + "r" + std::to_string(r); }});
  return out;
}

// Hand-off: the motion group's file reaches the configuration only through
// the system manager.
std::vector<Change> MotionChanges() {
  std::vector<Change> out = WindowNameChanges();
  for (int w = 0; w < 6; ++w)
    out.push_back(
        Change{"MotionDetection/W0" + std::to_string(w) + "/Left", [w](int r) { return Numbered(w, r); }});
  return out;
}

// Two groups handing off one file (the video input configuration), and
// both flipping switches of the shared video configuration.
std::vector<Change> SharedFileChanges() {
  std::vector<Change> out = WindowNameChanges();
  const char* const video[] = {"Video/Image/Brightness", "Video/Image/Saturation", "Video/Image/Contrast",
                               "Video/ISP_VideoIn/DeNoise/Pre/Strength", "Video/ISP_VideoIn/DeNoise/Post/Strength",
                               "Video/ISP_VideoIn/EdgeEnhance/Strength"};
  int i = 10;
  for (const char* n : video) {
    const int param = i++;
    out.push_back(Change{n, [param](int r) { return std::to_string(param * 4 + r % 4); }});
  }
  return out;
}

// Writes a record of the test's own to the fifo; once the stand-in logs
// it, every record written before it has been handled.
bool Drained(const TempCameraRoot& root, SysMgrStandIn& standin, int round) {
  const std::string word = "drained-" + std::to_string(round);
  const std::string record = "Z " + word + " $\n";
  int fd = ::open(root.Path("/tmp/sys_mgr.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool sent = ::write(fd, record.data(), record.size()) == ssize_t(record.size());
  ::close(fd);
  return sent && standin.WaitFor("command " + word, 1);
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Starts one Set per change at once, and a Get of the first change's group
// among them; true when every Set exits 0 with no "<Error>" line and the Get
// lists as many values as `unknowns` allows unknown (a file seen torn or
// empty lists all its values as "Unknown").
bool RunTogether(const TempCameraRoot& root, const std::vector<Change>& changes, int round, std::string& why,
                 size_t unknowns = std::string::npos) {
  testkit::ChildProcess get;
  const std::string listing = root.Path("/get.out");
  std::vector<testkit::ChildProcess> sets(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string in = root.Path("/doc." + std::to_string(i) + ".xml");
    pgtest::WriteFile(in, Document(changes[i].name, changes[i].value(round)));
    testkit::SpawnOptions options;
    options.stdinPath = in;
    options.stdoutPath = options.stderrPath = root.Path("/out." + std::to_string(i));
    if (!sets[i].Spawn(ProgramCommand({PARAMGATE_BIN, "set", GroupOf(changes[i].name)}), options)) {
      why = "cannot start a Set";
      return false;
    }
    if (i == changes.size() / 2 && unknowns != std::string::npos) {
      testkit::SpawnOptions getOptions;
      getOptions.stdinPath = "/dev/null";
      getOptions.stdoutPath = listing;
      getOptions.stderrPath = "/dev/null";
      if (!get.Spawn(ProgramCommand({PARAMGATE_BIN, "get", GroupOf(changes[0].name)}), getOptions)) {
        why = "cannot start a Get";
        return false;
      }
    }
  }
  bool ok = true;
  if (unknowns != std::string::npos) {
    const int code = get.WaitExitCode(std::chrono::seconds(120));
    const std::string text = Slurp(listing);
    if (code != 0 || Count(text, ">Unknown<") != unknowns) {
      why += "Get beside the Sets: exit " + std::to_string(code) + "\n" + text;
      ok = false;
    }
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    const int code = sets[i].WaitExitCode(std::chrono::seconds(120));
    const std::string out = Slurp(root.Path("/out." + std::to_string(i)));
    if (code != 0 || out.find("<Error>") != std::string::npos) {
      why += changes[i].name + ": exit " + std::to_string(code) + "\n" + out;
      ok = false;
    }
  }
  return ok;
}

// How many of the round's changes the configuration holds, as a Get lists it.
int Kept(const std::vector<Change>& changes, int round, std::string& missing) {
  std::map<std::string, std::string> listings;  // group -> its own listing
  int kept = 0;
  for (const Change& c : changes) {
    const std::string group = GroupOf(c.name);
    if (listings.count(group) == 0) listings[group] = RunProgram({PARAMGATE_BIN, "get", group}).out;
    const std::string leaf = LeafOf(c.name);
    if (listings[group].find("<" + leaf + ">" + c.value(round) + "</" + leaf + ">") != std::string::npos)
      ++kept;
    else
      missing += c.name + "=" + c.value(round) + " ";
  }
  return kept;
}

struct Case {
  const char* what;
  std::vector<Change> changes;
};

class ConcurrentSets : public ::testing::TestWithParam<int> {};

std::vector<Case> Cases() {
  return {{"encoder (replaces its file)", EncoderChanges()},
          {"motion detection (hand-off)", MotionChanges()},
          {"motion detection and video (one file)", SharedFileChanges()}};
}

TEST_P(ConcurrentSets, EveryAppliedChangeIsKept) {
  const Case c = Cases()[size_t(GetParam())];
  ASSERT_EQ(c.changes.size(), size_t(kProcesses));
  TempCameraRoot root;
  SysMgrStandIn standin(root);
  ASSERT_TRUE(standin.Running());
  ASSERT_TRUE(standin.WaitFor("sysmgr: reading", 1)) << standin.Log();
  // Values the sample tree does not hold list as "Unknown" anyway.
  const size_t unknowns = Count(RunProgram({PARAMGATE_BIN, "get", GroupOf(c.changes[0].name)}).out, ">Unknown<");
  const int rounds = Rounds();
  int fullRounds = 0, keptTotal = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string why;
    ASSERT_TRUE(RunTogether(root, c.changes, round, why, unknowns)) << c.what << ", round " << round << "\n" << why;
    ASSERT_TRUE(Drained(root, standin, round)) << standin.Log();
    std::string missing;
    const int kept = Kept(c.changes, round, missing);
    EXPECT_EQ(kept, kProcesses) << c.what << ", round " << round << ", lost: " << missing;
    keptTotal += kept;
    if (kept == kProcesses) ++fullRounds;
  }
  std::printf("%s: %d of %d changes kept; all %d kept in %d of %d rounds\n", c.what, keptTotal,
              kProcesses * rounds, kProcesses, fullRounds, rounds);
  EXPECT_EQ(fullRounds, rounds);
}

INSTANTIATE_TEST_SUITE_P(Groups, ConcurrentSets, ::testing::Range(0, 3));

// Starts a Set of `doc` that blocks in its hand-off (the fifo is there and
// nobody reads it yet), holding its turn; returns once its hand-off file
// exists.
testkit::ChildProcess StartBlockedSet(const TempCameraRoot& root, const std::string& doc) {
  const std::string in = root.Path("/blocked.xml");
  pgtest::WriteFile(in, doc);
  testkit::SpawnOptions options;
  options.stdinPath = in;
  options.stdoutPath = options.stderrPath = "/dev/null";
  testkit::ChildProcess set;
  if (!set.Spawn(ProgramCommand({PARAMGATE_BIN, "set", "MotionDetection"}), options)) return {};
  auto handingOff = [&] {
    for (const std::string& f : root.TmpFiles())
      if (f.size() > 4 && f.compare(f.size() - 4, 4, ".tmp") == 0 && f.compare(0, 10, "param.cgi.") == 0) return true;
    return false;
  };
  if (!testkit::WaitFor(handingOff, std::chrono::seconds(60))) set.Kill();
  return set;
}

// A Set blocked in its hand-off (no system manager reads the fifo yet)
// holds its turn: the Set beside it gives up within the bound, changes
// nothing and says so.
TEST(ConcurrentSetsTurn, ASetThatCannotGetItsTurnChangesNothing) {
  TempCameraRoot root;
  ASSERT_EQ(::mkfifo(root.Path("/tmp/sys_mgr.fifo").c_str(), 0600), 0);
  testkit::ChildProcess blocked = StartBlockedSet(root, Document("MotionDetection/W01/Name", "blocked"));
  ASSERT_TRUE(blocked.Running());

  const std::string file = root.Path("/etc/conf.d/c0/vencvideoin_conf.xml");
  const std::string before = Slurp(file);
  auto r = RunProgram({PARAMGATE_BIN, "set", "MotionDetection"},
                      Document("MotionDetection/W02/Name", "beside"));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("<Error> Update 'MotionDetection/W02/Name' to 'beside' is failed</Error>"), std::string::npos)
      << r.out;
  EXPECT_EQ(Slurp(file), before);
  EXPECT_TRUE(blocked.Running());
  blocked.Kill();
}

// A CGI killed while it holds its turn (here: in its hand-off, as a web
// server kills one that overran its time) leaves nothing that holds the
// next Sets, and their changes are all kept.
TEST(ConcurrentSetsTurn, KilledHolderDoesNotHoldTheNextSets) {
  TempCameraRoot root;
  ASSERT_EQ(::mkfifo(root.Path("/tmp/sys_mgr.fifo").c_str(), 0600), 0);
  testkit::ChildProcess killed = StartBlockedSet(root, Document("MotionDetection/W09/Left", "999"));
  ASSERT_TRUE(killed.Running());
  killed.Kill();

  SysMgrStandIn standin(root);
  ASSERT_TRUE(standin.Running());
  ASSERT_TRUE(standin.WaitFor("sysmgr: reading", 1)) << standin.Log();
  const std::vector<Change> changes = MotionChanges();
  for (int round = 0; round < 3; ++round) {
    std::string why;
    ASSERT_TRUE(RunTogether(root, changes, round, why)) << "round " << round << "\n" << why;
    ASSERT_TRUE(Drained(root, standin, round)) << standin.Log();
    std::string missing;
    EXPECT_EQ(Kept(changes, round, missing), kProcesses) << "round " << round << ", lost: " << missing;
  }
}

}  // namespace
