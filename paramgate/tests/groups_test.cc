// Network/SMTP/RTSP, stream encoder and motion groups.
#include "network.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "motion.h"
#include "paramgate.h"
#include "pg_store_util.h"
#include "pg_test_util.h"
#include "vencencoder.h"

namespace {

using pgtest::FifoReader;
using pgtest::RecordPath;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

using pgtest::StoreValue;

// Tests the network, RTSP, encoder and motion groups, either through a whole agent run (RunAgent)
// or on one object whose Update result matters. A run creates the agent, sets, lists and deletes
// it; the results are then read from the stored files, the fifo records and the hand-off files
// those records name. Some changes are written in place, others only handed off, and the tests
// keep the two apart. The fixture resets a reload flag shared by the encoder classes around each
// test, so one test's reload cannot leak into the next.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Runs one agent: Create, Set (unless empty), Get (if asked), Delete.
std::string RunAgent(const char* groups, const std::string& doc, bool get = false) {
  // EXPECT is used throughout this helper because gtest's ASSERT can only return from a function
  // without a result.
  void* h = nullptr;
  EXPECT_EQ(ParamGate_Create(&h, groups), PG_OK);
  if (!doc.empty()) {
    EXPECT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
  }
  std::string out;
  if (get) {
    EXPECT_EQ(ParamGate_Get(h, out), PG_OK);
  }
  // Deleting is part of the run, not just tidying up: the motion group's 'V' record is sent here,
  // so read the fifo after this.
  ParamGate_Delete(&h);
  return out;
}

class GroupTest : public ::testing::Test {
 protected:
  // The flag is reached through the class and outlives any one object. It is reset before the test
  // as well as after it, so the order of the tests does not matter.
  void SetUp() override { CVencConfBase::ResetReloadFlag(); }
  void TearDown() override { CVencConfBase::ResetReloadFlag(); }
  TempCameraRoot root_;
};

// ------------------------------------------------------------------ Network

TEST_F(GroupTest, NetworkListingShowsPortAndAddressInUseAndNestsSmtp) {
  // The listed port comes from the web server's own configuration, not from the network file, so
  // the test puts a recognisable 8080 there.
  pgtest::WriteFile(root_.Path("/etc/conf.d/lighttpd/lighttpd.conf"), "server.port = 8080\n");
  std::unique_ptr<CNetworkXML> net(static_cast<CNetworkXML*>(CNetworkXML::CREATE_XMLOBJ_FUNC()));
  std::string out;
  ASSERT_EQ(net->ListParams(out, "Network"), 0);
  // The whole text is compared, which fixes order, indentation and the masked passwords. The
  // address is asked from the object, since it depends on the machine that runs the test.
  EXPECT_EQ(out,
            "<Type>static</Type>\n"
            "<Status>up</Status>\n"
            "<IP>" + net->getIPAddr() + "</IP>\n"
            "<Port>8080</Port>\n"
            "<SubnetMask>255.255.255.0</SubnetMask>\n"
            "<Gateway>192.168.1.1</Gateway>\n"
            "<DNS1>192.168.1.1</DNS1>\n"
            "<DNS2>8.8.4.4</DNS2>\n"
            "<PPPOE>\n"
            "  <Status>off</Status>\n"
            "  <IP>0.0.0.0</IP>\n"
            "  <UserName>pppuser</UserName>\n"
            "  <Password>********</Password>\n"
            "</PPPOE>\n"
            "<SMTP><Enable>off</Enable>\n"
            "<Server>smtp.example.com</Server>\n"
            "<Port>25</Port>\n"
            "<User>camera</User>\n"
            "<Password>********</Password>\n"
            "<Rcpt>admin@example.com</Rcpt>\n"
            "<From>camera@example.com</From>\n"
            "<Encrypt>none</Encrypt>\n"
            "</SMTP>");
  EXPECT_EQ(net->IsModified(), 1);  // handed off on every Set

  ::unlink(root_.Path("/etc/conf.d/lighttpd/lighttpd.conf").c_str());
  // -1 stands for "port not known", both when the file is missing and, below, when it has no
  // server.port line.
  EXPECT_EQ(net->getHttpPort(), -1);
  pgtest::WriteFile(root_.Path("/etc/conf.d/lighttpd/lighttpd.conf"), "server.bind = \"0.0.0.0\"\n");
  EXPECT_EQ(net->getHttpPort(), -1);
}

TEST_F(GroupTest, NetworkPortGoesToTheSystemManagerInAFileOfItsOwn) {
  // Only a port that is handed off is reported as applied: the port in use
  // is unchanged, an empty value changes nothing, an unusable one is refused.
  struct Case { const char* value; int result; };
  // The limits lie between 0 and 81 and between 65534 and 65535: both 0 and 65535 are refused. 80
  // is the port in use. The twenty-digit number must be refused and not wrap round into the valid
  // range.
  const Case cases[] = {
      {"81", PG_OK},
      {"65534", PG_OK},
      {"0", PG_E_INVALIDARG},
      {"65535", PG_E_INVALIDARG},
      {"80", PG_UNCHANGED},
      {"port", PG_E_INVALIDARG},
      {"-8", PG_E_INVALIDARG},
      {"99999999999999999999", PG_E_INVALIDARG},
      {"", PG_NOT_HANDLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Reader and object are new for each value, so a record can belong only to the row being
    // tested.
    FifoReader fifo(root_);
    std::unique_ptr<CNetworkXML> net(static_cast<CNetworkXML*>(CNetworkXML::CREATE_XMLOBJ_FUNC()));
    EXPECT_EQ(net->Update("Network/Port", c.value), c.result);
    auto recs = fifo.Records();
    if (c.result != PG_OK) {
      // Refused, unchanged and empty values have in common that nothing may reach the fifo.
      EXPECT_TRUE(recs.empty());
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    // The hand-off name is built from the working copy's name and ends in ".tmp"; the record is
    // the code 5, that path and the closing "$".
    EXPECT_EQ(recs[0], "5 " + net->WorkingCopy() + ".http.conf.tmp $");
    EXPECT_EQ(Slurp(RecordPath(recs[0])), std::string("<root><HTTP_port>") + c.value + "</HTTP_port></root>");
    // The name without ".tmp" must be free again once the port is handed off.
    EXPECT_FALSE(pgtest::Exists(net->WorkingCopy() + ".http.conf"));
    ::unlink(RecordPath(recs[0]).c_str());
    // The stored network configuration is untouched by the port.
    EXPECT_EQ(StoreValue(net->WorkingCopy(), "/root/network_config/net_type"), "static");
  }
}

TEST_F(GroupTest, NetworkPortFileIsNeverWrittenThroughALink) {
  FifoReader fifo(root_);
  std::unique_ptr<CNetworkXML> net(static_cast<CNetworkXML*>(CNetworkXML::CREATE_XMLOBJ_FUNC()));
  const std::string target = root_.Path("/etc/victim");
  // The link can only be made now, because its name derives from the object's working copy. Its
  // target does not exist, so a write that followed the link would be seen as a new file.
  ASSERT_EQ(::symlink(target.c_str(), (net->WorkingCopy() + ".http.conf").c_str()), 0);
  EXPECT_EQ(net->Update("Network/Port", "8080"), PG_UNCHANGED);  // nothing could be handed off
  EXPECT_FALSE(pgtest::Exists(target));
  EXPECT_EQ(fifo.Drain(), "");
}

// SMTP settings live in a file of their own, which is rewritten where it stands. Only SMTP and
// RTSP values change here, yet the network configuration is handed off too, as code '1'.
TEST_F(GroupTest, SmtpChangesAreWrittenInPlaceAndNetworkIsAlwaysHandedOff) {
  FifoReader fifo(root_);
  const std::string smtp = root_.Path("/etc/conf.d/pppoe_smtp.xml");
  const std::string before = Slurp(smtp);
  ::chmod(smtp.c_str(), 0640);
  RunAgent("Network,RTSP",
           "<root><Network><SMTP><Server>mail.example.net</Server></SMTP></Network>"
           "<RTSP><Port>8554</Port></RTSP></root>");
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], '1');
  EXPECT_EQ(recs[1][0], 'R');
  EXPECT_EQ(StoreValue(RecordPath(recs[1]), "/root/rtsp/port"), "8554");
  std::string want = before;
  // Both names have 16 characters. Building the expected text from the old one means that any
  // other difference in the file fails the test.
  want.replace(want.find("smtp.example.com"), 16, "mail.example.net");
  EXPECT_EQ(Slurp(smtp), want);  // layout and comment kept
  struct stat st;
  ASSERT_EQ(::stat(smtp.c_str(), &st), 0);
  // The rewrite must keep the mode set above; a fresh file with default permissions would not have
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& e : std::filesystem::directory_iterator(root_.Path("/etc/conf.d")))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no temp file left
}

TEST_F(GroupTest, RtspListingNestsStreams) {
  std::string out = RunAgent("RTSP", "", true);
  // Number is 5, which matches the stream entries S00 to S04.
  EXPECT_TRUE(StartsWith(out, "<RTSP>\n<Port>554</Port>\n<LiveStream>\n  <Number>5</Number>\n  <S00>\n")) << out;
  EXPECT_NE(out.find("  <S04>\n    <Name>live5.sdp</Name>\n  </S04>\n</LiveStream>\n<Multicast>\n  <S00>\n"
                     "    <Enable>off</Enable>\n    <IP>239.128.1.100</IP>\n    <TTL>15</TTL>\n"
                     "    <VideoPort>5560</VideoPort>\n    <AudioPort>5562</AudioPort>\n"
                     "    <DataPort>5564</DataPort>\n  </S00>\n"),
            std::string::npos)
      << out;
  // The listing must end with the fifth multicast entry and then close both levels.
  const std::string tail = "  </S04>\n</Multicast>\n</RTSP>\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// ------------------------------------------------------------ Stream encoders

TEST_F(GroupTest, ResolutionPicksTheOverlayFont) {
  struct Case { const char* res; int want; const char* font; };
  // One object goes through all rows, so each depends on the one before: 1920x1080 is unchanged at
  // first but a change after 1280x720. Width and height count together: 1280x720 and 960x540 get
  // helvR18, while 1280x960 and 1920x720, which share one side with a listed size, get helvR08.
  const Case cases[] = {
      {"1920x1080", PG_UNCHANGED, "/usr/share/fonts/Arena.ttf"},  // stored value: nothing happens
      {"1280x720", PG_OK, "/usr/share/fonts/helvR18-ISO8859-1.pcf.gz"},
      {"1920x1080", PG_OK, "/usr/share/fonts/Arena.ttf"},
      {"1280x960", PG_OK, "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz"},
      {"1920x720", PG_OK, "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz"},
      {"720x576", PG_OK, "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz"},
      {"1024x768", PG_OK, "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz"},
      {"960x540", PG_OK, "/usr/share/fonts/helvR18-ISO8859-1.pcf.gz"},
      {"640x480", PG_OK, "/usr/share/fonts/helvR08-ISO8859-1.pcf.gz"},
      {"1280x720", PG_OK, "/usr/share/fonts/helvR18-ISO8859-1.pcf.gz"},
      {"huge", PG_OK, "/usr/share/fonts/helvR18-ISO8859-1.pcf.gz"},  // stored, font left alone
  };
  std::unique_ptr<CVencEncoderXML<0>> enc(
      static_cast<CVencEncoderXML<0>*>(CVencEncoderXML<0>::CREATE_XMLOBJ_FUNC()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.res);
    EXPECT_EQ(enc->Update("Stream0/Resolution", c.res), c.want);
    EXPECT_STREQ(XmlMgr_GetConfValue(enc->Handle(), "/root/venc_encoder/text_overlay/font"), c.font);
    // Whatever is given is stored, even "huge", which is not a size; only the choice of font needs
    // one.
    EXPECT_STREQ(XmlMgr_GetConfValue(enc->Handle(), "/root/venc_encoder/resolution"), c.res);
  }
  // An object made for stream 0 does not take items of another stream.
  EXPECT_EQ(enc->Update("Stream1/Fps", "10"), PG_NOT_HANDLED);
}

TEST_F(GroupTest, FpsIsMirroredAndTheEncoderSwitchFlips) {
  FifoReader fifo(root_);
  const std::string conf = root_.Path("/etc/conf.d/c0/vencencoder_conf.1.xml");
  const std::string before = Slurp(conf);
  RunAgent("Stream1", "<root><Stream1><Fps>15</Fps></Stream1></root>");
  std::string want = before;
  // The leading '<' keeps this search from stopping inside h264_max_frame_rate, which is replaced
  // separately below. 15 and 24 are the lengths of the two search texts.
  want.replace(want.find("<frame_rate>30<"), 15, "<frame_rate>15<");
  want.replace(want.find("<h264_max_frame_rate>30<"), 24, "<h264_max_frame_rate>15<");
  EXPECT_EQ(Slurp(conf), want);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_encoder/encoder[@id='1']/switch"), "0");  // was 1
  // Only the switch of the changed stream flips; encoder 0 keeps its value.
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_encoder/encoder[@id='0']/switch"), "0");
  EXPECT_EQ(recs[1], "U $");
}

// The fifth stream differs from the others: its value is saved, but the fifo stays silent, with
// neither 'V' nor 'U'.
TEST_F(GroupTest, Stream4IsWrittenWithoutSwitchOrReload) {
  FifoReader fifo(root_);
  RunAgent("Stream4", "<root><Stream4><H264><Bitrate>768</Bitrate></H264></Stream4></root>");
  EXPECT_EQ(StoreValue(root_.Path("/etc/conf.d/c0/vencencoder_conf.4.xml"), "/root/venc_encoder/h264_bitrate"),
            "768");
  EXPECT_EQ(fifo.Drain(), "");
}

TEST_F(GroupTest, EncoderListing) {
  std::string out = RunAgent("Stream0", "", true);
  // Stored values of all codecs are listed, not just those of H264, the one in use.
  EXPECT_EQ(out,
            "<Stream0>\n<Template>0</Template>\n<Fps>30</Fps>\n<Resolution>1920x1080</Resolution>\n"
            "<Codec>H264</Codec>\n<H264>\n  <GOP>30</GOP>\n  <QT>1</QT>\n  <QP>28</QP>\n"
            "  <Bitrate>4096</Bitrate>\n</H264>\n<MPEG4>\n  <GOP>30</GOP>\n  <QT>1</QT>\n  <QP>8</QP>\n"
            "  <Bitrate>4096</Bitrate>\n</MPEG4>\n<MJPEG>\n  <QP>60</QP>\n</MJPEG>\n<TextOverlay>\n"
            "  <Enable>off</Enable>\n  <Text>Camera 1</Text>\n</TextOverlay>\n</Stream0>\n");
}

// ------------------------------------------------------- Motion / privacy mask

TEST_F(GroupTest, MotionAndPrivacyMaskShareOneObject) {
  FifoReader fifo(root_);
  void* h = nullptr;
  // Both names lead to the same object and the same configuration file, so the object is submitted
  // twice in one Set.
  ASSERT_EQ(ParamGate_Create(&h, "PrivacyMask,MotionDetection"), PG_OK);
  std::string out;
  ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
  // The groups come out in the order of the request, PrivacyMask first, though they share one
  // object.
  EXPECT_TRUE(StartsWith(out, "<PrivacyMask>\n<Enable>off</Enable>\n<Switch>0</Switch>\n</PrivacyMask>\n<MotionDetection>\n"))
      << out;
  EXPECT_NE(out.find("<MotionDetection>\n<Enable>off</Enable>\n<W00>\n  <Active>on</Active>\n"
                     "  <Name>Window 0</Name>\n"),
            std::string::npos);
  EXPECT_NE(out.find("  <Objsize>10</Objsize>\n</W09>\n</MotionDetection>\n"), std::string::npos);

  // Refused values are printed on standard output; capturing it shows that "anything" is accepted
  // as a Switch value.
  testing::internal::CaptureStdout();
  ASSERT_EQ(ParamGate_Set(h, "<root><MotionDetection><W03><Active>on</Active></W03></MotionDetection>"
                             "<PrivacyMask><Switch>anything</Switch></PrivacyMask></root>"),
            PG_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Submitted once per item: one 'M' record (the second finds its hand-off
  // file taken). The switches flip once: a second flip would give the
  // encoder its old values back and it would miss the change.
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'M');
  std::string copy = RecordPath(recs[0]);
  EXPECT_EQ(StoreValue(copy, "/root/venc_videoin/motion/win[@id='3']/active"), "on");
  // One hand-off file holds the changes of both groups, so the single 'M' record is enough.
  EXPECT_EQ(StoreValue(copy, "/root/venc_videoin/pmask/switch"), "anything");
  // The encoder's record is held back until now: before the deletion the fifo had only 'M'. The
  // second Records() call returns just what arrived since the first.
  ParamGate_Delete(&h);
  recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_motion/switch"), "1");
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_videoin/switch"), "1");
}

TEST_F(GroupTest, MotionChangeFlipsMotionAndVideoInOnly) {
  FifoReader fifo(root_);
  testing::internal::CaptureStdout();
  // "yes" is not accepted for Active, but Enable in the same document is, so the object is still
  // modified and submitted.
  RunAgent("MotionDetection", "<root><MotionDetection><W03><Active>yes</Active></W03>"
                              "<Enable>on</Enable></MotionDetection></root>");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "<Error> Update 'MotionDetection/W03/Active' to 'yes' is failed</Error>\n");
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'M');
  // The refused value left the window as it was.
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_videoin/motion/win[@id='3']/active"), "off");
  EXPECT_EQ(recs[1][0], 'V');
  const std::string v = RecordPath(recs[1]);
  EXPECT_EQ(StoreValue(v, "/root/venc_motion/switch"), "1");
  EXPECT_EQ(StoreValue(v, "/root/venc_videoin/switch"), "1");
  // The master switch must stay at 0, or the encoder would see a change in a part that nobody
  // touched.
  EXPECT_EQ(StoreValue(v, "/root/venc_master/switch"), "0");
}

}  // namespace
