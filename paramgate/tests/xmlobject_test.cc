/*
 * Exercises the XML-backed parameter objects against a temporary camera root on disk. A small test
 * group runs the usual cycle: construction makes a private working copy of the configuration, Init
 * parses it, Update changes values, and Submit writes the copy and announces a hand-off file
 * through a fifo that the tests read back. Further tests cover the video switch file, whose parsed
 * handle and count are shared by the whole process, then value checks and the sweep of leftover
 * temporary files. Many checks compare exact file contents or fifo records, so a change of format
 * or order shows up here.
 */
#include "xmlobject.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "fileutil.h"
#include "pg_store_util.h"
#include "pg_test_util.h"

namespace {

using pgtest::Exists;
using pgtest::FifoReader;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// Sets a file's times `seconds` into the past, as if it had been left there
// that long ago.
void AgeFile(const std::string& path, long seconds) {
  // AT_SYMLINK_NOFOLLOW ages a link itself, which the sweep test needs for its dangling link. A
  // failed ASSERT leaves only this helper; the calling test goes on.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - seconds;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Objects get this path as it stands, while the tests write the file at root_.Path(kConf), so the
// library has to apply the temporary root itself.
const char kConf[] = "/etc/conf.d/test_group.xml";
// Submit is expected to keep the comment, the line breaks and the indentation, so tests compare
// whole files with this text.
const char kConfText[] =
    "<?xml version=\"1.0\"?>\n"
    "<root>\n"
    "  <!-- test group -->\n"
    "  <enc><fps>30</fps><gop>30</gop><qt>1</qt></enc>\n"
    "  <mode>auto</mode>\n"
    "  <onoff>on</onoff>\n"
    "  <cred><user>admin</user><password>s3cret</password></cred>\n"
    "  <text>a &amp; b &lt;c&gt;</text>\n"
    "</root>\n";

// A table-driven group on a small file of its own.
class CTestXML : public CXMLObjct {
 public:
  // Tests pass another code to see it in the fifo record, or another path to get an absent or
  // malformed file.
  explicit CTestXML(char code = 'X', const char* conf = kConf) : CXMLObjct(conf, code, GroupTable(m_strXMLName, kTable)) {}

  static const std::string m_strXMLName;
  static constexpr int kRows = 9;
  static const _tagXMLPARAMSTABLE kTable[kRows];
};

const std::string CTestXML::m_strXMLName = "test_group.xml";
// The rows differ on purpose: some have a null validator, one can refuse a value, Test/Missing has
// a path that matches nothing, and Test/Text has a path without its leading slash that must
// resolve all the same. kRows has to follow any added row, and ListingNestsEscapesAndMasks expects
// the rows in this order.
const _tagXMLPARAMSTABLE CTestXML::kTable[kRows] = {
    {"Test/Fps", "/root/enc/fps", nullptr},
    {"Test/H264/GOP", "/root/enc/gop", nullptr},
    {"Test/H264/QT", "/root/enc/qt", nullptr},
    {"Test/Mode", "/root/mode", AcceptAlways},
    {"Test/OnOff", "/root/onoff", IsOnOff},
    {"Test/Missing", "/root/nothere", nullptr},
    {"Test/Cred/User", "/root/cred/user", nullptr},
    {"Test/Cred/Password", "/root/cred/password", nullptr},
    {"Test/Text", "root/text", nullptr},
};

class XmlObjectTest : public ::testing::Test {
 protected:
  // The file must exist before an object is constructed, because the constructor takes the working
  // copy.
  void SetUp() override { pgtest::WriteFile(root_.Path(kConf), kConfText); }
  // A non-void function cannot use ASSERT_EQ, so a failed Init is reported and the object is still
  // returned.
  std::unique_ptr<CTestXML> Make(char code = 'X') {
    std::unique_ptr<CTestXML> obj(new CTestXML(code));
    EXPECT_EQ(obj->Init(), 0);
    return obj;
  }
  // As a fixture member the root outlives the objects made in a test body, so their destructors
  // can still remove files under it.
  TempCameraRoot root_;
};

TEST_F(XmlObjectTest, TheBaseAccessorsReadTheTableTheGroupGave) {
  auto obj = Make();
  EXPECT_EQ(obj->XMLName(), "test_group.xml");
  ASSERT_EQ(obj->CountsOfXMLTable(), CTestXML::kRows);
  for (int i = 0; i < CTestXML::kRows; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(obj->XMLParam(i), CTestXML::kTable[i].name.c_str());
    EXPECT_STREQ(obj->XMLConfPath(i), CTestXML::kTable[i].path.c_str());
    std::string path;
    ASSERT_EQ(obj->ConfPath(CTestXML::kTable[i].name.c_str(), path), PG_OK);
    EXPECT_EQ(path, CTestXML::kTable[i].path);
  }
}

TEST_F(XmlObjectTest, WorkingCopyIsPrivateAndGoesWithTheObject) {
  // Declared outside the inner scope so that the path is still known after the destructor has run
  // and removed the file.
  std::string copy;
  {
    auto obj = Make();
    copy = obj->WorkingCopy();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.compare(0, root_.Path("/tmp/param.cgi.").size(), root_.Path("/tmp/param.cgi.")), 0);
    struct stat st;
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    // Owner-only access matters here because the copied configuration holds a password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Slurp(copy), kConfText);
  }
  EXPECT_FALSE(Exists(copy));
}

TEST_F(XmlObjectTest, TakenWorkingCopyNamesAreNeverReused) {
  // Nine names in ten are taken (by files and dangling links): the object
  // draws again until it finds a free one and leaves the others alone.
  for (int i = 1; i <= 10000; ++i) {
    // Leaves 4001 to 5000 free, 1000 names out of 10000, which is the range the drawn number is
    // checked against below.
    if (i > 4000 && i <= 5000) continue;
    std::string p = root_.Path("/tmp/param.cgi." + std::to_string(i));
    // Odd numbers become files and even ones dangling links. A creation that followed such a link
    // would make /nonexistent, hence the check for it at the end.
    if (i % 2) pgtest::WriteFile(p, "taken"); else ASSERT_EQ(::symlink("/nonexistent", p.c_str()), 0);
  }
  CTestXML obj;
  const std::string prefix = root_.Path("/tmp/param.cgi.");
  ASSERT_EQ(obj.WorkingCopy().compare(0, prefix.size(), prefix), 0);
  // atoi reads the digits after the prefix: a path ending in param.cgi.4321 gives 4321.
  int n = std::atoi(obj.WorkingCopy().c_str() + prefix.size());
  EXPECT_GT(n, 4000);
  EXPECT_LE(n, 5000);
  EXPECT_EQ(Slurp(obj.WorkingCopy()), kConfText);
  EXPECT_EQ(Slurp(root_.Path("/tmp/param.cgi.1")), "taken");
  EXPECT_FALSE(Exists("/nonexistent"));
}

TEST_F(XmlObjectTest, UpdateResults) {
  auto obj = Make();
  struct Case { const char* name; const char* value; int want; };
  // The rows run in order on one object, so earlier ones set the state for later ones: Test/Fps
  // goes from 30 to 25, and the same 25 is then unchanged.
  const Case cases[] = {
      {"Test/Fps", "25", PG_OK},
      {"Test/Fps", "25", PG_UNCHANGED},          // now stored
      {"Test/Mode", "auto", PG_UNCHANGED},       // equal to the file
      {"Test/OnOff", "maybe", PG_E_INVALIDARG},  // validator refuses
      {"Test/OnOff", "off", PG_OK},
      {"Test/Missing", "1", PG_UNCHANGED},       // path not in the file
      {"Test/Fps", "", PG_NOT_HANDLED},          // empty value
      {"Test/Unknown", "1", PG_NOT_HANDLED},
      {nullptr, "1", PG_NOT_HANDLED},
      {"Test/Fps", nullptr, PG_NOT_HANDLED},
      {"Test/Cred/Password", "********", PG_UNCHANGED},  // the mask keeps the secret
      {"Test/Text", "x/y/z", PG_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "=" + (c.value ? c.value : "(null)"));
    EXPECT_EQ(obj->Update(c.name, c.value), c.want);
  }
  char buf[64];
  // Query writes through the pointer into the caller's buffer. The same p serves again for the
  // second query, whose text must start at buf[0] once more.
  char* p = buf;
  ASSERT_EQ(obj->Query("Test/Cred/Password", &p), PG_OK);
  EXPECT_STREQ(buf, "s3cret");
  ASSERT_EQ(obj->Query("Test/Text", &p), PG_OK);
  EXPECT_STREQ(buf, "x/y/z");
  EXPECT_EQ(obj->Query("Test/Nope", &p), PG_E_INVALIDARG);
  std::string path;
  EXPECT_EQ(obj->ConfPath("Test/H264/GOP", path), PG_OK);
  EXPECT_EQ(path, "/root/enc/gop");
}

TEST_F(XmlObjectTest, RefusedAndUnchangedValuesLeaveTheObjectUnmodified) {
  auto obj = Make();
  EXPECT_EQ(obj->Update("Test/OnOff", "yes"), PG_E_INVALIDARG);
  EXPECT_EQ(obj->Update("Test/Mode", "auto"), PG_UNCHANGED);
  EXPECT_EQ(obj->IsModified(), 0);
  FifoReader fifo(root_);
  // With nothing modified, Submit must neither alter the working copy nor send a record.
  obj->Submit();
  EXPECT_EQ(Slurp(obj->WorkingCopy()), kConfText);
  EXPECT_EQ(fifo.Drain(), "");
}

TEST_F(XmlObjectTest, ListingNestsEscapesAndMasks) {
  auto obj = Make();
  // Text already in the string must survive, since a listing is appended.
  std::string out = "keep\n";
  EXPECT_EQ(obj->ListParams(out, "Test"), 0);
  // The prefix Test is dropped from the output, and Test/H264/GOP and Test/H264/QT share one H264
  // element. A path with no element lists as Unknown, and the password shows as the same mask that
  // Update answers with PG_UNCHANGED.
  EXPECT_EQ(out,
            "keep\n"
            "<Fps>30</Fps>\n"
            "<H264>\n"
            "  <GOP>30</GOP>\n"
            "  <QT>1</QT>\n"
            "</H264>\n"
            "<Mode>auto</Mode>\n"
            "<OnOff>on</OnOff>\n"
            "<Missing>Unknown</Missing>\n"
            "<Cred>\n"
            "  <User>admin</User>\n"
            "  <Password>********</Password>\n"
            "</Cred>\n"
            "<Text>a &amp; b &lt;c&gt;</Text>\n");
  std::string none;
  // A null prefix is an error (-1), while one that matches no row is a success that adds nothing.
  EXPECT_EQ(obj->ListParams(none, nullptr), -1);
  EXPECT_EQ(obj->ListParams(none, "Other"), 0);
  EXPECT_EQ(none, "");
}

TEST_F(XmlObjectTest, MissingConfigurationListsUnknownAndTakesNoChange) {
  CTestXML obj('X', "/etc/conf.d/absent.xml");
  EXPECT_EQ(obj.WorkingCopy(), "");
  EXPECT_EQ(obj.Init(), -1);
  std::string out;
  obj.ListParams(out, "Test");
  EXPECT_NE(out.find("<Fps>Unknown</Fps>"), std::string::npos);
  // Without a stored password the mask must not appear, as it would suggest that one is set.
  EXPECT_EQ(out.find("********"), std::string::npos);
  EXPECT_TRUE(root_.TmpFiles().empty());

  pgtest::WriteFile(root_.Path("/etc/conf.d/broken.xml"), "<root><a></root>");
  // This file exists but does not parse, because its inner element is not closed. Without a
  // handle, Update answers as it does for a path that is not in the file.
  CTestXML broken('X', "/etc/conf.d/broken.xml");
  EXPECT_EQ(broken.Init(), PG_E_FAIL);
  EXPECT_EQ(broken.Handle(), nullptr);
  EXPECT_EQ(broken.Update("Test/Fps", "1"), PG_UNCHANGED);
}

TEST_F(XmlObjectTest, SubmitWritesTheCopyAndHandsItOff) {
  FifoReader fifo(root_);
  auto obj = Make('Q');
  ASSERT_EQ(obj->Update("Test/Fps", "12"), PG_OK);
  obj->Submit();
  std::string copy = obj->WorkingCopy();
  std::string want(kConfText);
  // Seven characters, <fps>30, become <fps>12; every other byte must match the original text.
  want.replace(want.find("<fps>30"), 7, "<fps>12");
  EXPECT_EQ(Slurp(copy), want);
  // A record is the object's code, a space, the hand-off path, then a space, a dollar sign and a
  // newline.
  EXPECT_EQ(fifo.Drain(), "Q " + copy + ".tmp $\n");
  EXPECT_EQ(Slurp(copy + ".tmp"), want);
  struct stat st;
  ASSERT_EQ(::stat((copy + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The hand-off file is still there: the next Submit sends nothing.
  obj->Submit();
  EXPECT_EQ(fifo.Drain(), "");
}

TEST_F(XmlObjectTest, NoCodeOrNoFifoMeansNoRecordAndNoHandOff) {
  {
    FifoReader fifo(root_);
    // Without a code the change is still stored in the working copy, but no hand-off file is made,
    // since no record would name it.
    auto obj = Make(NOTIFY_NONE);
    ASSERT_EQ(obj->Update("Test/Fps", "12"), PG_OK);
    obj->Submit();
    EXPECT_NE(Slurp(obj->WorkingCopy()).find("<fps>12</fps>"), std::string::npos);
    EXPECT_EQ(fifo.Drain(), "");
    EXPECT_FALSE(Exists(obj->WorkingCopy() + ".tmp"));
  }
  ::unlink(root_.Path("/tmp/sys_mgr.fifo").c_str());
  // A code alone is not enough: with the fifo gone, Submit must not leave a hand-off file that no
  // record announces.
  auto obj = Make('Q');
  ASSERT_EQ(obj->Update("Test/Fps", "12"), PG_OK);
  obj->Submit();
  EXPECT_FALSE(Exists(obj->WorkingCopy() + ".tmp"));
}

TEST(SecretNames, LastSegmentDecides) {
  struct Case { const char* name; bool secret; };
  // Only the text after the last slash counts, and it must match in full: Password/User and
  // Network/PasswordHint are not secret. Key1 and Key4 are secret, but Key5 is not.
  const Case cases[] = {
      {"DDNS/Password", true},         {"Network/PPPOE/Password", true}, {"Wireless/WPA/PreSharedKey", true},
      {"Wireless/WEP/Key1", true},     {"Wireless/WEP/Key4", true},      {"Wireless/WEP/Key5", false},
      {"Network/PasswordHint", false}, {"Password/User", false},         {"Password", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretName(c.name), c.secret);
  }
  EXPECT_EQ(EscapeXml("plain text 1/2"), "plain text 1/2");
  EXPECT_EQ(EscapeXml("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
}

// ------------------------------------------------ shared video configuration

class VideoObj : public CVencConfBase {};

// The reload flag belongs to the class and would carry over from one test to the next, so it is
// cleared on both sides.
class VencConfTest : public ::testing::Test {
 protected:
  void SetUp() override { CVencConfBase::ResetReloadFlag(); }
  void TearDown() override { CVencConfBase::ResetReloadFlag(); }
  std::string Switch(const std::string& conf, const char* path) {
    return pgtest::StoreValue(conf, path);
  }
  TempCameraRoot root_;
};

TEST_F(VencConfTest, ObjectsOnSeveralThreadsShareOneHandleSafely) {
  pgtest::WriteFile(root_.Path("/etc/conf.d/c0/venc_conf.xml"),
                    "<root><venc_master><switch>1</switch></venc_master></root>\n");
  // The handle and its count belong to the process: objects made and
  // dropped on several threads at once must agree on them.
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each of the four threads makes and drops 2000 objects, so the count may fall to zero and
    // rise again many times. The threads just count failures; the main thread checks the total
    // after the joins.
    threads.emplace_back([&missing] {
      for (int i = 0; i < 2000; ++i) {
        VideoObj obj;
        if (obj.GetConfValue("/root/venc_master/switch") == nullptr) ++missing;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(CVencConfBase::RefCount(), 0);
}

TEST_F(VencConfTest, FlipsAndHandsOffWhenTheLastObjectGoes) {
  FifoReader fifo(root_);
  pgtest::WriteFile(root_.Path("/etc/conf.d/c0/venc_conf.xml"),
                    "<root><venc_motion><switch>1</switch></venc_motion>"
                    "<venc_videoin><switch>2</switch></venc_videoin>"
                    "<venc_encoder><encoder id='0'><switch>0</switch></encoder></venc_encoder></root>\n");
  // Raw pointers let the test drop the objects one at a time and look at the fifo in between.
  auto* a = new VideoObj;
  auto* b = new VideoObj;
  EXPECT_EQ(CVencConfBase::RefCount(), 2);
  // The motion switch goes from 1 to 0 and the video-input switch from 2 to 1, so a flip is not a
  // plain zero or non-zero negation.
  a->UpdateConf(VM_MOTION);
  a->UpdateConf(VM_VIDEOIN);
  b->UpdateConf(VM_ENCODER4);  // no switch: nothing
  b->UpdateConf(VM_SNAP);      // no such element: nothing
  // b reads what a changed, as both work on the one shared handle.
  EXPECT_STREQ(b->GetConfValue("/root/venc_motion/switch"), "0");
  EXPECT_STREQ(b->GetConfValue("/root/venc_videoin/switch"), "1");
  delete a;
  // One object is left, so nothing may be sent yet.
  EXPECT_EQ(fifo.Drain(), "");
  delete b;
  EXPECT_EQ(CVencConfBase::RefCount(), 0);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);  // no encoder changed: no "U"
  EXPECT_EQ(recs[0].compare(0, 2, "V "), 0);
  std::string handoff = pgtest::RecordPath(recs[0]);
  EXPECT_EQ(handoff.compare(0, root_.Path("/tmp/venc_conf.xml.").size(), root_.Path("/tmp/venc_conf.xml.")), 0);
  EXPECT_EQ(handoff.substr(handoff.size() - 4), ".tmp");
  EXPECT_EQ(Switch(handoff, "/root/venc_motion/switch"), "0");
  EXPECT_EQ(Switch(handoff, "/root/venc_videoin/switch"), "1");
  EXPECT_FALSE(Exists(handoff.substr(0, handoff.size() - 4)));  // temporary copy deleted
  // The file itself is the system manager's business.
  EXPECT_EQ(Switch(root_.Path("/etc/conf.d/c0/venc_conf.xml"), "/root/venc_motion/switch"), "1");
}

TEST_F(VencConfTest, EncoderFlipSendsTheReloadAfterTheHandOff) {
  FifoReader fifo(root_);
  {
    VideoObj a;
    a.UpdateConf(VM_ENCODER0);
    EXPECT_STREQ(a.GetConfValue("/root/venc_encoder/encoder[@id='0']/switch"), "1");
  }
  auto recs = fifo.Records();
  // The V record announces the hand-off and must come first; the U record carries no path and asks
  // for the reload, which depends on the file handed over before it.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(recs[1], "U $");
}

TEST_F(VencConfTest, HandOffKeepsWhatTheFileGainedMeanwhileAndFlipsEachModuleOnce) {
  // Read when the first object was made; then another writer of this request
  // flips the motion switch in the file itself. Two objects ask for the
  // video-input switch, one of them twice.
  FifoReader fifo(root_);
  const std::string conf = root_.Path("/etc/conf.d/c0/venc_conf.xml");
  pgtest::WriteFile(conf, "<root><venc_master><switch>0</switch></venc_master>"
                          "<venc_videoin><switch>0</switch></venc_videoin>"
                          "<venc_motion><switch>0</switch></venc_motion></root>\n");
  {
    VideoObj a;
    VideoObj b;
    // Both objects exist by now, and the tree they share was read with 0 for motion. The hand-off
    // has to end up with 1, so the flips must be applied to the file's current content and not to
    // the tree read earlier.
    pgtest::WriteFile(conf, "<root><venc_master><switch>0</switch></venc_master>"
                            "<venc_videoin><switch>0</switch></venc_videoin>"
                            "<venc_motion><switch>1</switch></venc_motion></root>\n");
    a.UpdateConf(VM_VIDEOIN);
    b.UpdateConf(VM_VIDEOIN);
    b.UpdateConf(VM_VIDEOIN);
    a.UpdateConf(VM_MASTER);
    EXPECT_STREQ(a.GetConfValue("/root/venc_videoin/switch"), "1");
  }
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  const std::string handoff = pgtest::RecordPath(recs[0]);
  EXPECT_EQ(Switch(handoff, "/root/venc_motion/switch"), "1");  // the other writer's flip stays
  EXPECT_EQ(Switch(handoff, "/root/venc_videoin/switch"), "1");
  EXPECT_EQ(Switch(handoff, "/root/venc_master/switch"), "1");
}

TEST_F(VencConfTest, NothingFlippedNothingSent) {
  FifoReader fifo(root_);
  { VideoObj a; }
  // Making and dropping an object without a flip leaves neither a record nor a temporary file.
  EXPECT_EQ(fifo.Drain(), "");
  EXPECT_TRUE(root_.TmpFiles().empty());
}

// ------------------------------------------------------ values and sweeping

TEST(CleanValues, OnlyUtf8WithoutControlCharacters) {
  struct Case {
    const char* value;
    bool clean;
  };
  // The literal with \x01 is split because the hex escape would otherwise swallow the b as a
  // further digit. Several rows sit on borders: C0 AF would decode to 0x2F, a slash, in two bytes
  // where one is enough; ED A0 80 is U+D800; F4 90 80 80 is U+110000. C2 85 is a control character
  // while C2 A0 is not, and U+FFFE and U+FFFF are refused though U+FFFD passes.
  const Case cases[] = {
      {"", true},
      {"plain 1/2 & <x>", true},
      {"\xC3\xA9t\xC3\xA9", true},                   // été
      {"\xE2\x82\xAC \xF0\x9F\x93\xB7", true},     // euro sign, camera emoji
      {"\xC2\xA0", true},                             // no-break space
      {"a\x01" "b", false},
      {"tab\there", false},
      {"line\n", false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},
      {"caf\xE9", false},                              // Latin-1
      {"\xC0\xAF", false},                            // overlong "/"
      {"\xE0\x80\xAF", false},                        // overlong
      {"\xED\xA0\x80", false},                        // surrogate
      {"\xF4\x90\x80\x80", false},                    // past U+10FFFF
      {"\xEF\xBF\xBE", false},                        // U+FFFE
      {"\xEF\xBF\xBF", false},                        // U+FFFF
      {"\xEF\xBF\xBD", true},                         // U+FFFD
      {"cut\xE2\x82", false},
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsCleanValue(c.value), c.clean);
  }
}

TEST_F(XmlObjectTest, ValuesThatWouldSpoilTheFileAreRefused) {
  auto obj = Make();
  // Test/Fps has no validator and Test/Mode has one, yet both refuse these values, so the check
  // does not depend on the table naming a validator.
  for (const char* v : {"a\x01" "b", "caf\xE9", "x\x7F", "\xED\xA0\x80"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(obj->Update("Test/Fps", v), PG_E_INVALIDARG);
    EXPECT_EQ(obj->Update("Test/Mode", v), PG_E_INVALIDARG);
  }
  EXPECT_EQ(obj->IsModified(), 0);
  // Clean UTF-8 is enough for a row without a validator; nothing here asks for a number.
  EXPECT_EQ(obj->Update("Test/Fps", "\xC3\xA9"), PG_OK);
}

TEST_F(XmlObjectTest, SweepTakesOnlyStaleUnlockedFilesOfDeadAgents) {
  // A minute past the limit keeps the result clear of the exact border.
  const long age = STALE_FILE_AGE + 60;
  struct Case {
    const char* name;
    long age;
    bool swept;
  };
  // The names follow strict patterns: a number from 1 to 10000 without a leading zero, then
  // nothing or a known suffix. Names with a leading dot need a last part of six characters, so
  // Ab3dEf goes and Ab3dE stays. The .http.conf suffix counts for param.cgi but not for
  // venc_conf.xml.
  const Case cases[] = {
      {"param.cgi.17", age, true},
      {"param.cgi.17.tmp", age, true},
      {"param.cgi.18.http.conf", age, true},
      {"param.cgi.18.http.conf.tmp", age, true},
      {".param.cgi.19.Ab3dEf", age, true},
      {".param.cgi.19.tmp.Zz09aa", age, true},
      {"venc_conf.xml.20", age, true},
      {"venc_conf.xml.20.tmp", age, true},
      {".venc_conf.xml.21.q1w2e3", age, true},
      {"param.cgi.10000", age, true},
      {"param.cgi.1", age, true},
      {"param.cgi.22", 5, false},               // too young: its owner may be starting
      {"param.cgi.0", age, false},
      {"param.cgi.10001", age, false},
      {"param.cgi.017", age, false},
      {"param.cgi.5x", age, false},
      {"param.cgi.", age, false},
      {"param.cgi.23.bak", age, false},
      {"venc_conf.xml.24.http.conf", age, false},
      {".param.cgi.25.Ab3dE", age, false},
      {"param.cgi.26.XYZ", age, false},
      {"notes.txt", age, false},
  };
  for (const Case& c : cases) {
    pgtest::WriteFile(root_.Path(std::string("/tmp/") + c.name), "left");
    // Ageing comes after the write, which would otherwise reset the time.
    AgeFile(root_.Path(std::string("/tmp/") + c.name), c.age);
  }
  // Old but not a plain file of ours, or still held by a living owner.
  ASSERT_EQ(::symlink("/nonexistent", root_.Path("/tmp/param.cgi.30").c_str()), 0);
  AgeFile(root_.Path("/tmp/param.cgi.30"), age);
  ASSERT_EQ(::mkdir(root_.Path("/tmp/param.cgi.31").c_str(), 0700), 0);
  AgeFile(root_.Path("/tmp/param.cgi.31"), age);
  pgtest::WriteFile(root_.Path("/tmp/param.cgi.32"), "someone else's");
  // Giving a file to another user needs root rights on Linux; without them this ASSERT ends the
  // test.
  ASSERT_EQ(::chown(root_.Path("/tmp/param.cgi.32").c_str(), 4321, 4321), 0);
  AgeFile(root_.Path("/tmp/param.cgi.32"), age);
  pgtest::WriteFile(root_.Path("/tmp/param.cgi.33"), "in use");
  AgeFile(root_.Path("/tmp/param.cgi.33"), age);
  int held = ::open(root_.Path("/tmp/param.cgi.33").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so a separate open of the same file meets the
  // lock even inside one process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  int want = 0;
  for (const Case& c : cases) want += c.swept ? 1 : 0;
  // Eleven rows are marked as swept, so the result must be 11; the four extra entries add nothing.
  EXPECT_EQ(SweepStaleFiles(STALE_FILE_AGE), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(root_.Path(std::string("/tmp/") + c.name)), !c.swept);
  }
  for (const char* kept : {"param.cgi.30", "param.cgi.31", "param.cgi.32", "param.cgi.33"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(Exists(root_.Path(std::string("/tmp/") + kept)));
  }
  // Its owner gone, the file goes with the next sweep.
  ::close(held);
  EXPECT_EQ(SweepStaleFiles(STALE_FILE_AGE), 1);
  EXPECT_FALSE(Exists(root_.Path("/tmp/param.cgi.33")));
}

TEST_F(XmlObjectTest, ALivingObjectKeepsItsFilesThroughASweep) {
  FifoReader fifo(root_);
  auto obj = Make('Q');
  const std::string copy = obj->WorkingCopy();
  // Old enough to be swept, the copy is now kept by the object's hold on it and not by its age.
  AgeFile(copy, STALE_FILE_AGE + 60);
  EXPECT_EQ(SweepStaleFiles(STALE_FILE_AGE), 0);
  ASSERT_TRUE(Exists(copy));
  // The store replaces the working copy on Submit; the new file is held too.
  ASSERT_EQ(obj->Update("Test/Fps", "12"), PG_OK);
  obj->Submit();
  // The replaced file is new, so without ageing it would be kept for its youth and prove nothing
  // about the hold.
  AgeFile(copy, STALE_FILE_AGE + 60);
  EXPECT_EQ(SweepStaleFiles(STALE_FILE_AGE), 0);
  EXPECT_TRUE(Exists(copy));
  EXPECT_NE(Slurp(copy).find("<fps>12</fps>"), std::string::npos);
  // The hand-off is the system manager's now: once old, it is swept.
  EXPECT_EQ(fifo.Drain(), "Q " + copy + ".tmp $\n");
  AgeFile(copy + ".tmp", STALE_FILE_AGE + 60);
  // The count of 1 is the hand-off file; the working copy, just as old, stays held.
  EXPECT_EQ(SweepStaleFiles(STALE_FILE_AGE), 1);
  EXPECT_FALSE(Exists(copy + ".tmp"));
  EXPECT_TRUE(Exists(copy));
}

TEST_F(XmlObjectTest, TheLastFreeWorkingCopyNameIsFound) {
  // With 9999 of 10000 names taken, a few random draws could miss 7777, so the search must be able
  // to cover the whole range.
  for (int i = 1; i <= 10000; ++i)
    if (i != 7777) pgtest::WriteFile(root_.Path("/tmp/param.cgi." + std::to_string(i)), "taken");
  {
    CTestXML obj;
    EXPECT_EQ(obj.WorkingCopy(), root_.Path("/tmp/param.cgi.7777"));
    EXPECT_FALSE(obj.CopyFailed());
    // obj still holds 7777, so no name is left: the path is empty, and CopyFailed tells this apart
    // from a missing source file.
    CTestXML none;
    EXPECT_EQ(none.WorkingCopy(), "");
    EXPECT_TRUE(none.CopyFailed());
    CTestXML absent('X', "/etc/conf.d/absent.xml");  // no file: nothing to fail
    EXPECT_FALSE(absent.CopyFailed());
  }
  // A hand-off file left under a free name keeps that name unused: its own
  // hand-off could not be made.
  pgtest::WriteFile(root_.Path("/tmp/param.cgi.7777.tmp"), "left");
  // The object in the scope above has released 7777 by now, so just the .tmp file stands in the
  // way.
  CTestXML obj;
  EXPECT_EQ(obj.WorkingCopy(), "");
}

}  // namespace
