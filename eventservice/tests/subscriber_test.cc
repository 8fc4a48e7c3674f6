/*
 * Exercises the subscriber table, the pull points and the push subscribers of the event service
 * through their public calls. Notifications enter by Enqueue, directly or through the table, and
 * leave either in the body of a PullMessages response or as an HTTP POST from a delivery thread.
 * Push tests play the consumer themselves with loopback sockets, so kernel state and received
 * bytes serve as evidence. The delivery thread holds its own shared pointer to the subscriber, so
 * several tests watch a weak pointer to learn that the thread has ended, which works only after
 * Terminate or a passed end time and once the test's own pointers are gone.
 */
#include "subscriber.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "netns_util.h"
#include "timeutil.h"
#include "unique_fd.h"

namespace {

using std::chrono::seconds;

// Makes a pull point that lives for secs seconds from now; 0 gives a keep-alive one instead. The
// constructor writes the creation time through its last argument, which is dropped here, so tests
// that need that time build the object themselves.
std::shared_ptr<PullPointNotificationSubscriber> PullPoint(time_t secs) {
  time_t now;
  return std::make_shared<PullPointNotificationSubscriber>("", secs, true, &now);
}

// The tag ends up as the text of the Topic element, so a test can find one message in a body by
// searching for ">tag</wsnt:Topic>".
OnvifNotificationMsgPtr Tagged(const std::string& tag) {
  return NotificationRouter::MakeSynchronizationMessage(tag, time(nullptr));
}

// Each search resumes one character after the last hit, so overlapping matches count too. A bare
// element name matches its opening and its closing tag, which is why the tests that expect a
// number of messages pass the whole opening tag and those that expect none pass the bare name.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// ---- the table -------------------------------------------------------------

TEST(SubscriberTable, IdsReuseTheLastFreedId) {
  // A freed id comes back here only if it was the highest one. With 0 and 1 listed, deleting 1
  // lets the next entry have 1, while deleting 0 gives it 2 and leaves 0 unused.
  struct Case {
    const char* name;
    uint32_t deleted;
    uint32_t expectedThird;
  } cases[] = {{"delete second", 1, 1}, {"delete first", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriberManager mgr;
    auto a = PullPoint(60), b = PullPoint(60), d = PullPoint(60);
    ASSERT_TRUE(mgr.AddSubscriber(a));
    ASSERT_TRUE(mgr.AddSubscriber(b));
    EXPECT_EQ(a->GetId(), 0u);
    EXPECT_EQ(b->GetId(), 1u);
    ASSERT_TRUE(mgr.DeleteSubscriber(c.deleted));
    // Deleting an entry also ends its subscription, which a holder of another pointer to it can
    // see.
    EXPECT_FALSE((c.deleted == 0 ? a : b)->IsActive());
    ASSERT_TRUE(mgr.AddSubscriber(d));
    EXPECT_EQ(d->GetId(), c.expectedThird);
  }
}

// Telling everybody succeeds even when there is nobody to tell, whereas a call that names an id
// fails if that id is not listed.
TEST(SubscriberTable, LookupDeleteAndNotify) {
  SubscriberManager mgr;
  SubscriberPtr out;
  EXPECT_TRUE(mgr.NotifyAll(Tagged("x")));  // empty table
  EXPECT_FALSE(mgr.NotifyOne(5, Tagged("x")));
  EXPECT_FALSE(mgr.GetSubscriber(0, out));
  EXPECT_FALSE(mgr.DeleteSubscriber(0));

  auto a = PullPoint(60), b = PullPoint(60);
  ASSERT_TRUE(mgr.AddSubscriber(a));
  ASSERT_TRUE(mgr.AddSubscriber(b));
  ASSERT_TRUE(mgr.GetSubscriber(1, out));
  EXPECT_EQ(out, b);
  // A failed delete leaves the other entries alone, so the size stays at 2.
  EXPECT_FALSE(mgr.DeleteSubscriber(7));
  EXPECT_EQ(mgr.Size(), 2u);

  EXPECT_TRUE(mgr.NotifyAll(Tagged("all")));
  EXPECT_TRUE(mgr.NotifyOne(1, Tagged("one")));
  // Entry 0 got only the broadcast; entry 1 got the broadcast and the message addressed to it,
  // hence 1 and 2.
  EXPECT_EQ(a->QueueLength(), 1u);
  EXPECT_EQ(b->QueueLength(), 2u);
}

TEST(SubscriberTable, SweepRemovesEndedEntries) {
  SubscriberManager mgr;
  time_t now;
  // A lifetime of 0 ends a plain Subscriber at once. The derived kinds read 0 differently: a pull
  // point becomes keep-alive and a push subscriber takes its default lifetime.
  auto due = std::make_shared<Subscriber>("", 0, true, &now);  // ends now
  auto live = PullPoint(600);
  auto stopped = PullPoint(600);
  ASSERT_TRUE(mgr.AddSubscriber(due));
  ASSERT_TRUE(mgr.AddSubscriber(live));
  ASSERT_TRUE(mgr.AddSubscriber(stopped));
  stopped->Terminate();
  SubscriberPtr out;
  EXPECT_TRUE(mgr.GetSubscriber(2, out));  // ended but still listed until the sweep
  mgr.RemoveExpired();
  EXPECT_EQ(mgr.Size(), 1u);
  // The survivor keeps its id 1 after the entries on both sides of it are gone; the sweep does not
  // renumber.
  EXPECT_TRUE(mgr.GetSubscriber(1, out));
  EXPECT_FALSE(due->IsActive());
}

// ---- pull points -----------------------------------------------------------

TEST(PullPoint, LimitsTakeTheOldestFirst) {
  // The cases share one queue and depend on their order: five messages stay five through limits 0
  // and -1, then two pulls of 2 leave 3 and 1, and the limit of 9 takes the one that remains.
  auto pp = PullPoint(60);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pp->Enqueue(Tagged("m" + std::to_string(i))));
  struct Case {
    int limit;
    std::vector<std::string> expected;
    size_t left;
  } cases[] = {
      {0, {}, 5}, {-1, {}, 5}, {2, {"m0", "m1"}, 3}, {2, {"m2", "m3"}, 1}, {9, {"m4"}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::string body;
    // A limit of zero or less is no error: the call succeeds, returns no messages and takes
    // nothing from the queue.
    ASSERT_TRUE(pp->PullMessages(0, c.limit, body));
    EXPECT_EQ(Count(body, "<wsnt:NotificationMessage>"), c.expected.size());
    size_t pos = 0;
    for (const std::string& tag : c.expected) {
      // The search goes on from the previous hit, so the tags must appear in the expected order
      // and not merely somewhere in the body.
      pos = body.find(">" + tag + "</wsnt:Topic>", pos);
      EXPECT_NE(pos, std::string::npos) << tag;
    }
    EXPECT_EQ(pp->QueueLength(), c.left);
  }
}

TEST(PullPoint, EmptyQueueAnswersWithoutNotifications) {
  auto pp = PullPoint(60);
  std::string body;
  ASSERT_TRUE(pp->PullMessages(0, 10, body));
  EXPECT_EQ(Count(body, "NotificationMessage"), 0u);
  // The closing tag of the response follows the termination time directly, so nothing stands
  // between them when the queue is empty.
  EXPECT_NE(body.find("</tet:TerminationTime></tet:PullMessagesResponse>"), std::string::npos);
}

// A pull moves the end of a keep-alive pull point, but leaves the end of one created with a
// lifetime where it was.
TEST(PullPoint, KeepAliveAndFixedTermination) {
  auto keep = PullPoint(0);
  EXPECT_TRUE(keep->IsKeepAlive());
  time_t before = time(nullptr);
  std::string body;
  ASSERT_TRUE(keep->PullMessages(1, 1, body));  // waits up to 1 s for nothing
  time_t after = time(nullptr);
  // 11 is the 1 s Timeout plus a keep-alive margin of 10 s. The two clock readings bracket the
  // call: with before at 1000 and after at 1001, an end from 1011 to 1012 passes.
  EXPECT_GE(keep->GetTerminationTime(), before + 11);
  EXPECT_LE(keep->GetTerminationTime(), after + 11);

  time_t created;
  auto fixed = std::make_shared<PullPointNotificationSubscriber>("", 60, true, &created);
  EXPECT_FALSE(fixed->IsKeepAlive());
  ASSERT_TRUE(fixed->PullMessages(0, 1, body));
  EXPECT_EQ(fixed->GetTerminationTime(), created + 60);
}

// A wait that finds nothing lasts its whole Timeout on the monotonic clock,
// wherever in the wall clock's second it starts. Only the lower bound is
// asserted; how late it ends is printed for the record.
TEST(PullPoint, WaitLastsItsWholeTimeout) {
  // The long lifetime keeps the subscription from ending during the waits, which would make
  // PullMessages return false.
  auto pp = PullPoint(600);
  for (int startsAt : {0, 300, 700}) {
    SCOPED_TRACE(startsAt);
    // Somewhere else in the wall clock's second each time.
    std::this_thread::sleep_for(std::chrono::milliseconds(startsAt));
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pp->PullMessages(1, 5, body));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, seconds(1));
    EXPECT_EQ(Count(body, "NotificationMessage"), 0u);
    std::printf("PullMessages PT1S with nothing queued answered after %.3f s\n",
                std::chrono::duration<double>(took).count());
  }
}

// Both waits ask for 300 s but must be over within 30 s, so only an early wake-up can pass.
TEST(PullPoint, WaitEndsOnNotificationOrTermination) {
  auto pp = PullPoint(600);
  std::string body;
  auto waiting = std::async(std::launch::async, [&] { return pp->PullMessages(300, 5, body); });
  // Gives the other thread time to enter its wait. Should it be slower than that, the message is
  // already queued when it looks and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pp->Enqueue(Tagged("wake"));
  ASSERT_EQ(waiting.wait_for(seconds(30)), std::future_status::ready);
  // The get comes before the look at body, because the other thread writes body until its call
  // returns.
  EXPECT_TRUE(waiting.get());
  EXPECT_NE(body.find(">wake</wsnt:Topic>"), std::string::npos);

  std::string body2;
  auto ended = std::async(std::launch::async, [&] { return pp->PullMessages(300, 5, body2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pp->Terminate();
  ASSERT_EQ(ended.wait_for(seconds(30)), std::future_status::ready);
  // Termination turns the waiting call into a failure with an untouched body, and the ended
  // subscriber then refuses new messages and further pulls.
  EXPECT_FALSE(ended.get());
  EXPECT_TRUE(body2.empty());
  EXPECT_FALSE(pp->Enqueue(Tagged("late")));
  EXPECT_FALSE(pp->PullMessages(0, 1, body2));
}

// The second argument tells how the first is read: true means seconds from now, false an absolute
// time. Renew reports the clock reading it used and the new end through its two pointers.
TEST(PullPoint, Renew) {
  auto pp = PullPoint(60);
  time_t now = 0, termination = 0;
  ASSERT_TRUE(pp->Renew(60, true, &now, &termination));
  EXPECT_EQ(termination, now + 60);
  EXPECT_EQ(pp->GetTerminationTime(), termination);
  ASSERT_TRUE(pp->Renew(now + 100, false, &now, &termination));
  EXPECT_EQ(pp->GetTerminationTime(), termination);
  // The longest duration a client can give runs to the clock's end at most,
  // never round into the past (time_t has 32 bits on the camera).
  ASSERT_TRUE(pp->Renew(INT_MAX, true, &now, &termination));
  EXPECT_GT(termination, now);
  EXPECT_EQ(pp->GetTerminationTime(), termination);
  EXPECT_TRUE(pp->IsActive());
  EXPECT_FALSE(pp->Renew(now - 1, false, &now, &termination));  // a past time ends it
  EXPECT_FALSE(pp->IsActive());
  // An ended subscription cannot be revived, even with a valid lifetime.
  EXPECT_FALSE(pp->Renew(60, true, &now, &termination));
}

// ---- push subscribers ------------------------------------------------------

TEST(PushSubscriber, ConsumerAddresses) {
  // Each row holds an address and what the constructor must make of it. The port defaults to 80
  // and the path to "/", also when nothing can be parsed. A host that is no numeric address gets
  // family -1. The zone is the text after the first percent sign, so "%25eth1" yields "25eth1",
  // but ConnectHost puts eth0 in its place whatever the client wrote, and the Host header carries
  // no zone at all.
  struct Case {
    const char* address;
    const char* host;
    uint16_t port;
    const char* path;
    const char* zone;
    int family;
    const char* connectHost;
    const char* requestStart;
  } cases[] = {
      {"http://192.168.1.5:8080/onvif/events", "192.168.1.5", 8080, "/onvif/events", "", AF_INET,
       "192.168.1.5", "POST /onvif/events HTTP/1.1\r\nHost: 192.168.1.5:8080\r\n"},
      {"http://[fe80::1%25eth1]:8080/notify", "fe80::1", 8080, "/notify", "25eth1", AF_INET6,
       "fe80::1%eth0", "POST /notify HTTP/1.1\r\nHost: [fe80::1]:8080\r\n"},
      {"http://[fe80::2%wlan0]:8080/n", "fe80::2", 8080, "/n", "wlan0", AF_INET6, "fe80::2%eth0",
       "POST /n HTTP/1.1\r\nHost: [fe80::2]:8080\r\n"},
      {"http://[2001:db8::1]/", "2001:db8::1", 80, "/", "", AF_INET6, "2001:db8::1",
       "POST / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n"},
      {"http://10.0.0.1", "10.0.0.1", 80, "/", "", AF_INET, "10.0.0.1",
       "POST / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n"},
      {"http://10.0.0.1/p?a=1&b=2", "10.0.0.1", 80, "/p?a=1&b=2", "", AF_INET, "10.0.0.1",
       "POST /p?a=1&b=2 HTTP/1.1\r\nHost: 10.0.0.1:80\r\n"},
      {"http://consumer:81/x", "consumer", 81, "/x", "", -1, "consumer",
       "POST /x HTTP/1.1\r\nHost: consumer:81\r\n"},
      {"not a url", "", 80, "/", "", -1, "", "POST / HTTP/1.1\r\nHost: :80\r\n"},
      {"", "", 80, "/", "", -1, "", "POST / HTTP/1.1\r\nHost: :80\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    time_t now;
    // Never started: no delivery thread.
    BasicNotificationSubscriber s("", 0, true, c.address, &now);
    EXPECT_EQ(s.GetAddress(), c.address);
    EXPECT_EQ(s.GetHost(), c.host);
    EXPECT_EQ(s.GetPort(), c.port);
    EXPECT_EQ(s.GetPath(), c.path);
    EXPECT_EQ(s.GetZone(), c.zone);
    EXPECT_EQ(s.GetFamily(), c.family);
    EXPECT_EQ(s.ConnectHost(), c.connectHost);
    // The argument is the body length and appears unchanged as Content-Length.
    EXPECT_EQ(s.RequestHeader(123),
              std::string(c.requestStart) +
                  "Content-Type: application/soap+xml; charset=utf-8\r\nContent-Length: 123\r\n\r\n");
  }
}

TEST(PushSubscriber, LongPathIsSentWhole) {
  const std::string path = "/" + std::string(400, 'p');
  time_t now;
  BasicNotificationSubscriber s("", 0, true, "http://10.0.0.1:81" + path, &now);
  // With a start position of 0, rfind can match only at the very beginning, so this is a test for
  // a prefix.
  EXPECT_EQ(s.RequestHeader(1).rfind("POST " + path + " HTTP/1.1\r\n", 0), 0u);
}

int ListenLoopback(uint16_t* port);
std::string ReadAll(int fd);

// Binds to port 0, which lets the kernel pick a free one, and reads the choice back into port.
// Returns a listening socket that the caller must close, or -1 with port left as it was.
// Connections complete in the backlog before accept is called, so a test may accept after the
// sender has already connected.
int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Collects bytes until the peer closes its side or a read fails. It would block on a connection
// kept open, so a test that gets past it has also seen the sender finish.
std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// The consumer sends no HTTP answer; it reads to the end of the stream and closes. Since ReadAll
// returns everything the connection carried, comparing it with one request proves that the second
// message did not travel along.
TEST(PushSubscriber, PostsEachNotificationInItsOwnConnection) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  time_t now;
  auto s = std::make_shared<BasicNotificationSubscriber>(
      "", 120, true, "http://127.0.0.1:" + std::to_string(port) + "/events?x=1", &now);
  ASSERT_TRUE(s->Start());
  OnvifNotificationMsgPtr first = NotificationRouter::MakeMotionAlarm(now);
  OnvifNotificationMsgPtr second = Tagged("second");
  ASSERT_TRUE(s->Enqueue(first));
  ASSERT_TRUE(s->Enqueue(second));
  for (const OnvifNotificationMsgPtr& msg : {first, second}) {
    int cfd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    std::string body;
    // The expected body comes from the same builder that the subscriber's messages are compared
    // with, so this checks the headers, the length and the order of delivery rather than the
    // envelope itself.
    BuildNotifyEnvelope(*msg, body);
    std::string expected = "POST /events?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(ReadAll(cfd), expected);
    close(cfd);
  }
  s->Terminate();  // its thread ends by itself
  close(lfd);
}

// Without a lifetime (0 s, as a request without InitialTerminationTime
// gives) a push subscription runs for the default lifetime and delivers.
TEST(PushSubscriber, WithoutLifetimeGetsTheDefault) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  time_t now = 0, renewedAt = 0, termination = 0;
  auto s = std::make_shared<BasicNotificationSubscriber>(
      "", 0, true, "http://127.0.0.1:" + std::to_string(port) + "/", &now);
  EXPECT_TRUE(s->IsActive());
  EXPECT_EQ(s->GetTerminationTime(), now + BasicNotificationSubscriber::kDefaultLifetime);
  EXPECT_GT(BasicNotificationSubscriber::kDefaultLifetime, 10);  // longer than a pull point's
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Enqueue(Tagged("default")));
  int cfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  EXPECT_NE(ReadAll(cfd).find(">default</wsnt:Topic>"), std::string::npos);
  close(cfd);
  // An explicit lifetime replaces the default one, here with an earlier end.
  ASSERT_TRUE(s->Renew(30, true, &renewedAt, &termination));
  EXPECT_EQ(termination, renewedAt + 30);
  s->Terminate();
  close(lfd);
}

// An end about 8000 years away does not fit a 64-bit count of nanoseconds, which spans some 292
// years, so a wait reckoned straight to it would overflow. The message must still go out.
TEST(PushSubscriber, FarOffTerminationStillDelivers) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  time_t now, termination;
  auto s = std::make_shared<BasicNotificationSubscriber>(
      "", 60, true, "http://127.0.0.1:" + std::to_string(port) + "/", &now);
  ASSERT_TRUE(s->Start());
  struct tm far {};
  // A struct tm counts years from 1900 and months from 0, so this is 31 December 9999.
  far.tm_year = 9999 - 1900;
  far.tm_mon = 11;
  far.tm_mday = 31;
  ASSERT_TRUE(s->Renew(UtcTimeOf(far), false, &now, &termination));  // a client's choice
  ASSERT_TRUE(s->Enqueue(Tagged("far")));
  int cfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(cfd, 0);
  EXPECT_NE(ReadAll(cfd).find(">far</wsnt:Topic>"), std::string::npos);
  close(cfd);
  s->Terminate();
  close(lfd);
}

// True once nothing but w's own pointer is left of the subscriber, waiting
// up to a generous limit: its delivery thread has ended.
bool ThreadLetGo(const std::weak_ptr<BasicNotificationSubscriber>& w) {
  // Callers drop their own shared pointers first. One still held would keep w from expiring, and
  // the loop would run its full 60 s and return false.
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!w.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return w.expired();
}

TEST(PushSubscriber, TerminationStopsRetries) {
  time_t now;
  // A name without a dot never resolves (family -1): retried every second.
  auto s = std::make_shared<BasicNotificationSubscriber>("", 600, true, "http://consumer/", &now);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Enqueue(Tagged("x")));
  std::weak_ptr<BasicNotificationSubscriber> w = s;
  // Terminate comes before the reset because the test's pointer is needed to reach the object;
  // afterwards the delivery thread's own pointer is what keeps it alive.
  s->Terminate();
  s.reset();
  EXPECT_TRUE(ThreadLetGo(w));
}

// An object on the stack has no shared pointer that its thread could share, so Start returns false
// and the subscriber does not count as started.
TEST(PushSubscriber, StartNeedsAnOwner) {
  time_t now;
  BasicNotificationSubscriber alone("", 600, true, "http://10.0.0.1/", &now);
  EXPECT_FALSE(alone.Start());
  EXPECT_FALSE(alone.Started());
}

// True while a socket of this process's network namespace is in SYN_SENT
// towards the port (state 02 in /proc/net/tcp).
bool ConnectPending(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char remote[16];
  // The table prints the port as four hex digits, followed in the remote column by a space and the
  // state: port 8080 is looked for as ":1F90 02". The local port is followed by an address
  // instead.
  snprintf(remote, sizeof(remote), ":%04X 02", port);
  while (std::getline(in, line)) {
    if (line.find(remote) != std::string::npos) return true;
  }
  return false;
}

// A consumer whose connect hangs: a listener whose accept queue is full
// drops new SYNs, so a connect to it waits until the queue is drained.
class StuckConsumer : public ::testing::Test {
 protected:
  // Fills the accept queue before any subscriber exists. A failed ASSERT in here keeps the test
  // body from running.
  void SetUp() override {
    m_listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // On Linux a backlog of 0 still admits one completed connection. m_filler takes that place,
    // and as nobody calls accept the queue stays full.
    ASSERT_EQ(listen(m_listener.get(), 0), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    m_port = ntohs(addr.sin_port);
    m_filler.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(m_filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }

  // A push subscriber for the consumer, in mgr, started with one
  // notification queued.
  std::shared_ptr<BasicNotificationSubscriber> AddStartedPush(SubscriberManager& mgr) {
    // Checks with EXPECT, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. In an empty table the new entry gets id 0, which the tests rely
    // on.
    auto push = std::make_shared<BasicNotificationSubscriber>(
        "", 600, true, "http://127.0.0.1:" + std::to_string(m_port) + "/", &m_now);
    EXPECT_TRUE(mgr.AddSubscriber(push));
    EXPECT_TRUE(push->Start());
    EXPECT_TRUE(push->Enqueue(Tagged("x")));
    return push;
  }

  // True once a connect to the consumer hangs (30 s at most).
  bool WaitForPendingConnect() const {
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (!ConnectPending(m_port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ConnectPending(m_port);
  }

  UniqueFd m_listener;
  UniqueFd m_filler;
  uint16_t m_port = 0;
  // Receives the creation time of the push subscriber, from which a time in the past can be
  // derived.
  time_t m_now = 0;
};

TEST_F(StuckConsumer, PushSubscriberStuckInConnectDoesNotHoldTheTable) {
  const uint16_t port = m_port;
  SubscriberManager mgr;
  {
    // The block drops this pointer at its end, leaving the table and the delivery thread as the
    // only owners. Otherwise the weak pointer below could not expire.
    auto push = AddStartedPush(mgr);
    ASSERT_TRUE(mgr.AddSubscriber(PullPoint(600)));
    ASSERT_EQ(push->GetId(), 0u);
  }
  ASSERT_TRUE(WaitForPendingConnect());

  // Deleting it returns while its thread is still in connect, and the table
  // serves everybody else meanwhile.
  std::weak_ptr<Subscriber> w;
  {
    SubscriberPtr out;
    ASSERT_TRUE(mgr.GetSubscriber(0, out));
    w = out;
  }
  // Runs in a thread of its own so that a delete that blocks shows up as a timeout of wait_for.
  auto deleting = std::async(std::launch::async, [&] { return mgr.DeleteSubscriber(0); });
  ASSERT_EQ(deleting.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(deleting.get());
  // The connect still hangs after the delete has returned, so the delete did not wait for it.
  EXPECT_TRUE(ConnectPending(port));
  SubscriberPtr out;
  EXPECT_TRUE(mgr.NotifyAll(Tagged("y")));
  EXPECT_TRUE(mgr.GetSubscriber(1, out));
  EXPECT_FALSE(mgr.GetSubscriber(0, out));

  // The connect gives up within its limit although nobody drains the queue,
  // and the thread, seeing the subscription ended, lets the subscriber go.
  auto deadline2 = std::chrono::steady_clock::now() + seconds(60);
  while (!w.expired() && std::chrono::steady_clock::now() < deadline2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(w.expired());
  EXPECT_FALSE(ConnectPending(port));
}

TEST_F(StuckConsumer, SweepOfAPushSubscriberStuckInConnectDoesNotWait) {
  const uint16_t port = m_port;
  SubscriberManager mgr;
  auto push = AddStartedPush(mgr);
  ASSERT_TRUE(WaitForPendingConnect());
  // Ended by its own state (as a Renew to the past would): the sweep drops it.
  time_t t;
  // The time is absolute and one second before the creation, which ends the subscription while its
  // entry stays listed. Both results go to the same variable since neither is used.
  ASSERT_FALSE(push->Renew(m_now - 1, false, &t, &t));
  std::weak_ptr<BasicNotificationSubscriber> w = push;
  // Without this the test itself would keep the object alive and ThreadLetGo could not succeed.
  push.reset();
  auto sweeping = std::async(std::launch::async, [&] { mgr.RemoveExpired(); });
  ASSERT_EQ(sweeping.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(ConnectPending(port));  // the sweep did not wait for the thread
  EXPECT_EQ(mgr.Size(), 0u);
  EXPECT_TRUE(ThreadLetGo(w));
}


// ---- the delivery thread's stack ----------------------------------------------

// Runs a push subscriber's delivery loop on a stack of the size its threads
// get, filled with a pattern, and tells how deep the loop went.
class StackProbe {
 public:
  // Writing the pattern over the whole mapping is what later separates used bytes from untouched
  // ones. If mmap fails, m_stack stays null and Run returns false.
  StackProbe() {
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    m_stack = static_cast<unsigned char*>(p);
    memset(m_stack, kPattern, kSize);
  }
  // The thread runs on this memory, so it must have been joined before the probe goes away.
  ~StackProbe() {
    if (m_stack != nullptr) munmap(m_stack, kSize);
  }

  // Starts the loop directly instead of through Start, since only so can the stack be supplied.
  // The thread is handed a heap copy of the shared pointer and thus holds a reference of its own.
  // No thread is created if the stack is refused.
  bool Run(const std::shared_ptr<BasicNotificationSubscriber>& s) {
    if (m_stack == nullptr) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    bool ok = pthread_attr_setstack(&attr, m_stack, kSize) == 0 &&
              pthread_create(&m_thread, &attr, &BasicNotificationSubscriber::DeliveryThreadMain,
                             new std::shared_ptr<BasicNotificationSubscriber>(s)) == 0;
    pthread_attr_destroy(&attr);
    return ok;
  }
  // Valid only after Run returned true, and returns once the loop ends, so the subscriber has to
  // be terminated first.
  void Join() { pthread_join(m_thread, nullptr); }

  // Bytes ever written, from the top (the stack grows down on every target).
  size_t Used() const {
    // Counts intact pattern bytes from the lowest address up; the first changed byte marks the
    // deepest point reached. With 1000 of 4096 bytes intact, 3096 were used. Call it after Join,
    // when the stack no longer changes.
    size_t untouched = 0;
    while (untouched < kSize && m_stack[untouched] == kPattern) ++untouched;
    return kSize - untouched;
  }

  static constexpr size_t kSize = BasicNotificationSubscriber::kThreadStackSize;

 private:
  // Differs from zero because zeros are common in stack frames and would pass for untouched bytes.
  static constexpr unsigned char kPattern = 0xa5;
  unsigned char* m_stack = nullptr;
  pthread_t m_thread{};
};

// Standard error copied to a file while it lives, to see the loop's attempts.
class StderrCapture {
 public:
  // Points descriptor 2 at a temporary file for the whole process, so output of the delivery
  // thread lands there too. The flush first sends text already buffered to the old target, and
  // m_saved remembers that target for the destructor.
  StderrCapture() {
    char tmpl[] = "/tmp/essubs-stderr.XXXXXX";
    m_fd = mkstemp(tmpl);
    m_path = tmpl;
    fflush(stderr);
    m_saved = dup(2);
    dup2(m_fd, 2);
  }
  ~StderrCapture() {
    // Flushes while descriptor 2 still leads to the file, then puts the old target back before the
    // descriptors are closed and the file is removed.
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    close(m_fd);
    unlink(m_path.c_str());
  }
  // Reads the file anew from its start every 20 ms, so text that arrives in pieces is still found
  // whole. Gives up after 60 s.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(m_path);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  int m_fd = -1;
  int m_saved = -1;
  std::string m_path;
};

TEST(PushSubscriber, DeliveryLoopFitsItsStack) {
  uint16_t port = 0;
  int lfd = ListenLoopback(&port);
  ASSERT_GE(lfd, 0);
  TestNetNs ns("stack");
  ASSERT_TRUE(ns.ok()) << "needs root and iproute2";
  struct Case {
    const char* name;
    std::string address;
    const char* attempt;  // what standard error shows once an attempt is made; "" delivers
  } cases[] = {
      {"delivery", "http://127.0.0.1:" + std::to_string(port) + "/n", ""},
      {"host that is no address", "http://consumer/n", "getaddrinfo: "},
      {"name looked up by DNS", "http://consumer.example.invalid/n", "getaddrinfo: "},
      {"zoned IPv6 consumer", "http://[fe80::1%25eth1]:8080/n", "Could not connect"},
  };
  size_t deepest = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time_t now;
    auto s = std::make_shared<BasicNotificationSubscriber>("", 600, true, c.address, &now);
    // Queued before the thread exists, so the loop finds work as soon as it runs.
    ASSERT_TRUE(s->Enqueue(NotificationRouter::MakeMotionAlarm(now)));
    StackProbe probe;
    if (c.attempt[0] == '\0') {
      // The delivery runs in the process's own network namespace, because that is where the
      // loopback listener lives.
      ASSERT_TRUE(probe.Run(s));
      int cfd = accept(lfd, nullptr, nullptr);
      ASSERT_GE(cfd, 0);
      EXPECT_NE(ReadAll(cfd).find("MotionAlarm"), std::string::npos);
      close(cfd);
    } else {
      // In a namespace without routes: lookups and connects fail at once.
      StderrCapture err;
      bool started = false;
      // A new thread inherits the network namespace of the one that creates it, so the delivery
      // loop stays inside even after RunInside has returned.
      ASSERT_TRUE(ns.RunInside([&] { started = probe.Run(s); }));
      ASSERT_TRUE(started);
      // Waits until the attempt has failed visibly, so that the path whose stack depth is wanted
      // has been walked before the loop is told to stop.
      EXPECT_TRUE(err.WaitFor(c.attempt));
      s->Terminate();
      // Terminate, Join, Used is the required order: the join needs a loop that ends, and the
      // measurement a stack at rest.
      probe.Join();
      deepest = std::max(deepest, probe.Used());
      continue;
    }
    s->Terminate();
    probe.Join();
    deepest = std::max(deepest, probe.Used());
  }
  printf("delivery thread stack: %zu of %zu bytes used\n", deepest, StackProbe::kSize);
  RecordProperty("stack_used_bytes", static_cast<int>(deepest));
  // Half the stack stays spare for what these paths do not reach.
  EXPECT_GT(deepest, 0u);
  EXPECT_LT(deepest, StackProbe::kSize / 2);
  close(lfd);
}

// ---- bounds ----------------------------------------------------------------

TEST(SubscriberBounds, FullQueueDropsTheOldest) {
  // The number of messages sent beyond the limit. If the limit were 256, the 300 tags m0 to m299
  // would lose m0 to m43 and keep m44 to m299.
  const size_t extra = 44;
  time_t now;
  std::vector<SubscriberPtr> subscribers = {
      PullPoint(60),
      // Not started: its queue is what a consumer that never answers leaves.
      std::make_shared<BasicNotificationSubscriber>("", 60, true, "http://10.0.0.1/", &now)};
  for (const SubscriberPtr& s : subscribers) {
    for (size_t i = 0; i < Subscriber::kMaxQueued + extra; ++i) {
      ASSERT_TRUE(s->Enqueue(Tagged("m" + std::to_string(i))));
    }
    EXPECT_EQ(s->QueueLength(), Subscriber::kMaxQueued);
  }
  std::string body;
  // The cast relies on the pull point being the first element of the vector.
  auto* pull = static_cast<PullPointNotificationSubscriber*>(subscribers[0].get());
  // The limit lies above the queue's cap, so one call empties the queue; the length check at the
  // end confirms it.
  ASSERT_TRUE(pull->PullMessages(0, 100000, body));
  EXPECT_EQ(Count(body, "<wsnt:NotificationMessage>"), Subscriber::kMaxQueued);
  // The oldest kept is the first after those dropped.
  const size_t end = body.find("</wsnt:Topic>");
  ASSERT_NE(end, std::string::npos);
  // The last '>' before the closing tag ends the opening Topic tag, so the text between the two is
  // the tag of the message.
  const size_t start = body.rfind('>', end) + 1;
  EXPECT_EQ(body.substr(start, end - start), "m" + std::to_string(extra));
  const size_t lastEnd = body.rfind("</wsnt:Topic>");
  const size_t lastStart = body.rfind('>', lastEnd) + 1;
  EXPECT_EQ(body.substr(lastStart, lastEnd - lastStart),
            "m" + std::to_string(Subscriber::kMaxQueued + extra - 1));
  EXPECT_EQ(pull->QueueLength(), 0u);
}

// The limit counts listed entries, whether still active or not, so a place opens up only when an
// entry is removed.
TEST(SubscriberBounds, TableRefusesBeyondItsLimit) {
  SubscriberManager mgr(3);
  std::vector<SubscriberPtr> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(PullPoint(60));
    ASSERT_TRUE(mgr.AddSubscriber(subs.back()));
  }
  auto refused = PullPoint(60);
  // A marker value that the table would not hand out here, to show that a refused entry keeps the
  // id it had.
  refused->SetId(77);
  EXPECT_FALSE(mgr.AddSubscriber(refused));
  EXPECT_EQ(refused->GetId(), 77u);  // untouched
  EXPECT_EQ(mgr.Size(), 3u);
  SubscriberPtr out;
  EXPECT_FALSE(mgr.GetSubscriber(3, out));
  // A place freed by Unsubscribe or by the sweep is given again.
  ASSERT_TRUE(mgr.DeleteSubscriber(1));
  EXPECT_TRUE(mgr.AddSubscriber(refused));
  // Ids 0 and 2 are still listed, so the next is 3 and not the freed 1.
  EXPECT_EQ(refused->GetId(), 3u);
  // The table now holds 0, 2 and 3. Ending entry 2 and sweeping leaves two, so one more is
  // accepted and the one after it refused.
  subs[2]->Terminate();
  mgr.RemoveExpired();
  EXPECT_TRUE(mgr.AddSubscriber(PullPoint(60)));
  EXPECT_FALSE(mgr.AddSubscriber(PullPoint(60)));
}

}  // namespace
