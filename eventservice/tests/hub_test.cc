#include "hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notification.h"
#include "subscriber.h"

namespace {

using namespace std::chrono_literals;

// ---- the line parser, a pure function over a buffer ----

struct Parsed {
  HubParseResult result;
  std::string cmd, topic, content;
};

// Parses until the parser stops asking for more; returns every step.
std::vector<Parsed> ParseAll(netkit::Buffer* buf) {
  std::vector<Parsed> out;
  for (;;) {
    Parsed p{};
    p.result = ParseHubMessage(buf, &p.cmd, &p.topic, &p.content);
    if (p.result != kHubMessage) p.cmd = p.topic = p.content = "";
    out.push_back(p);
    if (p.result != kHubMessage) return out;
  }
}

TEST(HubParserTest, Lines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Parsed> expected;
    std::string left;  // bytes not consumed
  } cases[] = {
      {"pub waits for its content line", "pub motion\r\n", {{kHubIncomplete, "", "", ""}}, "pub motion\r\n"},
      {"pub with content", "pub motion\r\non\r\n", {{kHubMessage, "pub", "motion", "on"}, {kHubIncomplete, "", "", ""}}, ""},
      {"two commands in one segment", "pub a\r\n1\r\npub b\r\n2\r\n",
       {{kHubMessage, "pub", "a", "1"}, {kHubMessage, "pub", "b", "2"}, {kHubIncomplete, "", "", ""}}, ""},
      {"sub then unsub", "sub x\r\nunsub y\r\n",
       {{kHubMessage, "sub", "x", ""}, {kHubMessage, "unsub", "y", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"line without a space", "nospace\r\nsub a\r\n", {{kHubError, "", "", ""}}, "nospace\r\nsub a\r\n"},
      {"command before a bad line is still taken", "sub a\r\nbad\r\n",
       {{kHubMessage, "sub", "a", ""}, {kHubError, "", "", ""}}, "bad\r\n"},
      {"unknown command is returned to the caller", "hello there\r\n",
       {{kHubMessage, "hello", "there", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"empty topic", "sub \r\n", {{kHubMessage, "sub", "", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"topic with spaces", "sub a b\r\n", {{kHubMessage, "sub", "a b", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"empty content", "pub t\r\n\r\n", {{kHubMessage, "pub", "t", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"lone LF is not a line end", "sub a\nsub b\r\n", {{kHubMessage, "sub", "a\nsub b", ""}, {kHubIncomplete, "", "", ""}}, ""},
      {"partial line", "sub a\r", {{kHubIncomplete, "", "", ""}}, "sub a\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netkit::Buffer buf;
    buf.append(c.input);
    std::vector<Parsed> got = ParseAll(&buf);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].result, c.expected[i].result) << "step " << i;
      EXPECT_EQ(got[i].cmd, c.expected[i].cmd) << "step " << i;
      EXPECT_EQ(got[i].topic, c.expected[i].topic) << "step " << i;
      EXPECT_EQ(got[i].content, c.expected[i].content) << "step " << i;
    }
    EXPECT_EQ(std::string(buf.peek(), buf.readableBytes()), c.left);
  }
}

TEST(HubParserTest, ByteByByteInputGivesEachCommandOnceWhenComplete) {
  const std::string stream = "pub topic one\r\ncontent\r\nsub x\r\npub t\r\n\r\n";
  netkit::Buffer buf;
  std::vector<std::pair<size_t, Parsed>> messages;  // bytes fed when each came out
  for (size_t i = 0; i < stream.size(); ++i) {
    buf.append(&stream[i], 1);
    for (const Parsed& p : ParseAll(&buf)) {
      ASSERT_NE(p.result, kHubError);
      if (p.result == kHubMessage) messages.emplace_back(i + 1, p);
    }
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, 24u);  // right after the content line's CR LF
  EXPECT_EQ(messages[0].second.topic, "topic one");
  EXPECT_EQ(messages[0].second.content, "content");
  EXPECT_EQ(messages[1].first, 31u);
  EXPECT_EQ(messages[1].second.cmd, "sub");
  EXPECT_EQ(messages[2].first, stream.size());
  EXPECT_EQ(messages[2].second.content, "");
  EXPECT_EQ(buf.readableBytes(), 0u);
}

TEST(HubParserTest, LinesAreBounded) {
  const size_t max = kHubMaxLineLength;
  const std::string longest(max - 4, 't');  // "sub " + this is the longest line
  struct Case {
    const char* name;
    std::string input;
    HubParseResult expected;
  } cases[] = {
      {"longest line", "sub " + longest + "\r\n", kHubMessage},
      {"longest line, CR still to come", "sub " + longest, kHubIncomplete},
      {"longest line, LF still to come", "sub " + longest + "\r", kHubIncomplete},
      {"one byte more without a line end", "sub " + longest + "tt", kHubError},
      {"one byte more with its line end", "sub " + longest + "t\r\n", kHubError},
      {"pub with the longest content", "pub t\r\n" + std::string(max, 'c') + "\r\n", kHubMessage},
      {"pub content growing past it", "pub t\r\n" + std::string(max + 2, 'c'), kHubError},
      {"pub content past it with its line end", "pub t\r\n" + std::string(max + 1, 'c') + "\r\n",
       kHubError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netkit::Buffer buf;
    buf.append(c.input);
    std::string cmd, topic, content;
    EXPECT_EQ(ParseHubMessage(&buf, &cmd, &topic, &content), c.expected);
  }
}

TEST(HubTopicTest, MessageFormat) {
  pubsub::HubTopic t;
  t.name = "utc_time";
  t.content = "2026-01-02 03:04:05.000006";
  EXPECT_EQ(pubsub::PubSubServer::MakeTopicMessage(t), "pub utc_time\r\n2026-01-02 03:04:05.000006\r\n");
}

// ---- the hub over real sockets ----

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// Enters a named network namespace on the calling thread; "" stays where it is.
bool EnterNetns(const std::string& ns) {
  if (ns.empty()) return true;
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Opens a TCP connection from src (any when empty) to dst:port inside ns.
// The socket belongs to ns even when used from other threads later.
int ConnectFrom(const std::string& ns, const std::string& src, const std::string& dst, uint16_t port) {
  int result = -1;
  std::thread t([&] {
    if (!EnterNetns(ns)) return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!src.empty()) {
      inet_pton(AF_INET, src.c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return;
      }
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, dst.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    result = fd;
  });
  t.join();
  return result;
}

bool Send(int fd, const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// Reads until EOF (true) or an error/timeout (false). A reset counts as closed.
bool ReadUntilClosed(int fd, std::string* out) {
  char chunk[1024];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    out->append(chunk, static_cast<size_t>(n));
  }
}

// shape: 'd' stands for any digit, every other byte for itself.
bool MatchesShape(const std::string& text, const std::string& shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Reads one hub message ("pub " topic CR LF content CR LF).
bool ReadTopicMessage(int fd, std::string* pending, std::string* topic, std::string* content) {
  char chunk[256];
  for (;;) {
    size_t first = pending->find("\r\n");
    size_t second = first == std::string::npos ? first : pending->find("\r\n", first + 2);
    if (second != std::string::npos) {
      if (pending->compare(0, 4, "pub ") != 0) return false;
      *topic = pending->substr(4, first - 4);
      *content = pending->substr(first + 2, second - first - 2);
      pending->erase(0, second + 2);
      return true;
    }
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending->append(chunk, static_cast<size_t>(n));
  }
}

// A hub on its own loop thread (optionally inside a network namespace) with
// the real router and subscriber table behind it, and one pull point.
class HubFixture {
 public:
  explicit HubFixture(const netkit::InetAddress& listen, const std::string& ns = "") {
    router_.SetBroadcastHandler([this](const OnvifNotificationMsgPtr& m) { return table_.NotifyAll(m); });
    time_t now = 0;
    pullPoint_ = std::make_shared<PullPointNotificationSubscriber>("", 600, true, &now);
    EXPECT_TRUE(table_.AddSubscriber(pullPoint_));
    std::promise<uint16_t> ready;
    thread_ = std::thread([this, listen, ns, &ready] {
      if (!EnterNetns(ns)) {
        ready.set_value(0);
        return;
      }
      netkit::EventLoop loop;
      auto hub = std::make_unique<pubsub::PubSubServer>(&loop, listen, &router_);
      if (!hub->start()) {
        ready.set_value(0);
        return;
      }
      loop_ = &loop;
      hub_ = hub.get();
      ready.set_value(hub->listenAddress().port());
      loop.loop();
      hub.reset();  // on the loop thread, after the loop has stopped
    });
    port_ = ready.get_future().get();
  }
  ~HubFixture() {
    if (loop_) loop_->quit();
    thread_.join();
    table_.Clear();
  }
  uint16_t port() const { return port_; }

  // Runs f on the hub thread and returns its result.
  template <typename F>
  auto OnHub(F f) -> decltype(f(std::declval<pubsub::PubSubServer&>())) {
    std::packaged_task<decltype(f(std::declval<pubsub::PubSubServer&>()))()> task([&] { return f(*hub_); });
    auto result = task.get_future();
    loop_->runInLoop([&] { task(); });
    return result.get();
  }
  size_t Audience(const std::string& topic) {
    return OnHub([&](pubsub::PubSubServer& h) { return h.AudienceSize(topic); });
  }
  size_t Alarms() { return pullPoint_->QueueLength(); }

 private:
  NotificationRouter router_;
  SubscriberManager table_;
  std::shared_ptr<PullPointNotificationSubscriber> pullPoint_;
  netkit::EventLoop* loop_ = nullptr;
  pubsub::PubSubServer* hub_ = nullptr;
  std::thread thread_;
  uint16_t port_ = 0;
};

class HubServerTest : public ::testing::Test {
 protected:
  HubFixture hub_{netkit::InetAddress(0, true)};
  int Connect() { return ConnectFrom("", "", "127.0.0.1", hub_.port()); }
};

TEST_F(HubServerTest, FragmentedAndBatchedPubsGiveOneAlarmEach) {
  ASSERT_NE(hub_.port(), 0);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Send(fd, "pub cam/motion\r\n"));
  ASSERT_TRUE(Send(fd, "con"));
  // A sub after the pub on the same connection marks when the pub has been handled.
  ASSERT_TRUE(Send(fd, "tent\r\nsub mark1\r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("mark1") == 1; }));
  EXPECT_EQ(hub_.Alarms(), 1u);
  ASSERT_TRUE(Send(fd, "pub a\r\n1\r\npub b\r\n2\r\nsub mark2\r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("mark2") == 1; }));
  EXPECT_EQ(hub_.Alarms(), 3u);
  close(fd);
}

TEST_F(HubServerTest, BadLineClosesConnectionAfterEarlierCommands) {
  struct Case {
    const char* name;
    const char* input;
  } cases[] = {{"line without a space", "sub kept\r\npub x\r\ny\r\nnospace\r\n"},
               {"unknown command", "sub kept\r\npub x\r\ny\r\nfoo bar\r\n"}};
  size_t alarms = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Send(fd, c.input));
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fd, &got));  // the hub closed its side
    EXPECT_EQ(got, "");
    EXPECT_EQ(hub_.Audience("kept"), 1u);
    EXPECT_EQ(hub_.Alarms(), ++alarms);
    close(fd);
    EXPECT_TRUE(WaitFor([&] { return hub_.Audience("kept") == 0; }));
  }
}

TEST_F(HubServerTest, EndlessLineClosesTheConnection) {
  struct Case {
    const char* name;
    const char* head;
  } cases[] = {{"command line", "sub "}, {"pub content line", "pub t\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect();
    ASSERT_GE(fd, 0);
    // Far more than any line may hold, without a line end: the hub closes
    // the connection instead of keeping it all.
    std::string flood = c.head + std::string(256 * 1024, 'x');
    ASSERT_EQ(send(fd, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fd, &got));
    EXPECT_EQ(got, "");
    // What it sends after that is dropped, commands included.
    send(fd, "pub a\r\n1\r\n", 10, MSG_NOSIGNAL);
    close(fd);
  }
  int other = Connect();
  ASSERT_GE(other, 0);
  ASSERT_TRUE(Send(other, "sub mark\r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("mark") == 1; }));
  EXPECT_EQ(hub_.Alarms(), 0u);
  close(other);
}

TEST_F(HubServerTest, TopicsNobodyFollowsLeaveNothing) {
  int fd = Connect();
  ASSERT_GE(fd, 0);
  // The hub's own "utc_time" appears with the first tick and stays.
  ASSERT_TRUE(WaitFor([&] { return hub_.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("utc_time"); }); }));
  const size_t before = hub_.OnHub([](pubsub::PubSubServer& h) { return h.TopicCount(); });
  std::string lines;
  for (int i = 0; i < 20000; ++i) {
    lines += "unsub never/" + std::to_string(i) + "\r\n";
    if (i % 4 == 0) lines += "sub gone/" + std::to_string(i) + "\r\nunsub gone/" + std::to_string(i) + "\r\n";
  }
  lines += "sub mark\r\n";
  ASSERT_TRUE(Send(fd, lines));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("mark") == 1; }, 60s));
  // Only "mark" is new: no topic of an unsub, none left once unfollowed.
  EXPECT_EQ(hub_.OnHub([](pubsub::PubSubServer& h) { return h.TopicCount(); }), before + 1);
  close(fd);
}

TEST_F(HubServerTest, DisconnectLeavesEveryAudience) {
  int fd = Connect();
  int other = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(Send(other, "sub b\r\n"));
  ASSERT_TRUE(Send(fd, "sub a\r\nsub b\r\nsub \r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("") == 1; }));  // empty topic name works
  EXPECT_EQ(hub_.Audience("a"), 1u);
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("b") == 2; }));
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return hub_.Audience("a") + hub_.Audience("") == 0; }));
  EXPECT_EQ(hub_.Audience("b"), 1u);
  // unsub of a topic never subscribed changes nothing and keeps nothing; a
  // topic whose last follower left is forgotten too.
  EXPECT_FALSE(hub_.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("never"); }));
  ASSERT_TRUE(Send(other, "unsub never\r\nunsub b\r\n"));
  EXPECT_TRUE(WaitFor([&] { return hub_.Audience("b") == 0; }));
  EXPECT_FALSE(hub_.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("never"); }));
  EXPECT_FALSE(hub_.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("b"); }));
  EXPECT_EQ(hub_.Audience("never"), 0u);
  EXPECT_EQ(hub_.Alarms(), 0u);
  close(other);
}

// The hub holds kHubMaxConnections at once: one more is closed before
// anything of it is read, the held ones are still served, and once one of
// them ends a new connection is taken again.
TEST_F(HubServerTest, ConnectionsBeyondTheBoundAreClosedAtOnce) {
  const size_t max = kHubMaxConnections;
  auto connections = [&] { return hub_.OnHub([](pubsub::PubSubServer& h) { return h.ConnectionCount(); }); };
  std::vector<int> held;
  for (size_t i = 0; i < max; ++i) {
    const int fd = Connect();
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    ASSERT_TRUE(Send(fd, "sub held\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("held") == max; }));

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const int extra = Connect();  // the kernel completes it; the hub closes it
    ASSERT_GE(extra, 0);
    const std::string line = "pub x\r\ny\r\nsub extra\r\n";
    send(extra, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(extra, &got));
    EXPECT_EQ(got, "");
    close(extra);
  }
  EXPECT_EQ(connections(), max);
  EXPECT_FALSE(hub_.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("extra"); }));
  EXPECT_EQ(hub_.Alarms(), 0u);

  // A held connection is served as before.
  ASSERT_TRUE(Send(held.back(), "pub x\r\ny\r\nsub mark\r\n"));
  ASSERT_TRUE(WaitFor([&] { return hub_.Audience("mark") == 1; }));
  EXPECT_EQ(hub_.Alarms(), 1u);

  // One ends: its place is given to the next client.
  close(held.front());
  held.erase(held.begin());
  ASSERT_TRUE(WaitFor([&] { return connections() == max - 1; }));
  const int next = Connect();
  ASSERT_GE(next, 0);
  ASSERT_TRUE(Send(next, "sub next\r\n"));
  EXPECT_TRUE(WaitFor([&] { return hub_.Audience("next") == 1; }));
  EXPECT_EQ(connections(), max);
  close(next);
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitFor([&] { return connections() == 0; }));
}

TEST_F(HubServerTest, UtcTimeEverySecondAndLatestOnSubscribe) {
  int first = Connect();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(Send(first, "sub utc_time\r\n"));
  std::string pending, topic, tick, previous;
  ASSERT_TRUE(ReadTopicMessage(first, &pending, &topic, &tick));
  EXPECT_EQ(topic, "utc_time");
  EXPECT_TRUE(MatchesShape(tick, "dddd-dd-dd dd:dd:dd.dddddd")) << tick;
  // A late subscriber gets the latest tick at once, not the next one. A tick
  // may fall between reading it here and the hub seeing the late "sub", so a
  // few tries are allowed; a hub that waits for the next tick fails them all.
  bool gotLatest = false;
  for (int attempt = 0; attempt < 3 && !gotLatest; ++attempt) {
    if (attempt > 0) {
      previous = tick;
      ASSERT_TRUE(ReadTopicMessage(first, &pending, &topic, &tick));
      EXPECT_GT(tick, previous);  // one tick per second, always later
    }
    int late = Connect();
    ASSERT_GE(late, 0);
    ASSERT_TRUE(Send(late, "sub utc_time\r\n"));
    std::string latePending, lateTopic, lateTick;
    ASSERT_TRUE(ReadTopicMessage(late, &latePending, &lateTopic, &lateTick));
    EXPECT_EQ(lateTopic, "utc_time");
    gotLatest = lateTick == tick;
    close(late);
  }
  EXPECT_TRUE(gotLatest);
  previous = tick;
  ASSERT_TRUE(ReadTopicMessage(first, &pending, &topic, &tick));
  EXPECT_GT(tick, previous);
  close(first);
}

// ---- who may connect: only this host ----

// Two namespaces joined by a veth pair: the hub's side (eth0, two addresses)
// and a neighbour whose address is not the hub host's.
class HubPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid());
    hubNs_ = "hubh" + id;
    peerNs_ = "hubp" + id;
    const std::string veth = "hv" + id, vpeer = "hp" + id;
    const std::string cmds[] = {
        "ip netns add " + hubNs_,
        "ip netns add " + peerNs_,
        "ip link add " + veth + " type veth peer name " + vpeer,
        "ip link set " + veth + " netns " + hubNs_,
        "ip link set " + vpeer + " netns " + peerNs_,
        "ip -n " + hubNs_ + " link set " + veth + " name eth0",
        "ip -n " + hubNs_ + " addr add 10.99.0.1/24 dev eth0",
        "ip -n " + hubNs_ + " addr add 10.99.1.1/24 dev eth0",
        "ip -n " + hubNs_ + " link set eth0 up",
        "ip -n " + hubNs_ + " link set lo up",
        "ip -n " + peerNs_ + " addr add 10.99.0.2/24 dev " + vpeer,
        "ip -n " + peerNs_ + " link set " + vpeer + " up",
    };
    for (const std::string& cmd : cmds) {
      ASSERT_EQ(std::system((cmd + " 2>&1").c_str()), 0) << cmd;
    }
  }
  void TearDown() override {
    // Deleting a namespace removes its end of the veth, and with it the pair.
    std::system(("ip netns del " + hubNs_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + peerNs_ + " 2>/dev/null").c_str());
  }
  std::string hubNs_, peerNs_;
};

TEST_F(HubPeerTest, OnlyThisHostMayConnect) {
  // The hub listens on port 9999 of every address, as in the camera; the
  // namespace keeps the port to this test.
  HubFixture hub(netkit::InetAddress(9999), hubNs_);
  ASSERT_EQ(hub.port(), 9999);
  struct Case {
    const char* name;
    bool fromPeerNs;
    const char* src;
    const char* dst;
    bool accepted;
  } cases[] = {
      {"loopback", false, "", "127.0.0.1", true},
      {"the host's own address", false, "", "10.99.0.1", true},
      {"another address of the host", false, "10.99.1.1", "10.99.0.1", true},
      {"a neighbour on the link", true, "", "10.99.0.1", false},
  };
  size_t alarms = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectFrom(c.fromPeerNs ? peerNs_ : hubNs_, c.src, c.dst, 9999);
    ASSERT_GE(fd, 0);
    Send(fd, "pub x\r\ny\r\nsub mark\r\n");
    if (c.accepted) {
      EXPECT_TRUE(WaitFor([&] { return hub.Audience("mark") == 1; }));
      EXPECT_EQ(hub.Alarms(), ++alarms);
      close(fd);
      EXPECT_TRUE(WaitFor([&] { return hub.Audience("mark") == 0; }));
    } else {
      std::string got;
      EXPECT_TRUE(ReadUntilClosed(fd, &got));  // closed at once by the hub
      EXPECT_EQ(got, "");
      close(fd);
      EXPECT_EQ(hub.Alarms(), alarms);
      EXPECT_FALSE(hub.OnHub([](pubsub::PubSubServer& h) { return h.HasTopic("mark") && h.AudienceSize("mark") > 0; }));
    }
  }
}

}  // namespace
