/*
 * Exercises the agent from the outside through create, get, set and delete, and from the inside
 * through the flattening of Set documents and the group registry. A typical case lays out a
 * temporary camera tree, opens a reader on its pipe, creates a handle for a list of groups and
 * sets a document. It then compares four things: the return code, the error lines on stdout, the
 * records handed off through the pipe and the files on disk. The tree has to exist before a handle
 * or group object is created, because the objects load their files from it.
 */
#include "paramgate_agent.h"

#include <gtest/gtest.h>

#include <expat.h>
#include <sys/stat.h>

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

// The last argument marks the text as complete, so a file cut off halfway or an empty one fails
// too. Expat serves as a second opinion here, since the agent reports its own parse errors through
// property_tree.
bool WellFormed(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// Every configuration file of the sample tree, by camera path.
std::vector<std::string> ConfigFiles() {
  // The sample tree is walked, not the temporary copy; cutting off the sample root leaves names
  // such as "/etc/conf.d/wireless.xml", which a test can pass to root_.Path().
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(PARAMGATE_SAMPLE_ROOT) + "/etc")) {
    const std::string p = e.path().string();
    // The size check comes first because p.size() - 4 would wrap around on a shorter path.
    if (e.is_regular_file() && p.size() > 4 && p.compare(p.size() - 4, 4, ".xml") == 0)
      files.push_back(p.substr(std::strlen(PARAMGATE_SAMPLE_ROOT)));
  }
  return files;
}

// Runs a Set on a fresh agent; what it printed on stdout and stderr.
struct SetOutcome {
  // Stays 0 when the Set throws, so look at `threw` before relying on it.
  int result = 0;
  bool threw = false;
  std::string what, out, err;
};
// Capturing starts after the handle exists and ends after it is deleted, so `out` and `err` cover
// the Set and the clean-up but nothing printed during creation.
SetOutcome RunSet(const char* groups, const std::string& doc) {
  SetOutcome o;
  void* h = nullptr;
  // ASSERT_* needs a function returning void, hence the abort.
  if (ParamGate_Create(&h, groups) != PG_OK) std::abort();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    o.result = ParamGate_Set(h, doc.c_str());
  } catch (const boost::property_tree::xml_parser_error& e) {
    o.threw = true;
    o.what = e.what();
  }
  // Reached with or without an exception, so a rejected document does not leave the handle or its
  // working copies behind.
  ParamGate_Delete(&h);
  o.err = testing::internal::GetCapturedStderr();
  o.out = testing::internal::GetCapturedStdout();
  return o;
}

// A name is the path below the root element, joined with "/"; the root's own name is left out.
// Only the first attribute goes into it: id='0' x='1' gives Sensor[@id='0']. Values are trimmed,
// and a line break with its indentation shrinks to one blank.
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
    // Only name and value are compared here; the masked name and the secret flag have their own
    // test below.
    for (const SetLine& l : FlattenSetDocument(c.doc)) got.emplace_back(l.name, l.value);
    EXPECT_EQ(got, c.want);
  }
  // An unclosed element throws instead of returning the lines gathered so far.
  EXPECT_THROW(FlattenSetDocument("<root><a></root>"), boost::property_tree::xml_parser_error);
}

// A line carries two names: `name` is the real one used for matching, `shownName` the one fit for
// output. With an attribute on a leaf the text moves into the name and loses its last character,
// so "pw" leaves "p" in the real name and the eight-asterisk mask leaves seven in the shown one.
TEST(SetFlattening, SecretsFoldedIntoNamesAreMaskedInTheShownName) {
  struct Case {
    const char* doc;
    const char* name;
    const char* shown;
    bool secret;
  };
  // Attribute values are masked on a secret element and also where the attribute itself has a
  // secret name, as with Key1. In the junkPassword row the two names are equal because the
  // password stayed in the value; the flag alone tells that the value must be masked.
  const Case cases[] = {
      {"<root><N><P><Password>pw</Password></P></N></root>", "N/P/Password", "N/P/Password", true},
      {"<root><N><IP>1.2.3.4</IP></N></root>", "N/IP", "N/IP", false},
      {"<root><N><Password id='1'>pw</Password></N></root>", "N/Password/p[@id='1']", "N/Password/*******[@id='********']",
       true},
      {"<root><N><Password v='pw'/></N></root>", "N/Password[@v='pw']", "N/Password[@v='********']", true},
      {"<root><N><Password>pw<x/></Password></N></root>", "N/Password/pwx", "N/Password/********x", true},
      {"<root><N>junk<Password>pw</Password></N></root>", "N/junkPassword", "N/junkPassword", true},
      {"<root><N Key1='pw'><IP>1</IP></N></root>", "N[@Key1='pw']/IP", "N[@Key1='********']/IP", true},
      {"<root><W><WEP><Key2 a='b'><x>pw</x></Key2></WEP></W></root>", "W/WEP/Key2[@a='b']/x", "W/WEP/Key2[@a='********']/x",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto lines = FlattenSetDocument(c.doc);
    // Fatal on purpose: lines[0] below needs exactly one line to exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, c.name);
    EXPECT_EQ(lines[0].shownName, c.shown);
    EXPECT_EQ(lines[0].secret, c.secret);
  }
}

// Names match in full and with their case, so neither "stream0" nor the prefix "Stream" finds
// Stream0.
TEST(Registry, LooksUpExactNamesAndBuildsMatchingObjects) {
  TempCameraRoot root;
  EXPECT_EQ(LookupGroup("stream0"), nullptr);
  EXPECT_EQ(LookupGroup("Stream"), nullptr);
  ASSERT_NE(LookupGroup("Stream0"), nullptr);
  // Two group names with one XML name: this is what lets an agent serve both from a single object,
  // as GroupListConstruction checks.
  EXPECT_EQ(LookupGroup("MotionDetection")->strXMLName, LookupGroup("PrivacyMask")->strXMLName);
  for (const auto& entry : g_GroupRegistry) {
    SCOPED_TRACE(entry.first);
    // The factory returns a raw pointer that the caller owns.
    std::unique_ptr<CXMLObjct> obj(entry.second.pfnCreate());
    ASSERT_NE(obj, nullptr);
    // Ties each entry to its factory: an entry paired with another class's creation function shows
    // up as a differing XML name.
    EXPECT_EQ(obj->XMLName(), entry.second.strXMLName);
    EXPECT_NE(obj->Handle(), nullptr);  // the sample tree has every file
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own unmodified
// camera tree.
class AgentTest : public ::testing::Test {
 protected:
  // The flag belongs to the class and outlives a single agent; without the reset, a test could
  // start with what an earlier one in the same process left behind.
  void SetUp() override { CVencConfBase::ResetReloadFlag(); }
  TempCameraRoot root_;
};

// Covers how a list is cut up. Text from "&" on is dropped, empty and unknown names are skipped,
// and repeated names keep their own entries while sharing an object.
// "PrivacyMask,,RTSP,MotionDetection" gives three entries but two objects, as the first and last
// share one.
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
    // The constructor gets the buffer of a writable copy, not the literal held in the table.
    std::string g(c.groups);
    CParamGate agent(&g[0]);
    std::vector<std::string> names;
    std::vector<CXMLObjct*> objs;
    for (const CListItem& it : agent.Items()) {
      names.push_back(it.m_strName);
      // Collects each object pointer once, so objs.size() is the number of objects behind the
      // entries.
      if (std::find(objs.begin(), objs.end(), it.m_pObj) == objs.end()) objs.push_back(it.m_pObj);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(objs.size(), c.distinct);
  }
  // Every working copy went with its agent.
  EXPECT_TRUE(root_.TmpFiles().empty());
  // The agents were destroyed at the end of each loop pass, so a count above zero means that a
  // shared object outlived its last user.
  EXPECT_EQ(CVencConfBase::RefCount(), 0);
}

TEST_F(AgentTest, EmptyValueChangesNothingInAnyGroup) {
  // Every parameter of every group listed, then sent back with an empty
  // value: no file changes, no error, and only the two groups that are
  // handed off on every Set (Network and Audio_Out) send a record.
  std::string groups;
  // Taking the names from the registry brings a newly added group under this test by itself. The
  // joined list has to stay within the length the agent accepts, or the Get below answers
  // PG_NOT_HANDLED.
  for (const auto& entry : g_GroupRegistry) groups += (groups.empty() ? "" : ",") + entry.first;
  // Stored values that an empty value would turn into a default: 50 Hz,
  // sunlight, WDR on, edge enhancement off.
  const std::string ait = root_.Path("/etc/conf.d/ait_setting.xml");
  std::string text = Slurp(ait);
  // The counts are the lengths of the search texts, 15 for "<FlickerMode>2<" and 7 for the two
  // below. If the sample file no longer holds such a text, find() gives npos and replace() throws,
  // so the set-up cannot be skipped silently.
  text.replace(text.find("<FlickerMode>2<"), 15, "<FlickerMode>3<");
  text.replace(text.find("<WDR>1<"), 7, "<WDR>0<");
  text.replace(text.find("<AWB>1<"), 7, "<AWB>7<");
  pgtest::WriteFile(ait, text);
  const std::string videoin = root_.Path("/etc/conf.d/c0/vencvideoin_conf.xml");
  text = Slurp(videoin);
  // Searching from the edge_enhancement tag picks the first enable element after it, not one that
  // stands earlier in the file.
  const size_t edge = text.find("<enable>on<", text.find("<edge_enhancement>"));
  text.replace(edge, 11, "<enable>off<");
  pgtest::WriteFile(videoin, text);
  // Keyed by path, so a file that was added or removed makes two snapshots differ just as changed
  // contents do.
  auto snapshot = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Path("/etc")))
      if (e.is_regular_file()) files[e.path().string()] = Slurp(e.path().string());
    return files;
  };
  // Taken after the edits above and before the agent exists, so it is the state that the Set has
  // to preserve.
  const auto before = snapshot();
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, groups.c_str()), PG_OK);
  std::string listing;
  ASSERT_EQ(ParamGate_Get(h, listing), PG_OK);
  std::string doc = "<root>";
  // Each pass copies one tag and decides about the text after it. For "<Port>554</Port>" the first
  // pass copies "<Port>", drops "554" because a closing tag follows, and moves on to "</Port>".
  // The tail after the last tag is copied as it is.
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
  // Makes sure the loop really emptied some leaves; a document without parameters would pass the
  // checks below without testing anything.
  ASSERT_NE(doc.find("<Frequency></Frequency>"), std::string::npos) << doc;
  ASSERT_NE(doc.find("<Strength></Strength>"), std::string::npos) << doc;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ParamGate_Delete(&h);
  // The first character of a record is its code. Sorting takes the order of the groups out of the
  // comparison: '1' is Network and 'C' is Audio_Out.
  std::string codes;
  for (const std::string& rec : fifo.Records()) codes += rec[0];
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, "1C");
  // Contents are compared, not time stamps, so rewriting a file with the same bytes counts as no
  // change.
  EXPECT_EQ(snapshot(), before);
}

// Tells apart bad arguments (PG_E_INVALIDARG) from a valid handle whose groups have nothing to
// answer (PG_NOT_HANDLED).
TEST_F(AgentTest, EntryPointsCheckTheirArguments) {
  void* h = nullptr;
  std::string out = "untouched";
  EXPECT_EQ(ParamGate_Create(nullptr, "Network"), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Create(&h, nullptr), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Get(nullptr, out), PG_E_INVALIDARG);
  // A rejected Get leaves the caller's string alone, whereas a Get on a valid handle clears it
  // even when no group answers, as checked further down.
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(ParamGate_Set(nullptr, "<root/>"), PG_E_INVALIDARG);

  // A list with no known group still yields a handle, which has to be deleted like any other; the
  // lack of groups shows only in Get and Set.
  ASSERT_EQ(ParamGate_Create(&h, "Nothing"), PG_OK);
  void* again = h;
  // The handle variable has to be null on entry, so a live handle cannot be overwritten and lost.
  EXPECT_EQ(ParamGate_Create(&again, "RTSP"), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Set(h, nullptr), PG_E_INVALIDARG);
  EXPECT_EQ(ParamGate_Get(h, out), PG_NOT_HANDLED);
  EXPECT_EQ(out, "");
  // RTSP is a real group, but this agent was not created for it: a Set reaches only the groups in
  // the handle's list.
  EXPECT_EQ(ParamGate_Set(h, "<root><RTSP><Port>1</Port></RTSP></root>"), PG_NOT_HANDLED);
  ParamGate_Delete(&h);
  h = nullptr;
  // Deleting through a pointer to a null handle is allowed.
  ParamGate_Delete(&h);
  EXPECT_EQ(std::string(300, 'A').size(), 300u);
  // 305 characters in total. The valid RTSP at the front is not served either, which shows that
  // the list is not merely cut at the limit.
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
  // Groups follow each other in list order with nothing between one closing tag and the next
  // opening tag.
  EXPECT_NE(out.find("</Stream0>\n<RTSP>\n<Port>554</Port>\n"), std::string::npos);
}

// One refused value does not stop the others: the Set still answers PG_OK, and the refusals appear
// only as error lines, in document order. Bogus belongs to no group of the handle and is passed
// over without a line.
TEST_F(AgentTest, SetAppliesRejectsAndReports) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "MotionDetection,RTSP"), PG_OK);
  // One refused value of 256 characters inside a group whose port is accepted, to show that
  // refusal works per parameter and not per group.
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
  // One record for each of the two changed objects and a final one for the switches. RTSP gets a
  // single record although its element occurs twice in the document.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0][0], 'M');
  EXPECT_EQ(recs[1][0], 'R');
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<name>Door</name>"), std::string::npos);
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[1])).find("<port>8554</port>"), std::string::npos);
  // The refused name must not slip into the file that carries the accepted port.
  EXPECT_EQ(Slurp(pgtest::RecordPath(recs[1])).find(longValue), std::string::npos);
  EXPECT_EQ(recs[2][0], 'V');  // motion and video-in switches flipped
}

// The RTSP element is complete and only the closing root tag is missing, so this fails if values
// are applied while the document is still being read.
TEST_F(AgentTest, MalformedDocumentThrowsAndChangesNothing) {
  FifoReader fifo(root_);
  void* h = nullptr;
  ASSERT_EQ(ParamGate_Create(&h, "RTSP"), PG_OK);
  EXPECT_THROW(ParamGate_Set(h, "<root><RTSP><Port>1</Port></RTSP>"), boost::property_tree::xml_parser_error);
  ParamGate_Delete(&h);
  EXPECT_EQ(fifo.Drain(), "");
}

// The listing shows a mask in place of a stored password. A client that sends the listing back
// therefore returns the mask, which has to mean "keep what is stored" and not become the new
// password.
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
  // The line itself must be in the trace; otherwise the check above would pass just because
  // nothing was printed.
  EXPECT_NE(trace.find("Update 'Network/SMTP/Password' to '********'"), std::string::npos);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], '1');
  // The two passwords are looked up in different places: the kept one in the handed-off file, the
  // new one in the live configuration file.
  EXPECT_NE(Slurp(pgtest::RecordPath(recs[0])).find("<password>ppp-secret</password>"), std::string::npos);
  EXPECT_NE(Slurp(root_.Path("/etc/conf.d/pppoe_smtp.xml")).find("<password>new-mail-pw</password>"),
            std::string::npos);
}

TEST_F(AgentTest, MalformedDocumentsChangeNothingAndAnswerTheParsersError) {
  // Nearly every document here carries a valid port change, so an agent that applied anything
  // before the error would alter the file. This one nests 300 elements, which is refused although
  // each tag is closed.
  std::string deep = "<root><RTSP><Port>6</Port></RTSP>";
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  deep += "</root>";
  // Not all of these break the grammar of XML. An entity that the document declares itself is
  // refused as well, so text cannot be brought in through a DOCTYPE.
  const std::string cases[] = {
      "<root><RTSP><Port>6</Port></RTSP></toor>",
      "<root><RTSP><Port>6</Port></RTS></root>",
      "<root><RTSP><Port>6</Port></RTSP></root><root><RTSP><Port>7</Port></RTSP></root>",
      "<root><RTSP a='1' a='2'><Port>6</Port></RTSP></root>",
      "<root><RTSP><Port>6</Port><LiveStream><S00><Name>&bogus;</Name></S00></LiveStream></RTSP></root>",
      "<root><RTSP><Port>6</Port><LiveStream><S00><Name>a&#1;b</Name></S00></LiveStream></RTSP></root>",
      "<root><RTSP><Port>6</Port><LiveStream><S00><Name>a\x01b</Name></S00></LiveStream></RTSP></root>",
      "<root><RTSP><Port>6</Port><LiveStream><S00><Name>caf\xE9</Name></S00></LiveStream></RTSP></root>",
      "<root><RTSP><Port>6</Port><LiveStream><S00><Name>a&#xFFFE;</Name></S00></LiveStream></RTSP></root>",
      "<!DOCTYPE root [<!ENTITY p \"6\">]><root><RTSP><Port>&p;</Port></RTSP></root>",
      "<!DOCTYPE root SYSTEM \"x.dtd\"><root><RTSP><Port>6</Port><LiveStream><S00><Name>&x;</Name></S00>"
      "</LiveStream></RTSP></root>",
      deep,
      "<root><RTSP><Port>6</Port></RTSP>",
  };
  FifoReader fifo(root_);
  const std::string conf = "/etc/conf.d/stream_server_config.xml";
  const std::string before = Slurp(root_.Path(conf));
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc.substr(0, 120));
    SetOutcome o = RunSet("RTSP", doc);
    EXPECT_TRUE(o.threw);
    // This is how property_tree's exception words an error that has no file name, with the line
    // number in the parentheses; it shows that the caller gets the parser's own message.
    EXPECT_NE(o.what.find("<unspecified file>("), std::string::npos) << o.what;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Slurp(root_.Path(conf)), before);
    EXPECT_EQ(fifo.Drain(), "");
  }
  // Agents whose Set threw must have removed their working copies too.
  EXPECT_TRUE(root_.TmpFiles().empty());
}

// Unlike the documents above, these parse, so the refusal happens per value: no exception, PG_OK
// as the result and one error line.
TEST_F(AgentTest, ValuesThatWouldSpoilTheFileAreRefusedWithAnError) {
  struct Case {
    const char* value;  // as it reaches the agent
    const char* shown;  // in the <Error> line
  };
  // Declared Latin-1, a document is well-formed but hands raw bytes that
  // are not UTF-8 to the agent; C1 and DEL are control characters XML lets
  // through.
  const Case cases[] = {
      {"caf\xE9", "caf\\xE9"},
      {"a\xC2\x85" "b", "a\\xC2\\x85b"},
      {"a\x7F" "b", "a\\x7Fb"},
  };
  FifoReader fifo(root_);
  const std::string conf = "/etc/conf.d/stream_server_config.xml";
  const std::string before = Slurp(root_.Path(conf));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // Only the lone E9 byte needs the declaration, since without it the parser rejects the
    // document, as the previous test shows. C2 85 is valid UTF-8 for a C1 control and gets through
    // undeclared.
    const bool latin1 = std::string(c.value).find('\xE9') != std::string::npos;
    std::string doc = latin1 ? "<?xml version='1.0' encoding='ISO-8859-1'?>" : "";
    doc += std::string("<root><RTSP><LiveStream><S00><Name>") + c.value + "</Name></S00></LiveStream></RTSP></root>";
    SetOutcome o = RunSet("RTSP", doc);
    EXPECT_FALSE(o.threw) << o.what;
    EXPECT_EQ(o.result, PG_OK);
    // Offending bytes are printed as \x and two upper-case hex digits, so the error line stays
    // plain ASCII.
    EXPECT_EQ(o.out, std::string("<Error> Update 'RTSP/LiveStream/S00/Name' to '") + c.shown + "' is failed</Error>\n");
    EXPECT_EQ(o.err.find(c.value), std::string::npos);
    EXPECT_EQ(Slurp(root_.Path(conf)), before);
    EXPECT_EQ(fifo.Drain(), "");
  }
}

TEST_F(AgentTest, EveryConfigurationFileStaysWellFormedWhateverIsSet) {
  // Every parameter of every group takes hostile but well-formed values;
  // each file the agent writes (and each hand-off) must still parse.
  FifoReader fifo(root_);
  // The first value mixes markup characters, the "]]>" sequence and text that already looks like
  // an entity, which reveals a missing or doubled escape. The second has UTF-8 characters of two
  // and four bytes, a blank and a slash.
  const char* values[] = {"a&b<c>\"d']]>&amp;lt;", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7 x/y"};
  std::vector<std::string> groups;
  for (const auto& entry : g_GroupRegistry) groups.push_back(entry.first);
  int handoffs = 0;
  // Each group gets its own agent, and both values go through the same handle, so the second Set
  // works on what the first one stored.
  for (const std::string& g : groups) {
    void* h = nullptr;
    ASSERT_EQ(ParamGate_Create(&h, g.c_str()), PG_OK);
    std::string listing;
    ASSERT_EQ(ParamGate_Get(h, listing), PG_OK);
    for (const char* v : values) {
      // The listing's element structure, each leaf's text replaced by v.
      std::string doc = "<root>", escaped;
      // Quotes may stand as they are in element text, but ">" has to be escaped because "]]>" is
      // not allowed there.
      for (const char* c = v; *c; ++c) {
        switch (*c) {
          case '&': escaped += "&amp;"; break;
          case '<': escaped += "&lt;"; break;
          case '>': escaped += "&gt;"; break;
          default: escaped += *c;
        }
      }
      size_t at = 0;
      while (at < listing.size()) {
        size_t open = listing.find('<', at);
        if (open == std::string::npos) break;
        size_t close = listing.find('>', open);
        doc += listing.substr(open, close - open + 1);
        at = close + 1;
        // True only after an opening tag directly followed by text: "<Port>554" becomes "<Port>"
        // plus the value. A line break or another tag after it means a container or an empty leaf,
        // which is copied without text.
        if (listing[open + 1] != '/' && at < listing.size() && listing[at] != '\n' && listing[at] != '<') {
          doc += escaped;
          at = listing.find('<', at);
        }
      }
      doc += "</root>";
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      try {
        // The result is ignored because a group may well refuse such values; what counts is that
        // the document parses and the files stay readable.
        ParamGate_Set(h, doc.c_str());
      } catch (const boost::property_tree::xml_parser_error& e) {
        ADD_FAILURE() << g << ": " << e.what() << "\n" << doc;
      }
      // Both captures have to end in each pass, as GoogleTest allows only one active capture per
      // stream.
      testing::internal::GetCapturedStderr();
      testing::internal::GetCapturedStdout();
    }
    ParamGate_Delete(&h);
    for (const std::string& rec : fifo.Records()) {
      const std::string path = pgtest::RecordPath(rec);
      if (path.find('/') == std::string::npos) continue;  // a command word
      SCOPED_TRACE(g + " hand-off " + path);
      EXPECT_TRUE(WellFormed(Slurp(path)));
      ++handoffs;
    }
  }
  EXPECT_GT(handoffs, 20);  // the values did reach the files
  // Runs after all groups have been through the same tree, so each live file is judged with all
  // the writes in it.
  for (const std::string& f : ConfigFiles()) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(WellFormed(Slurp(root_.Path(f))));
  }
}

// Each body brings the password in by another route: as plain text, beside an attribute or child
// element that pushes it into the name, as an attribute value, or together with an overlong name
// or value. Neither stdout nor stderr may show it.
TEST_F(AgentTest, NoSecretInAnyOutputWhateverTheDocumentShape) {
  // Groups whose Update traces what it is offered come first.
  const char kGroups[] = "Audio_Out,Video,Network,Wireless,DDNS,VideoEvtRcpt";
  // Long enough to go past the length limits, so that the refusal path and its error line are
  // covered too.
  const std::string longName(300, 'n');
  const std::string cases[] = {
      "<Network><PPPOE><Password>S3CRET</Password></PPPOE></Network>",
      "<Network><PPPOE><Password id=\"1\">S3CRET</Password></PPPOE></Network>",
      "<Network><PPPOE><Password>S3CRET<x/></Password></PPPOE></Network>",
      "<Network><PPPOE><Password>S3CRET<x>1</x></Password></PPPOE></Network>",
      "<Network><PPPOE>junk<Password>S3CRET</Password></PPPOE></Network>",
      "<Network><PPPOE><Password v='S3CRET'/></PPPOE></Network>",
      "<Network><PPPOE Password='S3CRET'><Status>on</Status></PPPOE></Network>",
      "<Network><SMTP><Password a='b'>S3CRET</Password></SMTP></Network>",
      "<Network><SMTP><Password>S3CRET<" + longName + ">1</" + longName + "></Password></SMTP></Network>",
      "<Network><SMTP><Password>S3CRET" + std::string(300, 'x') + "</Password></SMTP></Network>",
      "<DDNS><Password k='1'>S3CRET</Password></DDNS>",
      "<Wireless><WEP><Key1 id='0'>S3CRET</Key1><Key3>S3CRET<b/></Key3></WEP>"
      "<WPA><PreSharedKey>S3CRET<i>x</i></PreSharedKey></WPA></Wireless>",
      "<VideoEvtRcpt><FTP><Password x='y'>S3CRET</Password></FTP></VideoEvtRcpt>",
      "<Video><Password>S3CRET</Password></Video>",
  };
  FifoReader fifo(root_);
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 100));
    SetOutcome o = RunSet(kGroups, "<root>" + body + "</root>");
    EXPECT_FALSE(o.threw) << o.what;
    EXPECT_EQ(o.out.find("S3CRET"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("S3CRET"), std::string::npos) << o.err;
    // Sanity: the trace did show the line, masked.
    EXPECT_NE(o.err.find("********"), std::string::npos);
    // Empties the pipe for the next case. The records are not examined, since stored files rightly
    // contain the password.
    fifo.Drain();
  }
}

// Here the failure does reach the result: without a working copy the group cannot store anything,
// so the Set answers PG_E_FAIL, whereas a single refused value leaves it at PG_OK.
TEST_F(AgentTest, NoFreeWorkingCopyNameIsReportedAsAFailure) {
  // Every name is taken by a file too young to be swept.
  for (int i = 1; i <= 10000; ++i) pgtest::WriteFile(root_.Path("/tmp/param.cgi." + std::to_string(i)), "taken");
  FifoReader fifo(root_);
  const std::string conf = "/etc/conf.d/stream_server_config.xml";
  const std::string before = Slurp(root_.Path(conf));
  SetOutcome o = RunSet("RTSP", "<root><RTSP><Port>8554</Port></RTSP></root>");
  EXPECT_EQ(o.result, PG_E_FAIL);
  EXPECT_EQ(o.out, "<Error> Update 'RTSP/Port' to '8554' is failed</Error>\n");
  EXPECT_EQ(Slurp(root_.Path(conf)), before);
  EXPECT_EQ(fifo.Drain(), "");

  // One name free again: the change is applied.
  ::unlink(root_.Path("/tmp/param.cgi.4321").c_str());
  // The only gap lies in the middle of the range, so the agent has to go on trying past thousands
  // of taken names.
  o = RunSet("RTSP", "<root><RTSP><Port>8554</Port></RTSP></root>");
  EXPECT_EQ(o.result, PG_OK);
  EXPECT_EQ(o.out, "");
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  // Shows the full form of a record: the code, the path of the handed-off file, which is the
  // working copy's name plus ".tmp", and a closing " $".
  EXPECT_EQ(recs[0], "R " + root_.Path("/tmp/param.cgi.4321.tmp") + " $");
}

}  // namespace
