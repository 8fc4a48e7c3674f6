// Changes that reach a file through two writers (this library in place and
// the system manager installing a hand-off) survive whatever order the two
// run in. The box's system-manager stand-in runs as a process and installs
// every hand-off as soon as it reads the record.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "pg_e2e_util.h"

namespace {

using pgtest::RunProgram;
using pgtest::SysMgrStandIn;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// The text of the first <switch> after `section` in a configuration file.
std::string SwitchOf(const std::string& text, const std::string& section) {
  size_t at = text.find(section);
  if (at == std::string::npos) return "<none>";
  size_t open = text.find("<switch>", at);
  size_t close = text.find("</switch>", open);
  if (open == std::string::npos || close == std::string::npos) return "<none>";
  return text.substr(open + 8, close - open - 8);
}

TEST(HandoffOrder, AudioOutVolumeSurvivesTheSystemManagersInstall) {
  TempCameraRoot root;
  SysMgrStandIn standin(root);
  ASSERT_TRUE(standin.Running());
  ASSERT_TRUE(standin.WaitFor("sysmgr: reading", 1)) << standin.Log();
  const std::string adec = root.Path("/etc/conf.d/adec_conf.xml");
  const int kRuns = 100;
  int kept = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string volume = std::to_string(10 + i);  // never the volume before
    auto r = RunProgram({PARAMGATE_BIN, "set", "Audio_Out"},
                        "<root><Audio_Out><Volume>" + volume + "</Volume></Audio_Out></root>");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(standin.WaitFor("installed as /etc/conf.d/adec_conf.xml", size_t(i) + 1)) << standin.Log();
    // Both writers are done: the program ended and the hand-off is installed.
    if (Slurp(adec).find("<volume>" + volume + "</volume>") != std::string::npos) ++kept;
  }
  std::printf("Audio_Out volume kept in %d of %d runs\n", kept, kRuns);
  EXPECT_EQ(kept, kRuns);
}

TEST(HandoffOrder, EventDaemonFlipSurvivesTheVideoConfigurationHandOff) {
  // The event daemon group flips the motion switch in the file during
  // Submit; the video group hands off the shared video configuration when
  // the agent goes. Both flips stay, in either group order.
  const char* const kOrders[] = {"EvtdVideo,Video", "Video,EvtdVideo"};
  for (const char* groups : kOrders) {
    SCOPED_TRACE(groups);
    TempCameraRoot root;
    SysMgrStandIn standin(root);
    ASSERT_TRUE(standin.Running());
    ASSERT_TRUE(standin.WaitFor("sysmgr: reading", 1)) << standin.Log();
    auto r = RunProgram({PARAMGATE_BIN, "set", groups},
                        "<root><EvtdVideo><Duration>45</Duration></EvtdVideo>"
                        "<Video><Image><Brightness>77</Brightness></Image></Video></root>");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(standin.WaitFor("installed as /etc/conf.d/c0/venc_conf.xml", 1)) << standin.Log();
    const std::string venc = Slurp(root.Path("/etc/conf.d/c0/venc_conf.xml"));
    EXPECT_EQ(SwitchOf(venc, "<venc_motion>"), "1") << venc;  // flipped by EvtdVideo
    EXPECT_EQ(SwitchOf(venc, "<venc_master>"), "1") << venc;  // flipped by Video
    EXPECT_EQ(SwitchOf(venc, "<venc_videoin>"), "0") << venc;
    EXPECT_NE(Slurp(root.Path("/etc/conf.d/c0/vencmotion_conf.xml")).find("<duration>45</duration>"),
              std::string::npos);
    ASSERT_TRUE(standin.WaitFor("installed as /etc/conf.d/c0/vencmaster_conf.xml", 1)) << standin.Log();
    EXPECT_NE(Slurp(root.Path("/etc/conf.d/c0/vencmaster_conf.xml")).find("<bright>77</bright>"),
              std::string::npos);
  }
}

}  // namespace
