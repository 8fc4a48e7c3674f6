#include "vencmaster.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera_root.h"
#include "fileutil.h"

const char EXPMODE_STATUS_FILE[] = "/etc/conf.d/ExpMode.status";
const char EXPMETERING_STATUS_FILE[] = "/etc/conf.d/ExpMetering.status";
const char AWBMODE_STATUS_FILE[] = "/etc/conf.d/AWBMode.status";

namespace {

// Mode numbers are compared unsigned, so negative ones fall back to 0 too.
int InRange(int mode) { return unsigned(mode) > 2u ? 0 : mode; }

// The daemons read these files at any time: replace them whole.
bool WriteStatus(const char* file, const std::string& text) { return AtomicWriteFile(CameraPath(file), text); }

// The first decimal number of a status file, or -1.
long ReadStatusNumber(const char* file) {
  std::string text;
  if (!ReadWholeFile(CameraPath(file), text)) return -1;
  const char* begin = text.c_str();
  char* end = nullptr;
  long n = std::strtol(begin, &end, 10);
  return end == begin ? -1 : n;
}

const char kWdrEnable[] = "/root/venc_master/isp/wdr/enable";
const char kWdrLevel[] = "/root/venc_master/isp/wdr/level";
const char kWdrLevelValue[] = "/root/venc_master/isp/wdr/levelvalue";
const char kWbMode[] = "/root/venc_master/isp/white_balance/mode[@id='%s']";
const char* const kGains[] = {"Red_Gain", "Green_Gain", "Blue_Gain"};

}  // namespace

// ------------------------------------------------------------- CVencMaster

const std::string CVencMaster::m_strXMLName = "vencmaster_conf.xml";

const _tagXMLPARAMSTABLE CVencMaster::m_gXMLParmasTable[] = {
    {"Video/Image/Brightness", "/root/venc_master/isp/image_adjustment/bright", nullptr},
    {"Video/Image/Saturation", "/root/venc_master/isp/image_adjustment/saturation", nullptr},
    {"Video/Image/Contrast", "/root/venc_master/isp/image_adjustment/contrast", nullptr},
};
static_assert(RowsOf(CVencMaster::m_gXMLParmasTable) == 3, "master table rows");

CVencMaster::CVencMaster(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)), m_nExpMode(getExpMode()) {}

CXMLObjct* CVencMaster::CREATE_XMLOBJ_FUNC() {
  CVencMaster* obj = new CVencMaster;
  obj->Init();
  return obj;
}

bool CVencMaster::setExpMode(EXPMODE mode) {
  return WriteStatus(EXPMODE_STATUS_FILE, std::to_string(InRange(mode)) + "\n");
}

bool CVencMaster::setExpMetering(int mode) {
  return WriteStatus(EXPMETERING_STATUS_FILE, std::to_string(InRange(mode)));
}

bool CVencMaster::setAWBMode(const char* mode) {
  return WriteStatus(AWBMODE_STATUS_FILE, std::string(mode != nullptr ? mode : "Auto") + "\n");
}

EXPMODE CVencMaster::getExpMode() {
  long mode = ReadStatusNumber(EXPMODE_STATUS_FILE);
  return mode < 0 || mode > 2 ? 0 : EXPMODE(mode);
}

int CVencMaster::getExpMetering() {
  long mode = ReadStatusNumber(EXPMETERING_STATUS_FILE);
  return mode < 0 || mode > 2 ? -1 : int(mode);
}

namespace {
// Writes the white-balance status file; true when its text changed.
bool AWBStatusChanged(const char* mode) {
  std::string before;
  const bool had = ReadWholeFile(CameraPath(AWBMODE_STATUS_FILE), before);
  const std::string after = std::string(mode) + "\n";
  return CVencMaster::setAWBMode(mode) && (!had || before != after);
}
}  // namespace

int CVencMaster::Update(const char* name, const char* value) {
  // Like every group object: no name, no value or an empty one changes nothing.
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;

  if (std::strstr(name, "AE/ExpMode") != nullptr) {
    // The mode lives in the status file; the configuration keeps "0". A new
    // mode written there is a change made, whatever the table holds.
    int mode = InRange(std::atoi(value));
    bool changed = false;
    if (mode != m_nExpMode && setExpMode(mode)) {
      m_nExpMode = mode;
      m_bModified = 1;
      changed = true;
    }
    int r = CXMLObjct::Update(name, "0");
    return changed ? PG_OK : r;
  }
  if (std::strstr(name, "AE/Metering") != nullptr) {
    int mode = InRange(std::atoi(value));
    if (getExpMetering() == mode) return PG_UNCHANGED;
    return setExpMetering(mode) ? PG_OK : PG_UNCHANGED;
  }
  if (std::strstr(name, "WDR/Level") != nullptr) {
    int level = std::atoi(value);
    bool changed = false;
    if (level == 0) {
      changed = SetValue(kWdrEnable, "off");
    } else {
      if (SetValue(kWdrEnable, "on")) changed = true;
      if (SetValue(kWdrLevel, level == 2 ? "2" : "1")) changed = true;
      if (SetValue(kWdrLevelValue, level == 2 ? "30" : "12")) changed = true;
    }
    if (!changed) return PG_UNCHANGED;
    m_bModified = 1;
    return PG_OK;
  }
  if (std::strstr(name, "AWB/Mode") != nullptr) {
    // The mode lives in the status file and the chosen preset's gains in
    // the Manual preset; either changing is a change made.
    if (std::strncmp(value, "Auto", 4) == 0) {
      bool status = AWBStatusChanged("Auto");
      if (status) m_bModified = 1;
      int r = CXMLObjct::Update(name, "Auto");
      return status ? PG_OK : r;
    }
    // The preset name goes into a path predicate: a quote would end it, and
    // a cut path would name something else, so both count as unknown.
    char preset[128];
    int len = std::snprintf(preset, sizeof preset, kWbMode, value);
    bool known = m_hXMLMgr != nullptr && std::strchr(value, '\'') == nullptr && len > 0 &&
                 size_t(len) < sizeof preset && GetValue(preset) != nullptr;
    if (!known) {
      bool status = AWBStatusChanged("Auto");
      if (status) m_bModified = 1;
      int r = CXMLObjct::Update(name, "Auto");
      return status ? PG_OK : r;
    }
    bool gains = false;
    for (const char* gain : kGains) {
      char from[128], to[128];
      int n = std::snprintf(from, sizeof from, "%s/%s", preset, gain);
      if (n < 0 || size_t(n) >= sizeof from) continue;
      std::snprintf(to, sizeof to, kWbMode, "Manual");
      std::strncat(to, "/", sizeof to - std::strlen(to) - 1);
      std::strncat(to, gain, sizeof to - std::strlen(to) - 1);
      const char* stored = GetValue(from);
      if (stored == nullptr) continue;
      std::string copy(stored, std::min<size_t>(std::strlen(stored), 7));
      if (SetValue(to, copy.c_str())) gains = true;
    }
    // The copied gains must reach the file even when the mode was Manual; a
    // new mode in the status file is announced like a new exposure mode.
    bool status = AWBStatusChanged(value);
    if (gains || status) m_bModified = 1;
    int r = CXMLObjct::Update(name, "Manual");
    return gains || status ? PG_OK : r;
  }

  // The exposure limits are fixed whatever the client sends.
  char copy[32];
  std::snprintf(copy, sizeof copy, "%s", value);
  if (std::strstr(name, "AE/MaxShutter") != nullptr) {
    std::strcpy(copy, "1");
  } else if (std::strstr(name, "AE/MinShutter") != nullptr) {
    std::strcpy(copy, "1000000");
  } else if (std::strstr(name, "AE/MaxGain") != nullptr) {
    std::strcpy(copy, "512");
  } else if (std::strstr(name, "AE/MinGain") != nullptr) {
    std::strcpy(copy, "1");
  }
  return CXMLObjct::Update(name, copy);
}

void CVencMaster::Confirm() {
  CXMLObjct::Confirm();
  UpdateConf(VM_MASTER);
}

// ------------------------------------------------------------ CVencVideoin

const std::string CVencVideoin::m_strXMLName = "vencvideoin_conf.xml";

const _tagXMLPARAMSTABLE CVencVideoin::m_gXMLParmasTable[] = {
    {"Video/ISP_VideoIn/DeNoise/Pre/Enable", "/root/venc_videoin/isp/denoise/pre/enable", nullptr},
    {"Video/ISP_VideoIn/DeNoise/Pre/Strength", "/root/venc_videoin/isp/denoise/pre/normal_mode_strength", nullptr},
    {"Video/ISP_VideoIn/DeNoise/Post/Enable", "/root/venc_videoin/isp/denoise/post/enable", nullptr},
    {"Video/ISP_VideoIn/DeNoise/Post/Strength", "/root/venc_videoin/isp/denoise/post/normal_mode_strength",
     nullptr},
    {"Video/ISP_VideoIn/EdgeEnhance/Enable", "/root/venc_videoin/isp/edge_enhancement/post/enable", nullptr},
    {"Video/ISP_VideoIn/EdgeEnhance/Strength", "/root/venc_videoin/isp/edge_enhancement/post/strength", nullptr},
};
static_assert(RowsOf(CVencVideoin::m_gXMLParmasTable) == 6, "video input table rows");

CVencVideoin::CVencVideoin(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CVencVideoin::CREATE_XMLOBJ_FUNC() {
  CVencVideoin* obj = new CVencVideoin;
  obj->Init();
  return obj;
}

void CVencVideoin::Confirm() {
  CXMLObjct::Confirm();
  UpdateConf(VM_VIDEOIN);
}

// ---------------------------------------------------------------- CLSensor

const std::string CLSensor::m_strXMLName = "lsensor.xml";

const _tagXMLPARAMSTABLE CLSensor::m_gXMLParmasTable[] = {
    {"LSensor/Mode", "/root/LSensor/Mode", nullptr},
    {"LSensor/Threshold", "/root/LSensor/LSRThreshold", nullptr},
    {"LSensor/ICR_Mode", "/root/LSensor/ICR_Mode", nullptr},
    {"LSensor/IR_Led", "/root/LSensor/IR_Led", nullptr},
};
static_assert(RowsOf(CLSensor::m_gXMLParmasTable) == 4, "light sensor table rows");

CLSensor::CLSensor(const char* confFile, char notify)
    : CXMLObjct(confFile, notify, GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CLSensor::CREATE_XMLOBJ_FUNC() {
  CLSensor* obj = new CLSensor;
  obj->Init();
  return obj;
}
