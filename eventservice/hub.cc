/*
 * Runs a line-based publish/subscribe hub for processes on this host. Bytes from a connection go
 * through ParseHubMessage, and HandleMessage acts on each message: a pub raises a motion alarm at
 * the router, while sub and unsub change who follows a topic. The hub itself publishes the topic
 * utc_time every second. Who follows what is kept twice, in each topic's audience and in a set in
 * the connection's context, and both must change together. The handlers that touch them assert
 * that they run in the loop's thread, so there is no lock.
 */
#include "hub.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "netkit/logging.h"
#include "notification.h"

namespace {

void Trace(const char* text) { std::fputs(text, stdout); }
void TraceLine(const char* text) { std::puts(text); }

using TopicSet = std::set<std::string>;

// The pointer form of any_cast gives null instead of throwing when the context holds no TopicSet,
// so callers test the result.
TopicSet* ContextTopics(const netkit::TcpConnectionPtr& conn) {
  return std::any_cast<TopicSet>(conn->getMutableContext());
}

}  // namespace

// Takes one message off the front of the buffer. Bytes are consumed only when kHubMessage is
// returned, so an incomplete message stays whole for the next try. cmd and topic may already be
// overwritten when the result is incomplete or an error, and content is set only for a pub.
HubParseResult ParseHubMessage(netkit::Buffer* buf, std::string* cmd, std::string* topic,
                               std::string* content) {
  const char* crlf = buf->findCRLF();
  if (crlf == nullptr) {
    // The extra 1 allows for that CR: were the limit 10, 11 waiting bytes could be a full line and
    // its CR, but 12 could no longer end in time.
    Trace("crlfcnnnnnnnnn");
    // A CR that ends the bytes so far may still be followed by its LF.
    return buf->readableBytes() > kHubMaxLineLength + 1 ? kHubError : kHubIncomplete;
  }
  TraceLine("crlfcrlf");
  const char* begin = buf->peek();
  if (static_cast<size_t>(crlf - begin) > kHubMaxLineLength) return kHubError;
  // Only the first space splits the line: "sub a b" gives the topic "a b". A line without a space
  // is an error, while "sub " passes with an empty topic.
  const char* space = std::find(begin, crlf, ' ');
  if (space == crlf) {
    TraceLine("crlfcffffffccccc");
    return kHubError;
  }
  TraceLine("crlfcrlf111111");
  cmd->assign(begin, space);
  topic->assign(space + 1, crlf);
  if (*cmd == "pub") {
    TraceLine("crlfcr22222222");
    const char* crlf2 = buf->findCRLF(crlf + 2);
    TraceLine("crlfcrvvvvvvvv");
    const char* contentBegin = crlf + 2;
    if (crlf2 == nullptr) {
      // Parsed again from the start once more bytes arrive.
      TraceLine("crlfcrkkkkkkk");
      // Counts only the bytes after the first line, so the content line has the whole limit to
      // itself.
      const size_t pending = static_cast<size_t>(buf->beginWrite() - contentBegin);
      return pending > kHubMaxLineLength + 1 ? kHubError : kHubIncomplete;
    }
    if (static_cast<size_t>(crlf2 - contentBegin) > kHubMaxLineLength) return kHubError;
    TraceLine("crlfcrfffffffff");
    // Copied before retrieveUntil, since the pointers refer to the buffer's own bytes.
    content->assign(crlf + 2, crlf2);
    buf->retrieveUntil(crlf2 + 2);
  } else {
    // Any other word takes one line, even an unknown command; HandleMessage is what rejects those.
    TraceLine("crlfcreeeeeeee");
    buf->retrieveUntil(crlf + 2);
  }
  return kHubMessage;
}

bool HubPeerIsLocal(const netkit::InetAddress& peer) {
  namespace ip = boost::asio::ip;
  ip::address addr = peer.endpoint().address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_loopback()) return true;

  // Asked at every accept: the host's addresses may change while it runs.
  ifaddrs* list = nullptr;
  // If the addresses cannot be listed, only loopback peers are accepted.
  if (getifaddrs(&list) != 0) return false;
  bool local = false;
  // The loop ends through the flag rather than a return, so that freeifaddrs is always reached.
  for (ifaddrs* ifa = list; ifa != nullptr && !local; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    if (addr.is_v4() && ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      const auto bytes = addr.to_v4().to_bytes();
      local = std::memcmp(&sin->sin_addr, bytes.data(), bytes.size()) == 0;
    } else if (addr.is_v6() && ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      const auto bytes = addr.to_v6().to_bytes();
      local = std::memcmp(&sin6->sin6_addr, bytes.data(), bytes.size()) == 0;
    }
  }
  freeifaddrs(list);
  return local;
}

namespace pubsub {

PubSubServer::PubSubServer(netkit::EventLoop* loop, const netkit::InetAddress& listenAddr,
                           NotificationRouter* router)
    : m_router(router), m_loop(loop), m_server(loop, listenAddr, "PubSubServer") {
  m_server.setConnectionCallback([this](const netkit::TcpConnectionPtr& conn) { HandleConnection(conn); });
  m_server.setMessageCallback(
      [this](const netkit::TcpConnectionPtr& conn, netkit::Buffer* buf, netkit::Timestamp t) {
        HandleMessage(conn, buf, t);
      });
  // The hub listens on every interface so that daemons may use the camera's
  // own address, but it serves only this host, and only so many at once.
  m_server.setAcceptFilter([this](const netkit::InetAddress& peer, const netkit::InetAddress&) {
    // Checked before the address, so a full hub turns away local peers too.
    if (m_server.connectionCount() >= kHubMaxConnections) {
      // Said once while full, so that a client that keeps trying fills no log.
      if (!m_full) {
        NETKIT_LOG_WARN << "PubSubServer holds " << kHubMaxConnections
                        << " connections: new ones are closed until one ends";
      }
      m_full = true;
      return false;
    }
    m_full = false;
    if (HubPeerIsLocal(peer)) return true;
    NETKIT_LOG_WARN << "PubSubServer refuses " << peer.toIpPort() << ": not an address of this host";
    return false;
  });
  m_utcTimer = m_loop->runEvery(1.0, [this] { PublishUtcTime(); });
}

// The timer's callback holds this, so it must not outlive the server.
PubSubServer::~PubSubServer() { m_loop->cancel(m_utcTimer); }

bool PubSubServer::start() { return m_server.start(); }

size_t PubSubServer::AudienceSize(const std::string& topic) const {
  auto it = m_topics.find(topic);
  return it == m_topics.end() ? 0 : it->second.audience.size();
}

// The same two-line form that ParseHubMessage reads for a pub.
std::string PubSubServer::MakeTopicMessage(const HubTopic& topic) {
  return "pub " + topic.name + "\r\n" + topic.content + "\r\n";
}

// Gives a new connection an empty topic set, and on disconnect uses that set to take it out of
// every audience. Otherwise PublishUtcTime would go on sending to it.
void PubSubServer::HandleConnection(const netkit::TcpConnectionPtr& conn) {
  m_loop->assertInLoopThread();
  if (conn->connected()) {
    conn->setContext(TopicSet());
    return;
  }
  TopicSet* topics = ContextTopics(conn);
  if (topics == nullptr) return;
  const TopicSet copy = *topics;  // Unsubscribe removes from the set
  for (const std::string& name : copy) Unsubscribe(conn, name);
}

void PubSubServer::HandleMessage(const netkit::TcpConnectionPtr& conn, netkit::Buffer* buf,
                                 netkit::Timestamp) {
  m_loop->assertInLoopThread();
  TraceLine("zorvatestzorvatest111111111111111111");
  if (!conn->connected()) {
    // Shut down after a bad line: what the client still sends is dropped.
    buf->retrieveAll();
    return;
  }
  std::string cmd, topic, content;
  HubParseResult result;
  // One read may bring several messages, or half of one. The loop handles the whole ones and
  // leaves the rest in the buffer for the next call.
  while ((result = ParseHubMessage(buf, &cmd, &topic, &content)) == kHubMessage) {
    if (cmd == "pub") {
      TraceLine("zorvatestzorvatest");
      // Topic and content are not passed on, and no audience is told.
      m_router->PublishMotionAlarm();
    } else if (cmd == "sub") {
      NETKIT_LOG_INFO << conn->name() << " subscribes " << topic;
      if (TopicSet* topics = ContextTopics(conn)) topics->insert(topic);
      HubTopic& t = FindOrAddTopic(topic);
      t.audience.insert(conn);
      // A topic already published is sent at once, so a new follower of utc_time need not wait for
      // the next tick. Repeating a sub adds nothing to the sets but sends the content again.
      if (t.lastPubTime > 0) conn->send(MakeTopicMessage(t));
    } else if (cmd == "unsub") {
      Unsubscribe(conn, topic);
    } else {
      conn->shutdown();
      buf->retrieveAll();
      return;
    }
  }
  if (result == kHubError) {
    conn->shutdown();
    buf->retrieveAll();
  }
}

// A topic that nobody follows and that holds no publication is forgotten, so
// that clients naming ever new topics leave nothing behind.
void PubSubServer::Unsubscribe(const netkit::TcpConnectionPtr& conn, const std::string& topic) {
  NETKIT_LOG_INFO << conn->name() << " unsubscribes " << topic;
  if (TopicSet* topics = ContextTopics(conn)) topics->erase(topic);
  auto it = m_topics.find(topic);
  if (it == m_topics.end()) return;
  it->second.audience.erase(conn);
  // utc_time has a publication time after its first tick, so it stays even when nobody follows it.
  if (it->second.audience.empty() && it->second.lastPubTime <= 0) m_topics.erase(it);
}

HubTopic& PubSubServer::FindOrAddTopic(const std::string& name) {
  auto it = m_topics.find(name);
  if (it == m_topics.end()) {
    HubTopic t;
    t.name = name;
    it = m_topics.emplace(name, std::move(t)).first;
  }
  return it->second;
}

// Splits the microsecond clock into seconds and remainder: 1500000 gives 1 and 500000, printed as
// "1970-01-01 00:00:01.500000". The content is stored even without followers, for the next sub to
// receive.
void PubSubServer::PublishUtcTime() {
  m_loop->assertInLoopThread();
  const int64_t now = netkit::Timestamp::now().microSecondsSinceEpoch();
  const time_t secs = static_cast<time_t>(now / netkit::Timestamp::kMicroSecondsPerSecond);
  const int micros = static_cast<int>(now % netkit::Timestamp::kMicroSecondsPerSecond);
  tm utc{};
  gmtime_r(&secs, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d.%06d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
  HubTopic& t = FindOrAddTopic("utc_time");
  t.content = text;
  t.lastPubTime = now;
  const std::string message = MakeTopicMessage(t);
  for (const netkit::TcpConnectionPtr& conn : t.audience) conn->send(message);
}

}  // namespace pubsub
