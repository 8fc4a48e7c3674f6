// The service's footprint and the cost of reading one request.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "soapmsg.h"

namespace {

// A PullMessages request as ONVIF clients send it.
const char kPullMessages[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://www.w3.org/2005/08/addressing\">"
    "<s:Header>"
    "<a:Action s:mustUnderstand=\"1\">"
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest</a:Action>"
    "<a:MessageID>urn:uuid:6a1b0d8e-3c55-4c8d-9f0e-1f6d2b4c7a90</a:MessageID>"
    "<a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>"
    "<a:To s:mustUnderstand=\"1\">http://192.168.1.20/Subscription?Idx=3</a:To>"
    "</s:Header>"
    "<s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\">"
    "<Timeout>PT1M</Timeout><MessageLimit>1024</MessageLimit></PullMessages>"
    "</s:Body></s:Envelope>";

void BM_SoapmsgParsePullMessages(benchmark::State& state) {
  for (auto _ : state) {
    SoapMsg* msg = soapmsg_parse(kPullMessages);
    if (msg == nullptr || msg->act_type != ACT_PULL_MESSAGES || msg->pull_timeout != 60) {
      state.SkipWithError("the request did not parse");
      soapmsg_free(msg);
      break;
    }
    soapmsg_free(msg);
  }
}
BENCHMARK(BM_SoapmsgParsePullMessages);

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool Answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Resident memory of the running program, idle after start and after one
// request has been served.
void BM_IdleResidentMemory(benchmark::State& state) {
  char tmpl[] = "/tmp/esb.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("no temp dir");
    return;
  }
  std::string root = tmpl;
  mkdir((root + "/var").c_str(), 0755);
  mkdir((root + "/var/run").c_str(), 0755);
  const std::string sock = root + "/var/run/onvifevt.sck";
  long idle = -1, served = -1;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      setenv("CAMERA_ROOT", root.c_str(), 1);
      execl(EVENTSERVICE_BIN, EVENTSERVICE_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Answers(sock) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle = RssKb(pid);
    std::string cmd = "curl -s -o /dev/null --unix-socket " + sock +
                      " --data-binary @/dev/stdin http://localhost/onvif/event_service <<'EOF'\n" +
                      kPullMessages + "\nEOF";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("request failed");
    served = RssKb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  state.counters["rss_idle_kB"] = static_cast<double>(idle);
  state.counters["rss_after_request_kB"] = static_cast<double>(served);
  std::system(("rm -rf " + root).c_str());
}
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
