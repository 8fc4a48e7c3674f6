// The built program among clients that hold on: idle and trickling
// connections, many long polls, a stop signal while polls wait. Nobody may
// keep another client from its answer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"
#include "testkit/net.h"
#include "testkit/proc.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kTev = "http://www.onvif.org/ver10/events/wsdl";
const std::string kBw2 = "http://docs.oasis-open.org/wsn/bw-2";

std::string Envelope(const std::string& action, const std::string& to, const std::string& body) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><s:Header>"
      "<a:Action s:mustUnderstand=\"1\">" + action + "</a:Action>";
  if (!to.empty()) s += "<a:To s:mustUnderstand=\"1\">" + to + "</a:To>";
  return s + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string To(long idx) { return "http://192.0.2.10/Subscription?Idx=" + std::to_string(idx); }

const std::string kGetEventProperties =
    Envelope(kTev + "/EventPortType/GetEventPropertiesRequest", "", "<tev:GetEventProperties/>");
const std::string kCreatePullPoint =
    Envelope(kTev + "/EventPortType/CreatePullPointSubscriptionRequest", "",
             "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT300S"
             "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
std::string PullMessages(long idx, int seconds) {
  return Envelope(kTev + "/PullPointSubscription/PullMessagesRequest", To(idx),
                  "<tev:PullMessages><tev:Timeout>PT" + std::to_string(seconds) +
                      "S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit></tev:PullMessages>");
}
std::string Renew(long idx) {
  return Envelope(kBw2 + "/SubscriptionManager/RenewRequest", To(idx),
                  "<wsnt:Renew><wsnt:TerminationTime>PT300S</wsnt:TerminationTime></wsnt:Renew>");
}

// The longest any answer here may take before the test calls it lost; far
// above what a served client waits, below the server's 30 s idle limit.
constexpr int kAnswerLimitSeconds = 20;

// A keep-alive HTTP client on the service's socket, plain blocking I/O.
class Client : public testkit::RawHttpClient {
 public:
  explicit Client(const std::string& path)
      : testkit::RawHttpClient(path, std::chrono::seconds(kAnswerLimitSeconds)) {}
};

long SubscriptionId(const std::string& response) {
  size_t at = response.find("Idx=");
  return at == std::string::npos ? -1 : std::strtol(response.c_str() + at + 4, nullptr, 10);
}

int ThreadCount(pid_t pid) { return static_cast<int>(testkit::StatusField(pid, "Threads")); }

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class HostileClientsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()) << service_.Output(); }

  // n pull points, each with a PullMessages of the given timeout under way
  // on a connection of its own; their ids go to *ids.
  void StartPolls(int n, int seconds, std::vector<std::unique_ptr<Client>>* polls,
                  std::vector<long>* ids) {
    Client setup(service_.SocketPath());
    ASSERT_TRUE(setup.ok());
    for (int i = 0; i < n; ++i) {
      long id = SubscriptionId(setup.Post(kCreatePullPoint));
      ASSERT_GE(id, 0) << i;
      ids->push_back(id);
      polls->push_back(std::make_unique<Client>(service_.SocketPath()));
      ASSERT_TRUE(polls->back()->Send(PullMessages(id, seconds))) << i;
    }
  }

  // Until the service runs as many requests at once as it has polls (a
  // poll waits inside its request), or the limit passes.
  bool WaitUntilPollsWait(int n) {
    const int base = ThreadCount(service_.pid());
    for (auto deadline = Clock::now() + std::chrono::seconds(kAnswerLimitSeconds); Clock::now() < deadline;) {
      if (ThreadCount(service_.pid()) >= n + 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "threads: %d at start, %d now\n", base, ThreadCount(service_.pid()));
    return false;
  }

  e2e::ServiceProcess service_;
};

// 64 connections that trickle a request one byte a second and 64 that
// stay idle: a new client is answered at once, and so is an idle one later.
TEST_F(HostileClientsE2E, AnswersBesideIdleAndTricklingConnections) {
  std::vector<std::unique_ptr<Client>> trickling, idle;
  for (int i = 0; i < 64; ++i) {
    trickling.push_back(std::make_unique<Client>(service_.SocketPath()));
    ASSERT_TRUE(trickling.back()->SendRaw("P"));
  }
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Client>(service_.SocketPath()));
    ASSERT_TRUE(idle.back()->ok());
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string rest = "OST /onvif/event_service HTTP/1.1\r\nHost: localhost\r\n";
    for (size_t at = 0; !done && at < rest.size(); ++at) {
      // Paces the slow clients; nothing is measured against it.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (auto& c : trickling) c->SendRaw(rest.substr(at, 1));
    }
  });

  Client fresh(service_.SocketPath());
  const auto t0 = Clock::now();
  std::string answer = fresh.Post(kGetEventProperties);
  const double ms = MsSince(t0);
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(answer.find("GetEventPropertiesResponse"), std::string::npos);
  std::printf("GetEventProperties beside 64 idle and 64 trickling connections: %.1f ms\n", ms);

  // An idle keep-alive connection is still served.
  answer = idle.back()->Post(kGetEventProperties);
  EXPECT_NE(answer.find("GetEventPropertiesResponse"), std::string::npos);
  done = true;
  trickle.join();
}

// 200 PullMessages waiting out their timeout: GetEventProperties and Renew
// are still answered at once, while every poll keeps waiting.
TEST_F(HostileClientsE2E, AnswersBeside200WaitingPullMessages) {
  constexpr int kPolls = 200;
  std::vector<std::unique_ptr<Client>> polls;
  std::vector<long> ids;
  StartPolls(kPolls, 120, &polls, &ids);
  ASSERT_TRUE(WaitUntilPollsWait(kPolls));

  Client fresh(service_.SocketPath());
  struct Case { const char* what; std::string body; const char* want; };
  const Case cases[] = {
      {"GetEventProperties", kGetEventProperties, "GetEventPropertiesResponse"},
      {"Renew", Renew(ids.front()), "RenewResponse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t0 = Clock::now();
    std::string answer = fresh.Post(c.body);
    const double ms = MsSince(t0);
    EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
    std::printf("%s beside %d waiting PullMessages: %.1f ms\n", c.what, kPolls, ms);
  }
  int answered = 0;
  for (auto& p : polls) answered += p->Readable();
  EXPECT_EQ(answered, 0);  // they were all still waiting
}

// 20,000 GetEventProperties sent in one burst on one connection (HTTP/1.1
// pipelining, about 14 MB) while another thread reads the answers, without
// and with a PullMessages waiting first (then an added thread serves the
// connections): every request is answered, the process lives on, and a
// request on a second connection meanwhile waits at most a bound.
TEST_F(HostileClientsE2E, AnswersALongPipelineWithoutHoldingOthers) {
  constexpr int kRequests = 20000;
  // How long the second connection may wait: a few turns of the pipelined
  // connection, under the sanitizers and qemu too; it would otherwise wait
  // for the whole pipeline.
  constexpr double kOtherLimitMs = 100;
  const std::string one = "POST /onvif/event_service HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(kGetEventProperties.size()) + "\r\n\r\n" + kGetEventProperties;
  std::string burst;
  burst.reserve(one.size() * kRequests);
  for (int i = 0; i < kRequests; ++i) burst += one;

  for (const bool poll_first : {false, true}) {
    SCOPED_TRACE(poll_first ? "with a waiting PullMessages" : "alone");
    std::vector<std::unique_ptr<Client>> polls;
    std::vector<long> ids;
    if (poll_first) {
      StartPolls(1, 120, &polls, &ids);
      ASSERT_TRUE(WaitUntilPollsWait(1));
    }
    Client pipelined(service_.SocketPath());
    Client other(service_.SocketPath());
    ASSERT_TRUE(pipelined.ok() && other.ok());
    // The whole burst fits in the socket at once (root may raise the
    // limit): the service never waits for the next request.
    const int room = static_cast<int>(burst.size());
    setsockopt(pipelined.fd(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room));
    std::atomic<int> answered{0};
    std::atomic<bool> reading{true};
    const auto t0 = Clock::now();
    std::thread writer([&] { pipelined.SendRaw(burst); });
    std::thread reader([&] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string answer = pipelined.Receive();
        if (answer.rfind("HTTP/1.1 200 OK", 0) != 0 ||
            answer.find("GetEventPropertiesResponse") == std::string::npos) {
          break;
        }
        ++answered;
      }
      reading = false;
    });
    // Once the pipeline is under way, a request on the other connection.
    const auto limit = Clock::now() + std::chrono::seconds(kAnswerLimitSeconds);
    while (reading && answered < 200 && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int before = answered;
    const auto t1 = Clock::now();
    const std::string answer = other.Post(kGetEventProperties);
    const double other_ms = MsSince(t1);
    const int after = answered;
    EXPECT_NE(answer.find("GetEventPropertiesResponse"), std::string::npos) << answer;
    EXPECT_LT(other_ms, kOtherLimitMs) << "pipelined answers meanwhile: " << after - before;
    writer.join();
    reader.join();
    EXPECT_EQ(answered.load(), kRequests);
    std::printf("%d pipelined GetEventProperties%s: %d answered in %.0f ms; another connection "
                "answered in %.1f ms, while %d to %d of them were answered\n",
                kRequests, poll_first ? " after a waiting PullMessages" : "", answered.load(),
                MsSince(t0), other_ms, before, after);
    // Still serving.
    Client fresh(service_.SocketPath());
    EXPECT_NE(fresh.Post(kGetEventProperties).find("GetEventPropertiesResponse"), std::string::npos);
    if (HasFailure()) break;
  }
  const int status = service_.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// SIGTERM while PullMessages wait (for ten minutes): the polls end at once
// and the process exits 0 promptly.
TEST_F(HostileClientsE2E, StopSignalEndsWaitingPolls) {
  constexpr int kPolls = 20;
  std::vector<std::unique_ptr<Client>> polls;
  std::vector<long> ids;
  StartPolls(kPolls, 600, &polls, &ids);
  ASSERT_TRUE(WaitUntilPollsWait(kPolls));

  const auto t0 = Clock::now();
  const int status = service_.Stop();  // SIGTERM, then a generous limit before SIGKILL
  const double ms = MsSince(t0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::printf("exit after SIGTERM with %d waiting PullMessages: %.0f ms\n", kPolls, ms);
  // Each poll got its answer, or (one not yet read when the signal came)
  // the end of its connection; none is left hanging.
  int answered = 0;
  for (auto& p : polls) {
    std::string answer = p->Receive();
    if (answer.empty()) continue;
    ++answered;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("Server: ONVIF Event Service"), std::string::npos);
  }
  std::printf("%d of %d polls answered, the rest closed\n", answered, kPolls);
}

}  // namespace
