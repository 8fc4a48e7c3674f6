// The service's footprint and the cost of reading one request.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "soapmsg.h"
#include "testkit/net.h"
#include "testkit/proc.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace {

// A PullMessages request as ONVIF clients send it.
const char kPullMessages[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://www.w3.org/2005/08/addressing\">"
    "<s:Header>"
    "<a:Action s:mustUnderstand=\"1\">"
    "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest</a:Action>"
    "<a:MessageID>urn:uuid:6a1b0d8e-3c55-4c8d-9f0e-1f6d2b4c7a90</a:MessageID>"
    "<a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address></a:ReplyTo>"
    "<a:To s:mustUnderstand=\"1\">http://192.168.1.20/Subscription?Idx=3</a:To>"
    "</s:Header>"
    "<s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<PullMessages xmlns=\"http://www.onvif.org/ver10/events/wsdl\">"
    "<Timeout>PT1M</Timeout><MessageLimit>1024</MessageLimit></PullMessages>"
    "</s:Body></s:Envelope>";

// Times a parse together with the release of its result, checking every message so that a failed
// parse cannot pass for a fast one.
void BM_SoapmsgParsePullMessages(benchmark::State& state) {
  for (auto _ : state) {
    SoapMsg* msg = soapmsg_parse(kPullMessages);
    // The null test comes first, as the other two read the message. PT1M in the request is one
    // minute, hence 60.
    if (msg == nullptr || msg->act_type != ACT_PULL_MESSAGES || msg->pull_timeout != 60) {
      state.SkipWithError("the request did not parse");
      // The break skips the release at the end of the loop body, so a message with the wrong
      // values is released here.
      soapmsg_free(msg);
      break;
    }
    soapmsg_free(msg);
  }
}
BENCHMARK(BM_SoapmsgParsePullMessages);

// Resident memory of the running program, idle after start and after one
// request has been served.
void BM_IdleResidentMemory(benchmark::State& state) {
  // A fresh directory serves as CAMERA_ROOT, so the program creates its socket below it rather
  // than under the real /var/run, which is why that directory must exist before the start.
  testkit::TempDir root("esb");
  if (!root.ok() || !root.MakeDirs("/var/run")) {
    state.SkipWithError("no temp dir");
    return;
  }
  const std::string sock = root / "/var/run/onvifevt.sck";
  const std::string request = root.Write("/request.xml", std::string(kPullMessages) + "\n");
  // A reading that is never taken stays at -1 and shows up as such in the counters.
  long idle = -1, served = -1;
  for (auto _ : state) {
    testkit::SpawnOptions options;
    options.env = {"CAMERA_ROOT=" + root.path()};
    options.stdoutPath = "/dev/null";
    testkit::ChildProcess program;
    if (!program.Spawn({EVENTSERVICE_BIN}, options)) {
      state.SkipWithError("the program did not start");
      break;
    }
    // Measured after a pause whether or not the socket came up in time.
    (void)testkit::WaitForUnixSocket(sock, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle = testkit::StatusField(program.pid(), "VmRSS");
    // The request is sent by a separate curl process, so the client's memory does not count
    // towards the program's. The "@" makes curl read the body from the file, and --data-binary
    // keeps its bytes unchanged.
    const auto curl = testkit::Run({"curl", "-s", "-o", "/dev/null", "--unix-socket", sock, "--data-binary",
                                    "@" + request, "http://localhost/onvif/event_service"});
    // SkipWithError only marks the run as failed; the second reading and the stop below still take
    // place.
    if (curl.status != 0) state.SkipWithError("request failed");
    served = testkit::StatusField(program.pid(), "VmRSS");
    // Stopped only after the second reading, since VmRSS has to come from the living process.
    program.Stop(SIGTERM);
  }
  state.counters["rss_idle_kB"] = static_cast<double>(idle);
  state.counters["rss_after_request_kB"] = static_cast<double>(served);
}
// One iteration is enough: the result is the counters, not the time, and each further pass would
// start the program again and overwrite both readings.
BENCHMARK(BM_IdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
