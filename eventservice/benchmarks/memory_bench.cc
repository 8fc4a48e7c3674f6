// Memory and threads of the running program with many subscriptions: 2,000
// push subscriptions, and 1,000 pull points (idle, then with full queues).
//
// The program measured is the host build's by default. To measure another
// build, such as the camera's 32-bit ARM one under qemu-user:
//
//   export EVENTSERVICE_PROGRAM=build/armhf/eventservice/eventservice
//   export EVENTSERVICE_WRAPPER="qemu-arm -L /usr/arm-linux-gnueabihf"
//   build/normal/eventservice/eventservice_benchmarks --benchmark_filter=Memory
//
// The figures are those of the process started (qemu's own, under the
// wrapper): VmRSS, VmSize and its thread count from /proc.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/http_client.h"
#include "testkit/net.h"
#include "testkit/proc.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTev = "http://www.onvif.org/ver10/events/wsdl";
const std::string kBw2 = "http://docs.oasis-open.org/wsn/bw-2";

std::string Envelope(const std::string& action, const std::string& to, const std::string& body) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" xmlns:tev=\"" + kTev + "\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><s:Header><a:Action>" + action + "</a:Action>";
  if (!to.empty()) s += "<a:To>" + to + "</a:To>";
  return s + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

const std::string kSubscribe = Envelope(
    kBw2 + "/NotificationProducer/SubscribeRequest", "",
    "<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>http://127.0.0.1:9/notify</a:Address>"
    "</wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT1H</wsnt:InitialTerminationTime>"
    "</wsnt:Subscribe>");
const std::string kCreatePullPoint = Envelope(
    kTev + "/EventPortType/CreatePullPointSubscriptionRequest", "",
    "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT1H</tev:InitialTerminationTime>"
    "</tev:CreatePullPointSubscription>");

struct Footprint {
  long rssKb = -1, sizeKb = -1, threads = -1;
  // Under qemu-user: the guest's own mappings, those in the low 4 GB that
  // are not qemu's inaccessible reservation (qemu places a 32-bit guest there).
  long guestSizeKb = -1, guestRssKb = -1;
};

bool Wrapped() {
  const char* w = std::getenv("EVENTSERVICE_WRAPPER");
  return w != nullptr && *w != '\0';
}

void MeasureGuest(pid_t pid, Footprint* f) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  bool counted = false;
  f->guestSizeKb = f->guestRssKb = 0;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 &&
        line.find(':') > line.find(' ')) {
      counted = end <= (1ULL << 32) && std::strncmp(perms, "---", 3) != 0;
      if (counted) f->guestSizeKb += static_cast<long>((end - start) / 1024);
    } else if (counted && line.rfind("Rss:", 0) == 0) {
      f->guestRssKb += std::atol(line.c_str() + 4);
    }
  }
}

Footprint Measure(pid_t pid) {
  Footprint f;
  f.rssKb = testkit::StatusField(pid, "VmRSS");
  f.sizeKb = testkit::StatusField(pid, "VmSize");
  f.threads = testkit::StatusField(pid, "Threads");
  if (Wrapped()) MeasureGuest(pid, &f);
  return f;
}

// A keep-alive client whose answers may take two minutes (a wrapped
// program is slow).
class Client : public testkit::HttpClient {
 public:
  bool Connect(const std::string& path) { return HttpClient::Connect(path, std::chrono::seconds(120)); }
  bool Post(const std::string& target, const std::string& body, std::string* out) {
    int status = 0;
    return HttpClient::Post(target, body, &status, out);
  }
};

// The program under a root of its own, in a network namespace of its own
// (its hub takes port 9999 there).
class Program {
 public:
  Program() : ns_("esmem" + std::to_string(getpid())) {}

  bool Start() {
    if (!root_.ok() || !root_.MakeDirs("/var/run") || !ns_.ok()) return false;
    // EVENTSERVICE_PROGRAM and EVENTSERVICE_WRAPPER name another build and
    // what runs it (see the top of this file).
    const char* program = std::getenv("EVENTSERVICE_PROGRAM");
    std::vector<std::string> argv = testkit::Words(std::getenv("EVENTSERVICE_WRAPPER"));
    argv.push_back(program != nullptr && *program != '\0' ? program : EVENTSERVICE_BIN);
    testkit::SpawnOptions options;
    options.env = {"CAMERA_ROOT=" + root_.path()};
    options.stdoutPath = options.stderrPath = "/dev/null";
    options.netns = ns_.name();
    if (!process_.Spawn(argv, options)) return false;
    return testkit::WaitForUnixSocket(socket(), std::chrono::seconds(120));
  }

  // Sends lines to the hub, then waits for the answer to a "sub utc_time"
  // after them: every line before it has then been handled.
  bool Publish(const std::string& lines) {
    bool done = false;
    ns_.RunInside([&] {
      const testkit::UniqueFd fd = testkit::ConnectLoopback(9999, std::chrono::seconds(300));
      std::string answer;
      done = fd && testkit::SendAll(fd.get(), lines + "sub utc_time\r\n") &&
             testkit::ReadUntil(fd.get(), &answer, [](const std::string& in) { return !in.empty(); }, 256);
    });
    return done;
  }

  std::string socket() const { return root_ / "/var/run/onvifevt.sck"; }
  pid_t pid() const { return process_.pid(); }

 private:
  testkit::NetNs ns_;
  testkit::TempDir root_{"esmem"};
  testkit::ChildProcess process_;
};

bool IsFault(const std::string& body) { return body.find(":Fault>") != std::string::npos; }

void Report(benchmark::State& state, const char* label, const Footprint& f) {
  const std::string l = label;
  state.counters[l + "_rss_kB"] = static_cast<double>(f.rssKb);
  state.counters[l + "_vmsize_kB"] = static_cast<double>(f.sizeKb);
  state.counters[l + "_threads"] = static_cast<double>(f.threads);
  std::printf("%-28s VmRSS %7ld kB  VmSize %9ld kB  threads %5ld", label, f.rssKb, f.sizeKb,
              f.threads);
  if (f.guestSizeKb >= 0) {
    state.counters[l + "_guest_rss_kB"] = static_cast<double>(f.guestRssKb);
    state.counters[l + "_guest_vmsize_kB"] = static_cast<double>(f.guestSizeKb);
    std::printf("  guest: resident %7ld kB, mapped %8ld kB", f.guestRssKb, f.guestSizeKb);
  }
  std::printf("\n");
}

// Creates n subscriptions with request on one connection, then tries as many
// more as asked, which the table's limit may refuse.
bool Fill(benchmark::State& state, Client& client, const std::string& request, int n, int beyond) {
  int made = 0, refused = 0;
  std::string body;
  for (int i = 0; i < n + beyond; ++i) {
    if (!client.Post("/onvif/event_service", request, &body)) break;
    if (IsFault(body)) {
      ++refused;
    } else if (body.find("Idx=") != std::string::npos) {
      ++made;
    }
  }
  state.counters["subscriptions_made"] = made;
  state.counters["refused_beyond"] = refused;
  std::printf("%d subscriptions made, %d refused beyond them\n", made, refused);
  return made >= n;
}

void BM_MemoryWith2000PushSubscriptions(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    Client client;
    if (!program.Start() || !client.Connect(program.socket())) {
      return state.SkipWithError("program did not start");
    }
    Report(state, "idle", Measure(program.pid()));
    if (!Fill(state, client, kSubscribe, 2000, 1)) state.SkipWithError("not every Subscribe succeeded");
    Report(state, "2000_push", Measure(program.pid()));
  }
}
BENCHMARK(BM_MemoryWith2000PushSubscriptions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryWith1000PullPoints(benchmark::State& state) {
  for (auto _ : state) {
    Program program;
    Client client;
    if (!program.Start() || !client.Connect(program.socket())) {
      return state.SkipWithError("program did not start");
    }
    Report(state, "idle", Measure(program.pid()));
    if (!Fill(state, client, kCreatePullPoint, 1000, 0)) {
      state.SkipWithError("not every CreatePullPointSubscription succeeded");
    }
    Report(state, "1000_pull", Measure(program.pid()));
    // Enough events to fill every queue to its bound, and as many again.
    std::string lines;
    for (int i = 0; i < 512; ++i) lines += "pub motion\r\n" + std::to_string(i) + "\r\n";
    if (!program.Publish(lines)) state.SkipWithError("the hub did not take the events");
    Report(state, "1000_pull_full_queues", Measure(program.pid()));
  }
}
BENCHMARK(BM_MemoryWith1000PullPoints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
