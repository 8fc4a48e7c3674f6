// System, Product, LED and DDNS groups (without network), fisheye layout,
// dual lens and ROI streaming groups.
#include "system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "lens.h"
#include "paramgate.h"
#include "pg_test_util.h"

namespace {

using pgtest::FifoReader;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

// GoogleTest builds a new fixture for each test, so every test starts from an unmodified copy of
// the sample tree. CAMERA_ROOT is set before the test body runs, and the body's objects are gone
// before the tree is removed.
class SystemTest : public ::testing::Test {
 protected:
  TempCameraRoot root_;
};

// Local time pinned to UTC for the test's duration.
class UtcZone {
 public:
  // The C library takes up a changed TZ for certain only after tzset(), hence the call here and
  // again once the old value is back.
  UtcZone() {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (had_) ::setenv("TZ", saved_.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Tells an unset TZ from an empty one, so that the destructor restores exactly what was there.
  bool had_;
  std::string saved_;
};

TEST_F(SystemTest, ListingShowsTheClockInPlaceOfTheStoredSetTime) {
  UtcZone utc;
  struct Case { time_t now; const char* element; };
  // The expected text is month, day, hour, minute and year, then a dot and the seconds without a
  // leading zero: 09:05:07 on 14 December 2024 gives 12 14 09 05 2024 .7, written together.
  const Case cases[] = {
      {1734167107, "<SetTime>121409052024.7</SetTime>"},   // 2024-12-14 09:05:07
      {1706745599, "<SetTime>013123592024.59</SetTime>"},  // 2024-01-31 23:59:59
      {946684800, "<SetTime>010100002000.0</SetTime>"},    // 2000-01-01 00:00:00
  };
  std::unique_ptr<CSystem> sys(static_cast<CSystem*>(CSystem::CREATE_XMLOBJ_FUNC()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    std::string out;
    // The time is passed in, so the result does not depend on when the test runs. The other values
    // come from the sample tree.
    EXPECT_EQ(sys->ListParamsAt(out, "System", c.now), 0);
    EXPECT_EQ(out,
              std::string("<Time>\n  <TimeZone>GMT+01:00</TimeZone>\n  <Mode>ntp</Mode>\n  ") + c.element +
                  "\n  <NTPServer>pool.ntp.org</NTPServer>\n  <DaylightSaving>\n    <Enable>on</Enable>\n"
                  "    <Start>03-5-0-02</Start>\n    <End>10-5-0-03</End>\n  </DaylightSaving>\n</Time>\n");
  }
  // A written SetTime goes to the file and the system manager like any value.
  FifoReader fifo(root_);
  // The fifo reader is already open at this point, so the record that follows Submit() has a
  // reader waiting for it.
  EXPECT_EQ(sys->Update("System/Time/SetTime", "061512002025.0"), PG_OK);
  sys->Submit();
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], '4');
  // The record's path is opened as it stands, without root_.Path(), so it must already include the
  // temporary root.
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<set_time>061512002025.0</set_time>"), std::string::npos);
}

TEST_F(SystemTest, FirmwareVersionScan) {
  struct Case { const char* file; const char* version; };
  const std::string longVersion(80, 'v');
  // The version ends at the first blank, so "2.1.0 build 7" gives "2.1.0". The label is matched
  // with its exact case, and markup characters are escaped in the listing. A missing label, an
  // empty value and a missing file (nullptr) all list an empty version.
  const Case cases[] = {
      {"Product: QX420\nFirmware Version: 2.1.0 build 7\n", "2.1.0"},
      {"Firmware Version: 3.0.1-rc2\n", "3.0.1-rc2"},
      {"Firmware Version: <1.0&x>\n", "&lt;1.0&amp;x&gt;"},
      {"Firmware version: 2.1.0\n", ""},
      {"Firmware Version: \n", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(no file)");
    const std::string path = root_.Path(FIRMWARE_RELEASE_FILE);
    if (c.file != nullptr) pgtest::WriteFile(path, c.file); else ::unlink(path.c_str());
    // A new object for each case, so nothing read from the previous release file can carry over.
    std::unique_ptr<CXMLObjct> product(CZUMAXML::CREATE_XMLOBJ_FUNC());
    std::string out;
    EXPECT_EQ(product->ListParams(out, "Product"), PG_OK);
    const std::string tail = std::string("<P2P>off</P2P>\n<FirmwareVersion>") + c.version + "</FirmwareVersion>";
    // The min() keeps the start position valid when the listing is shorter than the tail: the
    // whole text is then compared and the check fails plainly, where a wrapped unsigned position
    // would make substr() throw.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail);
  }
  // At most 63 characters; past the first 255 bytes nothing is seen.
  pgtest::WriteFile(root_.Path(FIRMWARE_RELEASE_FILE), "Firmware Version: " + longVersion + "\n");
  EXPECT_EQ(std::unique_ptr<CZUMAXML>(static_cast<CZUMAXML*>(CZUMAXML::CREATE_XMLOBJ_FUNC()))->FirmwareVersion(),
            longVersion.substr(0, 63));
  // The 250 marks and the newline take 251 bytes, so only "Firm" of the label falls within the
  // first 255.
  pgtest::WriteFile(root_.Path(FIRMWARE_RELEASE_FILE), std::string(250, '#') + "\nFirmware Version: 9.9\n");
  EXPECT_EQ(std::unique_ptr<CZUMAXML>(static_cast<CZUMAXML*>(CZUMAXML::CREATE_XMLOBJ_FUNC()))->FirmwareVersion(), "");
}

TEST_F(SystemTest, ProductChangesAreNeverHandedOnAndLedUsesItsCode) {
  FifoReader fifo(root_);
  // Taken before the Set, to show afterwards that the Product file has not changed by a single
  // byte.
  const std::string zuma = Slurp(root_.Path("/etc/conf.d/zuma_ui.xml"));
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Product,LED"), PG_OK);
  // The call reports PG_OK although the Product part has no effect; callers cannot tell from the
  // result that the name was not stored.
  EXPECT_EQ(ParamGate_Set(h, "<root><Product><Name>Other</Name></Product><LED><Status>off</Status></LED></root>"),
            PG_OK);
  ParamGate_Delete(&h);
  EXPECT_EQ(Slurp(root_.Path("/etc/conf.d/zuma_ui.xml")), zuma);
  auto recs = fifo.Records();
  // Two groups were set but one record arrives, and its code 'c' and file content belong to the
  // LED change.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'c');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<led>off</led>"), std::string::npos);
}

TEST_F(SystemTest, DdnsEnableTakesOnlyOnOrOff) {
  struct Case { const char* value; int result; };
  // Matching is case-sensitive, so "ON" is refused like "yes". An empty value is a separate
  // outcome, PG_NOT_HANDLED, and not an invalid argument.
  const Case cases[] = {{"yes", int(PG_E_INVALIDARG)}, {"ON", int(PG_E_INVALIDARG)}, {"on", PG_OK},
                        {"off", PG_OK}, {"", PG_NOT_HANDLED}};
  std::unique_ptr<CXMLObjct> ddns(CDDNSXML::CREATE_XMLOBJ_FUNC());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ddns->Update("DDNS/Enable", c.value), c.result);
  }
}

TEST_F(SystemTest, DdnsStatusWithoutATestableHost) {
  struct Case { const char* enable; const char* host; bool resolverCalled; };
  // The .invalid top-level domain is reserved and does not resolve, so the third case reaches the
  // resolver and still ends without a connection.
  const Case cases[] = {
      {"off", "127.0.0.1", false},  // off: no test at all
      {"on", "", false},            // no host name: no resolver call
      {"on", "host.invalid", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable) + " " + c.host);
    pgtest::WriteFile(root_.Path("/etc/conf.d/ddns.xml"),
                      std::string("<root><ddns><enable>") + c.enable +
                          "</enable><server>s</server><hostname>" + c.host +
                          "</hostname><username>u</username><password>ddns-secret</password>"
                          "<update_period>60</update_period></ddns></root>");
    std::unique_ptr<CXMLObjct> ddns(CDDNSXML::CREATE_XMLOBJ_FUNC());
    std::string out;
    testing::internal::CaptureStderr();
    // The listing succeeds even when the connection test does not; the outcome shows only in the
    // Status element.
    EXPECT_EQ(ddns->ListParams(out, "DDNS"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string tail = "<UpdatePeriod>60</UpdatePeriod>\n<Status>NoConnection</Status>";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail);
    // Whether the resolver ran is judged by its name in the captured log, so changing that log
    // text breaks this check.
    EXPECT_EQ(err.find("HostnameResolver") != std::string::npos, c.resolverCalled) << err;
    EXPECT_EQ(err.find("ddns-secret"), std::string::npos);
    EXPECT_EQ(out.find("ddns-secret"), std::string::npos);
  }
}

// ---------------------------------------------------------------- FELayout

const char kFeHead[] = "<?xml version=\"1.0\"?>\n<root>\n";

TEST_F(SystemTest, FisheyeLayoutReport) {
  struct Case { const char* fe; const char* layouts; const char* report; };
  // A layout counts only if both mount and mode match the fe element, so "Wrong" (mode 1) is
  // passed over for mode 2. P numbers follow position while ID keeps the index attribute: index 2,
  // second in the section, becomes P1 with ID 2. An empty name lists as "Unknown", numbers outside
  // the known ones or missing attributes give "unknown", and an unclosed layout contributes no
  // presets although it holds one.
  const Case cases[] = {
      {"<fe mount=\"1\" mode=\"2\">",
       "<layout mount=\"1\" mode=\"1\"><preset index=\"0\" name=\"Wrong\"></preset></layout>"
       "<layout mount=\"1\" mode=\"2\"><preset index=\"0\" name=\"Door\"></preset>"
       "<preset index=\"2\" name=\"Gate\"></preset></layout>",
       "\t<Mount>wall</Mount>\n\t<Mode>double</Mode>\n\t<Preset>\n<Counts>2</Counts>\n"
       "<P0><ID>0</ID><Name>Door</Name></P0>\n<P1><ID>2</ID><Name>Gate</Name></P1>\n</Preset>\n"},
      {"<fe mount=\"3\" mode=\"4\">", "<layout mount=\"3\" mode=\"4\"><preset index=\"1\" name=\"\"></preset></layout>",
       "\t<Mount>table</Mount>\n\t<Mode>triple</Mode>\n\t<Preset>\n<Counts>1</Counts>\n"
       "<P0><ID>1</ID><Name>Unknown</Name></P0>\n</Preset>\n"},
      {"<fe mount=\"2\" mode=\"9\">", "", "\t<Mount>Hi_FPS</Mount>\n\t<Mode>roi_triple</Mode>\n\t<Preset>\n<Counts>0</Counts>\n</Preset>\n"},
      {"<fe mount=\"7\" mode=\"11\">", "", "\t<Mount>unknown</Mount>\n\t<Mode>unknown</Mode>\n\t<Preset>\n<Counts>0</Counts>\n</Preset>\n"},
      {"<fe>", "<layout mount=\"-1\" mode=\"-1\">", "\t<Mount>unknown</Mount>\n\t<Mode>unknown</Mode>\n\t<Preset>\n<Counts>0</Counts>\n</Preset>\n"},
      {"<fe mount=\"0\" mode=\"10\">", "<layout mount=\"0\" mode=\"10\"><preset index=\"3\" name=\"Far\"></preset>",
       "\t<Mount>ceiling</Mount>\n\t<Mode>change</Mode>\n\t<Preset>\n<Counts>0</Counts>\n</Preset>\n"},  // unclosed section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fe);
    // Replaces the whole sample file, so the report can come only from this case's text.
    pgtest::WriteFile(root_.Path("/etc/fe2.xml"), std::string(kFeHead) + c.fe + "</fe>\n" + c.layouts + "\n</root>\n");
    void* h = nullptr;
    ASSERT_EQ(ParamGate_Create(&h, "FELayout"), PG_OK);
    std::string out;
    ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
    ParamGate_Delete(&h);
    EXPECT_EQ(out, std::string("<FELayout>\n") + c.report + "</FELayout>\n");
  }
}

TEST_F(SystemTest, FisheyeLayoutIsReadOnlyAndRefusesOtherGroups) {
  const std::string before = Slurp(root_.Path("/etc/fe2.xml"));
  FifoReader fifo(root_);
  std::unique_ptr<CFELayout> fe(static_cast<CFELayout*>(CFELayout::CREATE_XMLOBJ_FUNC()));
  // The change is answered with PG_UNCHANGED and not with an error; the checks below confirm that
  // Submit() then sends no record and leaves the file as it was.
  EXPECT_EQ(fe->Update("FELayout/Mount", "ceiling"), PG_UNCHANGED);
  fe->Submit();
  EXPECT_EQ(fifo.Drain(), "");
  EXPECT_EQ(Slurp(root_.Path("/etc/fe2.xml")), before);
  // A marker value: the refused calls must leave the caller's text alone, neither clearing nor
  // appending. "Felayout" differs from the real group name in one letter's case.
  std::string out = "kept";
  EXPECT_EQ(fe->ListParams(out, "Felayout"), int(PG_E_FAIL));
  EXPECT_EQ(fe->ListParams(out, nullptr), int(PG_E_FAIL));
  EXPECT_EQ(out, "kept");
  char* text = nullptr;
  // A missing file and an empty one both return 0 with no text, so the pointer, and not a negative
  // result, is what tells the caller there is nothing to parse.
  EXPECT_EQ(fe->ReadFE2XMLFile(root_.Path("/etc/none.xml").c_str(), &text), 0);
  EXPECT_EQ(text, nullptr);
  pgtest::WriteFile(root_.Path("/tmp/empty.xml"), "");
  EXPECT_EQ(fe->ReadFE2XMLFile(root_.Path("/tmp/empty.xml").c_str(), &text), 0);
  EXPECT_EQ(text, nullptr);
}

// ------------------------------------------------------ dual lens, ROI

std::string DualLensFile(const char* mount, const char* view, int firstPoint, int points) {
  // Builds a configuration holding just the points firstPoint to firstPoint + points - 1. With 92
  // and 8 these are ids 92 to 99.
  std::string text = std::string("<root><dual_lens><sew>on</sew><layout><mount>") + mount + "</mount><view>" + view +
                     "</view><resolution>1920x1080</resolution></layout><mtf><enable>off</enable></mtf><preset>";
  for (int id = firstPoint; id < firstPoint + points; ++id) {
    // Odd ids hold "true" and even ones their own id, such as "p92", so a listing that picks the
    // wrong points shows it. Selection() repeats this rule and the two must change together.
    text += "<point id='" + std::to_string(id) + "'><selected>" + (id % 2 ? "true" : "p" + std::to_string(id)) +
            "</selected></point>";
  }
  text += "</preset><autopan>";
  // The pan windows are all false and the patrol windows below all true, so mixing up the two
  // sections would show in the listing.
  for (int w = 0; w < 4; ++w) text += "<subwin" + std::to_string(w) + "><selected>false</selected></subwin" + std::to_string(w) + ">";
  text += "</autopan><autopatrol>";
  for (int w = 0; w < 4; ++w) text += "<subwin" + std::to_string(w) + "><selected>true</selected></subwin" + std::to_string(w) + ">";
  return text + "</autopatrol></dual_lens></root>\n";
}

// Builds the preset text expected for a view: four points per channel, with ids running on from
// first. The default missingFrom lies far above the ids used here, so no point counts as missing.
// These lines end in \r\n, unlike the rest of the listing.
std::string Selection(int first, int channels, int missingFrom = 1 << 30) {
  std::string s;
  char line[64];
  for (int c = 0; c < channels; ++c) {
    std::snprintf(line, sizeof line, "<Ch%02d>\r\n", c);
    s += line;
    for (int j = 0; j < 4; ++j) {
      // For Selection(92, 2), channel 1 and point 2 give 92 + 4 + 2 = 98, listed as
      // <P02>p98</P02>.
      int id = first + 4 * c + j;
      std::string v = id >= missingFrom ? "false" : (id % 2 ? "true" : "p" + std::to_string(id));
      std::snprintf(line, sizeof line, "<P%02d>%s</P%02d>\r\n", j, v.c_str(), j);
      s += line;
    }
    std::snprintf(line, sizeof line, "</Ch%02d>\r\n", c);
    s += line;
  }
  return s;
}

TEST_F(SystemTest, DualLensPresetSelection) {
  struct Case { const char* mount; const char* view; int fileFirst, filePoints; int result; std::string selection; };
  // Mount and view together fix the first id and the number of channels: wall view 6 starts at 92
  // with two channels, so it needs points 92 to 99. For table view 9 the file holds only 112 and
  // 113, so 114 and 115 must list as "false".
  const Case cases[] = {
      {"ceiling", "8", 0, 16, 0, Selection(0, 3)},    // same ids as view 4's first channels
      {"ceiling", "4", 0, 16, 0, Selection(0, 4)},
      {"wall", "6", 92, 8, 0, Selection(92, 2)},
      {"table", "9", 112, 2, 0, Selection(112, 1, 114)},  // missing points list "false"
      {"ceiling", "10", 56, 4, 0, Selection(56, 1)},
      {"ceiling", "3", 0, 4, 0, ""},                   // no channels: Temp simply goes
  };
  const std::string file = root_.Path("/etc/conf.d/duallens_conf.xml");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mount) + " view " + c.view);
    // Written before Init(), so each new object starts from this case's file.
    pgtest::WriteFile(file, DualLensFile(c.mount, c.view, c.fileFirst, c.filePoints));
    CDualLens lens("/etc/conf.d/duallens_conf.xml", NOTIFY_NONE);
    ASSERT_EQ(lens.Init(), 0);
    std::string out;
    EXPECT_EQ(lens.ListParams(out, "DualLens"), c.result);
    // The indent and the line end around the selection stay even when it is empty, so ceiling view
    // 3 leaves a line of two spaces inside Preset.
    EXPECT_EQ(out, std::string("<Sew>on</Sew>\n<Layout>\n  <Mount>") + c.mount + "</Mount>\n  <View>" + c.view +
                       "</View>\n  <Resolution>1920x1080</Resolution>\n</Layout>\n<MTF>\n  <Enable>off</Enable>\n"
                       "</MTF>\n<Preset>\n  " + c.selection + "\n</Preset>\n<AutoPan>\n"
                       "  <W00>false</W00>\n  <W01>false</W01>\n  <W02>false</W02>\n  <W03>false</W03>\n</AutoPan>\n"
                       "<AutoPatrol>\n  <W00>true</W00>\n  <W01>true</W01>\n  <W02>true</W02>\n  <W03>true</W03>\n"
                       "</AutoPatrol>\n");
  }
  // Without a View element the listing stays as the base made it.
  pgtest::WriteFile(file, "<root><dual_lens><layout><mount>wall</mount></layout><preset><point id='0'>"
                          "<selected>x</selected></point></preset></dual_lens></root>");
  CDualLens lens("/etc/conf.d/duallens_conf.xml", NOTIFY_NONE);
  ASSERT_EQ(lens.Init(), 0);
  std::string out;
  // The call fails, yet the text is filled in: View reads "Unknown" and the Temp element, which
  // the selection replaces in the cases above, still shows point 0's value.
  EXPECT_EQ(lens.ListParams(out, "DualLens"), int(PG_E_FAIL));
  EXPECT_NE(out.find("<View>Unknown</View>"), std::string::npos);
  EXPECT_NE(out.find("<Temp>x</Temp>"), std::string::npos);
}

TEST_F(SystemTest, RoiStreamingIsAPlainTableGroup) {
  pgtest::WriteFile(root_.Path("/etc/conf.d/roistreaming.xml"),
                    "<root><roi_streaming><roi>off</roi><fe_mount>0</fe_mount><fe_mode>9</fe_mode></roi_streaming></root>");
  FifoReader fifo(root_);
  // The code 'Q' is simply handed to the constructor, and the same letter must come back at the
  // start of the record.
  CROIStreaming roi("/etc/conf.d/roistreaming.xml", 'Q');
  ASSERT_EQ(roi.Init(), 0);
  EXPECT_EQ(roi.XMLName(), "roistreaming.xml");
  std::string out;
  EXPECT_EQ(roi.ListParams(out, "ROIStreaming"), 0);
  // Mount and Mode are listed as the stored numbers, not turned into words as the FELayout report
  // does.
  EXPECT_EQ(out, "<Enable>off</Enable>\n<Mount>0</Mount>\n<Mode>9</Mode>\n");
  EXPECT_EQ(roi.Update("ROIStreaming/Enable", "on"), PG_OK);
  roi.Submit();
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'Q');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<roi>on</roi>"), std::string::npos);
  // With no path given, and without Init(), the object still reports its file name and table size.
  CDualLens lens(nullptr, NOTIFY_NONE);
  EXPECT_EQ(lens.XMLName(), "duallens_conf.xml");
  // This equals the number of values in the listing: five single settings, one Temp for the
  // presets, and four windows each for AutoPan and AutoPatrol.
  EXPECT_EQ(lens.CountsOfXMLTable(), 14);
}

}  // namespace
