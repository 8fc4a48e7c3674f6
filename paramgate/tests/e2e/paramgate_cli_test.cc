// The built `paramgate` host as a whole process, under a fresh CAMERA_ROOT
// made from the sample tree.
#include <gtest/gtest.h>

#include "pg_e2e_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::RunProgram;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// Runs the built host once per request as a process of its own and checks four things after it
// ends: exit status, the two output streams, the files under the temporary root and the records on
// the fifo. Each test makes its TempCameraRoot before the run, and the FifoReader too where
// records matter. RunProgram returns only when the process is over, so files and records are final
// when they are read.
const char kAllGroups[] = "Network,RTSP,Stream0,Stream1,Stream2,Stream3,Stream4,MotionDetection,PrivacyMask";

std::string Sample(const std::string& camera) { return Slurp(std::string(PARAMGATE_SAMPLE_ROOT) + camera); }

TEST(ParamgateCli, GetListsEveryGroupInRequestOrder) {
  TempCameraRoot root;
  // The query-style tail after `&` must not end up in the last group's name: PrivacyMask is still
  // looked for below.
  auto r = RunProgram({PARAMGATE_BIN, "get", std::string(kAllGroups) + "&_=1702031234"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (const char* g : {"Network", "RTSP", "Stream0", "Stream1", "Stream2", "Stream3", "Stream4",
                        "MotionDetection", "PrivacyMask"}) {
    SCOPED_TRACE(g);
    size_t open = r.out.find(std::string("<") + g + ">\n", at);
    ASSERT_NE(open, std::string::npos);
    size_t close = r.out.find(std::string("</") + g + ">\n", open);
    ASSERT_NE(close, std::string::npos);
    // The next search starts at this closing tag, so a group listed out of order or nested in an
    // earlier one's place is not found.
    at = close;
  }
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("Unknown"), std::string::npos);
  EXPECT_NE(r.out.find("<Text>Camera 3</Text>\n</TextOverlay>\n</Stream2>\n"), std::string::npos);
  EXPECT_TRUE(root.TmpFiles().empty());  // working copies gone with the process

  // An unknown group fails the run and leaves standard output empty, not half a listing.
  auto none = RunProgram({PARAMGATE_BIN, "get", "Bogus"});
  EXPECT_NE(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST(ParamgateCli, SetFromStdinReachesFileAndFifo) {
  TempCameraRoot root;
  FifoReader fifo(root);
  // With no file argument the document comes from standard input.
  auto r = RunProgram({PARAMGATE_BIN, "set", "Stream0"},
                      "<root><Stream0><TextOverlay><Text>Gate %Y/%m/%d</Text></TextOverlay>"
                      "<Fps>abc</Fps></Stream0></root>",
                      {"REMOTE_USER=admin", "REMOTE_ADDR=192.0.2.10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string conf = Slurp(root.Path("/etc/conf.d/c0/vencencoder_conf.0.xml"));
  EXPECT_NE(conf.find("<custom_text>Gate %Y/%m/%d</custom_text>"), std::string::npos);
  EXPECT_NE(conf.find("<frame_rate>abc</frame_rate>"), std::string::npos);  // every value accepted
  // One Fps value lands in two elements of the encoder file.
  EXPECT_NE(conf.find("<h264_max_frame_rate>abc</h264_max_frame_rate>"), std::string::npos);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(recs[1], "U $");
  // The handed-off file shows encoder 0 with its switch turned from 0 to 1.
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<encoder id=\"0\">\n      <switch>1</switch>"),
            std::string::npos);
}

TEST(ParamgateCli, SetFromFileReportsRejectedValues) {
  TempCameraRoot root;
  FifoReader fifo(root);
  pgtest::WriteFile(root.Path("/set.xml"),
                    "<root><MotionDetection><Enable>maybe</Enable><W01><Top>16</Top></W01>"
                    "</MotionDetection></root>");
  auto r = RunProgram({PARAMGATE_BIN, "set", "MotionDetection", root.Path("/set.xml")});
  ASSERT_EQ(r.status, 0) << r.err;
  // A refused value is reported on standard output while the exit status stays 0, and the rest of
  // the document still applies: Top becomes 16 below.
  EXPECT_EQ(r.out, "<Error> Update 'MotionDetection/Enable' to 'maybe' is failed</Error>\n");
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'M');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<top>16</top>"), std::string::npos);
  EXPECT_EQ(recs[1][0], 'V');
}

TEST(ParamgateCli, MalformedDocumentChangesNothing) {
  TempCameraRoot root;
  FifoReader fifo(root);
  // Stream1 is complete and valid here; the document breaks off only inside Network. Fps 5 must
  // still not be applied.
  auto r = RunProgram({PARAMGATE_BIN, "set", "Network,Stream1"},
                      "<root><Stream1><Fps>5</Fps></Stream1><Network>");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("paramgate: "), std::string::npos);
  EXPECT_NE(r.err.find("<unspecified file>"), std::string::npos) << r.err;  // the parser's own message
  EXPECT_EQ(fifo.Drain(), "");
  EXPECT_EQ(Slurp(root.Path("/etc/conf.d/c0/vencencoder_conf.1.xml")),
            Sample("/etc/conf.d/c0/vencencoder_conf.1.xml"));
  EXPECT_EQ(Slurp(root.Path("/etc/network/network_conf.xml")), Sample("/etc/network/network_conf.xml"));
  EXPECT_TRUE(root.TmpFiles().empty());
}

TEST(ParamgateCli, UsageErrors) {
  TempCameraRoot root;
  struct Case { std::vector<std::string> args; };
  // In order: no verb, no group, an unknown verb, one argument too many for `get`, and a document
  // file that does not exist.
  const Case cases[] = {
      {{PARAMGATE_BIN}}, {{PARAMGATE_BIN, "get"}}, {{PARAMGATE_BIN, "list", "RTSP"}},
      {{PARAMGATE_BIN, "get", "RTSP", "extra"}}, {{PARAMGATE_BIN, "set", "RTSP", "/nonexistent.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto r = RunProgram(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
