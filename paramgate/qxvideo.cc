/*
 * Moves the Video parameters of three camera models between the web's names and words and the XML
 * files that hold them. Two sensor classes turn web words into numeric codes on Update and turn
 * the codes back into words in ListParams. Three model classes sit above them: two hold no values
 * themselves and route each name to member objects with one file each, while the third keeps its
 * own table beside a single member. Objects are built first and get Init afterwards, then take
 * Update or ListParams calls, and Submit passes on to the members. One model also copies accepted
 * changes into an image template file, which is written when the object is destroyed.
 */
#include "qxvideo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_root.h"
#include "dbgtrace.h"
#include "fileutil.h"

namespace {

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Web value to the sensor's code; `wdr` is off for the two-sensor model,
// which stores its WDR value as sent.
std::string SensorCode(const char* name, const char* value, bool wdr) {
  // The parameter is recognised by a substring of its name, so the same tests serve
  // "Video/Frequency" and "Video/S1/Frequency". Every value other than "50" gives the code "2".
  if (std::strstr(name, "Frequency") != nullptr) return std::strcmp(value, "50") == 0 ? "3" : "2";
  // An unknown word falls back to "1", which lists as "Auto". Each code returned here is one
  // AWBWord turns back into the same word: "SunLight" is stored as "7" and 7 lists as "SunLight".
  if (std::strstr(name, "AWB") != nullptr) {
    if (std::strcmp(value, "IncandescentLight") == 0) return "2";
    if (std::strcmp(value, "CoolWhiteFluorescentLight") == 0) return "5";
    if (std::strcmp(value, "SunLight") == 0) return "7";
    if (std::strcmp(value, "SunShade") == 0) return "9";
    return "1";
  }
  // The switch is inverted in the file: "on" is stored as "0". CAITISP::ListParams undoes this, so
  // the two must change together.
  if (wdr && std::strstr(name, "WDR") != nullptr) return std::strcmp(value, "on") == 0 ? "0" : "1";
  // Other values pass through as sent, cut to their first 63 characters.
  return std::string(value, std::min<size_t>(std::strlen(value), 63));
}

// The white-balance word for a sensor code, or null for other codes.
const char* AWBWord(int code) {
  // Two neighbouring codes share a word, so a file holding 4 lists the same as one holding 5,
  // although SensorCode writes only 5. On null the callers leave the number in the listing.
  switch (code) {
    case 1: return "Auto";
    case 2: case 3: return "IncandescentLight";
    case 4: case 5: return "CoolWhiteFluorescentLight";
    case 6: case 7: return "SunLight";
    case 8: case 9: return "SunShade";
    default: return nullptr;
  }
}

// Whether the element whose opening tag starts at `open` holds exactly a
// decimal number; its value goes to `code`.
bool ReadsAsNumber(const std::string& text, size_t open, const std::string& tag, int* code) {
  // `open` must be the result of a search for this very tag, since the number is taken to start
  // right after the tag's length. On a false return `code` keeps its old value.
  if (open == std::string::npos) return false;
  const std::string openTag = "<" + tag + ">";
  const std::string closeTag = "</" + tag + ">";
  const char* begin = text.c_str() + open + openTag.size();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look out of range.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  // strtol skips leading white space by itself, so a blank at the front has to be refused here for
  // the text to count as a bare number.
  if (end == begin || *begin == ' ' || *begin == '\t' || *begin == '\n') return false;
  // The closing tag must follow the last digit at once: "<Mode>2</Mode>" reads as 2, while
  // "<Mode>2x</Mode>" is refused.
  if (text.compare(size_t(end - text.c_str()), closeTag.size(), closeTag) != 0) return false;
  // A number past int is no code, where long has 64 bits as where it has 32.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *code = int(v);
  return true;
}

// Replaces the element's text from its opening tag up to its closing tag.
void ReplaceElement(std::string& out, size_t pos, const std::string& tag, const char* word) {
  // Looks for the first such element at or after `pos` and changes nothing when either tag is
  // missing. The closing tag stays: "<Frequency>2</Frequency>" with the word "60" becomes
  // "<Frequency>60</Frequency>". Offsets past this point are stale afterwards if the length
  // changed. The word goes in unescaped, so it must hold no markup.
  const std::string openTag = "<" + tag + ">";
  size_t open = out.find(openTag, pos);
  if (open == std::string::npos) return;
  size_t close = out.find("</" + tag + ">", open);
  if (close == std::string::npos) return;
  out.replace(open, close - open, openTag + word);
}

// The master rows, then the video input rows: the own table of the models
// whose video group is made of those two pieces.
const _tagXMLPARAMSTABLE& PiecesRow(int i) {
  // Valid for 0 to 8: rows 0 to 2 are the master's, and 3 to 8 are the video input's rows 0 to 5.
  // The 3 here, the 3 and 6 in InsertPieces and the 9 in the CountsOfXMLTable methods must stay in
  // step.
  return i < 3 ? CVencMaster::m_gXMLParmasTable[i] : CVencVideoin::m_gXMLParmasTable[i - 3];
}
void InsertPieces(XMLPARAMSMAP& map) {
  InsertParamsTable(map, CVencMaster::m_gXMLParmasTable, 3);
  InsertParamsTable(map, CVencVideoin::m_gXMLParmasTable, 6);
}

const char kVencConf[] = "/etc/conf.d/c0/venc_conf.xml";
const char kVencMasterConf[] = "/etc/conf.d/c0/vencmaster_conf.xml";

struct TemplateRow {
  const char* name;
  const char* file;
};
// The first row is also the fallback for a template name that matches none of them.
const TemplateRow kTemplates[] = {
    {"indoor", "/etc/conf.d/c0/isp_template/isp_indoor.xml"},
    {"indoorlowlux", "/etc/conf.d/c0/isp_template/isp_indoorlowlux.xml"},
    {"outdoor", "/etc/conf.d/c0/isp_template/isp_outdoor.xml"},
    {"entrance", "/etc/conf.d/c0/isp_template/isp_entrance.xml"},
};

}  // namespace

// ----------------------------------------------------------------- CAITISP

const std::string CAITISP::m_strXMLName = "ait_setting.xml";

// ListParams takes the first Enable element of the listing for the WDR one, so the WDR row has to
// stay ahead of the Shutter row.
const _tagXMLPARAMSTABLE CAITISP::m_gXMLParmasTable[] = {
    {"Video/Frequency", "/root/Sensor[@id='0']/FlickerMode", nullptr},
    {"Video/MirrorFlip", "/root/Sensor[@id='0']/MirrorFlip", nullptr},
    {"Video/ISP_Master/WDR/Enable", "/root/Sensor[@id='0']/WDR", nullptr},
    {"Video/ISP_Master/AWB/Mode", "/root/Sensor[@id='0']/AWB", nullptr},
    {"Video/ISP_Master/AE/Strength", "/root/Sensor[@id='0']/AETarget", nullptr},
    {"Video/Shutter/Enable", "/root/Sensor[@id='0']/PModeShutterEnable", nullptr},
    {"Video/Shutter/Speed", "/root/Sensor[@id='0']/PModeShutter", nullptr},
};
static_assert(RowsOf(CAITISP::m_gXMLParmasTable) == 7, "sensor table rows");

CAITISP::CAITISP(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

// The caller owns the returned object. Init is a separate step after construction, so code that
// holds this class as a member must call it too, as CQX420Video does.
CXMLObjct* CAITISP::CREATE_XMLOBJ_FUNC() {
  CAITISP* obj = new CAITISP;
  obj->Init();
  return obj;
}

int CAITISP::Update(const char* name, const char* value) {
  // An empty value changes nothing: it must not become a code.
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;
  // The base class sees the code and not the web word: "Video/Frequency" with "50" goes on as "3".
  std::string code = SensorCode(name, value, true);
  int ret = CXMLObjct::Update(name, code.c_str());
  DbgTRACE("[AIT] Update %s to %s is %d\n", name, code.c_str(), ret);
  return ret;
}

// Codes other than 2 and 3 stay in the listing as numbers. CQX430AITISP uses this as well, with
// `pos` pointing at the element of the sensor it is working on.
void CAITISP::ListFrequency(size_t pos, int code, std::string& out) {
  if (code == 2) ReplaceElement(out, pos, "Frequency", "60");
  if (code == 3) ReplaceElement(out, pos, "Frequency", "50");
}

void CAITISP::ListAWBMode(size_t pos, int code, std::string& out) {
  const char* word = AWBWord(code);
  if (word != nullptr) ReplaceElement(out, pos, "Mode", word);
}

int CAITISP::ListParams(std::string& out, const char* group) {
  // The listing is built apart from `out`, so the searches from its start cannot hit elements that
  // were already in the caller's text.
  std::string text;
  int ret = CXMLObjct::ListParams(text, group);
  int code = 0;
  if (ReadsAsNumber(text, text.find("<Frequency>"), "Frequency", &code)) ListFrequency(0, code, text);
  if (ReadsAsNumber(text, text.find("<Mode>"), "Mode", &code)) ListAWBMode(0, code, text);
  // In this table the first Enable element is the WDR one.
  if (ReadsAsNumber(text, text.find("<Enable>"), "Enable", &code) && (code == 0 || code == 1)) {
    // The replacement starts at the WDR element so that no other Enable is touched. 0 lists as
    // "on", the reverse of SensorCode.
    size_t wdr = text.find("<WDR>");
    if (wdr != std::string::npos) ReplaceElement(text, wdr, "Enable", code == 0 ? "on" : "off");
  }
  out += text;
  return ret;
}

// ------------------------------------------------------------ CQX430AITISP

const std::string CQX430AITISP::m_strXMLName = "ait_setting.xml";

// `#k` turns the sensor number into text that joins the strings around it: QX430_SENSOR(1) maps
// "Video/S1/WDR" to "/root/Sensor[@id='1']/WDR".
#define QX430_SENSOR(k)                                                                   \
  {"Video/S" #k "/WDR", "/root/Sensor[@id='" #k "']/WDR", nullptr},                      \
  {"Video/S" #k "/AEStrength", "/root/Sensor[@id='" #k "']/AETarget", nullptr},          \
  {"Video/S" #k "/AWB", "/root/Sensor[@id='" #k "']/AWB", nullptr},                      \
  {"Video/S" #k "/Frequency", "/root/Sensor[@id='" #k "']/FlickerMode", nullptr},        \
  {"Video/S" #k "/Shutter/Enable", "/root/Sensor[@id='" #k "']/PModeShutterEnable", nullptr}, \
  {"Video/S" #k "/Shutter/Speed", "/root/Sensor[@id='" #k "']/PModeShutter", nullptr},   \
  {"Video/S" #k "/MirrorFlip", "/root/Sensor[@id='" #k "']/MirrorFlip", nullptr}

const _tagXMLPARAMSTABLE CQX430AITISP::m_gXMLParmasTable[] = {QX430_SENSOR(0), QX430_SENSOR(1)};
#undef QX430_SENSOR
static_assert(RowsOf(CQX430AITISP::m_gXMLParmasTable) == 14, "two-sensor table rows");

CQX430AITISP::CQX430AITISP(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CQX430AITISP::CREATE_XMLOBJ_FUNC() {
  CQX430AITISP* obj = new CQX430AITISP;
  obj->Init();
  return obj;
}

int CQX430AITISP::Update(const char* name, const char* value) {
  // Without the empty test SensorCode would turn an empty Frequency into "2" and an empty AWB into
  // "1".
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;
  // With `false` the WDR value is stored as sent, and ListParams below accordingly leaves it
  // alone.
  return CXMLObjct::Update(name, SensorCode(name, value, false).c_str());
}

void CQX430AITISP::ListAWB(size_t pos, int code, std::string& out) {
  const char* word = AWBWord(code);
  if (word != nullptr) ReplaceElement(out, pos, "AWB", word);
}

int CQX430AITISP::ListParams(std::string& out, const char* group) {
  std::string text;
  int ret = CXMLObjct::ListParams(text, group);
  // The searches start at the section but do not stop at its end. If S0 lacked an element, the one
  // in S1 would be converted early; the second pass then reads 60 or a word there and leaves it as
  // it is.
  for (const char* section : {"<S0>", "<S1>"}) {
    size_t at = text.find(section);
    if (at == std::string::npos) continue;
    int code = 0;
    size_t freq = text.find("<Frequency>", at);
    if (ReadsAsNumber(text, freq, "Frequency", &code)) CAITISP::ListFrequency(freq, code, text);
    // Searched only after the frequency is replaced, because turning "2" into "60" shifts
    // everything behind it by one character.
    size_t awb = text.find("<AWB>", at);
    if (ReadsAsNumber(text, awb, "AWB", &code)) ListAWB(awb, code, text);
  }
  out += text;
  return ret;
}

// ------------------------------------------------------------- CQX420Video

const std::string CQX420Video::m_strXMLName = "vencmaster_conf.xml";

// The base object and m_VencMaster are given the same file, but values are changed and submitted
// through the members only. The table rows come from the InitParamsMap override instead of a table
// passed here. The factory calls Init for this object, so the constructor does it for the members.
CQX420Video::CQX420Video()
    : CXMLObjct(kVencMasterConf, 'N', GroupTable(m_strXMLName)),
      m_LSensor("/etc/conf.d/lsensor.xml", 'L'),
      m_AITISP("/etc/conf.d/ait_setting.xml", 'T'),
      m_VencMaster(kVencMasterConf, 'N'),
      m_VencVideoin("/etc/conf.d/c0/vencvideoin_conf.xml", 'M'),
      m_hISPTemplate() {
  m_VencMaster.Init();
  m_VencVideoin.Init();
  m_LSensor.Init();
  m_AITISP.Init();
}

CQX420Video::~CQX420Video() {
  // The store replaces the file whole (new file, then rename): a failed
  // write leaves the old template.
  if (m_hISPTemplate != nullptr) (void)XmlMgr_WriteFile(m_hISPTemplate.get(), CameraPath(m_strISPTemplate).c_str());
}

CXMLObjct* CQX420Video::CREATE_XMLOBJ_FUNC() {
  CQX420Video* obj = new CQX420Video;
  obj->Init();
  return obj;
}

int CQX420Video::Update(const char* name, const char* value) {
  // An empty value changes nothing in any member (nor the edge switch).
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;
  static const char* const kSensorNames[] = {
      "Video/Frequency",     "Video/ISP_Master/WDR/Enable", "Video/ISP_Master/AWB/Mode", "Video/ISP_Master/AE/Strength",
      "Video/Shutter/Speed", "Video/Shutter/Enable",        "Video/MirrorFlip",
  };
  // Sensor names are settled first and return at once, whatever the result, so they reach neither
  // the other members nor the template.
  for (const char* prefix : kSensorNames) {
    if (StartsWith(name, prefix)) return m_AITISP.Update(name, value);
  }

  std::string path;
  int r = m_VencMaster.Update(name, value);
  if (r == PG_OK) {
    // The template gets the same value at the same path as the master file. Its result is dropped:
    // the parameter counts as applied even when no template could be loaded.
    if (m_VencMaster.ConfPath(name, path) == PG_OK) UpdateISPTemplate(path, value);
    return PG_OK;
  }
  if (r == PG_UNCHANGED) return r;

  bool edgeSwitched = false;
  if (StartsWith(name, "Video/ISP_VideoIn/EdgeEnhance/Strength")) {
    static const char kEdgeEnable[] = "Video/ISP_VideoIn/EdgeEnhance/Enable";
    // The first character of the strength decides: "0" switches edge enhancement off, "35"
    // switches it on. The switch is sent ahead of the strength itself.
    const char* onOff = value[0] == '0' ? "off" : "on";
    // True only for PG_OK, so a switch that already had this state does not make an unchanged
    // strength count as a change.
    edgeSwitched = m_VencVideoin.Update(kEdgeEnable, onOff) == PG_OK;
    if (edgeSwitched && m_VencVideoin.ConfPath(kEdgeEnable, path) == PG_OK) UpdateISPTemplate(path, onOff);
  }
  r = m_VencVideoin.Update(name, value);
  if (r == PG_OK) {
    if (m_VencVideoin.ConfPath(name, path) == PG_OK) UpdateISPTemplate(path, value);
    return PG_OK;
  }
  // The same strength may still have switched edge enhancement on or off.
  if (edgeSwitched) return PG_OK;
  if (r == PG_UNCHANGED) return r;

  // Tried last, when neither encoder member took the name. Skipping 6 characters drops "Video/",
  // so "Video/LSensor/X" reaches the member as "LSensor/X".
  if (StartsWith(name, "Video/LSensor")) return m_LSensor.Update(name + 6, value);
  return r;
}

int CQX420Video::UpdateISPTemplate(const std::string& path, const char* value) {
  // The template is loaded on the first change and kept for later ones. Changes stay in memory
  // until the destructor writes them.
  if (m_hISPTemplate == nullptr) {
    char head[256] = {0};
    FILE* f = std::fopen(CameraPath(kVencConf).c_str(), "re");
    if (f == nullptr) return PG_E_FAIL;
    // Only the first 255 bytes are searched, so the template element has to stand near the top of
    // the file. The last byte of the buffer is left for the terminator strstr needs.
    size_t n = std::fread(head, 1, 255, f);
    std::fclose(f);
    head[n] = '\0';
    const char* tag = std::strstr(head, "<template>");
    if (tag == nullptr) return PG_E_FAIL;
    m_hISPTemplate = NewStore();
    if (m_hISPTemplate == nullptr) {
      std::fprintf(stderr, "XmlMgr Initial failed!!!\n");
      return PG_E_FAIL;
    }
    const char* text = tag + std::strlen("<template>");
    // The name ends at the next "<" or after 31 characters: "<template>outdoor</template>" gives
    // "outdoor".
    std::string name(text, std::min<size_t>(std::strcspn(text, "<"), 31));
    if (!name.empty()) {
      // Set before the search, so an unknown name ends up with the indoor file. An empty name sets
      // no path here.
      m_strISPTemplate = kTemplates[0].file;
      for (const TemplateRow& row : kTemplates) {
        if (name == row.name) m_strISPTemplate = row.file;
      }
    }
    if (m_strISPTemplate.empty() || XmlMgr_ReadFile(m_hISPTemplate.get(), CameraPath(m_strISPTemplate).c_str()) != 0) {
      // Dropping the store lets the next change try the load again and keeps the destructor from
      // writing a template that was never read.
      m_hISPTemplate.reset();
      return PG_E_FAIL;
    }
  }
  return XmlMgr_SetConfValue(m_hISPTemplate.get(), path.c_str(), value);
}

int CQX420Video::ListParams(std::string& out, const char* /*group*/) {
  std::string master, videoin, lsensor, sensor;
  m_VencMaster.ListParams(master, "Video");
  m_VencVideoin.ListParams(videoin, "Video");
  m_LSensor.ListParams(lsensor, "LSensor");
  m_AITISP.ListParams(sensor, "Video");
  out += master;
  out += videoin;
  // This member lists under the group "LSensor", without "Video", so its enclosing element is
  // added here. The result matches the "Video/LSensor/" names that Update accepts.
  out += "<LSensor>\n" + lsensor + "</LSensor>\n";
  out += sensor;
  return 0;
}

void CQX420Video::Submit() {
  // The base class's Submit is not called, since Update stores nothing in this object itself.
  m_VencMaster.Submit();
  m_VencVideoin.Submit();
  m_LSensor.Submit();
  m_AITISP.Submit();
}

void CQX420Video::InitParamsMap(XMLPARAMSMAP& map) { InsertPieces(map); }
int CQX420Video::CountsOfXMLTable() const { return 9; }
const char* CQX420Video::XMLParam(int i) const { return PiecesRow(i).name.c_str(); }
const char* CQX420Video::XMLConfPath(int i) const { return PiecesRow(i).path.c_str(); }

// ------------------------------------------------------------- CQX410Video

const std::string CQX410Video::m_strXMLName = "vencmaster_conf.xml";

// These values are stored as sent: this model has no translation to sensor codes in either
// direction.
const _tagXMLPARAMSTABLE CQX410Video::m_gXMLParmasTable[] = {
    {"Video/Frequency", "/root/venc_master/setting/pline_freq", nullptr},
    {"Video/Flip", "/root/venc_master/setting/flip_enable", nullptr},
    {"Video/Mirror", "/root/venc_master/setting/mirror_enable", nullptr},
    {"Video/Template", "/root/venc_master/setting/template", nullptr},
    {"Video/Image/AutoWhiteBalance", "/root/venc_master/isp/white_balance/select_mode", nullptr},
    {"Video/Image/AutoExposure", "/root/venc_master/isp/auto_exposure/mode", nullptr},
    {"Video/Image/Luminance", "/root/venc_master/isp/auto_exposure/target_luminance", nullptr},
    {"Video/Image/Brightness", "/root/venc_master/isp/image_adjustment/bright", nullptr},
    {"Video/Image/Saturation", "/root/venc_master/isp/image_adjustment/saturation", nullptr},
    {"Video/Image/Contrast", "/root/venc_master/isp/image_adjustment/contrast", nullptr},
};
static_assert(RowsOf(CQX410Video::m_gXMLParmasTable) == 10, "QX410 table rows");

CQX410Video::CQX410Video()
    : CXMLObjct(kVencMasterConf, 'N', GroupTable(m_strXMLName, m_gXMLParmasTable)),
      m_LSensor("/etc/conf.d/lsensor.xml", 'L') {
  m_LSensor.Init();
}

CXMLObjct* CQX410Video::CREATE_XMLOBJ_FUNC() {
  CQX410Video* obj = new CQX410Video;
  obj->Init();
  return obj;
}

int CQX410Video::Update(const char* name, const char* value) {
  // The null test is there for StartsWith; a null name still goes on to the base class. Null and
  // empty values are not filtered here either, unlike in the other two models.
  if (name != nullptr && StartsWith(name, "Video/LSensor")) return m_LSensor.Update(name + 6, value);
  return CXMLObjct::Update(name, value);
}

int CQX410Video::ListParams(std::string& out, const char* group) {
  int ret = CXMLObjct::ListParams(out, group);
  // The LSensor section is added only when the base listing returned 0, so a failed listing does
  // not end in a lone section.
  if (ret == 0) {
    out += "<LSensor>\n";
    m_LSensor.ListParams(out, "LSensor");
    out += "</LSensor>\n";
  }
  return ret;
}

void CQX410Video::Submit() {
  // Both calls are needed, as this object holds values of its own besides those of the member.
  CXMLObjct::Submit();
  m_LSensor.Submit();
}

// This model installs the master configuration itself.
void CQX410Video::Confirm() {
  // A failed replace leaves the old file whole.
  (void)AtomicReplace(m_strConfPath, m_strConfFile);
  // Comes after the replace, so that the new file is already in place, and runs whatever the
  // replace returned.
  UpdateConf(VM_MASTER);
}

// ------------------------------------------------------------- CQX430Video

const std::string CQX430Video::m_strXMLName = "vencmaster_conf.xml";

// Built like CQX420Video, with the base and m_VencMaster on the same file, but without an image
// template.
CQX430Video::CQX430Video()
    : CXMLObjct(kVencMasterConf, 'N', GroupTable(m_strXMLName)),
      m_LSensor("/etc/conf.d/lsensor.xml", 'L'),
      m_AITISP("/etc/conf.d/ait_setting.xml", 'T'),
      m_VencMaster(kVencMasterConf, 'N'),
      m_VencVideoin("/etc/conf.d/c0/vencvideoin_conf.xml", 'M') {
  m_VencMaster.Init();
  m_VencVideoin.Init();
  m_LSensor.Init();
  m_AITISP.Init();
}

CXMLObjct* CQX430Video::CREATE_XMLOBJ_FUNC() {
  CQX430Video* obj = new CQX430Video;
  obj->Init();
  return obj;
}

int CQX430Video::Update(const char* name, const char* value) {
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;
  int ret;
  // One member is chosen by name and its answer is final; nothing is offered to a second one. The
  // master comes last as the catch-all, so an unknown name gets its result.
  if (std::strstr(name, "Video/S0/") != nullptr || std::strstr(name, "Video/S1") != nullptr) {
    ret = m_AITISP.Update(name, value);
  } else if (std::strstr(name, "Video/ISP_VideoIn") != nullptr) {
    ret = m_VencVideoin.Update(name, value);
  } else if (std::strstr(name, "Video/LSensor/") != nullptr) {
    ret = m_LSensor.Update(name + 6, value);
  } else {
    ret = m_VencMaster.Update(name, value);
  }
  DbgTRACE("Update %s to %s, ret: %d\n", name, MaskSecret(name, value).c_str(), ret);
  return ret;
}

int CQX430Video::ListParams(std::string& out, const char* /*group*/) {
  // The members append straight to `out`, and the results of their listings are not passed on:
  // this returns 0 in every case.
  m_AITISP.ListParams(out, "Video");
  m_VencMaster.ListParams(out, "Video");
  m_VencVideoin.ListParams(out, "Video");
  out += "<LSensor>\n";
  m_LSensor.ListParams(out, "LSensor");
  out += "</LSensor>\n";
  return 0;
}

void CQX430Video::Submit() {
  m_VencMaster.Submit();
  m_VencVideoin.Submit();
  m_AITISP.Submit();
  m_LSensor.Submit();
}

void CQX430Video::InitParamsMap(XMLPARAMSMAP& map) { InsertPieces(map); }
// The 3 master and 6 video input rows of PiecesRow; the sensor and LSensor rows are not counted.
int CQX430Video::CountsOfXMLTable() const { return 9; }
const char* CQX430Video::XMLParam(int i) const { return PiecesRow(i).name.c_str(); }
const char* CQX430Video::XMLConfPath(int i) const { return PiecesRow(i).path.c_str(); }
