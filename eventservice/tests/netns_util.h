#pragma once

// A network namespace of its own for one test, holding a veth pair whose
// inner end is named eth0 (the camera's interface). Needs root.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

class TestNetNs {
 public:
  explicit TestNetNs(const std::string& tag) {
    static std::atomic<int> serial{0};
    m_name = "es-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    m_ok = Sh("ip netns add " + m_name) &&
           Ip("link add eth0 type veth peer name eth0peer") &&
           Ip("link set eth0 addrgenmode none") && Ip("link set lo up") &&
           Ip("link set eth0peer up");
  }
  ~TestNetNs() { Sh("ip netns del " + m_name + " 2>/dev/null"); }
  TestNetNs(const TestNetNs&) = delete;
  TestNetNs& operator=(const TestNetNs&) = delete;

  bool ok() const { return m_ok; }
  const std::string& name() const { return m_name; }

  // Moves the outer end of the veth pair into other as "link0", up, with the
  // given address ("192.0.2.200/24"): eth0 then reaches a second host there.
  bool MovePeerInto(const TestNetNs& other, const std::string& cidr) const {
    return Ip("link set eth0peer name link0") && Ip("link set link0 netns " + other.name()) &&
           other.Ip("link set link0 up") && other.Ip("addr add " + cidr + " dev link0");
  }

  // Runs "ip -n <ns> <args>"; true on success.
  bool Ip(const std::string& args) const { return Sh("ip -n " + m_name + " " + args); }

  // Runs f on a thread that has entered the namespace (only that thread moves).
  template <typename F>
  bool RunInside(F f) const {
    bool entered = false;
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (entered) f();
    });
    t.join();
    return entered;
  }

 private:
  static bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null").c_str()) == 0; }

  std::string m_name;
  bool m_ok = false;
};

// Two networks behind eth0: 198.51.100.0/24 through a router that swallows
// every packet (a neighbour entry nobody answers for), 203.0.113.0/24
// through the consumer's namespace, which holds 203.0.113.200. Both are off
// eth0's own network (192.0.2.10/24, up already), so the resolver keeps the
// order of /etc/hosts between them.
inline bool RouteToDropAndConsumer(const TestNetNs& camera, const TestNetNs& consumer) {
  return camera.Ip("neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev eth0 nud permanent") &&
         camera.Ip("route add 198.51.100.0/24 via 192.0.2.1") &&
         camera.MovePeerInto(consumer, "192.0.2.200/24") &&
         consumer.Ip("addr add 203.0.113.200/24 dev link0") &&
         camera.Ip("route add 203.0.113.0/24 via 192.0.2.200");
}
