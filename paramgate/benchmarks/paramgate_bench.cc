// Whole-process `paramgate get` of the network, streaming and motion groups
// and of all 22 groups, and `paramgate set` of one encoder value (with the system manager's fifo
// read), against the floor of reading and parsing the same files with
// pugixml alone in one process. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "paramgate.h"
#include "pg_test_util.h"
#include "testkit/process.h"

namespace {

// Arg 0: the network, streaming and motion groups. Arg 1: all 22 groups of
// the registry (the sample tree has DDNS off, so no connection test runs).
struct GroupSet {
  const char* groups;
  std::vector<const char*> files;  // what a Get of those groups reads
};

const GroupSet kSets[] = {
    {"Network,RTSP,Stream0,Stream1,Stream2,Stream3,Stream4,MotionDetection,PrivacyMask",
     {"/etc/network/network_conf.xml", "/etc/conf.d/pppoe_smtp.xml", "/etc/conf.d/stream_server_config.xml",
      "/etc/conf.d/c0/vencencoder_conf.0.xml", "/etc/conf.d/c0/vencencoder_conf.1.xml",
      "/etc/conf.d/c0/vencencoder_conf.2.xml", "/etc/conf.d/c0/vencencoder_conf.3.xml",
      "/etc/conf.d/c0/vencencoder_conf.4.xml", "/etc/conf.d/c0/vencvideoin_conf.xml", "/etc/conf.d/c0/venc_conf.xml"}},
    {"Stream0,Stream1,Stream2,Stream3,Stream4,Product,MotionDetection,PrivacyMask,Network,DDNS,RTSP,"
     "VideoEvtRcpt,SnapshotEvtRcpt,EvtdVideo,EvtdSnapshot,Wireless,Audio,Audio_Out,LED,System,Video,FELayout",
     {"/etc/network/network_conf.xml", "/etc/conf.d/pppoe_smtp.xml", "/etc/conf.d/stream_server_config.xml",
      "/etc/conf.d/c0/vencencoder_conf.0.xml", "/etc/conf.d/c0/vencencoder_conf.1.xml",
      "/etc/conf.d/c0/vencencoder_conf.2.xml", "/etc/conf.d/c0/vencencoder_conf.3.xml",
      "/etc/conf.d/c0/vencencoder_conf.4.xml", "/etc/conf.d/c0/vencvideoin_conf.xml", "/etc/conf.d/c0/venc_conf.xml",
      "/etc/conf.d/adec_conf.xml", "/etc/conf.d/aenc_conf.xml", "/etc/conf.d/ait_setting.xml",
      "/etc/conf.d/c0/vencmaster_conf.xml", "/etc/conf.d/c0/vencmotion_conf.xml", "/etc/conf.d/c0/vencsnap_conf.xml",
      "/etc/conf.d/ddns.xml", "/etc/conf.d/event/event_handling_snapshot_conf.xml",
      "/etc/conf.d/event/event_handling_video_conf.xml", "/etc/conf.d/event/eventd_snapshot.xml",
      "/etc/conf.d/event/eventd_video.xml", "/etc/conf.d/ledstatus.xml", "/etc/conf.d/lsensor.xml",
      "/etc/conf.d/system.xml", "/etc/conf.d/wireless.xml", "/etc/conf.d/zuma_ui.xml", "/etc/fe2.xml"}},
};

pgtest::TempCameraRoot* g_root = nullptr;

// Runs the host to its end: standard input from `in` (or /dev/null),
// output discarded. Returns the exit status.
int Run(const std::vector<std::string>& argv, const char* in) {
  testkit::SpawnOptions options;
  options.stdinPath = in ? in : "/dev/null";
  options.stdoutPath = options.stderrPath = "/dev/null";
  testkit::ChildProcess child;
  if (!child.Spawn(argv, options)) return -1;
  return child.WaitExitCode(std::chrono::seconds(120));
}

void BM_PugixmlFloor(benchmark::State& state) {
  const GroupSet& set = kSets[state.range(0)];
  for (auto _ : state) {
    size_t nodes = 0;
    for (const char* f : set.files) {
      pugi::xml_document doc;
      if (!doc.load_file(g_root->Path(f).c_str())) state.SkipWithError("parse failed");
      nodes += size_t(doc.document_element().first_child() ? 1 : 0);
    }
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_PugixmlFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same parse as a whole process: what a host costs before the library
// does anything.
void BM_PugixmlFloorProcess(benchmark::State& state) {
  std::vector<std::string> argv{PUGIXML_FLOOR_BIN};
  for (const char* f : kSets[state.range(0)].files) argv.push_back(g_root->Path(f));
  for (auto _ : state) {
    if (Run(argv, nullptr) != 0) state.SkipWithError("floor failed");
  }
}
BENCHMARK(BM_PugixmlFloorProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParamgateGet(benchmark::State& state) {
  const char* groups = kSets[state.range(0)].groups;
  for (auto _ : state) {
    if (Run({PARAMGATE_BIN, "get", groups}, nullptr) != 0) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_ParamgateGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The library's own share: one agent per iteration, Create, Get, Delete.
void BM_AgentGetInProcess(benchmark::State& state) {
  const char* groups = kSets[state.range(0)].groups;
  for (auto _ : state) {
    void* h = nullptr;
    std::string out;
    ParamGate_Create(&h, groups);
    if (ParamGate_Get(h, out) != PG_OK) state.SkipWithError("get failed");
    ParamGate_Delete(&h);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AgentGetInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParamgateSetEncoder(benchmark::State& state) {
  pgtest::FifoReader fifo(*g_root);
  const std::string docs[2] = {g_root->Path("/set15.xml"), g_root->Path("/set30.xml")};
  pgtest::WriteFile(docs[0], "<root><Stream0><Fps>15</Fps></Stream0></root>");
  pgtest::WriteFile(docs[1], "<root><Stream0><Fps>30</Fps></Stream0></root>");
  static size_t i = 0;  // across runs, so every Set changes the value
  size_t records = 0;
  for (auto _ : state) {
    // Alternate values so that every Set changes the file.
    if (Run({PARAMGATE_BIN, "set", "Stream0"}, docs[i++ % 2].c_str()) != 0) state.SkipWithError("set failed");
    for (const std::string& r : fifo.Records()) {
      ++records;
      if (r[0] == 'V') ::unlink(pgtest::RecordPath(r).c_str());  // the system manager takes the hand-off
    }
  }
  state.counters["fifo_records"] = benchmark::Counter(double(records), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ParamgateSetEncoder)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the per-benchmark times to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Each measurement against both floors of the same group set ("/0", "/1").
  void Ratios() const {
    for (const auto& kv : ms_) {
      if (kv.first.rfind("BM_Paramgate", 0) != 0) continue;
      const std::string arg = kv.first.substr(kv.first.find('/'), 2);
      for (const std::string& floorName : {"BM_PugixmlFloor" + arg, "BM_PugixmlFloorProcess" + arg + "/real_time"}) {
        auto floor = ms_.find(floorName);
        if (floor == ms_.end() || floor->second <= 0) continue;
        std::printf("%s: %.3f ms = %.1f x %s (%.3f ms)\n", kv.first.c_str(), kv.second, kv.second / floor->second,
                    floorName.c_str(), floor->second);
      }
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  // The camera keeps /tmp in RAM; PARAMGATE_BENCH_DIR=/tmp measures on disk.
  const char* parent = std::getenv("PARAMGATE_BENCH_DIR");
  if (parent == nullptr) parent = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::printf("camera root under %s\n", parent);
  pgtest::TempCameraRoot root(true, parent);
  g_root = &root;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();
  benchmark::Shutdown();
  g_root = nullptr;
  return 0;
}
