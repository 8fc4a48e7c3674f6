// Event recipient and event daemon groups: mirror files, switch flips and
// the reload commands, read from a real fifo.
#include "event.h"

#include <gtest/gtest.h>

#include <memory>

#include "paramgate.h"
#include "pg_store_util.h"
#include "pg_test_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

using pgtest::StoreValue;

// Drives the event groups in two ways: whole requests through the ParamGate functions, and single
// objects through Update and Submit. A daemon change goes to the group's primary file and, where
// one exists, to a mirror element in the motion or snapshot file; Submit then flips switches in
// the encoder and daemon files and sends a reload command on the fifo. Recipient changes are
// handed off as a file instead. The tests check the files and the fifo against each other, since a
// flipped switch is what marks the change and the reload announces it.
void RunSet(const char* groups, const std::string& doc) {
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, groups), PG_OK);
  EXPECT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
  ParamGate_Delete(&h);
}

// These paths are relative to the camera root and must go through Path() before use.
const char kVenc[] = "/etc/conf.d/c0/venc_conf.xml";
const char kEventd[] = "/etc/conf.d/event/eventd.xml";
const char kMotion[] = "/etc/conf.d/c0/vencmotion_conf.xml";
const char kSnap[] = "/etc/conf.d/c0/vencsnap_conf.xml";

// Gives each test a fresh sample tree. Tests that loop over cases and need unaltered files for
// each one make a further root inside the loop.
class EventGroupTest : public ::testing::Test {
 protected:
  // Reads the stored file, not an object's memory, so it shows only what has really been written.
  std::string Value(const char* file, const char* path) { return StoreValue(root_.Path(file), path); }
  TempCameraRoot root_;
};

TEST_F(EventGroupTest, DaemonChangesReachPrimaryAndMirrorFilesFlipSwitchesAndReload) {
  struct Case {
    const char* groups;
    const char* doc;
    const char* value;
    const char* primaryFile;
    const char* primaryPath;
    const char* mirrorFile;  // null: no mirror row
    const char* mirrorPath;
    // Each of these must read "1" afterwards, which is one flip from a stored "0".
    std::vector<const char*> vencSwitches;
    const char* eventdSwitch;
    const char* record;
  };
  // The mirror depends on the item, not just the group: for EvtdSnapshot, Alarm/Pre goes to the
  // snapshot file but Trigger/Interval to the motion file. The switches depend on the group: both
  // snapshot rows flip the motion and the snapshot switch, wherever the mirror is.
  const Case cases[] = {
      {"EvtdVideo", "<root><EvtdVideo><Duration>45</Duration></EvtdVideo></root>", "45",
       "/etc/conf.d/event/eventd_video.xml", "/root/eventd_video/duration", kMotion,
       "/root/venc_motion/video/duration", {"/root/venc_motion/switch"}, "/root/eventd_video/switch",
       "J reloadvideo $"},
      {"EvtdVideo", "<root><EvtdVideo><Enable>off</Enable></EvtdVideo></root>", "off",
       "/etc/conf.d/event/eventd_video.xml", "/root/eventd_video/enable", nullptr, nullptr,
       {"/root/venc_motion/switch"}, "/root/eventd_video/switch", "J reloadvideo $"},
      {"EvtdSnapshot", "<root><EvtdSnapshot><Alarm><Pre>3</Pre></Alarm></EvtdSnapshot></root>", "3",
       "/etc/conf.d/event/eventd_snapshot.xml", "/root/eventd_snapshot/alarm/pre", kSnap,
       "/root/venc_snap/alarm/pre", {"/root/venc_motion/switch", "/root/venc_snap/switch"},
       "/root/eventd_snapshot/switch", "J reloadsnapshot $"},
      {"EvtdSnapshot", "<root><EvtdSnapshot><Trigger><Interval>7</Interval></Trigger></EvtdSnapshot></root>", "7",
       "/etc/conf.d/event/eventd_snapshot.xml", "/root/eventd_snapshot/trigger/interval", kMotion,
       "/root/venc_motion/snapshot/interval", {"/root/venc_motion/switch", "/root/venc_snap/switch"},
       "/root/eventd_snapshot/switch", "J reloadsnapshot $"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    TempCameraRoot root;
    FifoReader fifo(root);
    // Taken before the request, so that an item without a mirror can be shown to leave both files
    // as they were.
    const std::string motionBefore = Slurp(root.Path(kMotion));
    const std::string snapBefore = Slurp(root.Path(kSnap));
    RunSet(c.groups, c.doc);
    const std::string value = c.value;
    EXPECT_EQ(StoreValue(root.Path(c.primaryFile), c.primaryPath), value);
    if (c.mirrorFile != nullptr) {
      EXPECT_EQ(StoreValue(root.Path(c.mirrorFile), c.mirrorPath), value);
    } else {
      // The whole text is compared, because even rewriting the same values in another layout would
      // count as a write.
      EXPECT_EQ(Slurp(root.Path(kMotion)), motionBefore);
      EXPECT_EQ(Slurp(root.Path(kSnap)), snapBefore);
    }
    // The switches flip for Enable too, which has no mirror row: the change to the primary file is
    // enough.
    for (const char* sw : c.vencSwitches) EXPECT_EQ(StoreValue(root.Path(kVenc), sw), "1") << sw;
    EXPECT_EQ(StoreValue(root.Path(kEventd), c.eventdSwitch), "1");
    auto recs = fifo.Records();
    // The size check must stop the case before the record is indexed.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], c.record);
    EXPECT_TRUE(root.TmpFiles().empty());  // no working copy or hand-off left behind
  }
}

// The object stays modified between two Set calls on one handle, so sending the same Delay again
// is not a no-op: the switch goes 0, 1, 0 and a second reload follows. Code that skips repeated
// submits would fail here.
TEST_F(EventGroupTest, EverySubmitOfAModifiedDaemonGroupFlipsAndReloadsAgain) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "EvtdVideo"), PG_OK);
  EXPECT_EQ(ParamGate_Set(h, "<root><EvtdVideo><Delay>2</Delay></EvtdVideo></root>"), PG_OK);
  EXPECT_EQ(Value(kEventd, "/root/eventd_video/switch"), "1");
  EXPECT_EQ(ParamGate_Set(h, "<root><EvtdVideo><Delay>2</Delay></EvtdVideo></root>"), PG_OK);
  // Back to its first value after two flips, and the encoder's motion switch moves in step with
  // it.
  EXPECT_EQ(Value(kEventd, "/root/eventd_video/switch"), "0");
  EXPECT_EQ(Value(kVenc, "/root/venc_motion/switch"), "0");
  ParamGate_Delete(&h);
  // Read after the handle is deleted, so a reload sent by the deletion would show up as a third
  // record.
  EXPECT_EQ(fifo.Records(), (std::vector<std::string>{"J reloadvideo $", "J reloadvideo $"}));
}

TEST_F(EventGroupTest, DaemonGroupsOfOneRequestKeepEachOthersChangesAndFlipOnce) {
  // Both daemon groups mirror into the motion file and flip the encoder's
  // motion switch: one request must leave both mirror values and the switch
  // flipped once (twice would give the encoder its old value back).
  struct Case {
    const char* groups;
    const char* motionSwitch;
    const char* snapSwitch;
    std::vector<std::string> records;
  };
  // The first two rows swap the groups: the reloads follow the request order, the stored values do
  // not depend on it. The third names EvtdVideo twice and must still give one flip and one reload
  // for it.
  const Case cases[] = {
      {"EvtdVideo,EvtdSnapshot", "1", "1", {"J reloadvideo $", "J reloadsnapshot $"}},
      {"EvtdSnapshot,EvtdVideo", "1", "1", {"J reloadsnapshot $", "J reloadvideo $"}},
      {"EvtdVideo,EvtdVideo,EvtdSnapshot", "1", "1", {"J reloadvideo $", "J reloadsnapshot $"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    TempCameraRoot root;
    FifoReader fifo(root);
    RunSet(c.groups, "<root><EvtdVideo><Duration>45</Duration></EvtdVideo>"
                     "<EvtdSnapshot><Trigger><Interval>9</Interval></Trigger></EvtdSnapshot></root>");
    const std::string motion = root.Path(kMotion);
    // The two groups write different elements of the same file. If the later one saved a copy read
    // before the earlier one's write, one of these two values would be lost.
    EXPECT_EQ(StoreValue(motion, "/root/venc_motion/video/duration"), "45");
    EXPECT_EQ(StoreValue(motion, "/root/venc_motion/snapshot/interval"), "9");
    // "1" stands for exactly one flip although both groups ask for it; with two it would read "0"
    // again.
    EXPECT_EQ(StoreValue(root.Path(kVenc), "/root/venc_motion/switch"), c.motionSwitch);
    EXPECT_EQ(StoreValue(root.Path(kVenc), "/root/venc_snap/switch"), c.snapSwitch);
    EXPECT_EQ(StoreValue(root.Path(kEventd), "/root/eventd_video/switch"), "1");
    EXPECT_EQ(StoreValue(root.Path(kEventd), "/root/eventd_snapshot/switch"), "1");
    EXPECT_EQ(fifo.Records(), c.records);
  }
}

TEST_F(EventGroupTest, SwitchFlips) {
  struct Case { const char* stored; const char* flipped; };
  // The rows pin down the rule: a value that begins with 1 becomes "0", anything else "1". "10"
  // rules out a comparison of the whole string, "2" a test for non-zero, and the empty value
  // counts as off.
  const Case cases[] = {{"1", "0"}, {"0", "1"}, {"", "1"}, {"on", "1"}, {"10", "0"}, {"2", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string file = root_.Path("/tmp/switch.xml");
    pgtest::WriteFile(file, std::string("<root><s>") + c.stored + "</s></root>");
    HXMLMGR h = nullptr;
    ASSERT_EQ(XmlMgr_Initial(&h, &XMLMGR_OPTIONS), 0);
    ASSERT_EQ(XmlMgr_ReadFile(h, file.c_str()), 0);
    // The flip is made in the loaded document; nothing here writes it back, so the result is read
    // from the handle.
    EXPECT_TRUE(FlipSwitch(h, "/root/s"));
    EXPECT_STREQ(XmlMgr_GetConfValue(h, "/root/s"), c.flipped);
    // A path that is not there makes the call fail, which lets a caller hold back its write and
    // reload.
    EXPECT_FALSE(FlipSwitch(h, "/root/missing"));
    XmlMgr_Release(&h);
  }
}

// The daemon file is replaced by one that has only the snapshot switch. The video flip then finds
// nothing to turn, and without a flipped switch a reload would announce nothing.
TEST_F(EventGroupTest, MissingEventdSwitchMeansNoWriteAndNoReload) {
  FifoReader fifo(root_);
  const std::string eventd = "<root><eventd_snapshot><switch>0</switch></eventd_snapshot></root>\n";
  pgtest::WriteFile(root_.Path(kEventd), eventd);
  RunSet("EvtdVideo", "<root><EvtdVideo><Delay>3</Delay></EvtdVideo></root>");
  // Compared as text: the file must not even be saved again in another form.
  EXPECT_EQ(Slurp(root_.Path(kEventd)), eventd);
  EXPECT_EQ(Value(kVenc, "/root/venc_motion/switch"), "1");  // the encoder's switch still flips
  EXPECT_EQ(fifo.Drain(), "");
}

// A mirror file that cannot be parsed or does not exist must stay that way: saving over it would
// replace whatever it holds with a document made from nothing. The primary file and the reload go
// on regardless.
TEST_F(EventGroupTest, UnreadableMirrorFileIsNeverReplaced) {
  const std::string broken = "<root><venc_motion><video>";  // torn file
  pgtest::WriteFile(root_.Path(kMotion), broken);
  {
    FifoReader fifo(root_);
    std::unique_ptr<CXMLObjct> video(CEvtdVideo::CREATE_XMLOBJ_FUNC());
    // The primary value is taken, the mirror cannot be: the change made is
    // reported; the same value again (nothing made) is the mirror's failure.
    EXPECT_EQ(video->Update("EvtdVideo/Duration", "60"), PG_OK);
    // The first call already stored 60 in the primary document, so this one has no change of its
    // own to report.
    EXPECT_EQ(video->Update("EvtdVideo/Duration", "60"), PG_E_FAIL);
    // The failed second call does not take back the modification made by the first.
    EXPECT_EQ(video->IsModified(), 1);
    video->Submit();
    EXPECT_EQ(Value("/etc/conf.d/event/eventd_video.xml", "/root/eventd_video/duration"), "60");
    EXPECT_EQ(Slurp(root_.Path(kMotion)), broken);
    // The daemon is still told to reload, since its own file did change.
    EXPECT_EQ(fifo.Records(), std::vector<std::string>{"J reloadvideo $"});
  }
  {
    // A new scope, so the first reader and the video object are gone before the snapshot group is
    // tried.
    FifoReader fifo(root_);
    std::unique_ptr<CXMLObjct> snap(CEvtdSnapshot::CREATE_XMLOBJ_FUNC());
    EXPECT_EQ(snap->Update("EvtdSnapshot/Trigger/Interval", "9"), PG_OK);  // mirror skipped silently
    EXPECT_EQ(snap->Update("EvtdSnapshot/Alarm/Post", "4"), PG_OK);
    snap->Submit();
    EXPECT_EQ(Slurp(root_.Path(kMotion)), broken);
    // Only the broken mirror is left out. Post mirrors into the snapshot file, which is readable,
    // and arrives there in the same Submit.
    EXPECT_EQ(Value(kSnap, "/root/venc_snap/alarm/post"), "4");
  }
  // A missing mirror file is not created either.
  ::unlink(root_.Path(kMotion).c_str());
  // Made after the unlink, so this object meets a missing file and not a broken one.
  std::unique_ptr<CXMLObjct> video(CEvtdVideo::CREATE_XMLOBJ_FUNC());
  EXPECT_EQ(video->Update("EvtdVideo/PreRecording", "9"), PG_OK);
  FifoReader fifo(root_);
  video->Submit();
  EXPECT_FALSE(pgtest::Exists(root_.Path(kMotion)));
}

TEST_F(EventGroupTest, NamesAndUnchangedValues) {
  std::unique_ptr<CXMLObjct> video(CEvtdVideo::CREATE_XMLOBJ_FUNC());
  std::unique_ptr<CXMLObjct> snap(CEvtdSnapshot::CREATE_XMLOBJ_FUNC());
  // Item names are matched to the letter: "Duringonly" is known to the snapshot group but not to
  // the video group, and "DuringOnly" is not known to the snapshot group.
  EXPECT_EQ(video->Update("EvtdVideo/Duringonly", "on"), PG_NOT_HANDLED);
  EXPECT_EQ(snap->Update("EvtdSnapshot/DuringOnly", "on"), PG_NOT_HANDLED);
  // "off" is what the sample already holds, so the item is found but the object stays unmodified.
  EXPECT_EQ(snap->Update("EvtdSnapshot/Duringonly", "off"), PG_UNCHANGED);
  EXPECT_EQ(snap->IsModified(), 0);
  FifoReader fifo(root_);
  const std::string venc = Slurp(root_.Path(kVenc));
  // Submitting an unmodified object must be without effect: no record, no flipped switch.
  snap->Submit();
  EXPECT_EQ(fifo.Drain(), "");
  EXPECT_EQ(Slurp(root_.Path(kVenc)), venc);

  // A value equal to the primary one still corrects a differing mirror in
  // memory; it reaches the file with the next real change.
  pgtest::WriteFile(root_.Path(kMotion),
                    Slurp(root_.Path(kMotion)).replace(Slurp(root_.Path(kMotion)).find("<duration>20"), 12,
                                                       "<duration>99"));
  // A new object is needed, because the mirror was set to 99 only after `video` had been made.
  std::unique_ptr<CXMLObjct> v2(CEvtdVideo::CREATE_XMLOBJ_FUNC());
  EXPECT_EQ(v2->Update("EvtdVideo/Duration", "20"), PG_UNCHANGED);
  // The file still has 99: an unchanged primary value does not cause a write.
  EXPECT_EQ(Value(kMotion, "/root/venc_motion/video/duration"), "99");
  EXPECT_EQ(v2->Update("EvtdVideo/Delay", "1"), PG_OK);
  // Delay is the real change; saving the motion file for it carries the corrected 20 along.
  v2->Submit();
  EXPECT_EQ(Value(kMotion, "/root/venc_motion/video/duration"), "20");
}

// Recipient groups announce a change by a code letter and a file: 'H' for video, 'I' for
// snapshots. The value is expected under another path than in the request, for instance MailTo
// under smtp/rcpt.
TEST_F(EventGroupTest, RecipientChangesAreHandedOffWithTheirCodes) {
  struct Case { const char* group; const char* doc; const char* path; char code; };
  const Case cases[] = {
      {"VideoEvtRcpt", "<root><VideoEvtRcpt><SMTP><MailTo>ops@example.org</MailTo></SMTP></VideoEvtRcpt></root>",
       "/root/video/smtp/rcpt", 'H'},
      {"SnapshotEvtRcpt",
       "<root><SnapshotEvtRcpt><FTP><Path>/cam/a b/snaps</Path></FTP></SnapshotEvtRcpt></root>",
       "/root/snapshot/ftp/path", 'I'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    TempCameraRoot root;
    FifoReader fifo(root);
    RunSet(c.group, c.doc);
    auto recs = fifo.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][0], c.code);
    const std::string handoff = pgtest::RecordPath(recs[0]);
    std::string doc(c.doc);
    size_t e = doc.find("</");
    size_t b = doc.rfind('>', e) + 1;
    EXPECT_EQ(StoreValue(handoff, c.path), doc.substr(b, e - b));
    if (c.code == 'H') {
      // The storage agent's reserve travels with the file.
      EXPECT_NE(Slurp(handoff).find("<freespace>128</freespace>"), std::string::npos);
    }
  }
}

}  // namespace
