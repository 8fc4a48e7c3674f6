/*
 * Maps the parameters of four event groups onto XML files on the camera. The two recipient groups
 * supply only a table and leave the rest to CXMLObjct; the two daemon groups also copy some of
 * their values into other XML files, the mirrors. Update changes stores in memory and notes each
 * mirrored change, and Confirm later brings those changes to the files. Confirm writes the data
 * files first, then flips switch elements in two further files, and last asks the system manager
 * for a reload. InitParamsMap must have filled the mirror maps before Update runs, and CSubmitPass
 * carries the record of flips from one group to the next.
 */
#include "event.h"

#include <cstring>

#include "camera_root.h"

namespace {

const char kVideoRcptConf[] = "/etc/conf.d/event/event_handling_video_conf.xml";
const char kSnapRcptConf[] = "/etc/conf.d/event/event_handling_snapshot_conf.xml";
const char kEvtdVideoConf[] = "/etc/conf.d/event/eventd_video.xml";
const char kEvtdSnapConf[] = "/etc/conf.d/event/eventd_snapshot.xml";
// CEvtdVideo and CEvtdSnapshot both write the motion, venc and eventd files; of the two, only
// CEvtdSnapshot writes the snap file. The constants hold plain camera paths and go through
// CameraPath at each use, because CAMERA_ROOT may change between calls.
const char kMotionConf[] = "/etc/conf.d/c0/vencmotion_conf.xml";
const char kSnapConf[] = "/etc/conf.d/c0/vencsnap_conf.xml";
const char kVencConf[] = "/etc/conf.d/c0/venc_conf.xml";
const char kEventdConf[] = "/etc/conf.d/event/eventd.xml";

// A store on a camera file, read in place. `loaded` tells whether the file
// was read: a store without content is never written back.
XmlMgrHandle OpenStore(const char* camPath, bool& loaded) {
  XmlMgrHandle h = NewStore();
  // A failed read still returns the store, so callers must look at the flag and not only at the
  // handle.
  loaded = h != nullptr && XmlMgr_ReadFile(h.get(), CameraPath(camPath).c_str()) == 0;
  return h;
}

// Mirror write: the element must exist; it is set only when it differs.
// False when the element (or the store) is missing.
bool MirrorValue(HXMLMGR h, const std::string& path, const char* value, std::map<std::string, std::string>& set) {
  if (h == nullptr) return false;
  const char* current = XmlMgr_GetConfValue(h, path.c_str());
  if (current == nullptr) return false;
  // The comparison is with the store, which already holds earlier changes of this object. With "5"
  // in the file, an offer of "10" records "10", and a later "5" differs from the store's "10" and
  // is recorded in its place, so the last value wins. A value the store refuses is not recorded,
  // yet the result is still true, as it only says that the element exists.
  if (std::strcmp(current, value) != 0 && XmlMgr_SetConfValue(h, path.c_str(), value) == 0) set[path] = value;
  return true;
}

// Writes this object's mirror changes into the mirror file. Both daemon
// groups mirror into the motion file, each from a store read when it was
// made; the file is read again here so that one group's write does not
// undo the other's. A file that cannot be read is never replaced.
void WriteMirror(const char* camPath, const std::map<std::string, std::string>& set) {
  // With no mirrored change the file is neither read nor rewritten.
  if (set.empty()) return;
  XmlMgrHandle h = NewStore();
  if (h == nullptr) return;
  const std::string file = CameraPath(camPath);
  if (XmlMgr_ReadFile(h.get(), file.c_str()) == 0) {
    for (const auto& change : set) {
      // The file may have changed since Update looked at it, so each element is looked up again.
      // One that has gone is skipped, and the remaining changes are still applied.
      const char* current = XmlMgr_GetConfValue(h.get(), change.first.c_str());
      // The store took each value once already.
      if (current != nullptr && change.second != current)
        (void)XmlMgr_SetConfValue(h.get(), change.first.c_str(), change.second.c_str());
    }
    // Confirm has no result to give; a failed write leaves the file whole.
    (void)XmlMgr_WriteFile(h.get(), file.c_str());
  }
}

// Loads a camera file into a temporary store, flips the given switches,
// writes the file back when at least one flip was done. Returns whether a
// flip was done (-1: no store could be created).
int FlipAndWrite(const char* camPath, const char* const* switches, int count) {
  XmlMgrHandle h = NewStore();
  if (h == nullptr) return -1;
  const std::string file = CameraPath(camPath);
  // Ends as 0 or 1, not as a count: two switches flipped in one call still give 1.
  int flipped = 0;
  // A file that cannot be read holds no switch, so nothing is written.
  if (XmlMgr_ReadFile(h.get(), file.c_str()) == 0) {
    for (int i = 0; i < count; ++i) {
      // Flipped once per pass: a second flip would hide the first.
      if (CSubmitPass::Flipped(file, switches[i])) continue;
      // The flip is noted only after it worked. A missing switch is therefore not marked as done
      // for this pass.
      if (!FlipSwitch(h.get(), switches[i])) continue;
      CSubmitPass::NoteFlip(file, switches[i]);
      flipped = 1;
    }
    // A failed write leaves the file whole; the reload asked for after it
    // finds the old switches.
    if (flipped) (void)XmlMgr_WriteFile(h.get(), file.c_str());
  }
  return flipped;
}

}  // namespace

bool FlipSwitch(HXMLMGR handle, const char* path) {
  if (handle == nullptr) return false;
  const char* current = XmlMgr_GetConfValue(handle, path);
  if (current == nullptr) return false;
  // Any text containing a '1' counts as on and becomes "0"; everything else becomes "1". So "1"
  // gives "0", "0" gives "1", and "10" gives "0". The new text is a literal, so it does not depend
  // on the store's memory while the store is being changed.
  const char* next = std::strchr(current, '1') != nullptr ? "0" : "1";
  return XmlMgr_SetConfValue(handle, path, next) == 0;
}

// ------------------------------------------------------ recipient groups

#define EVT_RCPT_TABLE(G, P)                                            \
  {G "/FTP/Enable", P "/ftp/enable", nullptr},                          \
  {G "/FTP/Server", P "/ftp/server", nullptr},                          \
  {G "/FTP/Port", P "/ftp/port", nullptr},                              \
  {G "/FTP/User", P "/ftp/user", nullptr},                              \
  {G "/FTP/Password", P "/ftp/password", nullptr},                      \
  {G "/FTP/Path", P "/ftp/path", nullptr},                              \
  {G "/FTP/Prefix", P "/ftp/prefix", nullptr},                          \
  {G "/FTP/Interval", P "/ftp/interval", nullptr},                      \
  {G "/SMTP/Enable", P "/smtp/enable", nullptr},                        \
  {G "/SMTP/Server", P "/smtp/server", nullptr},                        \
  {G "/SMTP/Port", P "/smtp/port", nullptr},                            \
  {G "/SMTP/User", P "/smtp/user", nullptr},                            \
  {G "/SMTP/Password", P "/smtp/password", nullptr},                    \
  {G "/SMTP/MailTo", P "/smtp/rcpt", nullptr},                          \
  {G "/SMTP/MailFrom", P "/smtp/from", nullptr},                        \
  {G "/SMTP/Encrypt", P "/smtp/encrypt", nullptr},                      \
  {G "/SD/Enable", P "/sd/enable", nullptr},                            \
  {G "/RemoteDisk/Enable", P "/remotedisk/enable", nullptr}

const std::string CVideoEvtRcpt::m_strXMLName = "event_handling_video_conf.xml";
// The macro joins string literals, so both arguments must be literals without a trailing slash:
// the first row becomes "VideoEvtRcpt/FTP/Enable" with the path "/root/video/ftp/enable". A row
// added to the macro lands in both recipient groups, and both row checks must then be raised from
// 18.
const _tagXMLPARAMSTABLE CVideoEvtRcpt::m_gXMLParmasTable[] = {EVT_RCPT_TABLE("VideoEvtRcpt", "/root/video")};
static_assert(RowsOf(CVideoEvtRcpt::m_gXMLParmasTable) == 18, "recipient rows");

CVideoEvtRcpt::CVideoEvtRcpt() : CXMLObjct(kVideoRcptConf, 'H', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}
CXMLObjct* CVideoEvtRcpt::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CVideoEvtRcpt;
  // Init runs on the finished object, so any virtual call it makes reaches this class's overrides;
  // from the base constructor it would not.
  obj->Init();
  return obj;
}

const std::string CSnapshotEvtRcpt::m_strXMLName = "event_handling_snapshot_conf.xml";
const _tagXMLPARAMSTABLE CSnapshotEvtRcpt::m_gXMLParmasTable[] = {
    EVT_RCPT_TABLE("SnapshotEvtRcpt", "/root/snapshot")};
#undef EVT_RCPT_TABLE
static_assert(RowsOf(CSnapshotEvtRcpt::m_gXMLParmasTable) == 18, "recipient rows");

CSnapshotEvtRcpt::CSnapshotEvtRcpt() : CXMLObjct(kSnapRcptConf, 'I', GroupTable(m_strXMLName, m_gXMLParmasTable)) {}
CXMLObjct* CSnapshotEvtRcpt::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CSnapshotEvtRcpt;
  obj->Init();
  return obj;
}

// ------------------------------------------------------------ EvtdVideo

const std::string CEvtdVideo::m_strXMLName = "eventd_video.xml";

const _tagXMLPARAMSTABLE CEvtdVideo::m_gXMLParmasTable[] = {
    {"EvtdVideo/Enable", "/root/eventd_video/enable", nullptr},
    {"EvtdVideo/PreRecording", "/root/eventd_video/prerecording", nullptr},
    {"EvtdVideo/Duration", "/root/eventd_video/duration", nullptr},
    {"EvtdVideo/Delay", "/root/eventd_video/delay", nullptr},
    {"EvtdVideo/DuringOnly", "/root/eventd_video/duringonly", nullptr},
    {"EvtdVideo/Trigger/Type", "/root/eventd_video/trigger/type", nullptr},
    {"EvtdVideo/Trigger/Interval", "/root/eventd_video/trigger/interval", nullptr},
    {"EvtdVideo/Schedule/Day", "/root/eventd_video/schedule/day", nullptr},
    {"EvtdVideo/Schedule/StartTime", "/root/eventd_video/schedule/start_time", nullptr},
    {"EvtdVideo/Schedule/EndTime", "/root/eventd_video/schedule/end_time", nullptr},
    {"EvtdVideo/GPIO/Trigger", "/root/eventd_video/gpio_trigger/trigger", nullptr},
    {"EvtdVideo/GPIO/DO1/Enable", "/root/eventd_video/gpio_trigger/do1", nullptr},
    {"EvtdVideo/GPIO/DO1/Duration", "/root/eventd_video/gpio_trigger/do1_duration", nullptr},
    {"EvtdVideo/GPIO/DO2/Enable", "/root/eventd_video/gpio_trigger/do2", nullptr},
    {"EvtdVideo/GPIO/DO2/Duration", "/root/eventd_video/gpio_trigger/do2_duration", nullptr},
};

static_assert(RowsOf(CEvtdVideo::m_gXMLParmasTable) == 15, "eventd video rows");

// The names must be spelled exactly as in the group's main table, because Update looks up the same
// name here. Only these 6 of the 15 parameters are mirrored; Trigger/Interval, for one, stays in
// the group's own file.
const _tagXMLPARAMSTABLE g_XMLMTEvtVideoTable[] = {
    {"EvtdVideo/PreRecording", "/root/venc_motion/video/prerecording", nullptr},
    {"EvtdVideo/Duration", "/root/venc_motion/video/duration", nullptr},
    {"EvtdVideo/DuringOnly", "/root/venc_motion/video/duringonly", nullptr},
    {"EvtdVideo/Schedule/Day", "/root/venc_motion/video/schedule/day", nullptr},
    {"EvtdVideo/Schedule/StartTime", "/root/venc_motion/video/schedule/start_time", nullptr},
    {"EvtdVideo/Schedule/EndTime", "/root/venc_motion/video/schedule/end_time", nullptr},
};
static const int kMTEvtVideoRows = RowsOf(g_XMLMTEvtVideoTable);
static_assert(kMTEvtVideoRows == 6, "video mirror rows");

// OpenStore sets m_bMotionLoaded while the members are being initialised. If the flag were
// declared after the store and had a default initialiser, that would overwrite the result.
// NOTIFY_NONE goes with a Confirm that does its own writing and does not call the base one.
CEvtdVideo::CEvtdVideo()
    : CXMLObjct(kEvtdVideoConf, NOTIFY_NONE, GroupTable(m_strXMLName, m_gXMLParmasTable)),
      m_hMotionXMLMgr(OpenStore(kMotionConf, m_bMotionLoaded)) {}

CEvtdVideo::~CEvtdVideo() { m_mapMotionParams.clear(); }

CXMLObjct* CEvtdVideo::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CEvtdVideo;
  obj->Init();
  return obj;
}

// The base fills the caller's map from the main table, and the mirror rows go into a map of their
// own, since the same name leads to a different path there. Clearing first lets the call be
// repeated without keeping old rows.
void CEvtdVideo::InitParamsMap(XMLPARAMSMAP& map) {
  CXMLObjct::InitParamsMap(map);
  m_mapMotionParams.clear();
  InsertParamsTable(m_mapMotionParams, g_XMLMTEvtVideoTable, kMTEvtVideoRows);
}

int CEvtdVideo::Update(const char* name, const char* value) {
  int r = CXMLObjct::Update(name, value);
  // PG_UNCHANGED goes on to the mirror as well, because the two files can disagree. If Duration is
  // "10" here and "5" in the motion file, an offer of "10" changes nothing in the group's own
  // store but still corrects the mirror.
  if (r != PG_OK && r != PG_UNCHANGED) return r;
  auto it = m_mapMotionParams.find(name);
  if (it == m_mapMotionParams.end()) return r;
  // A validator result of 0 means refused: the mirror keeps its value, and the caller gets the
  // primary result.
  if (it->second.validator != nullptr && it->second.validator(name, value) == 0) return r;
  // The motion file must hold the mirror element (an unread file holds none).
  // A primary value that was changed is still a change made, and reported.
  if (!MirrorValue(m_hMotionXMLMgr.get(), it->second.path, value, m_mapMotionSet))
    return r == PG_OK ? PG_OK : PG_E_FAIL;
  return r;
}

void CEvtdVideo::Confirm() {
  // Written in place; a failed write leaves the file whole.
  if (m_hXMLMgr != nullptr) (void)XmlMgr_WriteFile(m_hXMLMgr.get(), m_strConfFile.c_str());
  // An unread motion file is left alone, even if it has become readable since the constructor ran.
  if (m_hMotionXMLMgr != nullptr && m_bMotionLoaded) WriteMirror(kMotionConf, m_mapMotionSet);
  static const char* const kVencSwitch[] = {"/root/venc_motion/switch"};
  // Only a store that could not be created ends Confirm here. An unreadable file or a missing
  // switch gives 0, and the eventd switch below is still tried.
  if (FlipAndWrite(kVencConf, kVencSwitch, 1) < 0) return;
  static const char* const kEventdSwitch[] = {"/root/eventd_video/switch"};
  // The reload is sent only when this call flipped the switch, so a missing switch, or one already
  // flipped in this pass, sends nothing.
  if (FlipAndWrite(kEventdConf, kEventdSwitch, 1) == 1) SendSysMgrCommand('J', "reloadvideo");
}

// --------------------------------------------------------- EvtdSnapshot

const std::string CEvtdSnapshot::m_strXMLName = "eventd_snapshot.xml";

const _tagXMLPARAMSTABLE CEvtdSnapshot::m_gXMLParmasTable[] = {
    {"EvtdSnapshot/Enable", "/root/eventd_snapshot/enable", nullptr},
    {"EvtdSnapshot/Duringonly", "/root/eventd_snapshot/duringonly", nullptr},
    {"EvtdSnapshot/Trigger/Type", "/root/eventd_snapshot/trigger/type", nullptr},
    {"EvtdSnapshot/Trigger/Interval", "/root/eventd_snapshot/trigger/interval", nullptr},
    {"EvtdSnapshot/Trigger/Wait", "/root/eventd_snapshot/trigger/wait", nullptr},
    {"EvtdSnapshot/Alarm/Type", "/root/eventd_snapshot/alarm/type", nullptr},
    {"EvtdSnapshot/Alarm/Pre", "/root/eventd_snapshot/alarm/pre", nullptr},
    {"EvtdSnapshot/Alarm/Post", "/root/eventd_snapshot/alarm/post", nullptr},
    {"EvtdSnapshot/Alarm/Interval", "/root/eventd_snapshot/alarm/interval", nullptr},
    {"EvtdSnapshot/Schedule/Day", "/root/eventd_snapshot/schedule/day", nullptr},
    {"EvtdSnapshot/Schedule/StartTime", "/root/eventd_snapshot/schedule/start_time", nullptr},
    {"EvtdSnapshot/Schedule/EndTime", "/root/eventd_snapshot/schedule/end_time", nullptr},
    {"EvtdSnapshot/GPIO/Trigger", "/root/eventd_snapshot/gpio_trigger/trigger", nullptr},
    {"EvtdSnapshot/GPIO/DO1/Enable", "/root/eventd_snapshot/gpio_trigger/do1", nullptr},
    {"EvtdSnapshot/GPIO/DO1/Duration", "/root/eventd_snapshot/gpio_trigger/do1_duration", nullptr},
    {"EvtdSnapshot/GPIO/DO2/Enable", "/root/eventd_snapshot/gpio_trigger/do2", nullptr},
    {"EvtdSnapshot/GPIO/DO2/Duration", "/root/eventd_snapshot/gpio_trigger/do2_duration", nullptr},
};

static_assert(RowsOf(CEvtdSnapshot::m_gXMLParmasTable) == 17, "eventd snapshot rows");

// These rows and the snap rows below share no name, so a parameter has at most one mirror:
// Trigger/Interval goes to the motion file, Alarm/Interval to the snap file. Note "Duringonly"
// here against "DuringOnly" in the video group; each follows its own main table.
const _tagXMLPARAMSTABLE g_XMLMTEvtSnapshotTable[] = {
    {"EvtdSnapshot/Trigger/Interval", "/root/venc_motion/snapshot/interval", nullptr},
    {"EvtdSnapshot/Duringonly", "/root/venc_motion/snapshot/duringonly", nullptr},
    {"EvtdSnapshot/Schedule/Day", "/root/venc_motion/snapshot/schedule/day", nullptr},
    {"EvtdSnapshot/Schedule/StartTime", "/root/venc_motion/snapshot/schedule/start_time", nullptr},
    {"EvtdSnapshot/Schedule/EndTime", "/root/venc_motion/snapshot/schedule/end_time", nullptr},
};
static const int kMTEvtSnapshotRows = RowsOf(g_XMLMTEvtSnapshotTable);
static_assert(kMTEvtSnapshotRows == 5, "snapshot motion mirror rows");

const _tagXMLPARAMSTABLE g_XMLSNAPEvtSnapshotTable[] = {
    {"EvtdSnapshot/Alarm/Type", "/root/venc_snap/alarm/type", nullptr},
    {"EvtdSnapshot/Alarm/Pre", "/root/venc_snap/alarm/pre", nullptr},
    {"EvtdSnapshot/Alarm/Post", "/root/venc_snap/alarm/post", nullptr},
    {"EvtdSnapshot/Alarm/Interval", "/root/venc_snap/alarm/interval", nullptr},
};
static const int kSNAPEvtSnapshotRows = RowsOf(g_XMLSNAPEvtSnapshotTable);
static_assert(kSNAPEvtSnapshotRows == 4, "snapshot mirror rows");

CEvtdSnapshot::CEvtdSnapshot()
    : CXMLObjct(kEvtdSnapConf, NOTIFY_NONE, GroupTable(m_strXMLName, m_gXMLParmasTable)),
      m_hMotionXMLMgr(OpenStore(kMotionConf, m_bMotionLoaded)),
      m_hSnapXMLMgr(OpenStore(kSnapConf, m_bSnapLoaded)) {}

CEvtdSnapshot::~CEvtdSnapshot() {
  m_mapMotionParams.clear();
  m_mapSnapParams.clear();
}

CXMLObjct* CEvtdSnapshot::CREATE_XMLOBJ_FUNC() {
  CXMLObjct* obj = new CEvtdSnapshot;
  obj->Init();
  return obj;
}

void CEvtdSnapshot::InitParamsMap(XMLPARAMSMAP& map) {
  CXMLObjct::InitParamsMap(map);
  m_mapMotionParams.clear();
  m_mapSnapParams.clear();
  InsertParamsTable(m_mapMotionParams, g_XMLMTEvtSnapshotTable, kMTEvtSnapshotRows);
  InsertParamsTable(m_mapSnapParams, g_XMLSNAPEvtSnapshotTable, kSNAPEvtSnapshotRows);
}

// Unlike CEvtdVideo::Update, the result is always the base's: a missing mirror element does not
// turn PG_UNCHANGED into PG_E_FAIL.
int CEvtdSnapshot::Update(const char* name, const char* value) {
  int r = CXMLObjct::Update(name, value);
  if (r != PG_OK && r != PG_UNCHANGED) return r;
  // Missing mirror elements are skipped here.
  auto m = m_mapMotionParams.find(name);
  if (m != m_mapMotionParams.end() && (m->second.validator == nullptr || m->second.validator(name, value) != 0))
    MirrorValue(m_hMotionXMLMgr.get(), m->second.path, value, m_mapMotionSet);
  auto s = m_mapSnapParams.find(name);
  if (s != m_mapSnapParams.end() && (s->second.validator == nullptr || s->second.validator(name, value) != 0))
    MirrorValue(m_hSnapXMLMgr.get(), s->second.path, value, m_mapSnapSet);
  return r;
}

// The mirrors are written before any switch is flipped, so a reader that reacts to a flip finds
// the new values already in place.
void CEvtdSnapshot::Confirm() {
  // Written in place; a failed write leaves the file whole.
  if (m_hXMLMgr != nullptr) (void)XmlMgr_WriteFile(m_hXMLMgr.get(), m_strConfFile.c_str());
  if (m_hSnapXMLMgr != nullptr && m_bSnapLoaded) WriteMirror(kSnapConf, m_mapSnapSet);
  if (m_hMotionXMLMgr != nullptr && m_bMotionLoaded) WriteMirror(kMotionConf, m_mapMotionSet);
  static const char* const kVencSwitches[] = {"/root/venc_motion/switch", "/root/venc_snap/switch"};
  // Both switches go in one call, so the venc file is read and written once. If the video group
  // has already flipped the motion switch in this pass, say from "0" to "1", it stays "1" and only
  // the snap switch is flipped.
  if (FlipAndWrite(kVencConf, kVencSwitches, 2) < 0) return;
  static const char* const kEventdSwitch[] = {"/root/eventd_snapshot/switch"};
  if (FlipAndWrite(kEventdConf, kEventdSwitch, 1) == 1) SendSysMgrCommand('J', "reloadsnapshot");
}
