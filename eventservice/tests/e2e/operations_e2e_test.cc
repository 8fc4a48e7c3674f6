// The seven operations end to end: the built program in a network namespace
// of its own (eth0 with known addresses, its own hub port), curl as client,
// real TCP listeners as push consumers, and every response and Notify body
// validated against the ONVIF schemas.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../netns_util.h"
#include "service_process.h"
#include "subscriber.h"
#include "testkit/net.h"

namespace {

// Drives the running service with SOAP requests and compares its answers with exact strings, byte
// counts and schemas. The fixture gives each test its own network namespace and service process;
// small string helpers build the requests, the fixture's posting helper sends them over the
// service's Unix socket, and other helpers cut values out of the answers. TCP peers, such as hub
// publishers and Notify listeners, are created inside the namespace, because its loopback and
// ports can't be seen from outside. Subscriptions are named by index, starting at 0 and reused
// once freed, so most tests depend on the order of their steps. The schema set is shared by a
// whole suite and must exist before any answer is validated.
const char kTevNs[] = "http://www.onvif.org/ver10/events/wsdl";
// The strings below are built from this one and kBw2 when the program starts. Globals of one file
// are initialised in the order they are written, so both must stay above the action constants.
const std::string kTev = "http://www.onvif.org/ver10/events/wsdl";
const std::string kBw2 = "http://docs.oasis-open.org/wsn/bw-2";
const std::string kActGetProps = kTev + "/EventPortType/GetEventPropertiesRequest";
const std::string kActCreate = kTev + "/EventPortType/CreatePullPointSubscriptionRequest";
const std::string kActPull = kTev + "/PullPointSubscription/PullMessagesRequest";
const std::string kActSync = kTev + "/PullPointSubscription/SetSynchronizationPointRequest";
const std::string kActSubscribe = kBw2 + "/NotificationProducer/SubscribeRequest";
const std::string kActRenew = kBw2 + "/SubscriptionManager/RenewRequest";
const std::string kActUnsubscribe = kBw2 + "/SubscriptionManager/UnsubscribeRequest";

// Sent in the filter of a subscription and expected back in the Topic of each compared
// notification, so both sides of a comparison change together.
const std::string kDialect = "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";

// A request as an ONVIF client sends it; an empty action or to leaves the
// header out.
std::string Request(const std::string& action, const std::string& to, const std::string& body) {
  // The arguments are pasted in without escaping, so a caller passes XML text that is already well
  // formed. The prefixes s, a, tev and wsnt are declared on the Envelope, which lets body
  // fragments use them without declaring them again.
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><s:Header>";
  if (!action.empty()) s += "<a:Action s:mustUnderstand=\"1\">" + action + "</a:Action>";
  if (!to.empty()) s += "<a:To s:mustUnderstand=\"1\">" + to + "</a:To>";
  return s + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

// The host is the IPv4 address that SetUp puts on eth0. The index isn't checked: To(-1) gives
// "Idx=-1", which the failure cases rely on.
std::string To(int idx) { return "http://192.0.2.10/Subscription?Idx=" + std::to_string(idx); }
// Pull(1, 10) asks for "PT1S" and at most 10 messages, and a timeout of 0 asks for an answer at
// once. Only whole seconds can be written this way; the test with fractional timeouts builds its
// own body.
std::string Pull(int timeoutSeconds, int limit) {
  return "<tev:PullMessages><tev:Timeout>PT" + std::to_string(timeoutSeconds) +
         "S</tev:Timeout><tev:MessageLimit>" + std::to_string(limit) +
         "</tev:MessageLimit></tev:PullMessages>";
}

// Returns the text between the first open at or after from and the next close. From "<x>5</x>"
// with open "<x>" and close "<" it gives "5". An absent marker gives "", the same as an empty
// element, so callers compare with a value that isn't empty or check the document by other means.
std::string Between(const std::string& text, const std::string& open, const std::string& close,
                    size_t from = 0) {
  size_t a = text.find(open, from);
  if (a == std::string::npos) return "";
  // The search for close must start behind open: with open ending in a quote, as in UtcTime=", and
  // a quote as close, it would otherwise stop at the opening quote and yield nothing useful.
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

// Reads a time in whole seconds ending in Z, and gives -1 for other text, including the "" that
// Between returns for an absent element. Comparing two absent times still fails where an offset is
// added: -1 is not -1 + 60. timegm is used because mktime would apply the local time zone.
time_t Utc(const std::string& text) {
  struct tm t {};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) return -1;
  return timegm(&t);
}

// The first element inside the SOAP Body, with its prefix.
std::string BodyElement(const std::string& xml) {
  // Takes the first ":Body" in the text, whatever its prefix, and then the next tag.
  // "<s:Body><tet:X/>" gives "tet:X", since the name ends at a space, a slash or ">". For an empty
  // Body the next tag is the closing one, whose slash comes first, so the result is "".
  size_t body = xml.find(":Body");
  if (body == std::string::npos) return "";
  size_t open = xml.find('<', body);
  if (open == std::string::npos) return "";
  size_t end = xml.find_first_of(" />", open + 1);
  return xml.substr(open + 1, end - open - 1);
}

// A file that can't be opened reads as "", which Validate turns into a message of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary copy of the schema folder with the two changes libxml2 needs,
// and a wrapper schema that imports everything a whole envelope uses.
class SchemaSet {
 public:
  // A constructor can't report failure here, so nothing is asserted: any step that goes wrong
  // leaves m_ok false, and each later Validate then returns an error text that fails the calling
  // test.
  SchemaSet() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/esxsd.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    m_dir = tmpl;
    const std::string src = ONVIF_SCHEMAS_DIR;
    const std::string onvif = m_dir + "/onvif-specs/wsdl/ver10/schema/onvif.xsd";
    const std::string wsdl = m_dir + "/onvif-specs/wsdl/ver10/events/wsdl/event.wsdl";
    std::string cmd =
        "cp -r '" + src + "/.' '" + m_dir + "' && "
        // onvif.xsd: the wildcard after a local element in
        // VideoSourceConfigurationOptionsExtension2 (libxml2 calls it ambiguous).
        "grep -q 'namespace=\"##targetNamespace\"' <(sed -n 550p '" + onvif + "') && "
        "sed -i '550s/namespace=\"##targetNamespace\"/namespace=\"##other\"/' '" + onvif + "' && "
        // event.wsdl: its schema, standalone, with the declarations it inherits.
        "awk '/<wsdl:types>/{t=1;next} /<\\/wsdl:types>/{t=0} t' '" + wsdl + "' | "
        "sed '1s#<xs:schema #<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" xmlns:tev=\"" + kTevNs + "\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\" #' > '" + m_dir + "/events.xsd'";
    // std::system runs sh, which need not know the <( ) substitution used above, so the command is
    // handed to bash as one quoted word.
    m_ok = std::system(("bash -c " + Quote(cmd)).c_str()) == 0;
    // This schema declares no element of its own and only brings the others together; the
    // locations are relative to the temporary folder. The SOAP schema accepts Body content laxly,
    // so dropping an import would not make validation fail: elements of that namespace would
    // simply pass unchecked.
    std::ofstream(m_dir + "/envelope.xsd")
        << "<?xml version=\"1.0\"?><xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "targetNamespace=\"urn:test:envelope\">"
           "<xs:import namespace=\"http://www.w3.org/2003/05/soap-envelope\" "
           "schemaLocation=\"oasis-w3c/soap-envelope-1.2.xsd\"/>"
           "<xs:import namespace=\"http://www.w3.org/2005/08/addressing\" "
           "schemaLocation=\"oasis-w3c/ws-addr.xsd\"/>"
           "<xs:import namespace=\"http://docs.oasis-open.org/wsn/b-2\" "
           "schemaLocation=\"oasis-w3c/b-2.xsd\"/>"
           "<xs:import namespace=\"http://docs.oasis-open.org/wsrf/r-2\" "
           "schemaLocation=\"oasis-w3c/r-2.xsd\"/>"
           "<xs:import namespace=\"" << kTevNs << "\" schemaLocation=\"events.xsd\"/>"
           "<xs:import namespace=\"http://www.onvif.org/ver10/schema\" "
           "schemaLocation=\"onvif-specs/wsdl/ver10/schema/onvif.xsd\"/></xs:schema>";
  }
  ~SchemaSet() {
    // m_dir is empty only when mkdtemp failed, and then there is nothing to remove.
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
  }

  // "" when the document is valid, else what xmllint says.
  std::string Validate(const std::string& xml) {
    if (!m_ok) return "schema set not prepared";
    static int serial = 0;
    // The counter gives each document its own pair of files, doc<pid>_0, doc<pid>_1 and so on,
    // which stay until the destructor removes the folder.
    const std::string base = m_dir + "/doc" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    std::ofstream(base + ".xml", std::ios::binary) << xml;
    // --nonet keeps xmllint from fetching schemas, so references to remote locations have to be
    // answered by the catalog in the copied folder. xmllint reports on stderr, hence 2>&1 after
    // the redirection to the .out file.
    const std::string cmd = "XML_CATALOG_FILES='" + m_dir + "/catalog.xml' xmllint --nonet --noout --schema '" +
                            m_dir + "/envelope.xsd' '" + base + ".xml' > '" + base + ".out' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string out = ReadFile(base + ".out");
    // The exit code decides, not the output: xmllint also prints a line for a document that
    // validates.
    if (rc == 0) return "";
    return out.empty() ? "xmllint failed" : out;
  }

 private:
  // Makes one shell word of any text. Nothing is special between single quotes except the quote
  // itself, so each one closes the word, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  static std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  std::string m_dir;
  // Becomes true only when the whole preparation command has exited with 0.
  bool m_ok = false;
};

// Copying and patching the schemas is done once per suite, not per test. ConsumerNameE2E inherits
// the two static functions and so gets a set of its own. The pointer is null outside a suite, and
// ExpectSoap, ExpectFault and ExpectRefused use it unchecked.
std::unique_ptr<SchemaSet> g_schemas;

// status stays 0 when curl delivered no status line, so a failed request can't be taken for an
// answer.
struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
};

// A TCP listener inside the namespace that takes one connection per call and
// reads it to its end (the service closes after each Notify).
class Consumer {
 public:
  // An IPv4 consumer listens on v4 (loopback unless given).
  explicit Consumer(int family, const char* v4 = "127.0.0.1")
      : m_fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Storage large enough for either family, zeroed so that port 0 lets the kernel pick a free
    // one. Each early return leaves m_port at 0, which is how callers notice a failure. A socket
    // belongs for good to the namespace it was created in, so the constructor must run inside
    // RunInside, while later calls may come from outside.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      if (inet_pton(AF_INET, v4, &a->sin_addr) != 1) return;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      // The v4 argument plays no part here; an IPv6 consumer listens on all addresses.
      a->sin6_addr = in6addr_any;
      len = sizeof(*a);
    }
    if (bind(m_fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(m_fd.get(), 8) != 0) return;
    // Reads back the port chosen by the kernel. len goes in as the size of the address and must
    // therefore have been set by the branch above.
    getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  uint16_t port() const { return m_port; }
  int fd() const { return m_fd.get(); }

  // Everything the next connection sends; "" when none comes within 30 s.
  std::string Receive() {
    // On Linux a receive timeout on a listening socket also limits accept, so a service that never
    // connects ends the wait after 30 s.
    timeval tv{30, 0};
    setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Takes one connection from the backlog of 8. A Notify that arrived before this call is
    // waiting there, so a test may trigger the delivery first and receive afterwards.
    const testkit::UniqueFd c(accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return "";
    // Keeps a sender that holds its connection open from blocking the test. The 30 s apply to each
    // read and not to the whole message; when they run out, the data read so far is returned.
    setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(c.get(), buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
    return data;
  }

 private:
  testkit::UniqueFd m_fd;
  // In host byte order; 0 means that the listener could not be set up.
  uint16_t m_port = 0;
};

// Each test runs against a fresh service, so the first subscription it makes has index 0. Checks
// in the helpers use EXPECT and let the test go on, while SetUp uses ASSERT, because a test body
// makes no sense without a running service.
class OperationsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_schemas = std::make_unique<SchemaSet>(); }
  static void TearDownTestSuite() { g_schemas.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ns_.ok()) << "needs root and iproute2";
    ASSERT_TRUE(ns_.Ip("link set eth0 up"));
    ASSERT_TRUE(ns_.Ip("addr add 192.0.2.10/24 dev eth0"));
    // nodad skips duplicate address detection, during which a new IPv6 address is still tentative
    // and can't be used. The addresses are in place before the service starts.
    ASSERT_TRUE(ns_.Ip("-6 addr add 2001:db8::10/64 dev eth0 nodad"));
    ASSERT_TRUE(ns_.Ip("-6 addr add fe80::10/64 dev eth0 nodad"));
    // Asked for only now, because an override may need the configured namespace and the service's
    // root folder.
    std::vector<std::string> prefix;
    ASSERT_NO_FATAL_FAILURE(prefix = ServicePrefix());
    // Kept apart from the result of RunInside, so that a failure to enter the namespace and a
    // failure to start the program are told apart. Only the second prints the program's output.
    bool started = false;
    ASSERT_TRUE(ns_.RunInside([&] { started = service_.Start(prefix); }));
    ASSERT_TRUE(started) << service_.Output();
  }

  // Words that run the program inside a setup of the test's own.
  virtual std::vector<std::string> ServicePrefix() { return {}; }

  void TearDown() override {
    // Stopping is a check as well: a service that crashed during the test, or that ends with a
    // code other than 0, fails the test even when its answers were right.
    int status = service_.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << service_.Output();
  }

  // curl connects to the Unix socket, so the host in the URL opens no TCP connection. The body
  // goes through a file with --data-binary, which sends the bytes unchanged.
  Reply Post(const std::string& body, const std::string& path = "/onvif/event_service",
             const std::string& contentType = "application/soap+xml; charset=utf-8") {
    // Gives each request file its own name. It is a plain int, so two threads must not call Post
    // at the same time; the one test that posts from a second thread makes no other Post until it
    // has joined it.
    static int serial = 0;
    const std::string file =
        e2e::WriteFile(service_.root(), "req" + std::to_string(serial++) + ".xml", body);
    e2e::CurlResult r = e2e::RunCurl({"--unix-socket", service_.SocketPath(), "-H",
                                      "Content-Type: " + contentType, "--data-binary", "@" + file,
                                      "http://localhost" + path});
    Reply reply;
    // The last status line counts, since curl also records interim answers such as 100 Continue.
    // The prefix is 9 characters long and atoi stops at the next space, so "HTTP/1.1 200 OK" gives
    // 200.
    size_t line = r.headers.rfind("HTTP/1.1 ");
    if (line != std::string::npos) reply.status = std::atoi(r.headers.c_str() + line + 9);
    reply.body = r.out;
    reply.headers = r.headers;
    return reply;
  }

  // A response of the service: status 200, its two headers, the expected
  // Body element, valid against the schemas.
  void ExpectSoap(const Reply& r, const std::string& element) {
    // element is compared with its prefix, exactly as the service writes it: some response names
    // carry "tet:" or "wsnt:" and others none. Validation comes last and covers the envelope
    // together with its content.
    EXPECT_EQ(r.status, 200) << r.headers;
    EXPECT_EQ(e2e::HeaderValue(r.headers, "Content-Type"), "application/soap+xml; charset=utf-8");
    EXPECT_EQ(e2e::HeaderValue(r.headers, "Server"), "ONVIF Event Service");
    EXPECT_EQ(BodyElement(r.body), element) << r.body;
    EXPECT_EQ(g_schemas->Validate(r.body), "") << r.body;
  }

  // The fault: 943 bytes, valid once its one known deviation is set aside:
  // its Code Value names "ter:Receiver", which SOAP 1.2 does not list.
  void ExpectFault(const Reply& r) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 943u) << r.body;
    EXPECT_EQ(BodyElement(r.body), "soapenv:Fault");
    EXPECT_EQ(Between(r.body, "<soapenv:Value>", "<"), "ter:Receiver");
    // Works on a copy, so the failure message still shows what the service sent. The match
    // includes the surrounding brackets; at + 1 steps over ">" and 12 is the length of
    // "ter:Receiver".
    std::string normalised = r.body;
    size_t at = normalised.find(">ter:Receiver<");
    if (at != std::string::npos) normalised.replace(at + 1, 12, "soapenv:Receiver");
    EXPECT_EQ(g_schemas->Validate(normalised), "") << r.body;
    EXPECT_EQ(e2e::HeaderValue(r.headers, "Server"), "ONVIF Event Service");
  }

  // extra is XML placed inside the request element, such as a filter or a lifetime. Without a
  // lifetime a pull point ends after 10 s, as PullPointLifecycle checks, so tests that wait longer
  // ask for PT120S. The body is returned for callers that need the address or the times.
  std::string CreatePullPoint(const std::string& extra = "") {
    Reply r = Post(Request(kActCreate, "", "<tev:CreatePullPointSubscription>" + extra +
                                               "</tev:CreatePullPointSubscription>"));
    ExpectSoap(r, "tet:CreatePullPointSubscriptionResponse");
    return r.body;
  }

  // Sends one "pub" to the hub inside the namespace (retried until it is up).
  bool PublishOnHub() {
    // Tries for up to 30 s, pausing 50 ms after each refused connection, and ends with the first
    // complete write. The message is 15 bytes; sizeof counts the terminating zero too, hence the -
    // 1.
    bool sent = false;
    ns_.RunInside([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!sent && std::chrono::steady_clock::now() < deadline) {
        const testkit::UniqueFd fd = testkit::ConnectLoopback(9999);
        if (fd) {
          const char line[] = "pub motion\r\n1\r\n";
          sent = write(fd.get(), line, sizeof(line) - 1) == static_cast<ssize_t>(sizeof(line) - 1);
          // Ends the sending side but keeps the socket open, then reads until the hub ends its own
          // side, so the function doesn't drop the connection while the hub may still be reading
          // from it.
          shutdown(fd.get(), SHUT_WR);
          char b;
          while (read(fd.get(), &b, 1) > 0) {
          }
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
    return sent;
  }

  // A Subscribe or CreatePullPointSubscription refused for a full table:
  // the WS-BaseNotification fault, valid as it stands.
  void ExpectRefused(int status, const std::string& body) {
    // Takes status and body rather than a Reply because KeepAliveClient hands out just these two.
    // The refusal still has HTTP status 200, and its code uses the SOAP prefix, so unlike in
    // ExpectFault nothing is replaced before validation.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(BodyElement(body), "soapenv:Fault");
    EXPECT_EQ(Between(body, "<soapenv:Value>", "<"), "soapenv:Receiver");
    EXPECT_NE(body.find("<soapenv:Detail><wsnt:SubscribeCreationFailedFault><wsrf-bf:Timestamp>"),
              std::string::npos)
        << body;
    EXPECT_EQ(g_schemas->Validate(body), "") << body;
  }

  // True while a socket of the namespace is in SYN_SENT towards port.
  bool ConnectPending(uint16_t port) {
    bool pending = false;
    ns_.RunInside([&] {
      // thread-self shows the network namespace of the calling thread, whereas /proc/self would
      // show that of the main thread. This table lists IPv4 sockets only.
      std::ifstream in("/proc/thread-self/net/tcp");
      char remote[16];
      // In this table a port is four hex digits, followed for the remote end by the state, and 02
      // is SYN_SENT. Port 8080 is 1F90 in hex, so the text looked for is ":1F90 02".
      std::snprintf(remote, sizeof(remote), ":%04X 02", port);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(remote) != std::string::npos) pending = true;
      }
    });
    return pending;
  }

  // The condition is checked before the clock, so it runs at least once, and a slow condition may
  // overrun the limit. Between checks the thread sleeps 20 ms.
  bool WaitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // consumer goes into the XML unescaped, so a URL with an ampersand would have to arrive escaped.
  // lifetime is written as a duration, such as "PT2S". The returned body holds the granted times.
  std::string SubscribeTo(const std::string& consumer, const std::string& lifetime) {
    Reply r = Post(Request(kActSubscribe, "",
                           "<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>" + consumer +
                               "</a:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>" +
                               lifetime + "</wsnt:InitialTerminationTime></wsnt:Subscribe>"));
    ExpectSoap(r, "wsnt:SubscribeResponse");
    return r.body;
  }

  // Declared before service_ so that it is built first and destroyed last: members go in reverse
  // order, and the service object is gone before its namespace.
  TestNetNs ns_{"ops"};
  e2e::ServiceProcess service_;
};

TEST_F(OperationsE2E, GetEventProperties) {
  Reply plain = Post(Request(kActGetProps, "", "<tev:GetEventProperties/>"));
  ExpectSoap(plain, "tet:GetEventPropertiesResponse");
  EXPECT_EQ(plain.body.size(), 1903u);
  // No subscription 42 exists, yet the answer must be identical byte for byte: neither the wsa:To
  // index nor the path matters to this operation.
  Reply withTo = Post(Request(kActGetProps, To(42), "<tev:GetEventProperties/>"), "/Subscription");
  EXPECT_EQ(withTo.body, plain.body);
}

// One subscription from creation to its end; every step works on index 0 as the steps before it
// left it. Its first lifetime is only 10 s, until the poll and the Renew extend it.
TEST_F(OperationsE2E, PullPointLifecycle) {
  const std::string created =
      CreatePullPoint("<tev:Filter><wsnt:TopicExpression Dialect=\"" + kDialect +
                      "\">tns1:VideoSource/MotionAlarm</wsnt:TopicExpression></tev:Filter>");
  EXPECT_EQ(Between(created, "<wsa:Address>", "<"), "http://192.0.2.10/Subscription?Idx=0");
  // Both times come from the same answer, so the difference can be compared exactly, without
  // depending on the test's own clock or on how long the request took.
  time_t now = Utc(Between(created, "<wsnt:CurrentTime>", "<"));
  EXPECT_EQ(Utc(Between(created, "<wsnt:TerminationTime>", "<")), now + 10);

  // Makes the service queue the current state, which the next PullMessages collects as an
  // "Initialized" message. Without it the poll would find nothing, as in
  // PullMessagesWaitsItsWholeTimeout.
  Reply sync = Post(Request(kActSync, To(0), "<tev:SetSynchronizationPoint/>"), "/Subscription");
  ExpectSoap(sync, "SetSynchronizationPointResponse");
  EXPECT_EQ(sync.body.size(), 512u);

  Reply pulled = Post(Request(kActPull, To(0), Pull(1, 10)), "/Subscription");
  ExpectSoap(pulled, "tet:PullMessagesResponse");
  // The time of the event can't be known beforehand, so it is taken from the answer and put into
  // the expected text; the rest is compared literally. The text runs on to the closing response
  // tag, so no other message may follow.
  const std::string utc = Between(pulled.body, "UtcTime=\"", "\"");
  EXPECT_NE(pulled.body.find(
                "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + kDialect +
                "\">tns1:VideoSource/MotionAlarm</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" +
                utc + "\" PropertyOperation=\"Initialized\"><tt:Data><tt:SimpleItem Name=\"Level\" "
                      "Value=\"25\"/></tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>"
                      "</tet:PullMessagesResponse>"),
            std::string::npos)
      << pulled.body;
  // Keep-alive: the poll moved the end to its time + Timeout + 10 s.
  EXPECT_GE(Utc(Between(pulled.body, "<tet:TerminationTime>", "<")),
            Utc(Between(pulled.body, "<tet:CurrentTime>", "<")) + 10);

  Reply renewed = Post(Request(kActRenew, To(0),
                               "<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime>"
                               "</wsnt:Renew>"),
                       "/Subscription");
  ExpectSoap(renewed, "wsnt:RenewResponse");
  ASSERT_LT(renewed.body.find("<wsnt:TerminationTime>"), renewed.body.find("<wsnt:CurrentTime>"));
  // Renew counts from the moment of the request: the new end is CurrentTime + 60 s, not 60 s added
  // to the old end.
  EXPECT_EQ(Utc(Between(renewed.body, "<wsnt:TerminationTime>", "<")),
            Utc(Between(renewed.body, "<wsnt:CurrentTime>", "<")) + 60);

  Reply first = Post(Request(kActUnsubscribe, To(0), "<wsnt:Unsubscribe/>"), "/Subscription");
  ExpectSoap(first, "UnsubscribeResponse");
  EXPECT_EQ(first.body.size(), 479u);
  // The index is free now, so a second Unsubscribe and a poll both get the fault.
  ExpectFault(Post(Request(kActUnsubscribe, To(0), "<wsnt:Unsubscribe/>"), "/Subscription"));
  ExpectFault(Post(Request(kActPull, To(0), Pull(0, 1)), "/Subscription"));
}

TEST_F(OperationsE2E, PubReachesAWaitingPullPoint) {
  CreatePullPoint("<tev:InitialTerminationTime>PT120S</tev:InitialTerminationTime>");
  Reply pulled;
  // The poll may wait up to 60 s while this thread publishes. The test passes in either order,
  // because an event that arrives before the poll is queued. pulled is written by the thread and
  // must not be read before join.
  std::thread waiting([&] { pulled = Post(Request(kActPull, To(0), Pull(60, 5)), "/Subscription"); });
  ASSERT_TRUE(PublishOnHub());
  waiting.join();
  ExpectSoap(pulled, "tet:PullMessagesResponse");
  const std::string utc = Between(pulled.body, "UtcTime=\"", "\"");
  EXPECT_NE(pulled.body.find(
                "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + kDialect +
                "\">tns1:VideoSource/MotionAlarm</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" +
                utc + "\" PropertyOperation=\"Initialized\"><tt:Source><tt:SimpleItem Name=\"Source\" "
                      "Value=\"1\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"State\" Value=\"true\"/>"
                      "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>"),
            std::string::npos)
      << pulled.body;
}

TEST_F(OperationsE2E, PushSubscriptionPostsNotify) {
  // The listener is created inside the lambda but used after it, hence the pointer.
  std::unique_ptr<Consumer> made;
  ns_.RunInside([&] { made.reset(new Consumer(AF_INET)); });  // the namespace's own loopback
  ASSERT_TRUE(made && made->port() != 0);
  Consumer& consumer = *made;
  const std::string port = std::to_string(consumer.port());
  Reply subscribed = Post(Request(
      kActSubscribe, "",
      "<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>http://127.0.0.1:" + port +
          "/onvif/notify?cam=1</a:Address></wsnt:ConsumerReference>"
          "<wsnt:InitialTerminationTime>PT120S</wsnt:InitialTerminationTime></wsnt:Subscribe>"));
  ExpectSoap(subscribed, "wsnt:SubscribeResponse");
  EXPECT_EQ(Between(subscribed.body, "<wsa:Address>", "<"), "http://192.0.2.10/Subscription?Idx=0");
  EXPECT_EQ(Utc(Between(subscribed.body, "<wsnt:TerminationTime>", "<")),
            Utc(Between(subscribed.body, "<wsnt:CurrentTime>", "<")) + 120);

  // The index exists, but it belongs to a push subscription, and those can't be polled.
  ExpectFault(Post(Request(kActPull, To(0), Pull(0, 5)), "/Subscription"));

  // Triggers the first Notify. The subscription has no filter, so the state sent is the
  // temperature one, and the motion event published further down reaches it too.
  Reply sync = Post(Request(kActSync, To(0), "<tev:SetSynchronizationPoint/>"), "/Subscription");
  ExpectSoap(sync, "SetSynchronizationPointResponse");
  std::string posted;
  ns_.RunInside([&] { posted = consumer.Receive(); });
  const size_t split = posted.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << posted;
  const std::string body = posted.substr(split + 4);
  const std::string utc = Between(body, "UtcTime=\"", "\"");
  // The complete body as the service must write it, with only the event time taken from the
  // message. Its size also gives the expected Content-Length, so a wrong length fails the
  // comparison as surely as a wrong byte.
  const std::string expectedBody =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:xs=\"http://www.w3.org/2000/10/XMLSchema\" xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
      "xmlns:tet=\"http://www.onvif.org/ver10/events/wsdl\"><soap:Header><wsa:Action>"
      "http://docs.oasis-open.org/wsn/bw-2/NotificationConsumer/Notify</wsa:Action></soap:Header>"
      "<soap:Body><wsnt:Notify><wsnt:NotificationMessage><wsnt:Topic Dialect=\"" + kDialect +
      "\">tns1:Device/tns1:Temperature</wsnt:Topic><wsnt:Message><tt:Message UtcTime=\"" + utc +
      "\" PropertyOperation=\"Initialized\"><tt:Data><tt:SimpleItem Name=\"Level\" Value=\"25\"/>"
      "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage></wsnt:Notify></soap:Body>"
      "</soap:Envelope>";
  // Compares the whole request, so the order of the headers counts and an additional header would
  // fail the test.
  EXPECT_EQ(posted, "POST /onvif/notify?cam=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                        "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                        std::to_string(expectedBody.size()) + "\r\n\r\n" + expectedBody);
  EXPECT_EQ(g_schemas->Validate(body), "") << body;
  EXPECT_EQ(BodyElement(body), "wsnt:Notify");

  // A motion event from the hub travels the same way.
  ASSERT_TRUE(PublishOnHub());
  std::string motion;
  ns_.RunInside([&] { motion = consumer.Receive(); });
  EXPECT_NE(motion.find(">tns1:VideoSource/MotionAlarm</wsnt:Topic>"), std::string::npos) << motion;
  EXPECT_EQ(g_schemas->Validate(motion.substr(motion.find("\r\n\r\n") + 4)), "");

  ExpectSoap(Post(Request(kActUnsubscribe, To(0), "<wsnt:Unsubscribe/>"), "/Subscription"),
             "UnsubscribeResponse");
}

// Without InitialTerminationTime a push subscription lives the default
// 60 s (the README says so), delivers a motion event from the hub, and is
// renewable as any other.
TEST_F(OperationsE2E, SubscribeWithoutLifetimeGetsTheDefault) {
  std::unique_ptr<Consumer> made;
  ns_.RunInside([&] { made.reset(new Consumer(AF_INET)); });
  ASSERT_TRUE(made && made->port() != 0);
  Consumer& consumer = *made;
  Reply subscribed = Post(Request(kActSubscribe, "",
                                  "<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>"
                                  "http://127.0.0.1:" + std::to_string(consumer.port()) +
                                  "/n</a:Address></wsnt:ConsumerReference></wsnt:Subscribe>"));
  ExpectSoap(subscribed, "wsnt:SubscribeResponse");
  EXPECT_EQ(Utc(Between(subscribed.body, "<wsnt:TerminationTime>", "<")),
            Utc(Between(subscribed.body, "<wsnt:CurrentTime>", "<")) + 60);

  // No synchronisation point was requested here, so the first connection the consumer gets carries
  // this event.
  ASSERT_TRUE(PublishOnHub());
  std::string motion;
  ns_.RunInside([&] { motion = consumer.Receive(); });
  EXPECT_EQ(motion.rfind("POST /n HTTP/1.1\r\n", 0), 0u) << motion;
  EXPECT_NE(motion.find(">tns1:VideoSource/MotionAlarm</wsnt:Topic>"), std::string::npos) << motion;
  EXPECT_EQ(g_schemas->Validate(motion.substr(motion.find("\r\n\r\n") + 4)), "");

  Reply renewed = Post(Request(kActRenew, To(0),
                               "<wsnt:Renew><wsnt:TerminationTime>PT120S</wsnt:TerminationTime>"
                               "</wsnt:Renew>"),
                       "/Subscription");
  ExpectSoap(renewed, "wsnt:RenewResponse");
  EXPECT_EQ(Utc(Between(renewed.body, "<wsnt:TerminationTime>", "<")),
            Utc(Between(renewed.body, "<wsnt:CurrentTime>", "<")) + 120);
}

// A PullMessages that finds nothing answers no sooner than its Timeout, a
// fraction counting as the next whole second; measured around the whole
// request on the monotonic clock, only the lower bound asserted.
TEST_F(OperationsE2E, PullMessagesWaitsItsWholeTimeout) {
  CreatePullPoint("<tev:InitialTerminationTime>PT120S</tev:InitialTerminationTime>");
  struct Case {
    const char* timeout;
    std::chrono::milliseconds atLeast;
  } cases[] = {
      {"PT1S", std::chrono::milliseconds(1000)},
      {"PT0.5S", std::chrono::milliseconds(1000)},
      {"PT1.2S", std::chrono::milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    const auto start = std::chrono::steady_clock::now();
    Reply pulled = Post(Request(kActPull, To(0),
                                std::string("<tev:PullMessages><tev:Timeout>") + c.timeout +
                                    "</tev:Timeout><tev:MessageLimit>5</tev:MessageLimit>"
                                    "</tev:PullMessages>"),
                        "/Subscription");
    const auto took = std::chrono::steady_clock::now() - start;
    ExpectSoap(pulled, "tet:PullMessagesResponse");
    // Nothing was published and no state was requested, so the queue is empty. A queued message
    // would let the poll answer early and make the measured time meaningless.
    EXPECT_EQ(pulled.body.find("NotificationMessage"), std::string::npos);
    EXPECT_GE(took, c.atLeast);
    std::printf("PullMessages %s answered after %.3f s (curl included)\n", c.timeout,
                std::chrono::duration<double>(took).count());
  }
}

TEST_F(OperationsE2E, EveryFailureGetsTheFault) {
  CreatePullPoint("<tev:InitialTerminationTime>PT120S</tev:InitialTerminationTime>");  // Idx=0
  // The order of the cases matters. Index 0 has to stay alive up to the Renew into the past, which
  // ends it, and the last case needs it to have ended. The first case shows that a request without
  // an address isn't matched to the only subscription there is.
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"PullMessages without wsa:To", Request(kActPull, "", Pull(0, 1))},
      {"wsa:To without Idx=", Request(kActPull, "http://192.0.2.10/Subscription", Pull(0, 1))},
      {"negative index", Request(kActPull, To(-1), Pull(0, 1))},
      {"no such subscription", Request(kActPull, To(99), Pull(0, 1))},
      {"Renew of no subscription", Request(kActRenew, To(99),
                                           "<wsnt:Renew><wsnt:TerminationTime>PT10S"
                                           "</wsnt:TerminationTime></wsnt:Renew>")},
      {"Renew without index", Request(kActRenew, "", "<wsnt:Renew><wsnt:TerminationTime>PT10S"
                                                     "</wsnt:TerminationTime></wsnt:Renew>")},
      {"SetSynchronizationPoint of none", Request(kActSync, To(99), "<tev:SetSynchronizationPoint/>")},
      {"Unsubscribe of none", Request(kActUnsubscribe, To(99), "<wsnt:Unsubscribe/>")},
      // A Renew to a time already past ends the subscription...
      {"Renew to the past", Request(kActRenew, To(0),
                                    "<wsnt:Renew><wsnt:TerminationTime>2001-01-01T00:00:00Z"
                                    "</wsnt:TerminationTime></wsnt:Renew>")},
      // ...and everything after it fails on the ended subscription.
      {"PullMessages after the end", Request(kActPull, To(0), Pull(0, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFault(Post(c.request, "/Subscription"));
  }
}

TEST_F(OperationsE2E, RequestsWithoutAction) {
  // Shaped as clients that send no WS-Addressing headers send them: the
  // operation only in the Body and in the Content-Type's action parameter.
  const std::string open =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
  const std::string close = "</s:Body></s:Envelope>";
  // SOAP 1.2 lets a client name the operation in the action parameter of the media type, which is
  // the only place these requests name it outside the Body.
  auto ct = [](const std::string& action) {
    return "application/soap+xml; charset=utf-8; action=\"" + action + "\"";
  };
  Reply props = Post(open + "<GetEventProperties xmlns=\"" + kTev + "\"/>" + close,
                     "/onvif/event_service", ct(kActGetProps));
  ExpectSoap(props, "tet:GetEventPropertiesResponse");
  EXPECT_EQ(props.body.size(), 1903u);

  Reply created = Post(open + "<CreatePullPointSubscription xmlns=\"" + kTev + "\"/>" + close,
                       "/onvif/event_service", ct(kActCreate));
  ExpectSoap(created, "tet:CreatePullPointSubscriptionResponse");
  EXPECT_EQ(Between(created.body, "<wsa:Address>", "<"), "http://192.0.2.10/Subscription?Idx=0");

  // With wsa:To but no wsa:Action.
  Reply pulled = Post(Request("", To(0), Pull(0, 5)), "/Subscription", ct(kActPull));
  ExpectSoap(pulled, "tet:PullMessagesResponse");
  Reply gone = Post(Request("", To(0), "<wsnt:Unsubscribe/>"), "/Subscription", ct(kActUnsubscribe));
  ExpectSoap(gone, "UnsubscribeResponse");

  // An element the service does not serve is still refused.
  Reply unknown = Post(open + "<GetServiceCapabilities xmlns=\"" + kTev + "\"/>" + close);
  // Not the usual fault with status 200: an operation the service doesn't know gets status 500 and
  // no body.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_TRUE(unknown.body.empty());
}

// Hands a TCP connection accepted in the namespace over to the service, as
// the front web server does, so the service sees the real client address.
TEST_F(OperationsE2E, SubscriptionAddressFollowsThePeer) {
  // url is what curl connects to, and expected is the start of the subscription address in the
  // answer. In the first case %25 is the URL form of the percent sign before the zone eth0, and
  // the zone must not show up in the answer. In the last one the listener sees an IPv4-mapped
  // address, and the answer must have the plain IPv4 form.
  struct Case {
    const char* name;
    const char* url;
    const char* expected;
  } cases[] = {
      {"link-local IPv6 peer", "http://[fe80::10%25eth0]:",
       "http://[fe80::10]/Subscription?Idx="},
      {"global IPv6 peer", "http://[2001:db8::10]:",
       "http://[2001:db8::10]/Subscription?Idx="},
      {"IPv4-mapped peer", "http://192.0.2.10:",
       "http://192.0.2.10/Subscription?Idx="},
  };
  const std::string file = e2e::WriteFile(
      service_.root(), "create.xml",
      Request(kActCreate, "", "<tev:CreatePullPointSubscription/>"));
  // Each case creates another pull point, so the expected indexes are 0, 1 and 2. That holds while
  // the earlier ones are alive, and they have the default lifetime of 10 s.
  int idx = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::CurlResult result;
    bool handed = false;
    ns_.RunInside([&] {
      Consumer listener(AF_INET6);  // dual stack: IPv4 clients appear as ::ffff:a.b.c.d
      const std::string url =
          c.url + std::to_string(listener.port()) + "/onvif/event_service";
      timeval tv{30, 0};
      setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      // curl blocks until it has its answer, while this thread must accept the connection and pass
      // it on, so curl runs in a thread of its own. A new thread starts in the network namespace
      // of the one that created it, so curl connects from inside as well.
      std::thread curl([&] {
        result = e2e::RunCurl({"-H", "Content-Type: application/soap+xml", "--data-binary",
                               "@" + file, url});
      });
      testkit::UniqueFd conn(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      // After a failed accept no channel is opened and handed stays false; curl is still joined
      // before the failure is asserted.
      const testkit::UniqueFd channel = conn ? testkit::ConnectUnix(service_.SocketPath()) : testkit::UniqueFd();
      if (channel) handed = e2e::HandOver(channel.get(), conn.get());
      conn.reset();  // the service has its own copy now
      curl.join();
    });
    ASSERT_TRUE(handed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(Between(result.out, "<wsa:Address>", "<"), c.expected + std::to_string(idx++))
        << result.out;
    EXPECT_EQ(g_schemas->Validate(result.out), "");
  }
}

// A consumer whose address swallows the SYN (a neighbour entry on eth0 that
// nobody answers for) holds no request: Unsubscribe answers while the
// delivery is still stuck in connect, and so does an unrelated request whose
// sweep removes such a subscription once it has ended. The connect gives up
// within its own limit.
TEST_F(OperationsE2E, BlackholedConsumerHoldsNoRequest) {
  // With a permanent entry the SYN is really sent and then lost. Without it the address lookup
  // would go unanswered and connect would fail with an error instead of hanging.
  ASSERT_TRUE(ns_.Ip("neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev eth0 nud permanent"));

  // The two subscriptions use different ports so that ConnectPending can tell their connects
  // apart; the first may still be hanging when the second starts.
  SubscribeTo("http://192.0.2.99:8080/n", "PT120S");  // Idx=0
  ExpectSoap(Post(Request(kActSync, To(0), "<tev:SetSynchronizationPoint/>"), "/Subscription"),
             "SetSynchronizationPointResponse");
  // Unsubscribe must not be sent before the delivery is stuck in connect, or the test would pass
  // without having tried the case.
  ASSERT_TRUE(WaitUntil([&] { return ConnectPending(8080); }, std::chrono::seconds(30)));
  auto t0 = std::chrono::steady_clock::now();
  Reply gone = Post(Request(kActUnsubscribe, To(0), "<wsnt:Unsubscribe/>"), "/Subscription");
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConnectPending(8080));  // answered before the connect ended
  ExpectSoap(gone, "UnsubscribeResponse");

  // The lifetime of 2 s lets this subscription end while its delivery still hangs in connect.
  const std::string created = SubscribeTo("http://192.0.2.99:8081/n", "PT2S");  // Idx=0 again
  const time_t termination = Utc(Between(created, "<wsnt:TerminationTime>", "<"));
  ExpectSoap(Post(Request(kActSync, To(0), "<tev:SetSynchronizationPoint/>"), "/Subscription"),
             "SetSynchronizationPointResponse");
  ASSERT_TRUE(WaitUntil([&] { return ConnectPending(8081); }, std::chrono::seconds(30)));
  // The end is given in whole seconds, so the clock has to show a later second before the
  // subscription has surely ended.
  ASSERT_TRUE(WaitUntil([&] { return time(nullptr) > termination; }, std::chrono::seconds(30)));
  auto t2 = std::chrono::steady_clock::now();
  Reply props = Post(Request(kActGetProps, "", "<tev:GetEventProperties/>"));  // sweeps Idx=0
  auto t3 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConnectPending(8081));
  // For the record (curl's own start included); never asserted.
  std::printf("blackholed consumer: Unsubscribe answered in %lld ms, the sweeping request in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t3 - t2).count()));
  ExpectSoap(props, "tet:GetEventPropertiesResponse");
  EXPECT_EQ(props.body.size(), 1903u);
  ExpectFault(Post(Request(kActRenew, To(0),
                           "<wsnt:Renew><wsnt:TerminationTime>PT60S</wsnt:TerminationTime>"
                           "</wsnt:Renew>"),
                   "/Subscription"));

  // Far sooner than the kernel's own SYN retries (about two minutes).
  EXPECT_TRUE(WaitUntil([&] { return !ConnectPending(8080) && !ConnectPending(8081); },
                        std::chrono::seconds(60)));
}

// The consumer's name resolves, through the program's own /etc/hosts (a bind
// mount in a mount namespace of its own), first to an address whose router
// drops the SYN, then to a second host that listens.
class ConsumerNameE2E : public OperationsE2E {
 protected:
  std::vector<std::string> ServicePrefix() override {
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(consumerNs_.ok());
    EXPECT_TRUE(RouteToDropAndConsumer(ns_, consumerNs_));
    const std::string hosts = e2e::WriteFile(service_.root(), "hosts",
                                             "198.51.100.11 consumer.test\n203.0.113.200 consumer.test\n");
    // unshare gives the program its own mount namespace, and private propagation keeps the bind
    // mount from showing outside it. For sh -c the first word after the script is $0, here the
    // hosts file, and the words appended after it become "$@", the program and its arguments. exec
    // replaces the shell, so the service keeps the process that was started, and signals and the
    // exit status go directly to and from it.
    return {"unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
  }

  // Ready when ServicePrefix runs, because that is called from SetUp and not from a constructor.
  TestNetNs consumerNs_{"opscons"};
};

TEST_F(ConsumerNameE2E, AnAddressThatDropsTheSynLeavesTimeForTheNext) {
  std::unique_ptr<Consumer> made;
  // The listener is bound in the second namespace, where its address lives, and stays there, so
  // Receive can be called from outside. The port is the same for both addresses of the name.
  consumerNs_.RunInside([&] { made.reset(new Consumer(AF_INET, "203.0.113.200")); });
  ASSERT_TRUE(made && made->port() != 0);
  const std::string port = std::to_string(made->port());
  SubscribeTo("http://consumer.test:" + port + "/n", "PT120S");
  ExpectSoap(Post(Request(kActSync, To(0), "<tev:SetSynchronizationPoint/>"), "/Subscription"),
             "SetSynchronizationPointResponse");
  // The address that drops the SYN is tried first...
  EXPECT_TRUE(WaitUntil([&] { return ConnectPending(made->port()); }, std::chrono::seconds(30)));
  // ...and the one after it still gets the Notify.
  const std::string posted = made->Receive();
  // The Host header carries the name from the subscription and not the address that finally
  // answered.
  EXPECT_EQ(posted.rfind("POST /n HTTP/1.1\r\nHost: consumer.test:" + port + "\r\n", 0), 0u) << posted;
  EXPECT_NE(posted.find("<wsnt:Notify>"), std::string::npos) << posted;
}

TEST_F(OperationsE2E, FullTableRefusesNewSubscriptions) {
  // One kept connection serves the many requests of this test, instead of a curl process for each.
  e2e::KeepAliveClient client(service_.SocketPath());
  ASSERT_TRUE(client.ok());
  const std::string create = Request(kActCreate, "",
                                     "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
                                     "PT600S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
  size_t made = 0;
  // The lifetime of 600 s keeps the first subscriptions alive while the last ones are made; one
  // that ended would free a place and the table would never be full.
  for (size_t i = 0; i < SubscriberManager::kMaxSubscriptions; ++i) {
    int status = 0;
    std::string body;
    ASSERT_TRUE(client.Post("/onvif/event_service", create, &status, &body)) << i;
    if (status == 200 && BodyElement(body) == "tet:CreatePullPointSubscriptionResponse") ++made;
  }
  EXPECT_EQ(made, SubscriberManager::kMaxSubscriptions);

  int status = 0;
  std::string body;
  ASSERT_TRUE(client.Post("/onvif/event_service", create, &status, &body));
  SCOPED_TRACE("CreatePullPointSubscription");
  ExpectRefused(status, body);
  // Push subscriptions share the table with pull points, so this is refused as well, although only
  // pull points were created.
  Reply pushed = Post(Request(kActSubscribe, "",
                              "<wsnt:Subscribe><wsnt:ConsumerReference><a:Address>http://127.0.0.1:9/n"
                              "</a:Address></wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT60S"
                              "</wsnt:InitialTerminationTime></wsnt:Subscribe>"));
  SCOPED_TRACE("Subscribe");
  ExpectRefused(pushed.status, pushed.body);
  EXPECT_EQ(e2e::HeaderValue(pushed.headers, "Content-Type"), "application/soap+xml; charset=utf-8");

  // A place freed is given again.
  ExpectSoap(Post(Request(kActUnsubscribe, To(5), "<wsnt:Unsubscribe/>"), "/Subscription"),
             "UnsubscribeResponse");
  CreatePullPoint("<tev:InitialTerminationTime>PT60S</tev:InitialTerminationTime>");
}

// Pull points nobody polls keep at most their bound of notifications: 20,000
// motion events into 200 of them leave each with the newest only, and the
// program's memory stays far below what keeping them all would take.
TEST_F(OperationsE2E, UnpolledPullPointsKeepABoundedBacklog) {
  const int kPullPoints = 200, kEvents = 20000;
  e2e::KeepAliveClient client(service_.SocketPath());
  ASSERT_TRUE(client.ok());
  const std::string create = Request(kActCreate, "",
                                     "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
                                     "PT600S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>");
  for (int i = 0; i < kPullPoints; ++i) {
    int status = 0;
    std::string body;
    ASSERT_TRUE(client.Post("/onvif/event_service", create, &status, &body));
    ASSERT_EQ(BodyElement(body), "tet:CreatePullPointSubscriptionResponse");
  }
  // Measured after the pull points exist, so the later differences show the backlog alone.
  const long before = e2e::ResidentKb(service_.pid());

  // All events on one hub connection, then a "sub utc_time": its first answer
  // comes only after every event before it was handled.
  bool handled = false;
  ns_.RunInside([&] {
    const testkit::UniqueFd fd = testkit::ConnectLoopback(9999, std::chrono::seconds(60));
    if (fd) {
      std::string lines;
      for (int i = 0; i < kEvents; ++i) lines += "pub motion\r\n" + std::to_string(i) + "\r\n";
      lines += "sub utc_time\r\n";
      // MSG_NOSIGNAL turns a connection closed by the hub into an error return; otherwise SIGPIPE
      // would end the test program. A partial send leaves handled false.
      if (send(fd.get(), lines.data(), lines.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(lines.size())) {
        char buf[256];
        handled = read(fd.get(), buf, sizeof(buf)) > 0;
      }
    }
  });
  ASSERT_TRUE(handled);
  const long after = e2e::ResidentKb(service_.pid());

  // Looks at the first and the last pull point only. The timeout of 0 asks for an answer at once,
  // and the limit of 100000 lies above the 20,000 events sent, so the count found is set by the
  // queue and not by the request.
  for (int idx : {0, kPullPoints - 1}) {
    SCOPED_TRACE(idx);
    int status = 0;
    std::string body;
    ASSERT_TRUE(client.Post("/Subscription", Request(kActPull, To(idx), Pull(0, 100000)), &status,
                            &body));
    EXPECT_EQ(BodyElement(body), "tet:PullMessagesResponse");
    size_t count = 0;
    // The search includes the closing bracket and so counts opening tags only; at + 1 moves past
    // the current hit.
    for (size_t at = body.find("<wsnt:NotificationMessage>"); at != std::string::npos;
         at = body.find("<wsnt:NotificationMessage>", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, Subscriber::kMaxQueued);
  }
  for (int i = 0; i < kPullPoints; ++i) {
    int status = 0;
    std::string body;
    ASSERT_TRUE(client.Post("/Subscription", Request(kActUnsubscribe, To(i), "<wsnt:Unsubscribe/>"),
                            &status, &body));
    EXPECT_EQ(BodyElement(body), "UnsubscribeResponse");
  }
  const long ended = e2e::ResidentKb(service_.pid());
  std::printf("resident: %ld kB with %d pull points, %ld kB after %d events, %ld kB after unsubscribing\n",
              before, kPullPoints, after, kEvents, ended);
  // Makes sure the memory figure was really read, since the bounds below would mean nothing with
  // 0. They are left out under AddressSanitizer, which holds freed memory back and so distorts the
  // size. For the last bound, a backlog of 10,000 kB may leave less than 10,000 / 2 + 512 = 5,512
  // kB behind.
  ASSERT_GT(before, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // Keeping all 4,000,000 queue entries costs well over 100 MB.
  EXPECT_LT(after - before, 32 * 1024);
  // And most of what the backlog took is handed back once they end.
  EXPECT_LT(ended - before, (after - before) / 2 + 512);
#endif
}

}  // namespace
