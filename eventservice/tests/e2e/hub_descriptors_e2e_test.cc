// The built program at the camera's descriptor limit while local clients
// hold far more hub connections than it may open: the hub keeps its bound
// and closes the rest, and the HTTP side still answers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../netns_util.h"
#include "hub.h"
#include "service_process.h"
#include "testkit/net.h"

namespace {

constexpr rlim_t kCameraMaxFiles = 1024;
constexpr size_t kHubClients = 1500;
// The longest an answer or the hub's closing may take before the test
// calls it lost.
constexpr std::chrono::seconds kLimit{20};

const std::string kGetEventProperties =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
    "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\"><s:Header>"
    "<a:Action s:mustUnderstand=\"1\">http://www.onvif.org/ver10/events/wsdl/EventPortType/"
    "GetEventPropertiesRequest</a:Action></s:Header><s:Body><tev:GetEventProperties/></s:Body>"
    "</s:Envelope>";

// The hub has closed its end: the client reads the end of the stream (or a
// reset), not merely nothing yet.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

TEST(HubDescriptorsE2E, IdleHubConnectionsLeaveTheHttpSideItsDescriptors) {
  // This process holds every client end.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_cur, kHubClients + 256) << "the test needs more descriptors";

  // The hub's fixed port inside a namespace of the test's own.
  TestNetNs ns("hubfd");
  ASSERT_TRUE(ns.ok()) << "needs root and iproute2";
  e2e::ServiceProcess service;
  bool started = false;
  ASSERT_TRUE(ns.RunInside([&] { started = service.Start({}, kCameraMaxFiles); }));
  ASSERT_TRUE(started) << service.Output();

  // Loopback is an address the hub serves; the first connect waits for the
  // hub to listen.
  std::vector<testkit::UniqueFd> hub;
  ASSERT_TRUE(ns.RunInside([&] {
    testkit::UniqueFd first;
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!(first = testkit::ConnectLoopback(9999, kLimit)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!first) return;
    hub.push_back(std::move(first));
    while (hub.size() < kHubClients) {
      testkit::UniqueFd fd = testkit::ConnectLoopback(9999, kLimit);
      if (!fd) return;
      hub.push_back(std::move(fd));
    }
  }));
  ASSERT_EQ(hub.size(), kHubClients);

  // Every connection past the bound was closed by the hub.
  std::vector<bool> closed(hub.size(), false);
  size_t closedCount = 0;
  testkit::WaitFor(
      [&] {
        for (size_t i = 0; i < hub.size(); ++i) {
          if (!closed[i] && ClosedByPeer(hub[i].get())) {
            closed[i] = true;
            ++closedCount;
          }
        }
        return closedCount >= kHubClients - kHubMaxConnections;
      },
      kLimit);
  EXPECT_EQ(closedCount, kHubClients - kHubMaxConnections);
  std::printf("%zu idle hub connections at a limit of %d descriptors: %zu closed by the hub\n", kHubClients,
              static_cast<int>(kCameraMaxFiles), closedCount);

  // Asked once the hub has taken what it takes of them.
  testkit::RawHttpClient client(service.SocketPath(), kLimit);
  ASSERT_TRUE(client.ok());
  const std::string answer = client.Post(kGetEventProperties);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("GetEventPropertiesResponse"), std::string::npos);

  hub.clear();
  const int status = service.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
