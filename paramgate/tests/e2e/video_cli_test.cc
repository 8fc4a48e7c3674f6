// The "Video" group through the built `paramgate` host.
#include <gtest/gtest.h>

#include "pg_e2e_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::RunProgram;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// Follows one `set` of the Video group to each place it reaches: two status files, two fifo
// records with their hand-off files, and the template file of the scene in use. The sample's
// template is switched from indoor to entrance before the host starts, so the test can tell the
// active template from the default one. A final `get` in a second process reads the result back.
TEST(VideoCli, SetWritesStatusFilesTemplateAndAnnouncesMasterThenVideoConfiguration) {
  TempCameraRoot root;
  FifoReader fifo(root);
  std::string venc = Slurp(root.Path("/etc/conf.d/c0/venc_conf.xml"));
  // 16 is the length of "<template>indoor", so exactly the tag and the old name are replaced.
  venc.replace(venc.find("<template>indoor"), 16, "<template>entrance");
  pgtest::WriteFile(root.Path("/etc/conf.d/c0/venc_conf.xml"), venc);
  const std::string master = Slurp(root.Path("/etc/conf.d/c0/vencmaster_conf.xml"));
  auto r = RunProgram({PARAMGATE_BIN, "set", "Video"},
                      "<root><Video><ISP_Master><AE><ExpMode>2</ExpMode><Metering>1</Metering></AE>"
                      "<WDR><Level>2</Level></WDR></ISP_Master>"
                      "<Image><Saturation>40</Saturation></Image></Video></root>");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The two status files differ in form: this one ends in a newline, the metering one does not.
  EXPECT_EQ(Slurp(root.Path("/etc/conf.d/ExpMode.status")), "2\n");
  EXPECT_EQ(Slurp(root.Path("/etc/conf.d/ExpMetering.status")), "1");
  // The system manager installs the master configuration; the file itself is untouched.
  EXPECT_EQ(Slurp(root.Path("/etc/conf.d/c0/vencmaster_conf.xml")), master);

  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'N');
  const std::string handoff = Slurp(pgtest::RecordPath(recs[0]));
  EXPECT_NE(handoff.find("<saturation>40</saturation>"), std::string::npos);
  // Level 2 is expected together with enable "on" and levelvalue 30, although the document sets
  // only the level.
  EXPECT_NE(handoff.find("<wdr>\n        <enable>on</enable>\n        <level>2</level>\n"
                         "        <levelvalue>30</levelvalue>"),
            std::string::npos)
      << handoff;
  EXPECT_EQ(recs[1][0], 'V');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[1])).find("<venc_master>\n    <template>entrance</template>\n"
                                                    "    <switch>1</switch>"),
            std::string::npos);

  // The saturation goes into the active template, entrance; indoor must stay byte for byte as in
  // the sample.
  EXPECT_NE(Slurp(root.Path("/etc/conf.d/c0/isp_template/isp_entrance.xml")).find("<saturation>40</saturation>"),
            std::string::npos);
  EXPECT_EQ(Slurp(root.Path("/etc/conf.d/c0/isp_template/isp_indoor.xml")),
            Slurp(std::string(PARAMGATE_SAMPLE_ROOT) + "/etc/conf.d/c0/isp_template/isp_indoor.xml"));

  auto get = RunProgram({PARAMGATE_BIN, "get", "Video"});
  ASSERT_EQ(get.status, 0) << get.err;
  // 16 characters are the two opening tags with their newlines, so Image must come first in the
  // listing.
  EXPECT_EQ(get.out.compare(0, 16, "<Video>\n<Image>\n"), 0) << get.out;
  EXPECT_EQ(get.out.find("Unknown"), std::string::npos);
}

}  // namespace
