// Event, audio, wireless, system and lens groups through the built host.
#include <gtest/gtest.h>

#include <algorithm>

#include "pg_e2e_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::RunProgram;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// Lists twelve further groups in one `get`, then changes several of them in one `set`, each
// through a separate host process. The order of this array is the order of the request and also
// the order expected in the listing. The set test follows each value to the place it belongs, a
// handed-off file or a stored one, and checks that no secret shows up in the traces.
const char* const kGroups[] = {"VideoEvtRcpt", "SnapshotEvtRcpt", "EvtdVideo", "EvtdSnapshot",
                               "Audio",        "Audio_Out",       "Wireless",  "System",
                               "Product",      "LED",             "DDNS",      "FELayout"};

TEST(ParamgateGroupsCli, GetListsEveryGroupOfTheSampleTree) {
  TempCameraRoot root;
  std::string list;
  // Joins the names with commas and puts none before the first:
  // "VideoEvtRcpt,SnapshotEvtRcpt,...".
  for (const char* g : kGroups) list += std::string(list.empty() ? "" : ",") + g;
  auto r = RunProgram({PARAMGATE_BIN, "get", list});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = 0;
  for (const char* g : kGroups) {
    SCOPED_TRACE(g);
    size_t open = r.out.find(std::string("<") + g + ">\n", at);
    ASSERT_NE(open, std::string::npos);
    size_t close = r.out.find(std::string("</") + g + ">\n", open);
    ASSERT_NE(close, std::string::npos);
    // Moving the start forward makes the loop check order as well as presence.
    at = close;
  }
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("Unknown"), std::string::npos);
  EXPECT_NE(r.out.find("<FirmwareVersion>2.1.0</FirmwareVersion></Product>\n"), std::string::npos);
  EXPECT_NE(r.out.find("<Status>NoConnection</Status></DDNS>\n"), std::string::npos);  // DDNS is off
  EXPECT_NE(r.out.find("<Counts>2</Counts>\n<P0><ID>0</ID><Name>Door</Name></P0>\n"
                       "<P1><ID>2</ID><Name>Gate</Name></P1>\n</Preset>\n</FELayout>\n"),
            std::string::npos);
  EXPECT_TRUE(root.TmpFiles().empty());
}

TEST(ParamgateGroupsCli, SecretsNeverReachTracesAndChangesReachTheirFiles) {
  TempCameraRoot root;
  FifoReader fifo(root);
  auto r = RunProgram({PARAMGATE_BIN, "set", "Audio_Out,DDNS,Wireless,VideoEvtRcpt,EvtdVideo"},
                      "<root><DDNS><UserName>user2</UserName><Password>new-pass-s3</Password></DDNS>"
                      "<Wireless><WEP><Key2>new-wep-s3</Key2></WEP><WPA><PreSharedKey>new-psk-s3</PreSharedKey>"
                      "</WPA></Wireless><VideoEvtRcpt><FTP><Password>new-ftp-s3</Password></FTP></VideoEvtRcpt>"
                      "<EvtdVideo><Schedule><Day>0111110</Day></Schedule></EvtdVideo></root>",
                      {"REMOTE_USER=admin", "REMOTE_ADDR=192.0.2.10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // All four new secrets end in "-s3", so one search covers them.
  EXPECT_EQ(r.err.find("-s3"), std::string::npos) << r.err;
  // The trace still names the changed item; only its value is masked.
  EXPECT_NE(r.err.find("Update 'Wireless/WPA/PreSharedKey' to '********' success"), std::string::npos);

  auto recs = fifo.Records();
  std::vector<char> codes;
  for (const std::string& rec : recs) codes.push_back(rec[0]);
  // One code per requested group, in request order. Audio_Out is not in the document and still
  // yields its 'C'. Comparing the codes before the size check prints the whole list on a mismatch.
  EXPECT_EQ(codes, (std::vector<char>{'C', '8', 'O', 'H', 'J'}));
  ASSERT_EQ(recs.size(), 5u);
  // Masking concerns the traces only: the hand-off file carries the real password.
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[1])).find("<password>new-pass-s3</password>"), std::string::npos);
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[2])).find("<Pre_Shared_Key>new-psk-s3</Pre_Shared_Key>"),
            std::string::npos);
  EXPECT_EQ(recs[4], "J reloadvideo $");
  // The schedule day is kept in two files, the motion file here and the event daemon's own below.
  EXPECT_NE(Slurp(root.Path("/etc/conf.d/c0/vencmotion_conf.xml")).find("<day>0111110</day>"), std::string::npos);
  EXPECT_NE(Slurp(root.Path("/etc/conf.d/event/eventd_video.xml")).find("<day>0111110</day>"), std::string::npos);
}

}  // namespace
