#include "paramgate_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <boost/property_tree/xml_parser.hpp>

#include "paramgate.h"
#include "pg_test_util.h"
#include "registry.h"
#include "xmlobject.h"

namespace {

using pgtest::FifoReader;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

TEST(SetFlattening, OneLinePerLeafInDocumentOrder) {
  struct Case {
    const char* doc;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"<root><Network><IP>10.1.1.2</IP></Network></root>", {{"Network/IP", "10.1.1.2"}}},
      {"<root><Network><IP> 10.1.1.2 </IP><DNS1>1.1.1.1</DNS1></Network></root>",
       {{"Network/IP", "10.1.1.2"}, {"Network/DNS1", "1.1.1.1"}}},
      {"<root><Sensor id='0'><WDR>1</WDR></Sensor></root>", {{"Sensor[@id='0']/WDR", "1"}}},
      {"<root><Sensor id='0' x='1'><WDR>1</WDR></Sensor></root>", {{"Sensor[@id='0']/WDR", "1"}}},
      // Values keep "/" and entity references are translated.
      {"<root><Stream0><TextOverlay><Text>%Y/%m/%d a&amp;b</Text></TextOverlay></Stream0></root>",
       {{"Stream0/TextOverlay/Text", "%Y/%m/%d a&b"}}},
      {"<root><S><T>line one\n   line two</T></S></root>", {{"S/T", "line one line two"}}},
      {"<root><!-- c --><S><Empty/></S></root>", {{"S/Empty", ""}}},
      {"<root/>", {}},
      {"<root>text</root>", {}},
      // A leaf with text and an attribute names no parameter.
      {"<root><S><T a='1'>v</T></S></root>", {{"S/T/[@a='1']", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::vector<std::pair<std::string, std::string>> got;
    for (const SetLine& l : FlattenSetDocument(c.doc)) got.emplace_back(l.name, l.value);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_THROW(FlattenSetDocument("<root><a></root>"), boost::property_tree::xml_parser_error);
}

TEST(Registry, LooksUpExactNamesAndBuildsMatchingObjects) {
  TempCameraRoot root;
  EXPECT_EQ(LookupGroup("stream0"), nullptr);
  EXPECT_EQ(LookupGroup("Stream"), nullptr);
  ASSERT_NE(LookupGroup("Stream0"), nullptr);
  EXPECT_EQ(LookupGroup("MotionDetection")->strXMLName, LookupGroup("PrivacyMask")->strXMLName);
  for (const auto& entry : g_GroupRegistry) {
    SCOPED_TRACE(entry.first);
    std::unique_ptr<CXMLObjct> obj(entry.second.pfnCreate());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->XMLName(), entry.second.strXMLName);
    EXPECT_NE(obj->Handle(), nullptr);  // the sample tree has every file
  }
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { CVencConfBase::ResetReloadFlag(); }
  TempCameraRoot root_;
};

TEST_F(AgentTest, GroupListConstruction) {
  struct Case {
    const char* groups;
    std::vector<std::string> names;
    size_t distinct;
  };
  const Case cases[] = {
      {"Network,Stream0&_=1702031234", {"Network", "Stream0"}, 2},
      {"MotionDetection,PrivacyMask", {"MotionDetection", "PrivacyMask"}, 1},
      {"PrivacyMask,,RTSP,MotionDetection", {"PrivacyMask", "RTSP", "MotionDetection"}, 2},
      {"Stream1,Stream1", {"Stream1", "Stream1"}, 1},
      {"stream0,Bogus,", {}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    std::string g(c.groups);
    CParamGate agent(&g[0]);
    std::vector<std::string> names;
    std::vector<CXMLObjct*> objs;
    for (const CListItem& it : agent.Items()) {
      names.push_back(it.m_strName);
      if (std::find(objs.begin(), objs.end(), it.m_pObj) == objs.end()) objs.push_back(it.m_pObj);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(objs.size(), c.distinct);
  }
  // Every working copy went with its agent.
  EXPECT_TRUE(root_.TmpFiles().empty());
  EXPECT_EQ(CVencConfBase::RefCount(), 0);
}

TEST_F(AgentTest, EmptyValueChangesNothingInAnyGroup) {
  // Every parameter of every group listed, then sent back with an empty
  // value: no file changes, no error, and only the two groups that are
  // handed off on every Set (Network and Audio_Out) send a record.
  std::string groups;
  for (const auto& entry : g_GroupRegistry) groups += (groups.empty() ? "" : ",") + entry.first;
  // Stored values that an empty value would turn into a default: 50 Hz,
  // sunlight, WDR on, edge enhancement off.
  const std::string ait = root_.Path("/etc/conf.d/ait_setting.xml");
  std::string text = Slurp(ait);
  text.replace(text.find("<FlickerMode>2<"), 15, "<FlickerMode>3<");
  text.replace(text.find("<WDR>1<"), 7, "<WDR>0<");
  text.replace(text.find("<AWB>1<"), 7, "<AWB>7<");
  pgtest::WriteFile(ait, text);
  const std::string videoin = root_.Path("/etc/conf.d/c0/vencvideoin_conf.xml");
  text = Slurp(videoin);
  const size_t edge = text.find("<enable>on<", text.find("<edge_enhancement>"));
  text.replace(edge, 11, "<enable>off<");
  pgtest::WriteFile(videoin, text);
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Path("/etc")))
      if (e.is_regular_file()) files[e.path().string()] = Slurp(e.path().string());
    return files;
  };
  const auto before = snapshot();
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, groups.c_str()), PG_OK);
  std::string listing;
  ASSERT_EQ(ParamGate_Get(h, listing), PG_OK);
  std::string doc = "<root>";
  for (size_t at = 0; at < listing.size();) {
    size_t gt = listing.find('>', at);
    size_t lt = gt == std::string::npos ? std::string::npos : listing.find('<', gt);
    if (lt == std::string::npos) {
      doc += listing.substr(at);
      break;
    }
    doc += listing.substr(at, gt + 1 - at);
    // The text of a leaf goes; the line breaks between elements stay.
    if (listing.compare(lt, 2, "</") != 0 || listing[gt + 1] == '\n') doc += listing.substr(gt + 1, lt - gt - 1);
    at = lt;
  }
  doc += "</root>";
  ASSERT_NE(doc.find("<Frequency></Frequency>"), std::string::npos) << doc;
  ASSERT_NE(doc.find("<Strength></Strength>"), std::string::npos) << doc;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ParamGate_Delete(&h);
  std::string codes;
  for (const std::string& rec : fifo.Records()) codes += rec[0];
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, "1C");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AgentTest, EntryPointsCheckTheirArguments) {
  void* h = nullptr;
  std::string out = "untouched";
  EXPECT_EQ(ParamGate_Create(nullptr, "Network"), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Create(&h, nullptr), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Get(nullptr, out), PG_E_INVALIDARG);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(ParamGate_Set(nullptr, "<root/>"), PG_E_INVALIDARG);

  ASSERT_EQ(ParamGate_Create(&h, "Nothing"), PG_OK);
  void* again = h;
  EXPECT_EQ(ParamGate_Create(&again, "RTSP"), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Set(h, nullptr), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Get(h, out), PG_NOT_HANDLED);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ParamGate_Set(h, "<root><RTSP><Port>1</Port></RTSP></root>"), PG_NOT_HANDLED);
  ParamGate_Delete(&h);
  h = nullptr;
  ParamGate_Delete(&h);
  EXPECT_EQ(std::string(300, 'A').size(), 300u);
  std::string longList = "RTSP," + std::string(300, 'A');
  ASSERT_EQ(ParamGate_Create(&h, longList.c_str()), PG_OK);
  EXPECT_EQ(ParamGate_Get(h, out), PG_NOT_HANDLED);  // refused as a whole
  ParamGate_Delete(&h);
}

TEST_F(AgentTest, GetWrapsEachGroup) {
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Stream0,RTSP"), PG_OK);
  std::string out;
  ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
  ParamGate_Delete(&h);
  EXPECT_EQ(out.compare(0, 10, "<Stream0>\n"), 0);
  EXPECT_EQ(out.substr(out.size() - 8), "</RTSP>\n");
  EXPECT_NE(out.find("</Stream0>\n<RTSP>\n<Port>554</Port>\n"), std::string::npos);
}

TEST_F(AgentTest, SetAppliesRejectsAndReports) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "MotionDetection,RTSP"), PG_OK);
  const std::string longValue(256, 'x');
  const std::string doc =
      "<root><MotionDetection><W03><Active>maybe</Active><Name>Door</Name></W03></MotionDetection>"
      "<RTSP><Port>8554</Port><LiveStream><S00><Name>" + longValue + "</Name></S00></LiveStream></RTSP>"
      "<RTSP><Port>8554</Port></RTSP><Bogus><X>1</X></Bogus></root>";
  testing::internal::CaptureStdout();
  EXPECT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "<Error> Update 'MotionDetection/W03/Active' to 'maybe' is failed</Error>\n"
            "<Error> Update 'RTSP/LiveStream/S00/Name' to '" + longValue + "' is failed</Error>\n");
  ParamGate_Delete(&h);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0][0], 'M');
  EXPECT_EQ(recs[1][0], 'R');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<name>Door</name>"), std::string::npos);
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[1])).find("<port>8554</port>"), std::string::npos);
  EXPECT_EQ(Slurp(pgtest::RecordPath(recs[1])).find(longValue), std::string::npos);
  EXPECT_EQ(recs[2][0], 'V');  // motion and video-in switches flipped
}

TEST_F(AgentTest, MalformedDocumentThrowsAndChangesNothing) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "RTSP"), PG_OK);
  EXPECT_THROW(ParamGate_Set(h, "<root><RTSP><Port>1</Port></RTSP>"), boost::property_tree::xml_parser_error);
  ParamGate_Delete(&h);
  EXPECT_EQ(fifo.Drain(), "");
}

TEST_F(AgentTest, SecretsKeepTheirValueUnderTheMaskAndNeverShow) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "Network"), PG_OK);
  std::string out;
  ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
  EXPECT_EQ(out.find("ppp-secret"), std::string::npos);
  EXPECT_EQ(out.find("mail-secret"), std::string::npos);
  EXPECT_NE(out.find("  <Password>********</Password>\n"), std::string::npos);

  testing::internal::CaptureStderr();
  ASSERT_EQ(ParamGate_Set(h, "<root><Network><PPPOE><Password>********</Password></PPPOE>"
                             "<SMTP><Password>new-mail-pw</Password></SMTP></Network></root>"),
            PG_OK);
  std::string trace = testing::internal::GetCapturedStderr();
  ParamGate_Delete(&h);
  EXPECT_EQ(trace.find("new-mail-pw"), std::string::npos);
  EXPECT_NE(trace.find("Update 'Network/SMTP/Password' to '********'"), std::string::npos);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], '1');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<password>ppp-secret</password>"), std::string::npos);
  EXPECT_NE(Slurp(root_.Path("/etc/conf.d/pppoe_smtp.xml")).find("<password>new-mail-pw</password>"),
            std::string::npos);
}

}  // namespace
