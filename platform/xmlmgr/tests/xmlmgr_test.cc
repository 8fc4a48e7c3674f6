/*
 * Runs the configuration store through its C interface against real files in a temporary folder.
 * The fixture writes a sample document, reads it into a handle and gives both to each test, which
 * gets or sets values by path, writes the document out and compares what is on disk. Tests that
 * need another document open a second handle and release it themselves. Expat gives a second
 * opinion on written files, because the store's own parser accepts more than XML allows.
 */
#include "xmlmgr/xmlmgr.h"

#include <gtest/gtest.h>

#include <expat.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Two devices share the id d0 and differ only in node, with their attributes in opposite order, so
// a path needs both predicates to reach the second. Comments outside the root, indentation and a
// self-closing element make lost layout visible in a byte comparison.
const char kDoc[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- audio settings -->\n"
    "<root>\n"
    "  <ddns><hostname>cam.example.org</hostname></ddns>\n"
    "  <venc_encoder>\n"
    "    <encoder id=\"0\"><switch>1</switch></encoder>\n"
    "    <encoder id=\"1\" kind=\"main\"><switch>0</switch></encoder>\n"
    "  </venc_encoder>\n"
    "  <audio_encoder><devices>\n"
    "    <device id=\"d0\" node=\"hw:1,0\"><codec><bitrate>16</bitrate></codec></device>\n"
    "    <device node=\"hw:0,0\" id=\"d0\"><codec><bitrate>64</bitrate></codec></device>\n"
    "  </devices></audio_encoder>\n"
    "  <empty/>\n"
    "</root>\n<!-- end -->\n";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/xmgr.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/conf.xml";
    // The temporary stream is flushed and closed at the end of this statement, so the read below
    // sees the whole file.
    std::ofstream(path_) << kDoc;
    unsigned int opt = 0x14000101;
    ASSERT_EQ(XmlMgr_Initial(&h_, &opt), 0);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(XmlMgr_ReadFile(h_, path_.c_str()), 0);
  }
  void TearDown() override {
    // Release frees the store but leaves h_ unchanged, so nothing may use h_ after this.
    if (h_) XmlMgr_Release(&h_);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static std::string Slurp(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Copies the text at once, since the store reuses its buffer on the next get. "<null>" keeps a
  // missing path apart from an element without text, which yields "".
  std::string Get(const char* path) {
    char* v = XmlMgr_GetConfValue(h_, path);
    return v ? std::string(v) : std::string("<null>");
  }
  HXMLMGR h_ = nullptr;
  std::string dir_, path_;
};

TEST_F(StoreTest, ResolvesEveryPathForm) {
  struct Case { const char* path; const char* want; };
  // With node='hw:0,0' the first device passes on id but fails on node, so the search goes on to
  // the second and finds 64. The unclosed bracket fails because its segment does not end in "]";
  // "" and "/" fail because they give an empty segment.
  const Case cases[] = {
      {"/root/ddns/hostname", "cam.example.org"},
      {"root/ddns/hostname", "cam.example.org"},
      {"/root/venc_encoder/encoder[@id='0']/switch", "1"},
      {"/root/venc_encoder/encoder[@id='1']/switch", "0"},
      {"/root/venc_encoder/encoder[@id=\"1\"]/switch", "0"},
      {"/root/venc_encoder/encoder[@id='2']/switch", "<null>"},
      {"/root/audio_encoder/devices/device[@id='d0' node='hw:0,0']/codec/bitrate", "64"},
      {"/root/audio_encoder/devices/device[@id='d0' node='hw:1,0']/codec/bitrate", "16"},
      {"/root/audio_encoder/devices/device[@id='d0' node='hw:2,0']/codec/bitrate", "<null>"},
      {"/root/venc_encoder/encoder[@id='1']/@kind", "main"},
      {"/root/empty", ""},
      {"/root/missing", "<null>"},
      {"/other/ddns/hostname", "<null>"},
      {"/root/ddns/hostname[@id='0'", "<null>"},
      {"", "<null>"},
      {"/", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(c.path), c.want);
  }
}

TEST_F(StoreTest, WriteKeepsLayoutAndChangesOnlyTheValues) {
  EXPECT_EQ(XmlMgr_SetConfValue(h_, "/root/venc_encoder/encoder[@id='1']/switch", "1"), 0);
  EXPECT_EQ(XmlMgr_SetConfValue(h_, "root/ddns/hostname", "a&b<c"), 0);
  EXPECT_EQ(XmlMgr_SetConfValue(h_, "/root/empty", "x"), 0);
  // An unresolved path must not create an element; the whole-file comparison below would show one.
  EXPECT_NE(XmlMgr_SetConfValue(h_, "/root/nothere", "x"), 0);
  ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);

  std::string want(kDoc);
  // Replaces the first occurrence only. The assertion catches a search text that is not in the
  // document, but a failure there leaves just the lambda, not the test.
  auto swap = [&want](const std::string& from, const std::string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  swap("kind=\"main\"><switch>0<", "kind=\"main\"><switch>1<");
  swap("cam.example.org", "a&amp;b&lt;c");
  // Setting text on an empty element gives it a text child, so it is no longer written in
  // self-closing form.
  swap("<empty/>", "<empty>x</empty>");
  EXPECT_EQ(Slurp(path_), want);

  // Unchanged document: byte for byte the same file.
  HXMLMGR h2 = nullptr;
  ASSERT_EQ(XmlMgr_Initial(&h2, nullptr), 0);
  ASSERT_EQ(XmlMgr_ReadFile(h2, path_.c_str()), 0);
  EXPECT_EQ(Get("/root/ddns/hostname"), "a&b<c");
  std::string copy = dir_ + "/copy.xml";
  ASSERT_EQ(XmlMgr_WriteFile(h2, copy.c_str()), 0);
  EXPECT_EQ(Slurp(copy), want);
  XmlMgr_Release(&h2);
}

TEST_F(StoreTest, AFailedReadTellsWhyInTheParsersWords) {
  struct Case {
    const char* name;
    const char* text;  // null: no such file
    const char* error;
  };
  constexpr Case kCases[] = {
      {"none.xml", nullptr, "File was not found"},
      {"mismatch.xml", "<root><a></root>", "Start-end tags mismatch"},
      {"empty.xml", "", "No document element found"},
      {"comment.xml", "<!-- only a comment -->", "No document element found"},
      {"attr.xml", "<root a=1/>", "Error parsing element attribute"},
      {"good.xml", "<root><a>1</a></root>", ""},
  };
  // One handle serves all rows, so each read must replace the message of the row before: good.xml
  // follows a failure and must still end with "".
  HXMLMGR h2 = nullptr;
  ASSERT_EQ(XmlMgr_Initial(&h2, nullptr), 0);
  EXPECT_STREQ(XmlMgr_LastError(h2), "");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/" + c.name;
    if (c.text != nullptr) std::ofstream(file, std::ios::binary) << c.text;
    const int r = XmlMgr_ReadFile(h2, file.c_str());
    EXPECT_EQ(r == 0, *c.error == '\0');
    EXPECT_STREQ(XmlMgr_LastError(h2), c.error);
  }
  // A good read clears what a failed one said.
  ASSERT_NE(XmlMgr_ReadFile(h2, (dir_ + "/none.xml").c_str()), 0);
  ASSERT_EQ(XmlMgr_ReadFile(h2, (dir_ + "/good.xml").c_str()), 0);
  EXPECT_STREQ(XmlMgr_LastError(h2), "");
  EXPECT_EQ(XmlMgr_LastError(nullptr), nullptr);
  XmlMgr_Release(&h2);
}

TEST_F(StoreTest, MissingOrBrokenFileFailsToRead) {
  HXMLMGR h2 = nullptr;
  ASSERT_EQ(XmlMgr_Initial(&h2, nullptr), 0);
  EXPECT_NE(XmlMgr_ReadFile(h2, (dir_ + "/none.xml").c_str()), 0);
  std::ofstream(dir_ + "/bad.xml") << "<root><a></root>";
  EXPECT_NE(XmlMgr_ReadFile(h2, (dir_ + "/bad.xml").c_str()), 0);
  // The broken text does contain /root/a, so null here shows that the failed read kept nothing of
  // a partly parsed tree.
  EXPECT_EQ(XmlMgr_GetConfValue(h2, "/root/a"), nullptr);
  XmlMgr_Release(&h2);
}

// Passes the text as one final piece, so an element still open at the end is an error rather than
// input to be continued.
bool WellFormed(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  bool ok = XML_Parse(p, text.data(), int(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

TEST_F(StoreTest, RefusesValuesThatWouldMakeTheFileUnreadable) {
  struct Case {
    const char* value;
    bool taken;
  };
  // The first literal is split because "\x01b" would be read as one hex escape. ED A0 is refused
  // since the byte after ED may be at most 9F, F4 90 since the one after F4 may be at most 8F, and
  // "cut\xC3" since the terminator stands where a continuation byte is due.
  const Case cases[] = {
      {"a\x01" "b", false},        {"\x1F", false},              {"caf\xE9", false},
      {"\xC0\xAF", false},         {"\xED\xA0\x80", false},      {"\xEF\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false}, {"cut\xC3", false},           {"tab\tand\nline\r", true},
      {"\xC3\xA9t\xC3\xA9", true},  {"\xF0\x9F\x93\xB7", true},  {"]]> & <x> \"'", true},
      {"\x7F\xC2\x85", true},      // allowed by XML; the agent refuses them itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Element text and attribute values are set through different calls, so each value is tried on
    // both.
    for (const char* path : {"/root/ddns/hostname", "/root/venc_encoder/encoder[@id='1']/@kind"}) {
      const std::string before = Get(path);
      EXPECT_EQ(XmlMgr_SetConfValue(h_, path, c.value) == 0, c.taken);
      EXPECT_EQ(Get(path), c.taken ? std::string(c.value) : before);
    }
    // Written after refused values too: the document must stay writable whatever was attempted.
    ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);
    EXPECT_TRUE(WellFormed(Slurp(path_)));
  }
}

TEST_F(StoreTest, NeverWritesADocumentThatIsNotWellFormed) {
  // The reader is lenient: these files read, but are not XML; writing them
  // back (to a new file or over themselves) must not pass them on.
  const char* const broken[] = {
      "<root><a>x\x01y</a></root>",
      "<root><a>caf\xE9</a></root>",
      "<root><a b='1' b='2'>x</a></root>",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    std::ofstream(path_, std::ios::trunc | std::ios::binary) << text;
    HXMLMGR h2 = nullptr;
    ASSERT_EQ(XmlMgr_Initial(&h2, nullptr), 0);
    ASSERT_EQ(XmlMgr_ReadFile(h2, path_.c_str()), 0);
    const std::string copy = dir_ + "/copy.xml";
    EXPECT_NE(XmlMgr_WriteFile(h2, copy.c_str()), 0);
    // The well-formedness check comes before the temp file is created, so a refused write leaves
    // no target.
    EXPECT_NE(::access(copy.c_str(), F_OK), 0);
    EXPECT_NE(XmlMgr_WriteFile(h2, path_.c_str()), 0);
    EXPECT_EQ(Slurp(path_), text);
    XmlMgr_Release(&h2);
  }
  // Nothing half-written stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "conf.xml") << name;
  }
}

TEST_F(StoreTest, DeadWritersTempFilesAreSweptByTheNextWrite) {
  // Sets the modification time back by age seconds, which is what the sweep compares with its
  // limit of 600: 3600 is stale, 10 is not.
  auto make = [this](const std::string& name, long age) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << "<root><password>s</password></root>";
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - age;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  };
  const std::string dead = make(".conf.xml.Ab3dEf", 3600);
  const std::string young = make(".conf.xml.Xy12Z9", 10);
  const std::string held = make(".conf.xml.q1w2e3", 3600);
  const std::string other = make(".other.xml.Ab3dEf", 3600);
  // Seven characters follow the prefix where a temp name has six, so the length test spares this
  // file despite its age.
  const std::string longer = make(".conf.xml.Ab3dEfG", 3600);
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so the sweep's own open of this file conflicts
  // with the lock even within one process. The descriptor must stay open until the write is done.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);
  EXPECT_NE(::access(dead.c_str(), F_OK), 0);
  for (const std::string& kept : {young, held, other, longer}) EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << kept;
  ::close(fd);
}

TEST_F(StoreTest, WrittenFileKeepsItsModeAndANewOneIsReadable) {
  // The temp file starts out as 0600 anyway, so this half alone would not prove that the mode is
  // copied; the 0644 half does.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With no old file to take a mode from, the write uses 0644, and fchmod applies it regardless of
  // the umask.
  const std::string fresh = dir_ + "/fresh.xml";
  ASSERT_EQ(XmlMgr_WriteFile(h_, fresh.c_str()), 0);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
