// Audio, Audio_Out and Wireless groups.
#include "audio.h"

#include <gtest/gtest.h>

#include <memory>

#include "paramgate.h"
#include "pg_store_util.h"
#include "pg_test_util.h"
#include "wireless.h"

namespace {

using pgtest::FifoReader;
using pgtest::Slurp;
using pgtest::TempCameraRoot;

using pgtest::StoreValue;

// A path as the camera sees it; it goes through root_.Path() before a file is opened.
const char kAdec[] = "/etc/conf.d/adec_conf.xml";
// The device is selected by both of its attributes, so this path finds nothing if either of them
// differs in the file.
const char kTypePath[] = "/root/audio_encoder/devices/device[@id='d0' node='hw:0,0']/codec/type";

// Also used by the Wireless tests at the end, which need nothing beyond the temporary tree.
class AudioTest : public ::testing::Test {
 protected:
  TempCameraRoot root_;
};

// Setting the type also writes the bit rate: AAC4 and the longer AAC4X give 32000, while the rest,
// plain AAC included, give 64000. G711 is the type already stored, so it answers PG_UNCHANGED, yet
// the bit rate is still put right from 1 to 64000.
TEST_F(AudioTest, CodecTypeSetsTheBitRate) {
  struct Case { const char* type; int result; const char* bitrate; };
  const Case cases[] = {
      {"AAC4", PG_OK, "32000"}, {"AAC4X", PG_OK, "32000"}, {"G711", PG_UNCHANGED, "64000"},
      {"G726", PG_OK, "64000"}, {"AAC", PG_OK, "64000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // A new tree for each case; otherwise the type stored by one case could change the result of
    // the next.
    TempCameraRoot root;
    FifoReader fifo(root);
    // Start from a bit rate that neither branch writes.
    const std::string conf = root.Path("/etc/conf.d/aenc_conf.xml");
    std::string text = Slurp(conf);
    // Replaces the 14 characters of "<bitrate>64000" and leaves the closing tag in place. A sample
    // file without that text makes replace() throw.
    text.replace(text.find("<bitrate>64000"), 14, "<bitrate>1");
    pgtest::WriteFile(conf, text);
    std::unique_ptr<CXMLObjct> audio(CAudioXML::CREATE_XMLOBJ_FUNC());
    EXPECT_EQ(audio->Update("Audio/Encoder/Type", c.type), c.result);
    EXPECT_STREQ(XmlMgr_GetConfValue(audio->Handle(), AUDIO_BITRATE_PATH), c.bitrate);
    audio->Submit();
    auto recs = fifo.Records();
    if (c.result != PG_OK) {
      EXPECT_TRUE(recs.empty());  // the bit rate alone does not modify the group
      EXPECT_EQ(audio->IsModified(), 0);
      continue;
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0][0], 'B');
    EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), kTypePath), c.type);
    // Type and bit rate have to arrive in the same handed-off file, so the receiver does not see
    // one without the other.
    EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), AUDIO_BITRATE_PATH), c.bitrate);
  }
}

// Two copies of the decoder settings are in play: the group's working copy, which is handed off,
// and the decoder store behind getVolume() and the listing. The steps below push them apart and
// check which of the two each call uses.
TEST_F(AudioTest, OutputListsTheLiveDecoderVolumeAndIsAlwaysHandedOff) {
  FifoReader fifo(root_);
  void* h = nullptr;
  // Two objects: their XML names differ.
  ASSERT_EQ(ParamGate_Create(&h, "Audio_Out,Audio"), PG_OK);
  // Working copy and live file disagree: the listing shows the live one.
  std::string out;
  {
    std::unique_ptr<CAudioOutXML> aout(static_cast<CAudioOutXML*>(CAudioOutXML::CREATE_XMLOBJ_FUNC()));
    // Changes the working copy only. The listing and getVolume() still answer 60, so neither of
    // them reads the volume from there.
    ASSERT_EQ(XmlMgr_SetConfValue(aout->Handle(), "/root/adec/volume", "15"), 0);
    EXPECT_EQ(aout->ListParams(out, "Audio_Out"), 0);
    EXPECT_EQ(out, "<Output_Selection>lineout</Output_Selection>\n<Volume>60</Volume>\n");
    EXPECT_EQ(aout->getVolume(), 60);
    // The smallest int, written as a difference because 2147483648 does not fit an int literal. It
    // shows that a negative number survives the way to text and back.
    EXPECT_EQ(aout->setVolume(-2147483647 - 1), 0);
    EXPECT_EQ(aout->getVolume(), -2147483647 - 1);
  }
  EXPECT_EQ(StoreValue(root_.Path(kAdec), "/root/adec/volume"), "60");  // setVolume alone writes nothing

  // The stored value again: unchanged, yet handed off and the decoder rewritten.
  const std::string before = Slurp(root_.Path(kAdec));
  ::chmod(root_.Path(kAdec).c_str(), 0640);
  // Nothing differs from what is stored, but this group is handed off whenever it is offered a
  // value.
  EXPECT_EQ(ParamGate_Set(h, "<root><Audio_Out><Volume>60</Volume></Audio_Out></root>"), PG_OK);
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'C');
  EXPECT_EQ(Slurp(pgtest::RecordPath(recs[0])), before);
  struct stat st;
  ASSERT_EQ(::stat(root_.Path(kAdec).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // rewritten in place, mode kept
  EXPECT_EQ(Slurp(root_.Path(kAdec)), before);
  ::unlink(pgtest::RecordPath(recs[0]).c_str());  // taken by the system manager

  // A change goes to the working copy; the listing still shows the live file.
  EXPECT_EQ(ParamGate_Set(h, "<root><Audio_Out><Volume>35</Volume></Audio_Out></root>"), PG_OK);
  recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), "/root/adec/volume"), "35");
  // Written in place with the same bytes as the hand-off: whichever of the
  // two writers lands last, the file holds the new volume.
  EXPECT_EQ(Slurp(root_.Path(kAdec)), Slurp(pgtest::RecordPath(recs[0])));
  // The new volume is in the live file as soon as the Set returns; it does not wait for the
  // receiver of the record.
  EXPECT_EQ(StoreValue(root_.Path(kAdec), "/root/adec/volume"), "35");
  // The same handle still lists 60 although the file now holds 35, so do not use its listing to
  // confirm a change. The groups come in the order of the list, Audio_Out before Audio.
  ASSERT_EQ(ParamGate_Get(h, out), PG_OK);
  EXPECT_EQ(out,
            "<Audio_Out>\n<Output_Selection>lineout</Output_Selection>\n<Volume>60</Volume>\n</Audio_Out>\n"
            "<Audio>\n<Input_Selection>mic</Input_Selection>\n<Mute>off</Mute>\n<Volume>70</Volume>\n"
            "<Boost>off</Boost>\n<Encoder>\n  <Type>G711</Type>\n  <Mode>ulaw</Mode>\n"
            "  <SampleRate>8000</SampleRate>\n</Encoder>\n</Audio>\n");
  ParamGate_Delete(&h);
}

TEST_F(AudioTest, BitRateFollowsTheTypeActuallyStored) {
  // Stored: AAC4 at 32000. An empty type, or one whose element carries an
  // attribute (no parameter of the group), leaves the stored type, and the
  // bit rate must stay the one that type runs at.
  struct Case { const char* type; const char* stored; const char* bitrate; };
  // The attribute case follows from the flattening: its text moves into the name, which becomes
  // Audio/Encoder/Type/G71[@id='1'] with an empty value. That matches no parameter, so neither the
  // type nor the bit rate may move.
  const Case cases[] = {
      {"<Type/>", "AAC4", "32000"},
      {"<Type>   </Type>", "AAC4", "32000"},
      {"<Type id=\"1\">G711</Type>", "AAC4", "32000"},
      {"<Type>G711</Type>", "G711", "64000"},
      {"<Type>AAC4</Type>", "AAC4", "32000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TempCameraRoot root;
    const std::string conf = root.Path("/etc/conf.d/aenc_conf.xml");
    std::string text = Slurp(conf);
    // Stores a type and a bit rate that belong together but differ from the sample's, so an
    // unwanted fall-back to 64000 becomes visible.
    text.replace(text.find("<type>G711"), 10, "<type>AAC4");
    text.replace(text.find("<bitrate>64000"), 14, "<bitrate>32000");
    pgtest::WriteFile(conf, text);
    FifoReader fifo(root);
    void* h = nullptr;
    ASSERT_EQ(ParamGate_Create(&h, "Audio"), PG_OK);
    // The volume changes in each document, which gets a record sent even where the type stays as
    // it was; without it there would be no handed-off file to inspect.
    const std::string doc = std::string("<root><Audio><Volume>55</Volume><Encoder>") + c.type + "</Encoder></Audio></root>";
    ASSERT_EQ(ParamGate_Set(h, doc.c_str()), PG_OK);
    auto recs = fifo.Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), kTypePath), c.stored);
    EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), AUDIO_BITRATE_PATH), c.bitrate);
    ParamGate_Delete(&h);
  }
}

TEST_F(AudioTest, VolumeSetThroughTheDecoderReachesBothWriters) {
  FifoReader fifo(root_);
  std::unique_ptr<CAudioOutXML> aout(static_cast<CAudioOutXML*>(CAudioOutXML::CREATE_XMLOBJ_FUNC()));
  // Updates the working copy and the decoder store together. Nothing reaches the disk until
  // Submit(), which needs the object to be marked as modified first.
  EXPECT_EQ(aout->setVolume(33), 0);
  aout->Update("Audio_Out/Output_Selection", "lineout");  // any offer marks it modified
  aout->Submit();
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), "/root/adec/volume"), "33");
  EXPECT_EQ(StoreValue(root_.Path(kAdec), "/root/adec/volume"), "33");
}

// Contrasts the two audio groups: Audio_Out counts as modified even after a parameter of another
// group that it does not handle, while Audio stays unmodified.
TEST_F(AudioTest, OutputMarksItselfModifiedByAnyOfferedValue) {
  std::unique_ptr<CXMLObjct> aout(CAudioOutXML::CREATE_XMLOBJ_FUNC());
  EXPECT_EQ(aout->Update("Network/IP", "10.0.0.1"), PG_NOT_HANDLED);
  EXPECT_EQ(aout->IsModified(), 1);
  std::unique_ptr<CXMLObjct> ain(CAudioXML::CREATE_XMLOBJ_FUNC());
  EXPECT_EQ(ain->Update("Network/IP", "10.0.0.1"), PG_NOT_HANDLED);
  EXPECT_EQ(ain->IsModified(), 0);
}

TEST_F(AudioTest, WithoutDecoderFileTheVolumeIsZeroAndNothingIsWritten) {
  ::unlink(root_.Path(kAdec).c_str());
  std::unique_ptr<CAudioXML> ain(static_cast<CAudioXML*>(CAudioXML::CREATE_XMLOBJ_FUNC()));
  // With no decoder file to read, the getter falls back to 0 and the setter reports failure, so a
  // caller can tell the missing file only from the setter.
  EXPECT_EQ(ain->getVolume(), 0);
  EXPECT_EQ(ain->setVolume(5), int(PG_E_FAIL));
  // Now the file exists but has no volume element. The listing has to give 0 for it and still show
  // the selection; the spelling of the element is the one the object looks up.
  pgtest::WriteFile(root_.Path(kAdec), "<root><adec><ouput_selection>x</ouput_selection></adec></root>");
  std::unique_ptr<CAudioOutXML> aout(static_cast<CAudioOutXML*>(CAudioOutXML::CREATE_XMLOBJ_FUNC()));
  std::string out;
  aout->ListParams(out, "Audio_Out");
  EXPECT_EQ(out, "<Output_Selection>x</Output_Selection>\n<Volume>0</Volume>\n");
}

// Audio_Out traces each value it is offered, including those meant for other groups, and labels
// them all "volume". Values from elsewhere must therefore appear masked, and only its own in
// clear.
TEST_F(AudioTest, OutputTraceNeverShowsOtherGroupsSecrets) {
  std::unique_ptr<CXMLObjct> aout(CAudioOutXML::CREATE_XMLOBJ_FUNC());
  testing::internal::CaptureStderr();
  aout->Update("DDNS/Password", "hunter2-ddns");
  aout->Update("Wireless/WEP/Key3", "hunter2-wep");
  aout->Update("Audio_Out/Volume", "44");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  EXPECT_NE(err.find("CAudioOutXML::Update(volume=********)"), std::string::npos);
  EXPECT_NE(err.find("CAudioOutXML::Update(volume=44)"), std::string::npos);
}

// ----------------------------------------------------------------- Wireless

TEST_F(AudioTest, WirelessNamesAreMatchedExactly) {
  FifoReader fifo(root_);
  std::unique_ptr<CXMLObjct> w(CWireless::CREATE_XMLOBJ_FUNC());
  // Fixes the size of the parameter table; adding or removing a Wireless parameter means changing
  // this number too.
  EXPECT_EQ(w->CountsOfXMLTable(), 29);
  // Differs from the real name only in the case of one letter, and is not taken for it.
  EXPECT_EQ(w->Update("Wireless/status", "up"), PG_NOT_HANDLED);
  EXPECT_EQ(w->Update("Wireless/Status", "connected"), PG_OK);
  EXPECT_EQ(w->Update("Wireless/SSID", "camnet"), PG_UNCHANGED);
  EXPECT_EQ(w->Update("Wireless/SSID", "yard & gate"), PG_OK);
  w->Submit();
  auto recs = fifo.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 'O');
  EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), "/root/wireless/Wireless_status"), "connected");
  // The file is read back through the parser, so the ampersand is plain here, while the listing
  // below has to show it as &amp;.
  EXPECT_EQ(StoreValue(pgtest::RecordPath(recs[0]), "/root/wireless/SSID"), "yard & gate");
  std::string out;
  w->ListParams(out, "Wireless");
  EXPECT_NE(out.find("<SSID>yard &amp; gate</SSID>\n"), std::string::npos);
  // Nested elements are indented by two blanks per level.
  EXPECT_NE(out.find("<Adhoc>\n  <Mode>off</Mode>\n  <Passive>\n    <Type>auto</Type>\n"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // The expected last line is 30 characters long with its line break, so this also checks that
  // nothing follows it.
  EXPECT_EQ(out.substr(out.size() - 30), "<BrowserConn>on</BrowserConn>\n");
}

TEST_F(AudioTest, WirelessFileWithoutAnElementListsUnknownForIt) {
  const std::string conf = root_.Path("/etc/conf.d/wireless.xml");
  std::string text = Slurp(conf);
  // Removes the whole element, not just its text; an empty element would be a different case.
  text.erase(text.find("<Channel>"), std::string("<Channel>6</Channel>").size());
  pgtest::WriteFile(conf, text);
  std::unique_ptr<CXMLObjct> w(CWireless::CREATE_XMLOBJ_FUNC());
  std::string out;
  w->ListParams(out, "Wireless");
  EXPECT_NE(out.find("<Channel>Unknown</Channel>\n"), std::string::npos);
  // An update does not create an element that the file lacks: it answers PG_UNCHANGED and the
  // group stays unmodified, so the new channel is not stored.
  EXPECT_EQ(w->Update("Wireless/Channel", "11"), PG_UNCHANGED);
  EXPECT_EQ(w->IsModified(), 0);
}

}  // namespace
