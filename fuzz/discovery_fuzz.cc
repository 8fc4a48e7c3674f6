// WS-Discovery request reading: any datagram to the responder's reader and
// matching. Only well-formed XML is answerable; an answer to it is written
// whole (it fits a datagram and reads back as an envelope); a scope that
// matches anything matches itself; a known Probe reads the same afterwards.

#include <cstdint>
#include <string>
#include <vector>

#include "device_service.h"
#include "discovery.h"
#include "fuzz_util.h"

namespace {

// Tied to the code below: its MessageID is compared at the end of each run, and its scope has to
// match what Scopes() builds from hardware_id QX420. Change them together.
const char kKnownProbe[] =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><s:Header>"
    "<a:MessageID>urn:uuid:1</a:MessageID>"
    "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action></s:Header>"
    "<s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>"
    "<d:Scopes>onvif://www.onvif.org/hardware/QX420</d:Scopes></d:Probe></s:Body></s:Envelope>";

// Built on the first call and not deleted, so the reference stays valid until the process ends and
// no destructor runs at exit.
const std::vector<std::string>& Scopes() {
  static const std::vector<std::string>* scopes = [] {
    box::DeviceFacts f;
    f.manufacturer = "Example";
    f.model = "Fisheye Dome Camera";
    f.hardware_id = "QX420";
    return new std::vector<std::string>(box::DeviceScopes(f));
  }();
  return *scopes;
}

// Fixed values, so the input sways an answer just through its operation and MessageID.
box::DiscoveryFacts Facts() {
  box::DiscoveryFacts f;
  f.endpoint = box::EndpointFromMac("00:0f:7c:12:34:56");
  f.scopes = Scopes();
  f.xaddrs = {"http://10.254.80.2/onvif/device_service", "http://[fe80::1]/onvif/device_service"};
  f.instance_id = 1;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built with an explicit length, so NUL bytes stay in the string and the check for them below
  // can see them.
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  const box::DiscoveryRequest r = box::ReadDiscoveryRequest(datagram);
  // Checked one way only: a datagram the reader turns down passes here, whatever the reason.
  if (r.envelope) {
    FUZZ_CHECK(size <= box::kMaxDiscoveryRequest, "a datagram of %zu bytes was read", size);
    FUZZ_CHECK(datagram.find('\0') == std::string::npos, "a datagram with a NUL byte was read");
    FUZZ_CHECK(fuzz::WellFormedXml(datagram), "a datagram that is not well-formed XML was read");
  }
  if (box::Answerable(r)) {
    FUZZ_CHECK(r.envelope && r.op != box::DiscoveryOp::kNone, "answerable without an operation");
    FUZZ_CHECK(!r.message_id.empty() && r.message_id.size() <= box::kMaxMessageId, "MessageID of %zu bytes",
               r.message_id.size());
    const box::DiscoveryFacts facts = Facts();
    // kNone was ruled out above, so an operation other than kProbe takes the Resolve answer.
    const std::string answer = r.op == box::DiscoveryOp::kProbe
                                   ? box::ProbeMatchesMessage(facts, "urn:uuid:2", r.message_id, 1)
                                   : box::ResolveMatchesMessage(facts, "urn:uuid:2", r.message_id, 1);
    // The longest answerable MessageID, written entirely in escapes, may
    // not fit; anything shorter must.
    if (answer.empty()) {
      FUZZ_CHECK(box::XmlEscape(r.message_id).size() > box::kMaxMessageId, "an answer to a short MessageID did not fit");
    } else {
      FUZZ_CHECK(answer.size() <= box::kMaxDiscoveryMessage, "an answer of %zu bytes", answer.size());
      FUZZ_CHECK(fuzz::WellFormedXml(answer), "an answer that is not well-formed XML");
      FUZZ_CHECK(box::ReadDiscoveryRequest(answer).envelope, "an answer that does not read as an envelope");
    }
    // Run for a Resolve too, which must come out as no match; a Probe may go either way.
    const bool match = box::ProbeMatchesCamera(r, Scopes());
    FUZZ_CHECK(!match || r.op == box::DiscoveryOp::kProbe, "a Resolve matched as a Probe");
  }
  // Stands outside the Answerable branch, so scopes read from a request that gets no answer are
  // tested as well.
  for (const std::string& scope : r.scopes) {
    for (const std::string& have : Scopes()) {
      // Matching a camera scope is the precondition: a text that matches none of them is not
      // required to match itself.
      if (box::ScopeMatchesRfc3986(scope, have)) {
        FUZZ_CHECK(box::ScopeMatchesRfc3986(scope, scope), "a scope matches the camera's but not itself");
      }
    }
  }
  // The scope text itself, as a URI against the camera's and against itself.
  for (const std::string& have : Scopes()) {
    // The raw bytes go straight to the matcher, so the input reaches it without needing a valid
    // envelope around it.
    if (box::ScopeMatchesRfc3986(datagram, have)) {
      FUZZ_CHECK(box::ScopeMatchesRfc3986(datagram, datagram), "a URI matches the camera's but not itself");
    }
  }

  // Comes after the fuzz input, so that anything reading it left behind in the process would show
  // up here.
  const box::DiscoveryRequest known = box::ReadDiscoveryRequest(kKnownProbe);
  FUZZ_CHECK(box::Answerable(known) && known.message_id == "urn:uuid:1", "the known Probe does not read");
  FUZZ_CHECK(box::ProbeMatchesCamera(known, Scopes()), "the known Probe does not match");
  // Reached when each property held; a broken one aborts in FUZZ_CHECK instead of being returned.
  return 0;
}
