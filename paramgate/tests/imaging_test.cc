// Video group: video master, video input, light sensor and sensor pieces,
// status files, ISP template, model variants.
#include "qxvideo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "paramgate.h"
#include "pg_store_util.h"
#include "pg_test_util.h"
#include "vencmaster.h"

namespace {

using pgtest::FifoReader;
using pgtest::RecordPath;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

using pgtest::StoreValue;

std::string HandleValue(const CXMLObjct& obj, const char* path) {
  const char* v = XmlMgr_GetConfValue(obj.Handle(), path);
  return v ? v : "<none>";
}

// Builds an object through the class's own factory and hands ownership to the caller. Objects made
// this way are used at once, while those declared directly in a test, such as MasterWithLimits,
// need their own Init() call.
template <class T>
std::unique_ptr<T> Make() {
  // The downcast is unchecked, so T must be the very class whose factory creates the object.
  return std::unique_ptr<T>(static_cast<T*>(T::CREATE_XMLOBJ_FUNC()));
}

// Files under a folder whose names begin with "." (left-over temporaries).
std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // directory_iterator skips "." and "..", so a clean folder gives an empty list and the callers
    // can simply test empty().
    if (n[0] == '.') names.push_back(n);
  }
  return names;
}

// gtest builds a new fixture object for each test, so root_ gives each one its own camera tree.
// The reload flag belongs to the class rather than to an object and would outlive a test, hence
// the reset on both sides.
class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override { CVencConfBase::ResetReloadFlag(); }
  void TearDown() override { CVencConfBase::ResetReloadFlag(); }
  std::string Status(const char* camera) { return Slurp(root_.Path(camera)); }
  // Constructed before SetUp() and destroyed after TearDown(), so the tree exists for the whole
  // test body. Some tests declare a further TempCameraRoot inside a loop to start each case from a
  // fresh tree.
  TempCameraRoot root_;
};

const char kMaster[] = "/etc/conf.d/c0/vencmaster_conf.xml";
const char kManualRed[] = "/root/venc_master/isp/white_balance/mode[@id='Manual']/Red_Gain";
const char kManualGreen[] = "/root/venc_master/isp/white_balance/mode[@id='Manual']/Green_Gain";
const char kManualBlue[] = "/root/venc_master/isp/white_balance/mode[@id='Manual']/Blue_Gain";

// ------------------------------------------------------ sensor value codes

TEST_F(ImagingTest, SensorSettingsAreStoredAsCodesAndListedAsWords) {
  // name and value go into Update(), code is what must then be stored, and listed is the fragment
  // ListParams() must give back for that code.
  struct Case { const char* name; const char* value; int result; const char* code; const char* listed; };
  // The stock codes are 2 for frequency, 1 for white balance and 1 for WDR, so "60", "Auto" and
  // "off" are no change. Words without a code, such as "55", "Daylight" or "yes", end at the same
  // stock codes. WDR runs backwards: "on" is stored as 0 and "off" as 1. Strength and shutter
  // speed are stored as given.
  const Case cases[] = {
      {"Video/Frequency", "50", PG_OK, "3", "<Frequency>50</Frequency>"},
      {"Video/Frequency", "60", PG_UNCHANGED, "2", "<Frequency>60</Frequency>"},
      {"Video/Frequency", "55", PG_UNCHANGED, "2", "<Frequency>60</Frequency>"},
      {"Video/ISP_Master/AWB/Mode", "SunLight", PG_OK, "7", "<Mode>SunLight</Mode>"},
      {"Video/ISP_Master/AWB/Mode", "IncandescentLight", PG_OK, "2", "<Mode>IncandescentLight</Mode>"},
      {"Video/ISP_Master/AWB/Mode", "CoolWhiteFluorescentLight", PG_OK, "5", "<Mode>CoolWhiteFluorescentLight</Mode>"},
      {"Video/ISP_Master/AWB/Mode", "SunShade", PG_OK, "9", "<Mode>SunShade</Mode>"},
      {"Video/ISP_Master/AWB/Mode", "Auto", PG_UNCHANGED, "1", "<Mode>Auto</Mode>"},
      {"Video/ISP_Master/AWB/Mode", "Daylight", PG_UNCHANGED, "1", "<Mode>Auto</Mode>"},
      {"Video/ISP_Master/WDR/Enable", "on", PG_OK, "0", "<WDR>\n    <Enable>on</Enable>\n  </WDR>"},
      {"Video/ISP_Master/WDR/Enable", "off", PG_UNCHANGED, "1", "<WDR>\n    <Enable>off</Enable>\n  </WDR>"},
      {"Video/ISP_Master/WDR/Enable", "yes", PG_UNCHANGED, "1", "<WDR>\n    <Enable>off</Enable>\n  </WDR>"},
      {"Video/ISP_Master/AE/Strength", "70", PG_OK, "70", "<Strength>70</Strength>"},
      {"Video/Shutter/Speed", "60", PG_OK, "60", "<Speed>60</Speed>"},
  };
  const char* const paths[] = {"FlickerMode", "AWB", "WDR", "AETarget", "PModeShutter"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // A new object per case reads the stock file again. Nothing is submitted, so the code 3 stored
    // by the "50" case is gone when "60" is expected to be PG_UNCHANGED.
    auto isp = Make<CAITISP>();
    EXPECT_EQ(isp->Update(c.name, c.value), c.result);
    std::string stored;
    for (const char* p : paths) {
      // Picks the one element that belongs to the setting by a piece of its name; a name that
      // matches none of the four tests is the shutter speed. For "Video/ISP_Master/AWB/Mode" just
      // the pass with p equal to "AWB" reads a value. A new case for another setting needs its own
      // branch here, or it would be compared with PModeShutter.
      if (std::strstr(c.name, "Frequency") ? !std::strcmp(p, "FlickerMode")
          : std::strstr(c.name, "AWB")     ? !std::strcmp(p, "AWB")
          : std::strstr(c.name, "WDR")     ? !std::strcmp(p, "WDR")
          : std::strstr(c.name, "AE/")     ? !std::strcmp(p, "AETarget")
                                           : !std::strcmp(p, "PModeShutter"))
        stored = HandleValue(*isp, (std::string("/root/Sensor[@id='0']/") + p).c_str());
    }
    EXPECT_EQ(stored, c.code);
    std::string out;
    EXPECT_EQ(isp->ListParams(out, "Video"), 0);
    // The WDR fragments include the surrounding element because Shutter has an <Enable> of its own
    // in the same listing.
    EXPECT_NE(out.find(c.listed), std::string::npos) << out;
  }
}

// The way back from code to word is wider than the way in. White balance words are stored as 2, 5,
// 7 and 9, but the neighbours 3, 4, 6 and 8 are listed with the same words. Text that is no known
// code, including "2x" and the empty string, must come out unaltered.
TEST_F(ImagingTest, StoredSensorCodesOutsideTheTablesAreListedAsStored) {
  struct Case { const char* element; const char* code; const char* listed; };
  const Case cases[] = {
      {"AWB", "3", "<Mode>IncandescentLight</Mode>"}, {"AWB", "4", "<Mode>CoolWhiteFluorescentLight</Mode>"},
      {"AWB", "6", "<Mode>SunLight</Mode>"},          {"AWB", "8", "<Mode>SunShade</Mode>"},
      {"AWB", "0", "<Mode>0</Mode>"},                 {"AWB", "12", "<Mode>12</Mode>"},
      {"AWB", "2x", "<Mode>2x</Mode>"},               {"FlickerMode", "5", "<Frequency>5</Frequency>"},
      {"FlickerMode", "", "<Frequency></Frequency>"}, {"WDR", "0", "<Enable>on</Enable>"},
      {"WDR", "2", "<Enable>2</Enable>"},
      {"AWB", "4294967299", "<Mode>4294967299</Mode>"},  // not code 3 cut to 32 bits
      {"AWB", "99999999999999999999", "<Mode>99999999999999999999</Mode>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + "=" + c.code);
    auto isp = Make<CAITISP>();
    // Writes the code straight into the store, since Update() would translate the value first and
    // could not put codes such as "12" or "2x" there.
    ASSERT_EQ(XmlMgr_SetConfValue(isp->Handle(), (std::string("/root/Sensor[@id='0']/") + c.element).c_str(), c.code),
              0);
    std::string out;
    isp->ListParams(out, "Video");
    EXPECT_NE(out.find(c.listed), std::string::npos) << out;
  }
}

TEST_F(ImagingTest, TwoSensorModelTranslatesEachSection) {
  // One object serves the whole test, so the changes add up and the full listing at the end shows
  // their sum. S0 and S1 in a name select the Sensor elements with id 0 and 1.
  auto isp = Make<CQX430AITISP>();
  struct Case { const char* name; const char* value; const char* path; const char* code; };
  const Case cases[] = {
      {"Video/S1/AWB", "SunLight", "/root/Sensor[@id='1']/AWB", "7"},
      {"Video/S0/Frequency", "50", "/root/Sensor[@id='0']/FlickerMode", "3"},
      {"Video/S1/WDR", "on", "/root/Sensor[@id='1']/WDR", "on"},  // no WDR translation here
      {"Video/S0/AEStrength", "64", "/root/Sensor[@id='0']/AETarget", "64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isp->Update(c.name, c.value), PG_OK);
    EXPECT_EQ(HandleValue(*isp, c.path), c.code);
  }
  // Sensor 1 starts out listing 50, so the 60 expected below can come only from this code 2.
  ASSERT_EQ(XmlMgr_SetConfValue(isp->Handle(), "/root/Sensor[@id='1']/FlickerMode", "2"), 0);
  std::string out;
  ASSERT_EQ(isp->ListParams(out, "Video"), 0);
  // Compares the whole text to pin the order of the elements and the separation of the sensors: S0
  // keeps Auto although S1 was set to SunLight. WDR shows its stored text on both, a plain "1" for
  // S0 and the "on" written above for S1.
  EXPECT_EQ(out,
            "<S0>\n  <WDR>1</WDR>\n  <AEStrength>64</AEStrength>\n  <AWB>Auto</AWB>\n  <Frequency>50</Frequency>\n"
            "  <Shutter>\n    <Enable>0</Enable>\n    <Speed>30</Speed>\n  </Shutter>\n  <MirrorFlip>0</MirrorFlip>\n"
            "</S0>\n"
            "<S1>\n  <WDR>on</WDR>\n  <AEStrength>50</AEStrength>\n  <AWB>SunLight</AWB>\n  <Frequency>60</Frequency>\n"
            "  <Shutter>\n    <Enable>0</Enable>\n    <Speed>30</Speed>\n  </Shutter>\n  <MirrorFlip>0</MirrorFlip>\n"
            "</S1>\n");
}

// -------------------------------------------------------------- status files

TEST_F(ImagingTest, ExposureModeLivesInItsStatusFile) {
  // A new mode in the status file is a change made (applied and logged)
  // although the master table holds no row for it.
  struct Case { const char* before; const char* value; const char* after; int modified; int result; };
  // The result depends on the mode read from the file before and the mode asked for, both brought
  // into 0 to 2 first. For "2" and then "-1" the new mode is 0, which differs, so "0" is written.
  // For "3" and then "0" both count as 0, so nothing is written and the file keeps its "3".
  const Case cases[] = {
      {"0\n", "1", "1\n", 1, PG_OK},
      {"0\n", "7", "0\n", 0, PG_NOT_HANDLED},  // out of range: 0, equal to the file's
      {"2\n", "-1", "0\n", 1, PG_OK},
      {"1\n", "2", "2\n", 1, PG_OK},
      {"3\n", "0", "3\n", 0, PG_NOT_HANDLED},  // an out-of-range file reads as 0
      {"x", "2", "2\n", 1, PG_OK},
      {nullptr, "2", "2\n", 1, PG_OK},  // no file yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before ? c.before : "(none)") + " <- " + c.value);
    // The file is removed first so that the mode left by the previous case cannot decide whether
    // this one is a change.
    const std::string file = root_.Path(EXPMODE_STATUS_FILE);
    ::unlink(file.c_str());
    if (c.before) pgtest::WriteFile(file, c.before);
    auto master = Make<CVencMaster>();
    // Not a row of the master table: the configuration keeps nothing.
    EXPECT_EQ(master->Update("Video/AE/ExpMode", c.value), c.result);
    // The object counts as modified although its configuration tree is untouched; the changed
    // status file alone is enough.
    EXPECT_EQ(master->IsModified(), c.modified);
    EXPECT_EQ(Slurp(file), c.after);
  }
}

TEST_F(ImagingTest, ExposureModeReadsTheFirstNumberOfTheFile) {
  struct Case { const char* text; int mode; };
  // Leading blanks and trailing text are tolerated. A number outside 0 to 2, a word and an empty
  // file give mode 0.
  const Case cases[] = {{"2\n", 2}, {"  1 trailing", 1}, {"3", 0}, {"-1", 0}, {"mode", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    pgtest::WriteFile(root_.Path(EXPMODE_STATUS_FILE), c.text);
    EXPECT_EQ(CVencMaster::getExpMode(), c.mode);
    // This object has had no Init(), so ExpMode() must give the file's mode without an opened
    // configuration.
    EXPECT_EQ(CVencMaster().ExpMode(), c.mode);
  }
  ::unlink(root_.Path(EXPMODE_STATUS_FILE).c_str());
  // A missing file reads as mode 0, the same as an unusable one.
  EXPECT_EQ(CVencMaster::getExpMode(), 0);
}

TEST_F(ImagingTest, MeteringGoesOnlyToItsStatusFile) {
  // The same mode again is no change and is not reported as one.
  struct Case { const char* before; const char* value; const char* file; int result; };
  // Values outside the accepted modes end as 0, so "9" over "1" is a change to "0" while "-5" over
  // "0" is none. Creating a missing file counts as a change even for "0", and so does replacing
  // "junk". Unlike the exposure mode, this file holds the digit without a newline.
  const Case cases[] = {
      {"0", "2", "2", PG_OK},          {"2", "1", "1", PG_OK},        {"1", "9", "0", PG_OK},
      {"0", "-5", "0", PG_UNCHANGED},  {"0", "abc", "0", PG_UNCHANGED}, {"1", "1", "1", PG_UNCHANGED},
      {"junk", "1", "1", PG_OK},       {nullptr, "0", "0", PG_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string file = root_.Path(EXPMETERING_STATUS_FILE);
    ::unlink(file.c_str());
    if (c.before) pgtest::WriteFile(file, c.before);
    auto master = Make<CVencMaster>();
    // Kept to show that neither Update() nor Submit() alters the working copy: metering must leave
    // no trace in the configuration, even when the result is PG_OK.
    const std::string before = Slurp(master->WorkingCopy());
    EXPECT_EQ(master->Update("Video/ISP_Master/AE/Metering", c.value), c.result);
    EXPECT_EQ(Status(EXPMETERING_STATUS_FILE), c.file);
    EXPECT_EQ(master->IsModified(), 0);
    master->Submit();
    EXPECT_EQ(Slurp(master->WorkingCopy()), before);
  }
}

// Puts a symbolic link where the status file belongs. Writing through the link would overwrite the
// file it points to; replacing the directory entry removes the link and leaves that target alone.
TEST_F(ImagingTest, StatusFilesAreReplacedWholeNeverWrittenThroughALink) {
  const std::string outside = root_.Path("/outside");
  pgtest::WriteFile(outside, "keep");
  const std::string file = root_.Path(AWBMODE_STATUS_FILE);
  ::unlink(file.c_str());
  ASSERT_EQ(::symlink(outside.c_str(), file.c_str()), 0);
  // The first call meets the link, the second the regular file that took its place. A null mode is
  // stored as "Auto", which is the text expected below.
  CVencMaster::setAWBMode("Incandescent");
  CVencMaster::setAWBMode(nullptr);
  EXPECT_EQ(Slurp(outside), "keep");
  struct stat st;
  // lstat() looks at the entry itself. stat() would follow a surviving link and report the regular
  // file behind it, so the type check would pass wrongly.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Slurp(file), "Auto\n");
  EXPECT_TRUE(DotFiles(root_.Path("/etc/conf.d")).empty());
}

// A plain TEST, because the fixture would set up a filled camera tree first.
TEST(ImagingNoConfig, SettersWithoutAFolderChangeNothingAndUpdateGoesOn) {
  // The argument false leaves out the configuration folders; the last check of the test confirms
  // that none were created along the way.
  TempCameraRoot root(false);
  EXPECT_EQ(CVencMaster::getExpMode(), 0);
  CVencMaster master;  // no configuration file: no working copy, no handle
  // Init() fails, yet the Update() calls below go on with the same object: each branch has to cope
  // with a missing handle and a status file that cannot be written.
  EXPECT_EQ(master.Init(), -1);
  // Nothing can be written, so nothing is reported as applied.
  EXPECT_EQ(master.Update("Video/AE/Metering", "1"), PG_UNCHANGED);
  // Metering and WDR level have branches that report PG_UNCHANGED when nothing could be stored.
  // Exposure mode and white balance mode have no row in the master table, so without a status
  // change they end as PG_NOT_HANDLED.
  EXPECT_EQ(master.Update("Video/ISP_Master/WDR/Level", "2"), PG_UNCHANGED);
  EXPECT_EQ(master.Update("Video/AE/ExpMode", "2"), PG_NOT_HANDLED);
  EXPECT_EQ(master.IsModified(), 0);
  EXPECT_EQ(master.Update("Video/AWB/Mode", "Incandescent"), PG_NOT_HANDLED);
  EXPECT_FALSE(pgtest::Exists(root.Path("/etc")));
}

// ------------------------------------------------------ master branches

TEST_F(ImagingTest, WdrLevelWritesTheWdrElements) {
  // Stored: off, level 1, 12. Only a level that changes an element is
  // applied and marks the group modified.
  struct Case { const char* value; const char* enable; const char* level; const char* levelvalue; int result; };
  // Level 0 and non-numeric text leave WDR off and do not touch level or levelvalue. Level 2
  // brings levelvalue 30. Other numbers, 5 and -3 here, switch WDR on at level 1 with 12; since
  // level and levelvalue already hold those, the switch is the change that makes the result PG_OK.
  const Case cases[] = {
      {"0", "off", "1", "12", PG_UNCHANGED}, {"1", "on", "1", "12", PG_OK},  {"2", "on", "2", "30", PG_OK},
      {"5", "on", "1", "12", PG_OK},         {"-3", "on", "1", "12", PG_OK}, {"x", "off", "1", "12", PG_UNCHANGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto master = Make<CVencMaster>();
    // Sets the starting level directly in the store. That does not count as a change, as the cases
    // expecting IsModified() to be 0 rely on.
    ASSERT_EQ(XmlMgr_SetConfValue(master->Handle(), "/root/venc_master/isp/wdr/level", "1"), 0);
    EXPECT_EQ(master->Update("Video/ISP_Master/WDR/Level", c.value), c.result);
    EXPECT_EQ(master->IsModified(), c.result == PG_OK ? 1 : 0);
    EXPECT_EQ(HandleValue(*master, "/root/venc_master/isp/wdr/enable"), c.enable);
    EXPECT_EQ(HandleValue(*master, "/root/venc_master/isp/wdr/level"), c.level);
    EXPECT_EQ(HandleValue(*master, "/root/venc_master/isp/wdr/levelvalue"), c.levelvalue);
  }
}

TEST_F(ImagingTest, WhiteBalancePresetIsCopiedIntoManual) {
  // A preset without a blue gain leaves Manual's blue gain as it was.
  std::string conf = Slurp(root_.Path(kMaster));
  // The 29 is the length of the searched text: 11 for the opening tag, 6 for the number and 12 for
  // the closing tag. If the stock file lost this text, find() would return npos and replace()
  // would throw, so the test cannot pass by accident.
  conf.replace(conf.find("<Blue_Gain>1.2500</Blue_Gain>"), 29, "");
  pgtest::WriteFile(root_.Path(kMaster), conf);

  // Not a row of this table: applied (and logged) only when gains were
  // copied or the status file changed. Cases run in order on one status file.
  struct Case {
    const char* value; const char* status; const char* red; const char* green; const char* blue; int result;
  };
  // "Incandescent" fills Manual with its gains and the status file with its name. "Daylight"
  // leaves blue at Manual's own 1.0000. Names that match no preset keep both the gains and the
  // status; this includes one with a quote, which must not be able to widen the preset lookup to
  // Manual. "Manual" copies onto itself, so its PG_OK rests on the status file alone.
  const Case cases[] = {
      {"Incandescent", "Incandescent\n", "0.78125", "1.0000", "1.8750", PG_OK},  // gains cut to 7 characters
      {"Daylight", "Daylight\n", "1.5625", "1.0000", "1.0000", PG_OK},
      {"Automatic", "Auto\n", "1.0000", "1.0000", "1.0000", PG_OK},  // four characters decide
      {"Nowhere", "Auto\n", "1.0000", "1.0000", "1.0000", PG_NOT_HANDLED},
      {"Cloudy' or @id='Manual", "Auto\n", "1.0000", "1.0000", "1.0000", PG_NOT_HANDLED},
      {"Cloudy                                                                                 x", "Auto\n",
       "1.0000", "1.0000", "1.0000", PG_NOT_HANDLED},  // the path would be cut
      {"Manual", "Manual\n", "1.0000", "1.0000", "1.0000", PG_OK},  // its own gains: only the status changes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case starts with Manual's stock gains of 1.0000, because the earlier copies were never
    // submitted. The status file is the one thing that carries over.
    auto master = Make<CVencMaster>();
    EXPECT_EQ(master->Update("Video/AWB/Mode", c.value), c.result);
    EXPECT_EQ(Status(AWBMODE_STATUS_FILE), c.status);
    EXPECT_EQ(HandleValue(*master, kManualRed), c.red);
    EXPECT_EQ(HandleValue(*master, kManualGreen), c.green);
    EXPECT_EQ(HandleValue(*master, kManualBlue), c.blue);
  }
}

// The fixed exposure limits and the value cut show on a table that holds
// the names (the master table itself has only the image rows).
class MasterWithLimits : public CVencMaster {
 public:
  // Adds its rows to those of the base class, so the image names keep working next to the exposure
  // and white balance names.
  void InitParamsMap(XMLPARAMSMAP& map) override {
    CVencMaster::InitParamsMap(map);
    // static keeps the rows alive after the call returns, whatever the map holds on to.
    static const _tagXMLPARAMSTABLE extra[] = {
        {"Video/AE/MaxShutter", "/root/venc_master/isp/auto_exposure/max_shutter", nullptr},
        {"Video/AE/MinShutter", "/root/venc_master/isp/auto_exposure/min_shutter", nullptr},
        {"Video/AE/MaxGain", "/root/venc_master/isp/auto_exposure/max_gain", nullptr},
        {"Video/AE/MinGain", "/root/venc_master/isp/auto_exposure/min_gain", nullptr},
        {"Video/AWB/Mode", "/root/venc_master/isp/white_balance/select_mode", nullptr},
    };
    // The count is given by hand and must match the number of rows above: a smaller one drops
    // rows, a larger one reads past the array.
    InsertParamsTable(map, extra, 5);
  }
};

TEST_F(ImagingTest, ExposureLimitsAreFixedAndOtherValuesPassThrough) {
  struct Case { const char* name; const char* value; int result; const char* stored; };
  // For the four limits the given value is replaced by a fixed one: a MaxGain of "64" is stored as
  // 512. Other values pass through but are cut to 31 characters, as the 35-digit brightness shows.
  // "Incandescent" is stored as "Manual" because its gains were copied into that preset. The two
  // white balance cases share one status file and must stay in this order.
  const Case cases[] = {
      {"Video/AE/MaxShutter", "30", PG_OK, "1"},
      {"Video/AE/MinShutter", "5", PG_OK, "1000000"},
      {"Video/AE/MaxGain", "64", PG_OK, "512"},
      {"Video/AE/MinGain", "8", PG_OK, "1"},
      {"Video/Image/Brightness", "50", PG_UNCHANGED, "50"},
      {"Video/Image/Brightness", "12345678901234567890123456789012345", PG_OK, "1234567890123456789012345678901"},
      {"Video/AWB/Mode", "Incandescent", PG_OK, "Manual"},
      {"Video/AWB/Mode", "Auto", PG_OK, "Auto"},  // the status file said Incandescent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterWithLimits master;
    master.Init();
    EXPECT_EQ(master.Update(c.name, c.value), c.result);
    EXPECT_EQ(master.IsModified(), c.result == PG_OK ? 1 : 0);
    std::string path;
    // Asks the object's own table for the element path, so the expected values above need no paths
    // of their own.
    ASSERT_EQ(master.ConfPath(c.name, path), PG_OK);
    EXPECT_EQ(HandleValue(master, path.c_str()), c.stored);
  }
  MasterWithLimits master;
  master.Init();
  // Without the check for an empty value the fixed limit would step in and store 512 although no
  // value was given.
  EXPECT_EQ(master.Update("Video/AE/MaxGain", ""), PG_NOT_HANDLED);  // empty changes nothing
  EXPECT_EQ(master.Update("Video/AE/ExpMode", ""), PG_NOT_HANDLED);
  EXPECT_EQ(master.IsModified(), 0);
}

// ----------------------------------------------------------- Video group

TEST_F(ImagingTest, EdgeStrengthSwitchesEdgeEnhancementFirst) {
  struct Case { const char* value; const char* enable; };
  // The first character decides, not the number: "05" switches enhancement off although it reads
  // as five, and "a" switches it on although it is no number.
  const Case cases[] = {{"0", "off"}, {"05", "off"}, {"4", "on"}, {"a", "on"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto video = Make<CQX420Video>();
    // Starts from a text that Update() does not write, so both "on" and "off" prove that the
    // switch was really set.
    ASSERT_EQ(XmlMgr_SetConfValue(video->VencVideoin().Handle(), "/root/venc_videoin/isp/edge_enhancement/post/enable",
                                  "unset"),
              0);
    EXPECT_EQ(video->Update("Video/ISP_VideoIn/EdgeEnhance/Strength", c.value), PG_OK);
    EXPECT_EQ(HandleValue(video->VencVideoin(), "/root/venc_videoin/isp/edge_enhancement/post/enable"), c.enable);
    // The strength itself is stored exactly as given, "05" included.
    EXPECT_EQ(HandleValue(video->VencVideoin(), "/root/venc_videoin/isp/edge_enhancement/post/strength"), c.value);
  }
}

TEST_F(ImagingTest, EdgeSwitchedByTheSameStrengthIsAChangeMade) {
  // Stored: on, strength 3. The strength stays, the switch alone changes.
  struct Case { const char* storedEnable; const char* value; int result; const char* enable; };
  // The result has to cover two elements. With "off" and "3" the strength is equal and the switch
  // turns on, which must still give PG_OK; with "on" and "3" both stay; with "on" and "0" both
  // change.
  const Case cases[] = {
      {"off", "3", PG_OK, "on"}, {"on", "3", PG_UNCHANGED, "on"}, {"on", "0", PG_OK, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storedEnable) + " <- " + c.value);
    auto video = Make<CQX420Video>();
    ASSERT_EQ(XmlMgr_SetConfValue(video->VencVideoin().Handle(), "/root/venc_videoin/isp/edge_enhancement/post/enable",
                                  c.storedEnable),
              0);
    EXPECT_EQ(video->Update("Video/ISP_VideoIn/EdgeEnhance/Strength", c.value), c.result);
    EXPECT_EQ(video->VencVideoin().IsModified(), c.result == PG_OK ? 1 : 0);
    EXPECT_EQ(HandleValue(video->VencVideoin(), "/root/venc_videoin/isp/edge_enhancement/post/enable"), c.enable);
  }
}

TEST_F(ImagingTest, EmptyValueChangesNothingInAnyPiece) {
  // Sensor names translate their value to a code, the edge strength also
  // sets the edge switch: an empty value must do neither.
  const char* const kNames[] = {
      "Video/Frequency",         "Video/ISP_Master/AWB/Mode", "Video/ISP_Master/WDR/Enable",
      "Video/ISP_Master/AE/Strength", "Video/MirrorFlip",    "Video/Shutter/Enable",
      "Video/ISP_VideoIn/EdgeEnhance/Strength", "Video/ISP_Master/WDR/Level", "Video/ISP_Master/AE/ExpMode",
      "Video/ISP_Master/AE/Metering", "Video/AWB/Mode",      "Video/Image/Brightness",
      "Video/LSensor/Mode",
  };
  // Opened before the first update so that an unexpected announcement would be caught by the final
  // Drain().
  FifoReader fifo(root_);
  const std::string metering = Status(EXPMETERING_STATUS_FILE);
  const std::string awb = Status(AWBMODE_STATUS_FILE);
  {
    // The inner block ends before the checks on the FIFO, because a group can still announce
    // something when it is destroyed.
    auto video = Make<CQX420Video>();
    auto two = Make<CQX430Video>();
    for (const char* name : kNames) {
      SCOPED_TRACE(name);
      EXPECT_EQ(video->Update(name, ""), PG_NOT_HANDLED);
    }
    for (const char* name : {"Video/S0/Frequency", "Video/S1/AWB", "Video/S0/WDR"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(two->Update(name, ""), PG_NOT_HANDLED);
    }
    // The casts give the braced list a single element type; pointers to three different classes
    // could not be deduced otherwise.
    for (const CXMLObjct* piece : {static_cast<const CXMLObjct*>(&video->AITISP()),
                                   static_cast<const CXMLObjct*>(&video->VencVideoin()),
                                   static_cast<const CXMLObjct*>(&video->VencMaster())}) {
      EXPECT_EQ(piece->IsModified(), 0);
    }
    // Submitting groups without changes must write no record, which the empty Drain() below
    // confirms.
    video->Submit();
    two->Submit();
  }
  EXPECT_EQ(fifo.Drain(), "");
  EXPECT_EQ(Status(EXPMETERING_STATUS_FILE), metering);
  EXPECT_EQ(Status(AWBMODE_STATUS_FILE), awb);
}

// The template name is read from the video configuration, and changes to the master and
// video-input settings are repeated in that template file. The other templates have to stay byte
// for byte as they were.
TEST_F(ImagingTest, TemplateNamedByTheVideoConfigurationReceivesTheChange) {
  const std::string dir = "/etc/conf.d/c0/isp_template/";
  const char* const files[] = {"isp_indoor.xml", "isp_indoorlowlux.xml", "isp_outdoor.xml", "isp_entrance.xml"};
  struct Case { const char* head; const char* file; };
  const std::string pad(240, ' ');
  // "<root>" and the padding take 246 bytes, and the opening template tag another 10, so the name
  // starts at offset 256, just past the part that is searched. Being a named string, it also keeps
  // the c_str() pointer used in the table valid.
  const std::string late = "<root>" + pad + "<template>outdoor</template></root>";
  // Names are matched with their case: "Outdoor" is as unknown as "garage" and both fall back to
  // the indoor template. An empty or absent name selects no template, so ISPTemplate() is empty
  // and no file changes.
  const Case cases[] = {
      {"<root><template>indoor</template></root>", "isp_indoor.xml"},
      {"<root><template>indoorlowlux</template></root>", "isp_indoorlowlux.xml"},
      {"<root><template>outdoor</template></root>", "isp_outdoor.xml"},
      {"<root><template>entrance</template></root>", "isp_entrance.xml"},
      {"<root><template>garage</template></root>", "isp_indoor.xml"},
      {"<root><template>Outdoor</template></root>", "isp_indoor.xml"},
      {"<root><template></template></root>", nullptr},
      {"<root><scene>outdoor</scene></root>", nullptr},
      {late.c_str(), nullptr},  // beyond the first 255 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    // A new tree per case brings back unmodified templates; otherwise the values written by one
    // case would already be present in the next.
    TempCameraRoot root;
    pgtest::WriteFile(root.Path("/etc/conf.d/c0/venc_conf.xml"), c.head);
    std::map<std::string, std::string> before;
    for (const char* f : files) before[f] = Slurp(root.Path(dir + f));
    {
      // There is no Submit() here: the template must hold the changes by the time the group is
      // gone, which is why the files are compared after this block.
      auto video = Make<CQX420Video>();
      EXPECT_EQ(video->Update("Video/Image/Brightness", "77"), PG_OK);
      EXPECT_EQ(video->Update("Video/ISP_VideoIn/DeNoise/Post/Strength", "5"), PG_OK);
      EXPECT_EQ(video->ISPTemplate(), c.file ? dir + c.file : "");
    }
    for (const char* f : files) {
      SCOPED_TRACE(f);
      std::string want = before[f];
      if (c.file && std::strcmp(f, c.file) == 0) {
        // Builds the expected text by exchanging just the characters between the tags, so a
        // template saved with other blanks or line breaks would fail the comparison.
        size_t at = want.find("<bright>");
        want.replace(at, want.find("</bright>") - at, "<bright>77");
        // The strength tag also occurs in the <pre> section. Starting at <post>, and looking for
        // the closing tag from there on, keeps the edit in the section that was changed.
        at = want.find("<normal_mode_strength>", want.find("<post>"));
        want.replace(at, want.find("</normal_mode_strength>", at) - at, "<normal_mode_strength>5");
      }
      EXPECT_EQ(Slurp(root.Path(dir + f)), want);  // layout kept, only the values differ
    }
    EXPECT_TRUE(DotFiles(root.Path(dir)).empty());
  }
}

TEST_F(ImagingTest, UnreadableTemplateIsNeverReplaced) {
  struct Case { const char* content; };  // null: no file
  // No file, XML that breaks off and an empty file. In these cases the setting itself must still
  // be accepted, while the template is left as it is.
  const Case cases[] = {{nullptr}, {"<root><venc_master>"}, {""}};
  const std::string file = root_.Path("/etc/conf.d/c0/isp_template/isp_indoor.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(none)");
    ::unlink(file.c_str());
    if (c.content) pgtest::WriteFile(file, c.content);
    {
      auto video = Make<CQX420Video>();
      EXPECT_EQ(video->Update("Video/Image/Saturation", "45"), PG_OK);  // the change itself stands
      EXPECT_EQ(HandleValue(video->VencMaster(), "/root/venc_master/isp/image_adjustment/saturation"), "45");
    }
    // Covers the first case as well: a template that was missing must not be created.
    EXPECT_EQ(pgtest::Exists(file), c.content != nullptr);
    if (c.content) {
      EXPECT_EQ(Slurp(file), c.content);
    }
  }
}

TEST_F(ImagingTest, NamesReachThePieceThatOwnsThem) {
  struct Case { const char* name; const char* value; int result; const char* file; const char* path; };
  // Rows marked PG_UNCHANGED repeat the stock value, so they show that the name found its owner
  // without modifying it. The two rows with null paths belong to no piece: an unknown name and an
  // empty value.
  const Case cases[] = {
      {"Video/LSensor/Mode", "night", PG_OK, "/etc/conf.d/lsensor.xml", "/root/LSensor/Mode"},
      {"Video/LSensor/Threshold", "40", PG_UNCHANGED, "/etc/conf.d/lsensor.xml", "/root/LSensor/LSRThreshold"},
      {"Video/MirrorFlip", "1", PG_OK, "/etc/conf.d/ait_setting.xml", "/root/Sensor[@id='0']/MirrorFlip"},
      {"Video/Image/Contrast", "50", PG_UNCHANGED, kMaster, "/root/venc_master/isp/image_adjustment/contrast"},
      {"Video/ISP_VideoIn/DeNoise/Pre/Enable", "off", PG_OK, "/etc/conf.d/c0/vencvideoin_conf.xml",
       "/root/venc_videoin/isp/denoise/pre/enable"},
      {"Video/Nothing", "1", PG_NOT_HANDLED, nullptr, nullptr},
      {"Video/LSensor/Mode", "", PG_NOT_HANDLED, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto video = Make<CQX420Video>();
    EXPECT_EQ(video->Update(c.name, c.value), c.result);
    if (c.file == nullptr) continue;
    // Maps the file in the table to the piece that holds it in memory; what is left over is the
    // master.
    CXMLObjct* owner = std::strstr(c.file, "lsensor")       ? static_cast<CXMLObjct*>(&video->LSensor())
                       : std::strstr(c.file, "ait_setting") ? static_cast<CXMLObjct*>(&video->AITISP())
                       : std::strstr(c.file, "videoin")     ? static_cast<CXMLObjct*>(&video->VencVideoin())
                                                            : static_cast<CXMLObjct*>(&video->VencMaster());
    // Comparing with the given value works because these names are stored untranslated.
    // "Video/Frequency" would not fit this table, since "50" is stored as 3.
    EXPECT_EQ(HandleValue(*owner, c.path), c.value);
    EXPECT_EQ(owner->IsModified(), c.result == PG_OK ? 1 : 0);
  }
}

TEST_F(ImagingTest, VideoListingThroughTheAgent) {
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Video"), PG_OK);
  std::string out;
  ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
  // Deleted before the checks so that the working copies are gone when the test looks for
  // left-over temporary files at the end.
  ParamGate_Delete(&h);
  // The order is fixed: master, video input, light sensor, then the sensor settings. Sensor codes
  // appear as words here, such as 60 and Auto, while the shutter switch stays a plain 0.
  EXPECT_EQ(out,
            "<Video>\n<Image>\n  <Brightness>50</Brightness>\n  <Saturation>50</Saturation>\n"
            "  <Contrast>50</Contrast>\n</Image>\n"
            "<ISP_VideoIn>\n  <DeNoise>\n    <Pre>\n      <Enable>on</Enable>\n      <Strength>2</Strength>\n"
            "    </Pre>\n    <Post>\n      <Enable>on</Enable>\n      <Strength>2</Strength>\n    </Post>\n"
            "  </DeNoise>\n  <EdgeEnhance>\n    <Enable>on</Enable>\n    <Strength>3</Strength>\n"
            "  </EdgeEnhance>\n</ISP_VideoIn>\n"
            "<LSensor>\n<Mode>auto</Mode>\n<Threshold>40</Threshold>\n<ICR_Mode>auto</ICR_Mode>\n"
            "<IR_Led>on</IR_Led>\n</LSensor>\n"
            "<Frequency>60</Frequency>\n<MirrorFlip>0</MirrorFlip>\n<ISP_Master>\n  <WDR>\n"
            "    <Enable>off</Enable>\n  </WDR>\n  <AWB>\n    <Mode>Auto</Mode>\n  </AWB>\n  <AE>\n"
            "    <Strength>50</Strength>\n  </AE>\n</ISP_Master>\n<Shutter>\n  <Enable>0</Enable>\n"
            "  <Speed>30</Speed>\n</Shutter>\n</Video>\n");
  EXPECT_TRUE(root_.TmpFiles().empty());
}

TEST_F(ImagingTest, OneSetAnnouncesEachChangedPieceThenTheVideoConfiguration) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Video"), PG_OK);
  // The sections are given in a different order from the one expected in the records, to show that
  // the announcements follow the order of the pieces and not that of the request.
  ASSERT_EQ(ParamGate_Set(h, "<root><Video><ISP_Master><AWB><Mode>SunLight</Mode></AWB></ISP_Master>"
                             "<LSensor><Mode>day</Mode></LSensor>"
                             "<ISP_VideoIn><DeNoise><Pre><Strength>4</Strength></Pre></DeNoise></ISP_VideoIn>"
                             "<Image><Brightness>60</Brightness></Image></Video></root>"),
            PG_OK);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 4u);
  struct Want { char code; const char* path; const char* value; };
  const Want want[] = {
      {'N', "/root/venc_master/isp/image_adjustment/bright", "60"},
      {'M', "/root/venc_videoin/isp/denoise/pre/normal_mode_strength", "4"},
      {'L', "/root/LSensor/Mode", "day"},
      {'T', "/root/Sensor[@id='0']/AWB", "7"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].code);
    EXPECT_EQ(recs[i][0], want[i].code);
    // A record ends in the path of a temporary file, a blank and a dollar sign; the 6 is the
    // length of that ending.
    EXPECT_EQ(recs[i].substr(recs[i].size() - 6), ".tmp $");
    // The announced copy must already hold the new value when its record arrives, because the
    // reader opens the file named in the record.
    EXPECT_EQ(StoreValue(RecordPath(recs[i]), want[i].path), want[i].value);
  }
  // The record for the video configuration must not come yet; it follows when the handle is
  // deleted.
  EXPECT_EQ(fifo.Drain(), "");
  ParamGate_Delete(&h);
  recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);  // no encoder changed: no stream-server reload
  EXPECT_EQ(recs[0][0], 'V');
  // Both switches leave their stock 0 because the master and the video input changed in the same
  // request.
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_master/switch"), "1");
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_videoin/switch"), "1");
  EXPECT_EQ(StoreValue(root_.Path("/etc/conf.d/c0/isp_template/isp_indoor.xml"),
                       "/root/venc_master/isp/image_adjustment/bright"),
            "60");
}

TEST_F(ImagingTest, CopiedPresetGainsReachTheFileWhenTheModeWasManualAlready) {
  // Stored mode Manual: the mode itself is unchanged, the Manual preset is not.
  pgtest::WriteFile(root_.Path(AWBMODE_STATUS_FILE), "Incandescent\n");
  FifoReader fifo(root_);
  // Uses the table with a row for the white balance mode, so an unchanged mode could end the
  // update as PG_UNCHANGED. The copied gains must outweigh that: "Incandescent" maps to the stored
  // "Manual", and the status file already names it, so the gains are the sole difference.
  MasterWithLimits master;
  master.Init();
  ASSERT_EQ(XmlMgr_SetConfValue(master.Handle(), "/root/venc_master/isp/white_balance/select_mode", "Manual"), 0);
  EXPECT_EQ(master.Update("Video/AWB/Mode", "Incandescent"), PG_OK);
  EXPECT_EQ(master.IsModified(), 1);
  master.Submit();
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'N');
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), kManualRed), "0.78125");
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), kManualBlue), "1.8750");
  // The same preset again changes nothing and is not reported.
  MasterWithLimits again;
  again.Init();
  ASSERT_EQ(XmlMgr_SetConfValue(again.Handle(), "/root/venc_master/isp/white_balance/select_mode", "Manual"), 0);
  // This object starts from stock gains again, so the two that the preset changes are set by hand.
  // Green needs no line, since it is 1.0000 in both the preset and Manual.
  ASSERT_EQ(XmlMgr_SetConfValue(again.Handle(), kManualRed, "0.78125"), 0);
  ASSERT_EQ(XmlMgr_SetConfValue(again.Handle(), kManualBlue, "1.8750"), 0);
  EXPECT_EQ(again.Update("Video/AWB/Mode", "Incandescent"), PG_UNCHANGED);
  EXPECT_EQ(again.IsModified(), 0);
}

TEST_F(ImagingTest, VideoAndMotionDetectionOnOneFileKeepEachOthersChanges) {
  // Both groups hand off their own working copy of the video-input file; the
  // one installed last carries both changes, and the video-input switch
  // flips once although both asked for it.
  const char* const kOrders[] = {"Video,MotionDetection", "MotionDetection,Video"};
  for (const char* groups : kOrders) {
    SCOPED_TRACE(groups);
    // Each order gets its own tree, so the second starts with the switches and values back at
    // stock.
    TempCameraRoot root;
    FifoReader fifo(root);
    void* h = nullptr;
    ASSERT_EQ(ParamGate_Create(&h, groups), PG_OK);
    ASSERT_EQ(ParamGate_Set(h, "<root><Video><ISP_VideoIn><DeNoise><Pre><Strength>4</Strength></Pre></DeNoise>"
                               "</ISP_VideoIn></Video>"
                               "<MotionDetection><W03><Active>on</Active></W03></MotionDetection></root>"),
              PG_OK);
    // Two records, one from each group. The second working copy is the one that has to carry the
    // change of the first as well, whichever group comes first.
    auto recs = fifo.Records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0][0], 'M');
    EXPECT_EQ(recs[1][0], 'M');
    const std::string last = RecordPath(recs[1]);
    EXPECT_EQ(StoreValue(last, "/root/venc_videoin/isp/denoise/pre/normal_mode_strength"), "4");
    EXPECT_EQ(StoreValue(last, "/root/venc_videoin/motion/win[@id='3']/active"), "on");
    ParamGate_Delete(&h);
    recs = fifo.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][0], 'V');
    // The switch starts at 0 and is flipped to request a reload. Flipping it once per group would
    // take it to 1 and back to 0, and the request would be lost.
    EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_videoin/switch"), "1");
    EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_motion/switch"), "1");
  }
}

TEST_F(ImagingTest, BrightnessAloneAnnouncesOnlyTheMaster) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Video"), PG_OK);
  // Contrast is sent with its stock value 50, so it adds no change, and brightness alone decides
  // what is announced.
  ASSERT_EQ(ParamGate_Set(h, "<root><Video><Image><Brightness>61</Brightness><Contrast>50</Contrast></Image>"
                             "</Video></root>"),
            PG_OK);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'N');
  ParamGate_Delete(&h);
  recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_master/switch"), "1");
  // The video input was not changed, so its switch keeps the stock 0.
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_videoin/switch"), "0");
}

// ------------------------------------------------------------ model variants

TEST_F(ImagingTest, QX410InstallsTheMasterItselfAndAnnouncesTheLightSensor) {
  FifoReader fifo(root_);
  const std::string conf = root_.Path(kMaster);
  ::chmod(conf.c_str(), 0640);
  {
    auto video = Make<CQX410Video>();
    // This model keeps the frequency as given in the master file, whereas the sensor settings of
    // the other models turn "50" into code 3.
    EXPECT_EQ(video->Update("Video/Frequency", "50"), PG_OK);
    EXPECT_EQ(video->Update("Video/Image/AutoWhiteBalance", "Manual"), PG_OK);
    EXPECT_EQ(video->Update("Video/LSensor/IR_Led", "off"), PG_OK);
    EXPECT_EQ(video->Update("Video/ISP_VideoIn/EdgeEnhance/Strength", "1"), PG_NOT_HANDLED);
    std::string out;
    ASSERT_EQ(video->ListParams(out, "Video"), 0);
    EXPECT_EQ(out,
              "<Frequency>50</Frequency>\n<Flip>off</Flip>\n<Mirror>off</Mirror>\n<Template>indoor</Template>\n"
              "<Image>\n  <AutoWhiteBalance>Manual</AutoWhiteBalance>\n  <AutoExposure>0</AutoExposure>\n"
              "  <Luminance>48</Luminance>\n  <Brightness>50</Brightness>\n  <Saturation>50</Saturation>\n"
              "  <Contrast>50</Contrast>\n</Image>\n"
              "<LSensor>\n<Mode>auto</Mode>\n<Threshold>40</Threshold>\n<ICR_Mode>auto</ICR_Mode>\n"
              "<IR_Led>off</IR_Led>\n</LSensor>\n");
    video->Submit();
    auto recs = fifo.Records();
    ASSERT_EQ(recs.size(), 1u);  // the master goes in place, without a record
    EXPECT_EQ(recs[0][0], 'L');
    EXPECT_EQ(StoreValue(conf, "/root/venc_master/setting/pline_freq"), "50");
    EXPECT_EQ(StoreValue(conf, "/root/venc_master/isp/white_balance/select_mode"), "Manual");
    // The file is replaced under its own name, so its permissions have to be carried over: the
    // 0640 set at the start must still be there.
    struct stat st;
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_TRUE(DotFiles(root_.Path("/etc/conf.d/c0")).empty());
  }
  // The record for the video configuration comes once the group has been destroyed at the end of
  // the block above.
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'V');
  EXPECT_EQ(StoreValue(RecordPath(recs[0]), "/root/venc_master/switch"), "1");
}

TEST_F(ImagingTest, QX430RoutesBySubstringAndListsSensorsFirst) {
  FifoReader fifo(root_);
  auto video = Make<CQX430Video>();
  struct Case { const char* name; const char* value; int result; };
  // Metering returns PG_OK because its status file changes, though it adds no record later. The
  // plain "Video/Frequency" has no owner on this model; the frequency is reached through S0 or S1.
  const Case cases[] = {
      {"Video/S1/AWB", "SunShade", PG_OK},
      {"Video/ISP_VideoIn/EdgeEnhance/Strength", "0", PG_OK},  // no edge switch on this model
      {"Video/LSensor/IR_Led", "off", PG_OK},
      {"Video/Image/Contrast", "60", PG_OK},
      {"Video/ISP_Master/AE/Metering", "1", PG_OK},
      {"Video/Frequency", "50", PG_NOT_HANDLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(video->Update(c.name, c.value), c.result);
  }
  // The pieces hold the changes; the group's own copy stays as read.
  EXPECT_EQ(HandleValue(*video, "/root/venc_master/isp/image_adjustment/contrast"), "50");
  std::string out;
  ASSERT_EQ(video->ListParams(out, "Video"), 0);
  EXPECT_EQ(out.compare(0, 5, "<S0>\n"), 0) << out;
  // The two sensors are told apart by their frequencies, 60 for the first and 50 for the second.
  // SunShade must appear next to 50, which shows that the update for S1 left S0 at Auto.
  EXPECT_NE(out.find("<AWB>Auto</AWB>\n  <Frequency>60</Frequency>"), std::string::npos) << out;
  EXPECT_NE(out.find("<AWB>SunShade</AWB>\n  <Frequency>50</Frequency>"), std::string::npos) << out;
  EXPECT_NE(out.find("</S1>\n<Image>\n  <Brightness>50</Brightness>\n  <Saturation>50</Saturation>\n"
                     "  <Contrast>60</Contrast>\n</Image>\n<ISP_VideoIn>\n"),
            std::string::npos)
      << out;
  // Strength 0 stands next to a switch that is still on; with CQX420Video the same value would
  // have turned it off.
  EXPECT_NE(out.find("    <Enable>on</Enable>\n    <Strength>0</Strength>\n  </EdgeEnhance>\n</ISP_VideoIn>\n"
                     "<LSensor>\n"),
            std::string::npos)
      << out;
  const std::string tail = "<IR_Led>off</IR_Led>\n</LSensor>\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(Status(EXPMETERING_STATUS_FILE), "1");
  video->Submit();
  auto recs = fifo.Records();
  // Here the sensor record comes before the light sensor, the reverse of the order CQX420Video
  // uses.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0][0], 'N');
  EXPECT_EQ(recs[1][0], 'M');
  EXPECT_EQ(recs[2][0], 'T');
  EXPECT_EQ(recs[3][0], 'L');
  EXPECT_EQ(StoreValue(RecordPath(recs[2]), "/root/Sensor[@id='1']/AWB"), "9");
  // Destroying the group is what triggers the last record, so the pointer is reset by hand before
  // the FIFO is read again.
  video.reset();
  recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'V');
  // No template on this model.
  EXPECT_EQ(StoreValue(root_.Path("/etc/conf.d/c0/isp_template/isp_indoor.xml"),
                       "/root/venc_master/isp/image_adjustment/contrast"),
            "50");
}

}  // namespace
