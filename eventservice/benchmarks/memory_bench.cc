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

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace http = boost::beast::http;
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

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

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
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    if (line.rfind("VmSize:", 0) == 0) f.sizeKb = std::atol(line.c_str() + 7);
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
  }
  if (Wrapped()) MeasureGuest(pid, &f);
  return f;
}

bool EnterNetns(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

class Client {
 public:
  bool Connect(const std::string& path) {
    boost::system::error_code ec;
    socket_.connect(boost::asio::local::stream_protocol::endpoint(path), ec);
    if (ec) return false;
    timeval tv{120, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }
  bool Post(const std::string& target, const std::string& body, std::string* out) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "localhost");
    req.set(http::field::content_type, "application/soap+xml; charset=utf-8");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return false;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser, ec);
    if (ec) return false;
    *out = std::move(parser.get().body());
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

// The program under a root of its own, in a network namespace of its own
// (its hub takes port 9999 there).
class Program {
 public:
  Program() {
    ns_ = "esmem" + std::to_string(getpid());
    char tmpl[] = "/tmp/esmem.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("ip netns del " + ns_ + " 2>/dev/null").c_str());
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
  }

  bool Start() {
    if (root_.empty()) return false;
    mkdir((root_ + "/var").c_str(), 0755);
    mkdir((root_ + "/var/run").c_str(), 0755);
    if (std::system(("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up").c_str()) != 0) {
      return false;
    }
    const char* program = std::getenv("EVENTSERVICE_PROGRAM");
    std::vector<std::string> argv = Words(std::getenv("EVENTSERVICE_WRAPPER"));
    argv.push_back(program != nullptr && *program != '\0' ? program : EVENTSERVICE_BIN);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (!EnterNetns(ns_)) _exit(126);
      setenv("CAMERA_ROOT", root_.c_str(), 1);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(&a[0]);
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      Client probe;
      if (probe.Connect(socket())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Sends lines to the hub, then waits for the answer to a "sub utc_time"
  // after them: every line before it has then been handled.
  bool Publish(const std::string& lines) {
    bool done = false;
    std::thread t([&] {
      if (!EnterNetns(ns_)) return;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9999);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{300, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string all = lines + "sub utc_time\r\n";
        if (send(fd, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size())) {
          char buf[256];
          done = read(fd, buf, sizeof buf) > 0;
        }
      }
      close(fd);
    });
    t.join();
    return done;
  }

  std::string socket() const { return root_ + "/var/run/onvifevt.sck"; }
  pid_t pid() const { return pid_; }

 private:
  std::string ns_, root_;
  pid_t pid_ = -1;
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
