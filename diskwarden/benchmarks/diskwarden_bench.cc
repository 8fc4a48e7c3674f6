// Recycling on a tree of 10,000 recording directories, against `find` listing
// the same tree in the same run; and the daemon's idle memory and CPU.
//
// DISKWARDEN_IDLE_SECONDS sets the idle measurement (default 60).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <map>
#include <memory>

#include "ExtStorage.h"
#include "dw_test_util.h"
#include "testkit/process.h"

namespace {

namespace fs = std::filesystem;
using dwtest::TempRoot;

constexpr int kDays = 50;         // per tree
constexpr int kClipsPerDay = 100;  // 2 trees x 50 x 100 = 10,000 recording directories

// Builds video/ and snapshot/ with day folders holding clip folders of one file each.
void BuildTree(const std::string& card) {
  for (const char* tree : {"video", "snapshot"}) {
    const char* file = tree[0] == 'v' ? "/a.avi" : "/a.jpg";
    for (int day = 0; day < kDays; ++day) {
      const std::string dayDir = card + "/" + tree + "/day" + std::to_string(day);
      for (int clip = 0; clip < kClipsPerDay; ++clip) {
        const std::string clipDir = dayDir + "/clip" + std::to_string(clip);
        fs::create_directories(clipDir);
        std::FILE* f = std::fopen((clipDir + file).c_str(), "w");
        if (f) std::fclose(f);
        dwtest::SetMtime(clipDir, 1700000000 + day * 86400 / 4 + clip * 60);
      }
      dwtest::SetMtime(dayDir, 1700000000 + day * 86400 / 4);
    }
  }
}

// find over dir: lists its directories, or removes it with -delete. The CPU
// time find used is added to *cpuMs when given.
int RunFind(const std::string& dir, bool remove = false, double* cpuMs = nullptr) {
  testkit::SpawnOptions options;
  options.stdoutPath = "/dev/null";
  testkit::ChildProcess find;
  const std::vector<std::string> argv = remove ? std::vector<std::string>{"find", dir, "-delete"}
                                               : std::vector<std::string>{"find", dir, "-type", "d"};
  if (!find.Spawn(argv, options)) return -1;
  const int status = find.Wait(std::chrono::seconds(600));
  const rusage& usage = find.usage();
  if (cpuMs != nullptr)
    *cpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return status;
}

// On a tmpfs when we may mount one (root), so that the disk does not blur the figures.
struct Card {
  TempRoot root;
  std::string path = root / "/tmp/vrecord/videoclips";
  bool tmpfs = root.MountTmpfs("/tmp/vrecord/videoclips", "512m");
};

// The tree is kept between benchmarks that only read it; main drops it (and its mount).
std::unique_ptr<Card> g_readOnlyCard;
Card& ReadOnlyCard() {
  if (!g_readOnlyCard) {
    g_readOnlyCard.reset(new Card);
    BuildTree(g_readOnlyCard->path);
  }
  return *g_readOnlyCard;
}

void BM_FindListsTheTree(benchmark::State& state) {
  Card& card = ReadOnlyCard();
  for (auto _ : state) benchmark::DoNotOptimize(RunFind(card.path));
}
BENCHMARK(BM_FindListsTheTree)->Unit(benchmark::kMillisecond);

void BM_RefreshRecyclingLists(benchmark::State& state) {
  Card& card = ReadOnlyCard();
  dwtest::WriteFile(card.root / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the lists log every step
  CSDCard sd;
  for (auto _ : state) {
    sd.RefreshRecyclingFileList(RECYCLE_ALL);
    benchmark::DoNotOptimize(sd.m_lstVideoDirs.size());
  }
  (void)quiet;
}
BENCHMARK(BM_RefreshRecyclingLists)->Unit(benchmark::kMillisecond);

// One check's recycling step; the tree is rebuilt (untimed) when used up.
void BM_RecycleOneCheck(benchmark::State& state) {
  Card card;
  dwtest::WriteFile(card.root / "/etc/conf.d/vrec_conf.xml", "<cyclic_storage>1</cyclic_storage>");
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  (void)quiet;
  CSDCard sd;
  BuildTree(card.path);
  sd.RefreshRecyclingFileList(RECYCLE_ALL);
  int64_t removed = 0;
  for (auto _ : state) {
    if (sd.Recycle(RECYCLE_ALL, 24) == 1) {
      state.PauseTiming();
      BuildTree(card.path);
      sd.RefreshRecyclingFileList(RECYCLE_ALL);
      state.ResumeTiming();
    } else {
      ++removed;
    }
  }
  state.counters["checks_with_removal"] = static_cast<double>(removed);
}
BENCHMARK(BM_RecycleOneCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Removal of one folder holding all 10,000 recording directories, and `find
// -delete` on the same tree; each iteration builds the tree anew (untimed).
void BM_RemoveTheWholeTree(benchmark::State& state) {
  Card card;
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
  (void)quiet;
  const std::string old = card.path + "/video/old";
  for (auto _ : state) {
    state.PauseTiming();
    BuildTree(old);
    std::list<RecycleEntry> lst{{0, old}};
    state.ResumeTiming();
    if (CExternalStorage::RemoveDirectory(lst) != 0) state.SkipWithError("removal failed");
  }
}
BENCHMARK(BM_RemoveTheWholeTree)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FindDeletesTheWholeTree(benchmark::State& state) {
  Card card;
  const std::string old = card.path + "/video/old";
  double cpuMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BuildTree(old);
    state.ResumeTiming();
    if (RunFind(old, true, &cpuMs) != 0) state.SkipWithError("find failed");
  }
  // The CPU column counts this process only; find's own time is here.
  state.counters["find_cpu_ms"] = benchmark::Counter(cpuMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindDeletesTheWholeTree)->Unit(benchmark::kMillisecond)->Iterations(5);

// Idle daemon: resident memory and CPU share over DISKWARDEN_IDLE_SECONDS.
// CPU time in nanoseconds, summed over the daemon's threads (finer than clock ticks).
double CpuNs(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ns += std::atof(dwtest::ReadFile(task.path().string() + "/schedstat").c_str());
  }
  return ns;
}

long StatusKb(pid_t pid, const std::string& key) {
  std::string status = dwtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size() + 1);
}

void BM_DaemonIdle(benchmark::State& state) {
  const char* env = std::getenv("DISKWARDEN_IDLE_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 60;
  TempRoot root;
  const std::string err = root / "/err.log";
  for (auto _ : state) {
    testkit::SpawnOptions options;
    options.stdoutPath = options.stderrPath = err;
    testkit::ChildProcess daemon;
    if (!daemon.Spawn({DISKWARDEN_BIN}, options)) {
      state.SkipWithError("diskwarden did not start");
      break;
    }
    const pid_t pid = daemon.pid();
    dwtest::WaitFor([&] { return dwtest::ReadFile(err).find("recycle threadshold") != std::string::npos; });
    const double cpu0 = CpuNs(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = CpuNs(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["rss_kB"] = static_cast<double>(StatusKb(pid, "VmRSS"));
    state.counters["peak_rss_kB"] = static_cast<double>(StatusKb(pid, "VmHWM"));
    state.counters["cpu_pct_of_core"] = 100.0 * (cpu1 - cpu0) / 1e9 / wall;
    state.counters["idle_s"] = wall;
    daemon.Stop(SIGINT);
  }
}
BENCHMARK(BM_DaemonIdle)->Iterations(1)->Unit(benchmark::kSecond);

// Keeps each benchmark's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) perIterationMs[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIterationMs;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.perIterationMs;
  const double find = t["BM_FindListsTheTree"];
  if (find > 0) {
    std::printf("\nfind over 10,000 recording directories (%s): %.3f ms\n",
                ReadOnlyCard().tmpfs ? "tmpfs" : "plain folder", find);
    if (t.count("BM_RefreshRecyclingLists"))
      std::printf("ratio refresh lists / find: %.4f\n", t["BM_RefreshRecyclingLists"] / find);
    if (t.count("BM_RecycleOneCheck"))
      std::printf("ratio one recycling check / find: %.4f\n", t["BM_RecycleOneCheck"] / find);
  }
  if (t["BM_FindDeletesTheWholeTree"] > 0 && t.count("BM_RemoveTheWholeTree"))
    std::printf("ratio removing 10,000 directories / find -delete: %.4f\n",
                t["BM_RemoveTheWholeTree"] / t["BM_FindDeletesTheWholeTree"]);
  g_readOnlyCard.reset();
  benchmark::Shutdown();
  return 0;
}
