// Motion events through the whole service: the built program runs in a
// network namespace of its own (its hub port 9999 is then free), clients talk
// to it over its Unix socket and to its hub over TCP inside the namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_requests.h"
#include "hub.h"
#include "notification.h"
#include "testkit/http_client.h"
#include "testkit/net.h"
#include "testkit/proc.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- requests ----

using esbench::CreatePullPoint;
using esbench::kGetEventProperties;
using esbench::PullMessages;

// The subscription id in a CreatePullPointSubscription response; -1 when absent.
long SubscriptionId(const std::string& response) {
  size_t at = response.find("Idx=");
  return at == std::string::npos ? -1 : std::strtol(response.c_str() + at + 4, nullptr, 10);
}

// Counts the motion alarms in a PullMessagesResponse and checks that their
// UtcTime never goes back, starting from *last (updated to the newest).
size_t CountAlarms(const std::string& response, std::string* last, bool* ordered) {
  static const std::string kOpen = "<wsnt:NotificationMessage>", kClose = "</wsnt:NotificationMessage>";
  const std::string_view all(response);
  size_t count = 0;
  for (size_t at = all.find(kOpen); at != std::string_view::npos; at = all.find(kOpen, at + 1)) {
    const size_t end = all.find(kClose, at);
    if (end == std::string_view::npos) break;
    const std::string_view one = all.substr(at, end - at);
    if (one.find("tns1:VideoSource/MotionAlarm") == std::string_view::npos) continue;
    const size_t t = one.find("UtcTime=\"");
    if (t != std::string_view::npos && last != nullptr) {
      const std::string_view time = one.substr(t + 9, 20);
      if (time < std::string_view(*last)) *ordered = false;
      last->assign(time);
    }
    ++count;
  }
  return count;
}

// An HTTP/1.1 keep-alive client on a Unix socket.
using HttpClient = testkit::HttpClient;
using testkit::CpuSeconds;

// ---- the program under a root and in a namespace of its own ----

class Service {
 public:
  Service() : ns_("hb" + std::to_string(getpid()) + "_" + std::to_string(++serial_)) {}
  ~Service() { process_.Stop(SIGTERM); }

  bool Start() {
    if (!root_.ok() || !root_.MakeDirs("/var/run") || !ns_.ok()) return false;
    testkit::SpawnOptions options;
    options.env = {"CAMERA_ROOT=" + root_.path()};
    // The traces of every event would swamp the benchmark's own output.
    options.stdoutPath = options.stderrPath = "/dev/null";
    options.netns = ns_.name();
    if (!process_.Spawn({EVENTSERVICE_BIN}, options)) return false;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      HttpClient probe;
      if (probe.Connect(socket())) {
        hub_ = HubConnect();
        if (hub_) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string socket() const { return root_ / "/var/run/onvifevt.sck"; }
  const std::string& root() const { return root_.path(); }
  pid_t pid() const { return process_.pid(); }

  // A TCP connection to the hub, 127.0.0.1:9999 inside the namespace.
  testkit::UniqueFd HubConnect() {
    testkit::UniqueFd fd;
    ns_.RunInside([&] { fd = testkit::ConnectLoopback(9999); });
    return fd;
  }

  bool Publish(const std::string& lines) { return testkit::SendAll(hub_.get(), lines); }

  // Creates a pull point on client c; returns its id (-1 on failure).
  long NewPullPoint(HttpClient& c, const std::string& termination = "PT1H") {
    std::string out;
    if (!c.PostOk("/onvif/event_service", CreatePullPoint(termination), &out)) return -1;
    return SubscriptionId(out);
  }

 private:
  static inline int serial_ = 0;
  testkit::NetNs ns_;
  testkit::TempDir root_{"hb"};
  testkit::ChildProcess process_;
  testkit::UniqueFd hub_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Time from writing a "pub" line to the hub until the PullMessagesResponse
// carrying its alarm has been read by a client that was waiting for it.
void BM_EventLatency(benchmark::State& state) {
  const int kEvents = 1000;
  Service svc;
  HttpClient client;
  if (!svc.Start() || !client.Connect(svc.socket())) return state.SkipWithError("service did not start");
  const long id = svc.NewPullPoint(client);
  if (id < 0) return state.SkipWithError("no pull point");
  const std::string pull = PullMessages(id, "PT10S", 1);
  std::vector<double> us;
  size_t lost = 0;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kEvents; ++i) {
      if (!client.Send(HttpClient::Method::Post, "/Subscription?Idx=" + std::to_string(id), pull)) break;
      // Gives the request time to reach its wait; not part of the measured span.
      std::this_thread::sleep_for(1ms);
      const auto t0 = Clock::now();
      if (!svc.Publish("pub bench/motion\r\nevent " + std::to_string(i) + "\r\n")) break;
      std::string body;
      if (!client.ReceiveOk(&body)) break;
      const auto t1 = Clock::now();
      if (CountAlarms(body, nullptr, nullptr) != 1) ++lost;
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  if (us.size() != static_cast<size_t>(kEvents)) state.SkipWithError("an exchange failed");
  state.counters["events"] = static_cast<double>(us.size());
  state.counters["responses_without_one_alarm"] = static_cast<double>(lost);
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  std::printf("event latency over %zu events: p50 %.0f us, p99 %.0f us (target p50 < 1000, p99 < 5000)\n",
              us.size(), Percentile(us, 0.50), Percentile(us, 0.99));
}
BENCHMARK(BM_EventLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 pull points, 10,000 pubs written as fast as the hub takes them, in
// bursts that fit a pull point's queue (it keeps the newest 256 and drops
// the oldest, so a burst beyond that would be measured as a loss). Each
// client thread pulls for several pull points in turn.
void BM_FanOut(benchmark::State& state) {
  const int kPullPoints = 100, kThreads = 25, kPubs = 10000, kBurst = 200;
  Service svc;
  HttpClient setup;
  if (!svc.Start() || !setup.Connect(svc.socket())) return state.SkipWithError("service did not start");
  std::vector<long> ids;
  for (int i = 0; i < kPullPoints; ++i) ids.push_back(svc.NewPullPoint(setup));
  if (*std::min_element(ids.begin(), ids.end()) < 0) return state.SkipWithError("no pull point");

  std::vector<std::atomic<size_t>> received(kPullPoints);
  std::vector<char> ordered(kPullPoints, 1);  // not vector<bool>: threads write neighbours
  std::vector<Clock::time_point> done(kPullPoints);
  std::atomic<int> ready{0};
  std::atomic<bool> failed{false};
  Clock::time_point t0;
  double cpuBefore = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        HttpClient c;
        if (!c.Connect(svc.socket())) {
          failed = true;
          ++ready;
          return;
        }
        ++ready;
        std::vector<std::string> last(kPullPoints);
        const auto deadline = Clock::now() + 120s;
        bool pending = true;
        while (pending && !failed && Clock::now() < deadline) {
          pending = false;
          for (int p = t; p < kPullPoints; p += kThreads) {
            if (received[p] >= static_cast<size_t>(kPubs)) continue;
            pending = true;
            std::string body;
            if (!c.PostOk("/Subscription?Idx=" + std::to_string(ids[p]), PullMessages(ids[p], "PT1S", kPubs), &body)) {
              failed = true;
              return;
            }
            bool inOrder = true;
            received[p] += CountAlarms(body, &last[p], &inOrder);
            if (!inOrder) ordered[p] = 0;
            if (received[p] >= static_cast<size_t>(kPubs)) done[p] = Clock::now();
          }
        }
      });
    }
    while (ready < kThreads) std::this_thread::sleep_for(1ms);
    cpuBefore = CpuSeconds(svc.pid());
    t0 = Clock::now();
    for (int sent = 0; sent < kPubs && !failed;) {
      std::string lines;
      for (int i = 0; i < kBurst && sent < kPubs; ++i, ++sent)
        lines += "pub bench/motion\r\nevent " + std::to_string(sent) + "\r\n";
      if (!svc.Publish(lines)) failed = true;
      // The next burst once no pull point holds more than a quarter burst,
      // so that none ever holds more than its queue keeps.
      const bool drained = testkit::WaitFor(
          [&] {
            for (const auto& r : received)
              if (r.load() + kBurst / 4 < static_cast<size_t>(sent)) return failed.load();
            return true;
          },
          std::chrono::seconds(60), std::chrono::milliseconds(1));
      if (!drained) failed = true;
    }
    for (auto& th : threads) th.join();
  }
  const double serviceCpu = CpuSeconds(svc.pid()) - cpuBefore;
  int complete = 0;
  size_t minReceived = SIZE_MAX, maxReceived = 0;
  Clock::time_point end = t0;
  for (int p = 0; p < kPullPoints; ++p) {
    if (received[p] == static_cast<size_t>(kPubs) && ordered[p]) ++complete;
    minReceived = std::min(minReceived, received[p].load());
    maxReceived = std::max(maxReceived, received[p].load());
    end = std::max(end, done[p]);
  }
  const double secs = std::chrono::duration<double>(end - t0).count();
  const double rate = complete == kPullPoints && secs > 0 ? kPubs / secs : 0;
  state.counters["pull_points_complete"] = complete;
  state.counters["received_min"] = static_cast<double>(minReceived);
  state.counters["received_max"] = static_cast<double>(maxReceived);
  state.counters["events_per_s"] = rate;
  state.counters["service_cpu_s"] = serviceCpu;
  std::printf("fan-out: %d of %d pull points received all %d notifications exactly once, in order%s; "
              "%.0f events/s to all (%.0f deliveries/s; target >= 5000 events/s); "
              "%.2f s wall, service used %.2f s CPU\n",
              complete, kPullPoints, kPubs, failed ? " (a request failed)" : "", rate, rate * kPullPoints,
              secs, serviceCpu);
  if (complete != kPullPoints) state.SkipWithError("not every pull point got every notification once");
}
BENCHMARK(BM_FanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests per second of `clients` keep-alive clients for `span`.
double RequestRate(const std::string& path, int clients, HttpClient::Method method, const std::string& target,
                   const std::string& body, size_t expectSize, bool* ok) {
  std::atomic<long> total{0};
  std::atomic<bool> bad{false};
  std::atomic<bool> stop{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      HttpClient c;
      bool up = c.Connect(path);
      ++connected;
      if (!up) {
        bad = true;
        return;
      }
      long n = 0;
      std::string out;
      while (!stop) {
        if (!c.Send(method, target, body) || !c.ReceiveOk(&out) || out.size() != expectSize) {
          bad = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  while (connected < clients) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  *ok = !bad;
  return static_cast<double>(total) / secs;
}

// GetEventProperties over the service's socket against lighttpd serving the
// same 1903 bytes as a static file on a Unix socket, same clients, same run.
void BM_GetEventPropertiesRate(benchmark::State& state) {
  Service svc;
  HttpClient probe;
  if (!svc.Start() || !probe.Connect(svc.socket())) return state.SkipWithError("service did not start");
  std::string response;
  if (!probe.PostOk("/onvif/event_service", kGetEventProperties, &response)) return state.SkipWithError("no response");

  const std::string www = svc.root() + "/www", ltSock = svc.root() + "/lighttpd.sck";
  mkdir(www.c_str(), 0755);
  std::ofstream(www + "/gep.xml") << response;
  std::ofstream(svc.root() + "/lighttpd.conf")
      << "server.document-root = \"" << www << "\"\n"
      << "server.bind = \"" << ltSock << "\"\n"
      << "server.errorlog = \"" << svc.root() << "/lighttpd.log\"\n"
      << "server.max-keep-alive-requests = 100000000\n"
      << "server.max-keep-alive-idle = 60\n"
      << "server.max-connections = 1024\n";
  testkit::ChildProcess lighttpd;
  if (!lighttpd.Spawn({"lighttpd", "-D", "-f", svc.root() + "/lighttpd.conf"})) {
    return state.SkipWithError("lighttpd did not start");
  }
  const pid_t lt = lighttpd.pid();
  HttpClient ltProbe;
  for (auto deadline = Clock::now() + 10s; !ltProbe.Connect(ltSock) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }

  // Rounds alternate between the two servers and the best of each counts,
  // so that a burst of other work on the machine does not decide the
  // ratio; CPU time per request is the servers' own cost.
  bool ok = true;
  for (auto _ : state) {
    for (int clients : {1, 8, 64}) {
      double es = 0, ltRate = 0, esCpu = 0, ltCpu = 0;
      for (int round = 0; round < 3; ++round) {
        bool okEs = false, okLt = false;
        double cpu0 = CpuSeconds(svc.pid());
        const double esRound = RequestRate(svc.socket(), clients, HttpClient::Method::Post, "/onvif/event_service",
                                           kGetEventProperties, response.size(), &okEs);
        const double esCpuRound = (CpuSeconds(svc.pid()) - cpu0) / (esRound * 2) * 1e6;
        cpu0 = CpuSeconds(lt);
        const double ltRound =
            RequestRate(ltSock, clients, HttpClient::Method::Get, "/gep.xml", "", response.size(), &okLt);
        const double ltCpuRound = (CpuSeconds(lt) - cpu0) / (ltRound * 2) * 1e6;
        ok = ok && okEs && okLt;
        if (esRound > es) es = esRound, esCpu = esCpuRound;
        if (ltRound > ltRate) ltRate = ltRound, ltCpu = ltCpuRound;
      }
      const std::string k = std::to_string(clients);
      state.counters["es_req_s_" + k] = es;
      state.counters["lighttpd_req_s_" + k] = ltRate;
      state.counters["ratio_" + k] = ltRate > 0 ? es / ltRate : 0;
      std::printf("GetEventProperties (%zu bytes), %2d keep-alive clients, best of 3: eventservice %.0f req/s "
                  "(%.0f us CPU each), lighttpd %.0f req/s (%.0f us CPU each), ratio %.2f%s\n",
                  response.size(), clients, es, esCpu, ltRate, ltCpu, ltRate > 0 ? es / ltRate : 0,
                  clients == 8 ? " (target >= 0.9)" : "");
    }
  }
  lighttpd.Stop(SIGTERM);
  if (!ok) state.SkipWithError("a request failed");
}
BENCHMARK(BM_GetEventPropertiesRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory of the program with 1,000 live pull-point subscriptions.
void BM_ResidentMemoryWith1000PullPoints(benchmark::State& state) {
  Service svc;
  HttpClient client;
  if (!svc.Start() || !client.Connect(svc.socket())) return state.SkipWithError("service did not start");
  long before = testkit::StatusField(svc.pid(), "VmRSS"), after = -1;
  int created = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) created += svc.NewPullPoint(client) >= 0;
    after = testkit::StatusField(svc.pid(), "VmRSS");
  }
  state.counters["pull_points"] = created;
  state.counters["rss_before_kB"] = static_cast<double>(before);
  state.counters["rss_kB"] = static_cast<double>(after);
  std::printf("resident memory: %.1f MB idle, %.1f MB with %d live pull points (target < 32 MB)\n",
              before / 1024.0, after / 1024.0, created);
  if (created != 1000) state.SkipWithError("not every pull point was created");
}
BENCHMARK(BM_ResidentMemoryWith1000PullPoints)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The hub alone, in this process: "pub" lines over loopback TCP until the
// router has been asked for every alarm. Shows the hub's share of the
// fan-out cost. The hub's traces go to standard output, so that is muted.
void BM_HubPubThroughput(benchmark::State& state) {
  const int kPubs = 100000;
  std::atomic<long> alarms{0};
  NotificationRouter router;
  router.SetBroadcastHandler([&](const OnvifNotificationMsgPtr&) {
    ++alarms;
    return true;
  });
  std::fflush(stdout);
  const testkit::UniqueFd savedStdout(dup(1));
  dup2(testkit::UniqueFd(open("/dev/null", O_WRONLY | O_CLOEXEC)).get(), 1);

  std::promise<uint16_t> ready;
  netkit::EventLoop* loopPtr = nullptr;
  std::thread hubThread([&] {
    netkit::EventLoop loop;
    pubsub::PubSubServer hub(&loop, netkit::InetAddress(0, true), &router);
    if (!hub.start()) {
      ready.set_value(0);
      return;
    }
    loopPtr = &loop;
    ready.set_value(hub.listenAddress().port());
    loop.loop();
  });
  const uint16_t port = ready.get_future().get();
  std::string lines;
  for (int i = 0; i < kPubs; ++i) lines += "pub bench/motion\r\nevent " + std::to_string(i) + "\r\n";
  double secs = 0;
  bool ok = port != 0;
  for (auto _ : state) {
    if (!ok) break;
    const testkit::UniqueFd fd = testkit::ConnectLoopback(port);
    ok = static_cast<bool>(fd);
    const auto t0 = Clock::now();
    ok = ok && testkit::SendAll(fd.get(), lines);
    const auto deadline = Clock::now() + 60s;
    while (ok && alarms < kPubs && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (loopPtr) loopPtr->quit();
  hubThread.join();
  std::fflush(stdout);
  dup2(savedStdout.get(), 1);
  state.counters["alarms"] = static_cast<double>(alarms.load());
  state.counters["pubs_per_s"] = secs > 0 ? kPubs / secs : 0;
  std::printf("hub alone: %ld of %d pubs turned into alarm requests, %.0f pubs/s\n", alarms.load(), kPubs,
              secs > 0 ? kPubs / secs : 0);
  if (!ok || alarms != kPubs) state.SkipWithError("the hub did not take every pub");
}
BENCHMARK(BM_HubPubThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
