// Internal event hub: a small publish/subscribe server on TCP port 9999 for
// the camera's own daemons. Every "pub" becomes a motion alarm for all
// subscriptions; "utc_time" is published by the hub itself once a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "netkit/buffer.h"
#include "netkit/event_loop.h"
#include "netkit/inet_address.h"
#include "netkit/tcp_connection.h"
#include "netkit/tcp_server.h"

class NotificationRouter;

enum HubParseResult {
  kHubError = 0,
  kHubMessage = 1,
  kHubIncomplete = 2,
};

// Longest line a client may send, without its CR LF. A longer one (or that
// many bytes without a line end) is an error, so that one client cannot make
// the hub hold an endless line.
constexpr size_t kHubMaxLineLength = 4096;

// Most connections the hub holds at once; one more is closed as soon as it
// is accepted. The camera's daemons need one each, a handful in all; the
// bound keeps the process's descriptors (1,024 on the camera) for the HTTP
// side, whatever local clients do.
constexpr size_t kHubMaxConnections = 32;

// Takes one command off the front of buf. On kHubMessage the command's bytes
// are consumed; otherwise nothing is. content is set for "pub" only.
[[nodiscard]] HubParseResult ParseHubMessage(netkit::Buffer* buf, std::string* cmd, std::string* topic,
                               std::string* content);

// True when peer is this host: a loopback address or one of the addresses of
// the host's interfaces (IPv4-mapped IPv6 counts as its IPv4 address).
[[nodiscard]] bool HubPeerIsLocal(const netkit::InetAddress& peer);

namespace pubsub {

struct HubTopic {
  std::string name;
  std::string content;
  int64_t lastPubTime = 0;  // microseconds since the epoch; valid when > 0
  std::set<netkit::TcpConnectionPtr> audience;
};

// Lives on one event loop; every member runs on that loop's thread.
class PubSubServer {
 public:
  PubSubServer(netkit::EventLoop* loop, const netkit::InetAddress& listenAddr,
               NotificationRouter* router);
  ~PubSubServer();
  PubSubServer(const PubSubServer&) = delete;
  PubSubServer& operator=(const PubSubServer&) = delete;

  // Starts listening; false (logged) when the address cannot be bound.
  [[nodiscard]] bool start();

  // The bound address, for a hub started on port 0.
  netkit::InetAddress listenAddress() const { return m_server.listenAddress(); }
  // Connections following topic (0 for an unknown topic); for diagnostics.
  size_t AudienceSize(const std::string& topic) const;
  bool HasTopic(const std::string& topic) const { return m_topics.count(topic) != 0; }
  size_t ConnectionCount() const { return m_server.connectionCount(); }
  size_t TopicCount() const { return m_topics.size(); }

  static std::string MakeTopicMessage(const HubTopic& topic);

 private:
  void HandleConnection(const netkit::TcpConnectionPtr& conn);
  void HandleMessage(const netkit::TcpConnectionPtr& conn, netkit::Buffer* buf,
                     netkit::Timestamp receiveTime);
  void Unsubscribe(const netkit::TcpConnectionPtr& conn, const std::string& topic);
  HubTopic& FindOrAddTopic(const std::string& name);
  void PublishUtcTime();

  NotificationRouter* m_router;
  netkit::EventLoop* m_loop;
  netkit::TcpServer m_server;
  std::map<std::string, HubTopic> m_topics;
  netkit::TimerId m_utcTimer;
  bool m_full = false;  // the last connection was refused for the bound
};

}  // namespace pubsub
