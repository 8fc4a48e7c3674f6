#include "xmlmgr.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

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
    char dir[] = "/tmp/xmgr.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/conf.xml";
    std::ofstream(path_) << kDoc;
    unsigned int opt = 0x14000101;
    XmlMgr_Initial(&h_, &opt);
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(XmlMgr_ReadFile(h_, path_.c_str()), 0);
  }
  void TearDown() override {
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
  std::string Get(const char* path) {
    char* v = XmlMgr_GetConfValue(h_, path);
    return v ? std::string(v) : std::string("<null>");
  }
  HXMLMGR h_ = nullptr;
  std::string dir_, path_;
};

TEST_F(StoreTest, ResolvesEveryPathForm) {
  struct Case { const char* path; const char* want; };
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
  EXPECT_NE(XmlMgr_SetConfValue(h_, "/root/nothere", "x"), 0);
  ASSERT_EQ(XmlMgr_WriteFile(h_, path_.c_str()), 0);

  std::string want(kDoc);
  auto swap = [&want](const std::string& from, const std::string& to) {
    size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  swap("kind=\"main\"><switch>0<", "kind=\"main\"><switch>1<");
  swap("cam.example.org", "a&amp;b&lt;c");
  swap("<empty/>", "<empty>x</empty>");
  EXPECT_EQ(Slurp(path_), want);

  // Unchanged document: byte for byte the same file.
  HXMLMGR h2 = nullptr;
  XmlMgr_Initial(&h2, nullptr);
  ASSERT_EQ(XmlMgr_ReadFile(h2, path_.c_str()), 0);
  EXPECT_EQ(Get("/root/ddns/hostname"), "a&b<c");
  std::string copy = dir_ + "/copy.xml";
  ASSERT_EQ(XmlMgr_WriteFile(h2, copy.c_str()), 0);
  EXPECT_EQ(Slurp(copy), want);
  XmlMgr_Release(&h2);
}

TEST_F(StoreTest, MissingOrBrokenFileFailsToRead) {
  HXMLMGR h2 = nullptr;
  XmlMgr_Initial(&h2, nullptr);
  EXPECT_NE(XmlMgr_ReadFile(h2, (dir_ + "/none.xml").c_str()), 0);
  std::ofstream(dir_ + "/bad.xml") << "<root><a></root>";
  EXPECT_NE(XmlMgr_ReadFile(h2, (dir_ + "/bad.xml").c_str()), 0);
  EXPECT_EQ(XmlMgr_GetConfValue(h2, "/root/a"), nullptr);
  XmlMgr_Release(&h2);
}

}  // namespace
