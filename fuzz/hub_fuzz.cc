// The hub's line parser fed a stream in reads of random sizes, as a
// connection's input buffer gets it, against the same stream parsed whole:
// the same commands in the same order and the same end (an error, or bytes
// waiting for more). Every command taken consumes exactly its own bytes;
// a result other than a command consumes nothing.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "hub.h"
#include "netkit/buffer.h"

namespace {

struct Command {
  std::string cmd, topic, content;
  bool operator==(const Command& o) const { return cmd == o.cmd && topic == o.topic && content == o.content; }
};

// Parses what the buffer holds; false once it reports an error.
bool Drain(netkit::Buffer& buf, std::vector<Command>& out) {
  for (;;) {
    Command c;
    // Consuming only moves the read position: the bytes stay where they are.
    const char* before = buf.peek();
    const size_t had = buf.readableBytes();
    HubParseResult r = ParseHubMessage(&buf, &c.cmd, &c.topic, &c.content);
    const size_t taken = had - buf.readableBytes();
    if (r != kHubMessage) {
      FUZZ_CHECK(r == kHubError || r == kHubIncomplete, "parse result %d", static_cast<int>(r));
      FUZZ_CHECK(taken == 0 && buf.peek() == before, "a result without a command consumed bytes");
      return r != kHubError;
    }
    std::string wire = c.cmd + " " + c.topic + "\r\n";
    if (c.cmd == "pub") wire += c.content + "\r\n";
    FUZZ_CHECK(taken == wire.size() && (had == taken || buf.peek() == before + taken) &&
                   std::memcmp(before, wire.data(), wire.size()) == 0,
               "command '%s' did not consume exactly its own bytes", c.cmd.c_str());
    FUZZ_CHECK(c.cmd.find(' ') == std::string::npos, "command holds a space");
    FUZZ_CHECK(c.topic.find("\r\n") == std::string::npos && c.content.find("\r\n") == std::string::npos,
               "topic or content holds a line end");
    if (c.cmd != "pub") FUZZ_CHECK(c.content.empty(), "content set for %s", c.cmd.c_str());
    out.push_back(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser traces every step on standard output: keep it quiet.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  fuzz::Reader in(data, size);
  // First byte: how many read sizes follow (each one byte, 0 meaning 1).
  const size_t nsizes = in.Byte() % 16;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < nsizes; ++i) sizes.push_back(in.Byte() % 64 + 1);
  const std::string stream = in.Rest();

  netkit::Buffer whole;
  whole.append(stream);
  std::vector<Command> reference;
  const bool whole_ok = Drain(whole, reference);
  const std::string whole_left(whole.peek(), whole.readableBytes());

  netkit::Buffer conn;
  std::vector<Command> got;
  bool ok = true;
  size_t pos = 0, k = 0;
  while (pos < stream.size() && ok) {
    const size_t n = std::min(sizes.empty() ? stream.size() : sizes[k++ % sizes.size()], stream.size() - pos);
    conn.append(stream.data() + pos, n);
    pos += n;
    ok = Drain(conn, got);
  }
  // A connection stops reading at an error; the rest never arrives.
  FUZZ_CHECK(got.size() == reference.size(), "%zu commands in reads, %zu whole", got.size(), reference.size());
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == reference[i], "command %zu differs between reads and whole", i);
  }
  FUZZ_CHECK(ok == whole_ok, "the stream ends in an error one way only");
  if (ok) {
    FUZZ_CHECK(std::string(conn.peek(), conn.readableBytes()) == whole_left, "different bytes left waiting");
  }
  return 0;
}
