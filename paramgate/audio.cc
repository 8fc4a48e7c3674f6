#include "audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_root.h"
#include "dbgtrace.h"
#include "fileutil.h"

namespace {

const char kSourceFile[] = "xmlobj_AudioOut";
const char kAencConf[] = "/etc/conf.d/aenc_conf.xml";
const char kAdecConf[] = "/etc/conf.d/adec_conf.xml";
const char kVolumePath[] = "root/adec/volume";

// The live decoder file, or null when it cannot be read.
XmlMgrHandle OpenDecoderStore() {
  XmlMgrHandle h = NewStore();
  if (h != nullptr && XmlMgr_ReadFile(h.get(), CameraPath(kAdecConf).c_str()) != 0) h.reset();
  return h;
}

int ReadVolume(HXMLMGR h) {
  if (h == nullptr) return 0;
  const char* v = XmlMgr_GetConfValue(h, kVolumePath);
  return v != nullptr ? std::atoi(v) : 0;
}

int WriteVolume(HXMLMGR h, int volume) {
  if (h == nullptr) return PG_E_FAIL;
  char text[16];
  std::snprintf(text, sizeof text, "%d", volume);
  return XmlMgr_SetConfValue(h, kVolumePath, text);
}

}  // namespace

#define AUDIO_DEV "/root/audio_encoder/devices/device[@id='d0' node='hw:0,0']"

const char AUDIO_BITRATE_PATH[] = AUDIO_DEV "/codec/bitrate";
namespace {
const char kTypePath[] = AUDIO_DEV "/codec/type";
}

// ------------------------------------------------------------------ Audio

const std::string CAudioXML::m_strXMLName = "aenc_conf.xml";

const _tagXMLPARAMSTABLE CAudioXML::m_gXMLParmasTable[] = {
    {"Audio/Input_Selection", AUDIO_DEV "/input_selection", nullptr},
    {"Audio/Mute", AUDIO_DEV "/mute", nullptr},
    {"Audio/Volume", AUDIO_DEV "/volume", nullptr},
    {"Audio/Boost", AUDIO_DEV "/boost", nullptr},
    {"Audio/Encoder/Type", AUDIO_DEV "/codec/type", nullptr},
    {"Audio/Encoder/Mode", AUDIO_DEV "/codec/mode", nullptr},
    {"Audio/Encoder/SampleRate", AUDIO_DEV "/codec/sample_rate", nullptr},
};
#undef AUDIO_DEV

CAudioXML::CAudioXML()
    : CXMLObjct(kAencConf, 'B', GroupTable(m_strXMLName, m_gXMLParmasTable)), m_hAdecXMLMgr(OpenDecoderStore()) {}

CAudioXML::~CAudioXML() = default;

CXMLObjct* CAudioXML::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CAudioXML;
  obj->Init();
  return obj;
}

int CAudioXML::Update(const char* name, const char* value) {
  int r = CXMLObjct::Update(name, value);
  // The encoder's bit rate follows the codec type. It rides along with the
  // type change and does not mark the group modified by itself. It follows
  // the type now stored, not the value offered: an empty or refused type
  // leaves the stored one, and the encoder cannot run a mismatched pair.
  if (name != nullptr && std::strstr(name, "Audio/Encoder/Type") != nullptr) {
    const char* stored = GetValue(kTypePath);
    if (stored != nullptr) SetValue(AUDIO_BITRATE_PATH, std::strncmp(stored, "AAC4", 4) == 0 ? "32000" : "64000");
  }
  return r;
}

int CAudioXML::ListParams(std::string& out, const char* group) { return CXMLObjct::ListParams(out, group); }
void CAudioXML::Confirm() { CXMLObjct::Confirm(); }
int CAudioXML::getVolume() { return ReadVolume(m_hAdecXMLMgr.get()); }
int CAudioXML::setVolume(int volume) { return WriteVolume(m_hAdecXMLMgr.get(), volume); }

// -------------------------------------------------------------- Audio_Out

const std::string CAudioOutXML::m_strXMLName = "adec_conf.xml";

const _tagXMLPARAMSTABLE CAudioOutXML::m_gXMLParmasTable[] = {
    {"Audio_Out/Output_Selection", "/root/adec/ouput_selection", nullptr},
    {"Audio_Out/Volume", "/root/adec/volume", nullptr},
};

CAudioOutXML::CAudioOutXML()
    : CXMLObjct(kAdecConf, 'C', GroupTable(m_strXMLName, m_gXMLParmasTable)), m_hAdecXMLMgr(OpenDecoderStore()) {}

CAudioOutXML::~CAudioOutXML() = default;

CXMLObjct* CAudioOutXML::CREATE_XMLOBJ_FUNC() {
  DbgTRACE("CAudioOutXML:CREATE_XMLOBJ_FUNC\n");
  CXMLObjct* obj = new CAudioOutXML;
  obj->Init();
  return obj;
}

int CAudioOutXML::Update(const char* name, const char* value) {
  // Every line of a Set passes here, other groups' secrets included.
  const std::string shown = value == nullptr ? "(null)" : MaskSecret(name != nullptr ? name : "", value);
  DbgTRACE("%s(%d), CAudioOutXML::Update(volume=%s)\n", kSourceFile, __LINE__, shown.c_str());
  int r = CXMLObjct::Update(name, value);
  // The decoder is rewritten on every Submit once anything was offered.
  m_bModified = 1;
  return r;
}

int CAudioOutXML::ListParams(std::string& out, const char* group) {
  DbgTRACE("%s(%d), CAudioOutXML::ListParams(pszGroupName=%s)\n", kSourceFile, __LINE__,
           group != nullptr ? group : "(null)");
  int r = CXMLObjct::ListParams(out, group);
  // The volume shown is the live decoder's.
  size_t p = out.find("<Volume>");
  size_t q = out.find("</Volume>");
  if (p != std::string::npos && q != std::string::npos && p < q) {
    out.replace(p, q - p + 9, "<Volume>" + std::to_string(getVolume()) + "</Volume>");
  }
  return r;
}

void CAudioOutXML::Confirm() {
  DbgTRACE("%s(%d), CAudioOutXML::Confirm\n", kSourceFile, __LINE__);
  // The decoder file is written in place and also installed by the system
  // manager from the hand-off, in no fixed order: both get the same bytes,
  // the working copy, so whichever lands last holds the change. In place
  // first, so the file is right even when the hand-off does not go.
  // A failed replace leaves the old file whole; the hand-off still goes.
  if (m_hAdecXMLMgr != nullptr && !m_strConfPath.empty()) (void)AtomicReplace(m_strConfPath, m_strConfFile);
  CXMLObjct::Confirm();
}

int CAudioOutXML::getVolume() {
  DbgTRACE("%s(%d), CAudioOutXML::getVolume\n", kSourceFile, __LINE__);
  return ReadVolume(m_hAdecXMLMgr.get());
}

int CAudioOutXML::setVolume(int volume) {
  DbgTRACE("#[SC]#%s(%d), CAudioOutXML::setVolume\n", kSourceFile, __LINE__);
  int r = WriteVolume(m_hAdecXMLMgr.get(), volume);
  // The working copy is what Confirm installs: it carries the volume too.
  // The same value the decoder took.
  if (r == 0) (void)WriteVolume(m_hXMLMgr.get(), volume);
  return r;
}
