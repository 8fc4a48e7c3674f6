// Request rate of the built program while other clients hold on: idle and
// trickling connections, waiting long polls. The program runs under a root
// of its own, in a network namespace of its own (its hub port is then free).
// Clients give up on an answer after a few seconds, so a stalled server
// shows as a low rate and failed requests rather than a hung benchmark.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_requests.h"
#include "testkit/net.h"
#include "testkit/proc.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using esbench::kGetEventProperties;
const std::string kCreatePullPoint = esbench::CreatePullPoint("PT1H");
std::string PullMessages(long id) { return esbench::PullMessages(id, "PT60S", 10); }

// A keep-alive client on a Unix socket; plain blocking I/O with a limit on
// every answer.
class Client : public testkit::RawHttpClient {
 public:
  explicit Client(const std::string& path, int limit_seconds = 5)
      : testkit::RawHttpClient(path, std::chrono::seconds(limit_seconds)) {}

  // The body of one 200 response; false when none comes within the limit.
  bool Receive(std::string* body) {
    const std::string response = RawHttpClient::Receive();
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    body->assign(response, end + 4, std::string::npos);
    return response.compare(0, 12, "HTTP/1.1 200") == 0;
  }
  bool Post(const std::string& body, std::string* out) { return Send(body) && Receive(out); }
};

// The program under a root of its own, in a namespace of its own.
class Service {
 public:
  Service() : m_ns("hq" + std::to_string(getpid()) + "_" + std::to_string(++s_serial)) {}

  bool Start() {
    if (!m_root.ok() || !m_root.MakeDirs("/var/run") || !m_ns.ok()) return false;
    testkit::SpawnOptions options;
    options.env = {"CAMERA_ROOT=" + m_root.path()};
    options.stdoutPath = options.stderrPath = "/dev/null";
    options.netns = m_ns.name();
    if (!m_process.Spawn({EVENTSERVICE_BIN}, options)) return false;
    return testkit::WaitForUnixSocket(Socket(), 30s);
  }
  // SIGTERM; the milliseconds until the process ended (-1: not within 60 s,
  // then killed) and its exit status.
  double Stop(int* status) {
    const auto t0 = Clock::now();
    *status = m_process.Stop(SIGTERM, 60s);
    if (*status == -1) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::string Socket() const { return m_root / "/var/run/onvifevt.sck"; }
  // Resident memory in kB.
  long RssKb() const { return testkit::StatusField(m_process.pid(), "VmRSS"); }

 private:
  static inline int s_serial = 0;
  testkit::NetNs m_ns;
  testkit::TempDir m_root{"hq"};
  testkit::ChildProcess m_process;
};

// Requests per second of `clients` keep-alive GetEventProperties clients
// over two seconds; *failed counts requests without an answer.
double Rate(const std::string& path, int clients, long* failed) {
  std::atomic<long> total{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client c(path);
      std::string out;
      long n = 0;
      while (!stop) {
        if (!c.Post(kGetEventProperties, &out)) {
          ++bad;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(2s);
  stop = true;
  for (auto& t : threads) t.join();
  *failed = bad;
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - t0).count();
}

// The time one new client waits for its GetEventProperties answer (ms; -1
// when none came within 5 s).
double Latency(const std::string& path) {
  Client c(path);
  std::string out;
  const auto t0 = Clock::now();
  if (!c.Post(kGetEventProperties, &out)) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 64 connections kept open idle and 64 that trickle a request one byte
// every 100 ms (reconnecting when the server closes them).
class Holders {
 public:
  Holders(const std::string& path, int idle, int slow) : m_path(path) {
    for (int i = 0; i < idle; ++i) m_idle.push_back(std::make_unique<Client>(path));
    for (int i = 0; i < slow; ++i) m_slow.push_back(std::make_unique<Client>(path));
    m_thread = std::thread([this] { Trickle(); });
  }
  ~Holders() {
    m_stop = true;
    m_thread.join();
  }
  long reconnects() const { return m_reconnects; }

 private:
  void Trickle() {
    const std::string request = "POST /onvif/event_service HTTP/1.1\r\nHost: localhost\r\n";
    size_t at = 0;
    while (!m_stop) {
      for (auto& c : m_slow) {
        if (!c->SendRaw(request.substr(at % request.size(), 1))) {
          c = std::make_unique<Client>(m_path);
          ++m_reconnects;
        }
      }
      ++at;
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string m_path;
  std::vector<std::unique_ptr<Client>> m_idle, m_slow;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_reconnects{0};
  std::thread m_thread;
};

void BM_RateBesideIdleAndSlowConnections(benchmark::State& state) {
  Service svc;
  if (!svc.Start()) return state.SkipWithError("service did not start");
  for (auto _ : state) {
    // What idle keep-alive connections cost, each having been served once.
    long rssBefore = 0, rssIdle = 0;
    {
      long ignored = 0;
      Rate(svc.Socket(), 8, &ignored);  // warm: threads and buffers in place
      rssBefore = svc.RssKb();
      std::vector<std::unique_ptr<Client>> idle;
      std::string out;
      for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<Client>(svc.Socket()));
        idle.back()->Post(kGetEventProperties, &out);
      }
      rssIdle = svc.RssKb();
    }
    state.counters["idle_conn_bytes"] = (rssIdle - rssBefore) * 1024.0 / 500;
    std::printf("500 idle keep-alive connections: +%ld kB resident (%.0f bytes each)\n", rssIdle - rssBefore,
                (rssIdle - rssBefore) * 1024.0 / 500);
    long failedAlone = 0, failedBeside = 0;
    const double alone = Rate(svc.Socket(), 8, &failedAlone);
    double latency, beside;
    long reconnects;
    {
      Holders holders(svc.Socket(), 64, 64);
      latency = Latency(svc.Socket());
      // Past the header limit, so that the server has cut the trickling
      // connections once and they keep coming back meanwhile.
      std::this_thread::sleep_for(6s);
      beside = Rate(svc.Socket(), 8, &failedBeside);
      reconnects = holders.reconnects();
    }
    state.counters["req_s_alone"] = alone;
    state.counters["req_s_beside"] = beside;
    state.counters["new_client_ms"] = latency;
    std::printf("8 GetEventProperties clients: %.0f req/s alone; beside 64 idle and 64 trickling "
                "connections %.0f req/s (%ld without answer), a new client answered in %.1f ms "
                "(-1: not within 5 s); trickling connections closed by the server: %ld\n",
                alone, beside, failedBeside, latency, reconnects);
  }
}
BENCHMARK(BM_RateBesideIdleAndSlowConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RateBesideWaitingLongPolls(benchmark::State& state) {
  constexpr int kPolls = 200;
  Service svc;
  if (!svc.Start()) return state.SkipWithError("service did not start");
  Client setup(svc.Socket());
  std::vector<std::unique_ptr<Client>> polls;
  std::string out;
  int sent = 0;  // polls whose connection the server took
  for (int i = 0; i < kPolls; ++i) {
    if (!setup.Post(kCreatePullPoint, &out)) return state.SkipWithError("no pull point");
    size_t at = out.find("Idx=");
    if (at == std::string::npos) return state.SkipWithError("no subscription id");
    polls.push_back(std::make_unique<Client>(svc.Socket()));
    sent += polls.back()->Send(PullMessages(std::strtol(out.c_str() + at + 4, nullptr, 10)));
  }
  for (auto _ : state) {
    const double latency = Latency(svc.Socket());
    long failed = 0;
    const double rate = Rate(svc.Socket(), 8, &failed);
    int status = -1;
    const double stopMs = svc.Stop(&status);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    state.counters["req_s"] = rate;
    state.counters["new_client_ms"] = latency;
    state.counters["exit_ms"] = stopMs;
    state.counters["polls"] = sent;
    std::printf("beside %d waiting PullMessages (PT60S): a new client answered in %.1f ms (-1: not "
                "within 5 s); 8 GetEventProperties clients %.0f req/s (%ld without answer); "
                "SIGTERM ended the process in %.0f ms (-1: not within 60 s), %s\n",
                sent, latency, rate, failed, stopMs, clean ? "exit status 0" : "not a clean exit");
  }
}
BENCHMARK(BM_RateBesideWaitingLongPolls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
