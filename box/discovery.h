#pragma once

// WS-Discovery (the 2005/04 namespace, SOAP 1.2 over UDP) for the box: reads
// a Probe or Resolve on the project's XML layer, decides whether the camera
// matches, and writes the camera's messages. Pure functions over strings;
// discovery_standin.cc does the sockets, timers and limits.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace box {

// The largest datagram read; a longer one is dropped unread.
constexpr size_t kMaxDiscoveryRequest = 4096;
// The largest message written: one Ethernet frame's UDP payload over IPv6,
// so that no answer is ever fragmented.
constexpr size_t kMaxDiscoveryMessage = 1452;
// A MessageID is echoed in RelatesTo; a longer one is not answered.
constexpr size_t kMaxMessageId = 128;

enum class DiscoveryOp { kNone, kProbe, kResolve };

struct DiscoveryRequest {
  bool envelope = false;  // a well-formed SOAP 1.2 envelope with a body
  DiscoveryOp op = DiscoveryOp::kNone;
  int operations = 0;     // operation elements in the body
  std::string action;     // WS-Addressing Action
  std::string message_id;
  int header_repeats = 0;  // Action or MessageID given more than once
  // Probe: the Types as (namespace URI, local name); an undeclared prefix
  // leaves the URI empty.
  std::vector<std::pair<std::string, std::string>> types;
  std::vector<std::string> scopes;
  bool match_by_given = false;
  std::string match_by;
  std::string address;  // Resolve: the EndpointReference's Address
};

// Never throws; anything that is not a well-formed SOAP 1.2 envelope leaves
// `envelope` false.
DiscoveryRequest ReadDiscoveryRequest(const std::string& datagram);

// A Probe or Resolve that may be answered: one operation, its Action, and a
// MessageID to relate the answer to.
bool Answerable(const DiscoveryRequest& request);

// The default matching rule (RFC 3986): scheme and authority the same
// whatever their case, the probe's path segments a prefix of the target's,
// each compared unescaped; no "." or ".." segments; query and fragment not
// compared.
bool ScopeMatchesRfc3986(const std::string& probe_scope, const std::string& target_scope);

// The Probe's Types (each one the camera's) and Scopes (each matched by one
// of `scopes` under its MatchBy rule: the default, RFC 3986 or strcmp0).
bool ProbeMatchesCamera(const DiscoveryRequest& request, const std::vector<std::string>& scopes);

// The Resolve names this endpoint (UUIDs compare whatever their case).
bool ResolveMatchesCamera(const DiscoveryRequest& request, const std::string& endpoint);

// "urn:uuid:..." of a camera with this MAC (hex digits, with or without ':'
// or '-' between bytes): the same for the same MAC across starts; "" when it
// does not read as a MAC.
std::string EndpointFromMac(const std::string& mac);

// What the camera says of itself.
struct DiscoveryFacts {
  std::string endpoint;              // urn:uuid:...
  std::vector<std::string> scopes;   // as GetScopes lists them
  std::vector<std::string> xaddrs;   // device service addresses
  unsigned metadata_version = 1;
  unsigned long long instance_id = 0;  // changes (grows) with every start
};

// The messages; each is "" when it would not fit kMaxDiscoveryMessage.
// `message_number` is the AppSequence number of the message.
std::string ProbeMatchesMessage(const DiscoveryFacts& facts, const std::string& message_id,
                                const std::string& relates_to, unsigned long message_number);
std::string ResolveMatchesMessage(const DiscoveryFacts& facts, const std::string& message_id,
                                  const std::string& relates_to, unsigned long message_number);
std::string HelloMessage(const DiscoveryFacts& facts, const std::string& message_id, unsigned long message_number);
std::string ByeMessage(const DiscoveryFacts& facts, const std::string& message_id, unsigned long message_number);

}  // namespace box
