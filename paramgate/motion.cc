/*
 * Maps the motion windows and the privacy mask onto one video input configuration file. Listing
 * and setting are left to CXMLObjct, driven by the table; Confirm alone adds work, calling
 * UpdateConf for both motion and video input after the base step.
 */
#include "motion.h"

const std::string CMotionDetectConf::m_strXMLName = "vencvideoin_conf.xml";

// Expands to the eight rows of one window. The digit is pasted as text into name and path, so
// MD_WINDOW(3) pairs MotionDetection/W03/Left with win[@id='3']/left. The 0 before it is fixed, so
// the argument must be a single digit.
#define MD_WINDOW(k)                                                                                     \
  {"MotionDetection/W0" #k "/Active", "/root/venc_videoin/motion/win[@id='" #k "']/active", IsOnOff},            \
  {"MotionDetection/W0" #k "/Name", "/root/venc_videoin/motion/win[@id='" #k "']/name", AcceptAlways},           \
  {"MotionDetection/W0" #k "/Left", "/root/venc_videoin/motion/win[@id='" #k "']/left", AcceptAlways},           \
  {"MotionDetection/W0" #k "/Top", "/root/venc_videoin/motion/win[@id='" #k "']/top", AcceptAlways},             \
  {"MotionDetection/W0" #k "/Width", "/root/venc_videoin/motion/win[@id='" #k "']/width", AcceptAlways},         \
  {"MotionDetection/W0" #k "/Height", "/root/venc_videoin/motion/win[@id='" #k "']/height", AcceptAlways},       \
  {"MotionDetection/W0" #k "/Sensitivity", "/root/venc_videoin/motion/win[@id='" #k "']/sensitivity",            \
   AcceptAlways},                                                                                        \
  {"MotionDetection/W0" #k "/Objsize", "/root/venc_videoin/motion/win[@id='" #k "']/objsize", AcceptAlways}

const _tagXMLPARAMSTABLE CMotionDetectConf::m_gXMLParmasTable[] = {
    {"MotionDetection/Enable", "/root/venc_videoin/motion/enable", IsOnOff},
    MD_WINDOW(0), MD_WINDOW(1), MD_WINDOW(2), MD_WINDOW(3), MD_WINDOW(4),
    MD_WINDOW(5), MD_WINDOW(6), MD_WINDOW(7), MD_WINDOW(8), MD_WINDOW(9),
    {"PrivacyMask/Enable", "/root/venc_videoin/pmask/enable", IsOnOff},
    {"PrivacyMask/Switch", "/root/venc_videoin/pmask/switch", nullptr},
};
#undef MD_WINDOW

// 1 enable row + 10 windows of 8 rows + 2 privacy mask rows = 83; adding or removing a row means
// changing this number too.
static_assert(RowsOf(CMotionDetectConf::m_gXMLParmasTable) == 83, "motion table rows");

CMotionDetectConf::CMotionDetectConf()
    : CXMLObjct("/etc/conf.d/c0/vencvideoin_conf.xml", 'M', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}

CXMLObjct* CMotionDetectConf::CREATE_XMLOBJ_FUNC() {
  CMotionDetectConf* obj = new CMotionDetectConf;
  obj->Init();
  return obj;
}

int CMotionDetectConf::Update(const char* name, const char* value) { return CXMLObjct::Update(name, value); }

// Both UpdateConf calls run whatever happened in the base step, which returns no result.
void CMotionDetectConf::Confirm() {
  CXMLObjct::Confirm();
  UpdateConf(VM_MOTION);
  UpdateConf(VM_VIDEOIN);
}
