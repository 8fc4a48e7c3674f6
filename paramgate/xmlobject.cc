#include "xmlobject.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "camera_root.h"
#include "dbgtrace.h"
#include "fileutil.h"
#include "setturn.h"

const unsigned int XMLMGR_OPTIONS = 0x14000101;
const char SYS_MGR_FIFO[] = "/tmp/sys_mgr.fifo";
const char SECRET_MASK[] = "********";

namespace {
const char kSourceFile[] = "xmlobject";
}

XmlMgrHandle NewStore() {
  HXMLMGR handle = nullptr;
  if (XmlMgr_Initial(&handle, &XMLMGR_OPTIONS) != 0) return XmlMgrHandle();
  return XmlMgrHandle(handle);
}

int AcceptAny(const char* name, const char* /*value*/) { return name != nullptr; }
int AcceptAlways(const char* /*name*/, const char* /*value*/) { return 1; }
int IsOnOff(const char* /*name*/, const char* value) {
  return value != nullptr && (std::strcmp(value, "on") == 0 || std::strcmp(value, "off") == 0);
}

bool IsSecretName(const std::string& name) {
  size_t slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return last == "Password" || last == "PreSharedKey" || last == "Key1" || last == "Key2" ||
         last == "Key3" || last == "Key4";
}

std::string MaskSecret(const std::string& name, const std::string& value) {
  return IsSecretName(name) ? std::string(SECRET_MASK) : value;
}

std::string EscapeXml(const std::string& text) {
  if (text.find_first_of("&<>\"'") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

size_t ValidUtf8Char(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c = byte(at);
  if (c < 0x80) return at < text.size() ? 1 : 0;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return len;
}

bool IsCleanValue(const std::string& value) {
  for (size_t i = 0; i < value.size();) {
    const size_t n = ValidUtf8Char(value, i);
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (n == 0 || c < 0x20 || c == 0x7F) return false;
    const unsigned char c1 = n > 1 ? static_cast<unsigned char>(value[i + 1]) : 0;
    if (n == 2 && c == 0xC2 && c1 < 0xA0) return false;  // C1 controls
    if (n == 3 && c == 0xEF && c1 == 0xBF && static_cast<unsigned char>(value[i + 2]) >= 0xBE) return false;
    i += n;
  }
  return true;
}

void InsertParamsTable(XMLPARAMSMAP& map, const _tagXMLPARAMSTABLE* table, int count) {
  for (int i = 0; i < count; ++i) map.emplace(table[i].name, _tagXMLCONF{table[i].path, table[i].validator});
}

bool WriteSysMgrFifo(const std::string& record) {
  // Blocks until the system manager has the fifo open for reading.
  UniqueFd fd;
  do {
    fd.reset(::open(CameraPath(SYS_MGR_FIFO).c_str(), O_WRONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return false;
  ssize_t w;
  do {
    w = ::write(fd.get(), record.data(), record.size());
  } while (w < 0 && errno == EINTR);
  return true;
}

bool NotifySystemManager(char code, const std::string& path) {
  std::string handoff = path + ".tmp";
  // Locked until its record is written: however long the fifo makes us
  // wait, a sweep leaves the file alone.
  UniqueFd fd = CopyToNewLockedFile(path, handoff);
  if (!fd) return false;
  std::string record;
  record += code;
  record += ' ';
  record += handoff;
  record += " $\n";
  bool sent = WriteSysMgrFifo(record);
  if (!sent) ::unlink(handoff.c_str());
  return sent;
}

void SendSysMgrCommand(char code, const char* word) {
  if (word == nullptr) return;
  std::string record;
  record += code;
  record += ' ';
  record += word;
  record += " $\n";
  // A record nobody reads is lost either way; the caller has no use for it.
  (void)WriteSysMgrFifo(record);
}

// -------------------------------------------------------------- CSubmitPass

namespace {
int g_nOpenPasses = 0;
std::set<std::string> g_passFlips;  // file + '\n' + switch path

std::string FlipKey(const std::string& file, const std::string& path) { return file + '\n' + path; }
}  // namespace

CSubmitPass::CSubmitPass() {
  if (g_nOpenPasses++ == 0) g_passFlips.clear();
}

CSubmitPass::~CSubmitPass() {
  if (--g_nOpenPasses == 0) g_passFlips.clear();
}

bool CSubmitPass::Flipped(const std::string& file, const std::string& path) {
  return g_nOpenPasses > 0 && g_passFlips.count(FlipKey(file, path)) != 0;
}

void CSubmitPass::NoteFlip(const std::string& file, const std::string& path) {
  if (g_nOpenPasses > 0) g_passFlips.insert(FlipKey(file, path));
}

// ---------------------------------------------------------------- CXMLObjct

namespace {
// Group objects of this process holding a readable working copy.
std::vector<CXMLObjct*>& LiveObjects() {
  static std::vector<CXMLObjct*> objects;
  return objects;
}
}  // namespace

CXMLObjct::CXMLObjct(const char* confFile, char notify, const XMLGROUPTABLE& table)
    : m_hXMLMgr(nullptr), m_bModified(0), m_cNotify(notify), m_mapParams(11), m_table(table) {
  // Working-copy numbers come from a generator seeded with the clock's
  // microseconds, as on the camera; a taken name draws another number.
  ::usleep(3);
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  std::srand(unsigned(tv.tv_usec));
  if (confFile == nullptr) return;
  m_strConfFile = CameraPath(confFile);

  std::string copy;
  UniqueFd fd = CreateExclusiveFile("/tmp/param.cgi.%d", copy);
  if (!fd) {
    DbgTRACE("%s(%d), cannot create a working copy for %s\n", kSourceFile, __LINE__, confFile);
    m_bCopyFailed = ::access(m_strConfFile.c_str(), R_OK) == 0;
    return;
  }
  bool copied = false, written = true;
  for (int attempt = 0; attempt < 11 && !copied; ++attempt) {
    if (attempt > 0) ::usleep(100000);
    std::string data;
    if (!ReadWholeFile(m_strConfFile, data)) continue;
    written = RewriteFd(fd.get(), data);
    copied = written;
    if (copied) m_nBaseHash = ContentHash(data);
  }
  if (copied) {
    m_strConfPath = copy;
    m_fdLock = std::move(fd);  // the lock lasts as long as the object
  } else {
    ::unlink(copy.c_str());
    m_bCopyFailed = !written;
  }
}

void CXMLObjct::LockWorkingCopy() {
  UniqueFd fd(::open(m_strConfPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) ::flock(fd.get(), LOCK_EX | LOCK_NB);
  m_fdLock = std::move(fd);  // the new lock is held before the old one goes
}

CXMLObjct::~CXMLObjct() {
  std::vector<CXMLObjct*>& live = LiveObjects();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  m_mapParams.clear();
  if (!m_strConfPath.empty()) ::unlink(m_strConfPath.c_str());
}

std::string CXMLObjct::XMLName() { return m_table.xmlName != nullptr ? *m_table.xmlName : std::string(); }

void CXMLObjct::InitParamsMap(XMLPARAMSMAP& map) { InsertParamsTable(map, m_table.rows, m_table.count); }

int CXMLObjct::CountsOfXMLTable() const { return m_table.count; }

const char* CXMLObjct::XMLParam(int i) const { return m_table.rows[i].name.c_str(); }

const char* CXMLObjct::XMLConfPath(int i) const { return m_table.rows[i].path.c_str(); }

int CXMLObjct::Init() {
  if (m_strConfPath.empty()) return -1;
  m_mapParams.clear();
  InitParamsMap(m_mapParams);
  if (m_hXMLMgr == nullptr) m_hXMLMgr = NewStore();
  if (m_hXMLMgr == nullptr) return -1;
  if (XmlMgr_ReadFile(m_hXMLMgr.get(), m_strConfPath.c_str()) == 0) {
    std::vector<CXMLObjct*>& live = LiveObjects();
    if (std::find(live.begin(), live.end(), this) == live.end()) live.push_back(this);
    return 0;
  }
  m_hXMLMgr.reset();
  return PG_E_FAIL;
}

const char* CXMLObjct::GetValue(const std::string& path) {
  if (m_hXMLMgr == nullptr) return nullptr;
  return XmlMgr_GetConfValue(m_hXMLMgr.get(), path.c_str());
}

int CXMLObjct::Update(const char* name, const char* value) {
  if (name == nullptr || value == nullptr || *value == '\0') return PG_NOT_HANDLED;
  auto it = m_mapParams.find(name);
  if (it == m_mapParams.end()) return PG_NOT_HANDLED;
  const _tagXMLCONF& conf = it->second;
  if (conf.validator != nullptr && conf.validator(name, value) == 0) return PG_E_INVALIDARG;
  // The configuration file must stay well-formed XML for its readers.
  if (!IsCleanValue(value)) return PG_E_INVALIDARG;
  // The mask that listings show for a secret stands for "keep it".
  if (IsSecretName(name) && std::strcmp(value, SECRET_MASK) == 0) return PG_UNCHANGED;
  const char* current = GetValue(conf.path);
  if (current == nullptr) {
    DbgTRACE("CXMLObjct::Update ' %s to %s failed\n", conf.path.c_str(), MaskSecret(name, value).c_str());
    return PG_UNCHANGED;
  }
  if (std::strcmp(current, value) == 0) return PG_UNCHANGED;
  if (!SetValue(conf.path, value)) return PG_UNCHANGED;
  m_bModified = 1;
  return PG_OK;
}

bool CXMLObjct::SetValue(const std::string& path, const char* value) {
  const char* current = GetValue(path);
  if (current == nullptr || value == nullptr || std::strcmp(current, value) == 0) return false;
  if (XmlMgr_SetConfValue(m_hXMLMgr.get(), path.c_str(), value) != 0) return false;
  m_mapChanged[path] = value;
  return true;
}

void CXMLObjct::MergeSiblingChanges() {
  if (m_hXMLMgr == nullptr || m_strConfFile.empty()) return;
  for (CXMLObjct* other : LiveObjects()) {
    if (other == this || other->m_strConfFile != m_strConfFile) continue;
    for (const auto& change : other->m_mapChanged) {
      // This object's own change of the same element stays.
      if (m_mapChanged.count(change.first) != 0) continue;
      const char* current = GetValue(change.first);
      // A value refused here was refused in the sibling too; nothing to merge.
      if (current != nullptr && std::strcmp(current, change.second.c_str()) != 0)
        (void)XmlMgr_SetConfValue(m_hXMLMgr.get(), change.first.c_str(), change.second.c_str());
    }
  }
}

int CXMLObjct::ListParams(std::string& out, const char* group) {
  const int count = CountsOfXMLTable();
  if (group == nullptr || count == 0) return -1;
  const size_t glen = std::strlen(group);
  std::vector<std::string> prev;
  auto indent = [](size_t depth) { return std::string(2 * depth, ' '); };

  for (int i = 0; i < count; ++i) {
    const char* param = XMLParam(i);
    if (param == nullptr || std::strncmp(param, group, glen) != 0) continue;
    const size_t plen = std::strlen(param);
    if (plen >= 256 || plen <= glen + 1) continue;
    std::vector<std::string> segs;
    const char* p = param + glen + 1;
    for (;;) {
      const char* slash = std::strchr(p, '/');
      if (slash == nullptr) {
        segs.emplace_back(p);
        break;
      }
      segs.emplace_back(p, size_t(slash - p));
      p = slash + 1;
    }

    size_t k = 0;
    if (!prev.empty()) {
      while (k < prev.size() && k < segs.size() && prev[k] == segs[k]) ++k;
      if (k >= prev.size()) k = prev.size() - 1;
      if (k >= segs.size()) k = segs.size() - 1;
      // The previous leaf was closed on its own line; close its containers.
      for (size_t j = prev.size() - 1; j-- > k;) out += indent(j) + "</" + prev[j] + ">\n";
    }
    for (size_t j = k; j < segs.size(); ++j) {
      out += indent(j) + "<" + segs[j] + ">";
      if (j + 1 < segs.size()) out += "\n";
    }
    const char* value = GetValue(XMLConfPath(i));
    if (value == nullptr) {
      out += "Unknown";
    } else if (IsSecretName(param)) {
      out += SECRET_MASK;
    } else {
      out += EscapeXml(value);
    }
    out += "</" + segs.back() + ">\n";
    prev.swap(segs);
  }
  for (size_t j = prev.empty() ? 0 : prev.size() - 1; j-- > 0;) out += indent(j) + "</" + prev[j] + ">\n";
  return 0;
}

void CXMLObjct::Submit() {
  if (m_hXMLMgr == nullptr || !m_bModified) return;
  MergeSiblingChanges();
  // A failed write leaves the working copy as it was, whole; it is still
  // handed off, as before the change.
  (void)XmlMgr_WriteFile(m_hXMLMgr.get(), m_strConfPath.c_str());
  LockWorkingCopy();  // the store wrote a new file
  Confirm();
}

void CXMLObjct::Confirm() {
  if (m_cNotify == NOTIFY_NONE) return;
  // Without the system manager there is nobody to tell; the caller goes on.
  if (!NotifySystemManager(m_cNotify, m_strConfPath)) return;
  // The next Set must not copy the file before the system manager has
  // installed this one.
  std::string handedOff;
  if (HoldsSetTurn() && ReadWholeFile(m_strConfPath, handedOff)) NoteHandOff(m_strConfFile, m_nBaseHash, handedOff);
}

int CXMLObjct::Query(const char* name, char** out) {
  if (name == nullptr || out == nullptr) return PG_E_INVALIDARG;
  auto it = m_mapParams.find(name);
  if (it == m_mapParams.end()) return PG_E_INVALIDARG;
  const char* value = GetValue(it->second.path);
  std::strcpy(*out, value != nullptr ? value : "");
  return PG_OK;
}

int CXMLObjct::ConfPath(const char* name, std::string& out) {
  if (name == nullptr) return PG_E_INVALIDARG;
  auto it = m_mapParams.find(name);
  if (it == m_mapParams.end()) return PG_E_INVALIDARG;
  out = it->second.path;
  return PG_OK;
}

// ------------------------------------------------------------ CVencConfBase

std::mutex CVencConfBase::m_mutex;
XmlMgrHandle CVencConfBase::m_ghXMLMgr;
int CVencConfBase::m_cRef = 0;
int CVencConfBase::m_bRelead = 0;
int CVencConfBase::m_bReloadRTSPServer = 0;
unsigned CVencConfBase::m_nFlipped = 0;

namespace {
const char kVencConf[] = "/etc/conf.d/c0/venc_conf.xml";
const char* const kSwitchPaths[] = {
    "/root/venc_master/switch",
    "/root/venc_videoin/switch",
    "/root/venc_motion/switch",
    "/root/venc_display/switch",
    "/root/venc_snap/switch",
    "/root/venc_encoder/encoder[@id='0']/switch",
    "/root/venc_encoder/encoder[@id='1']/switch",
    "/root/venc_encoder/encoder[@id='2']/switch",
    "/root/venc_encoder/encoder[@id='3']/switch",
};
}  // namespace

CVencConfBase::CVencConfBase() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ghXMLMgr == nullptr && m_cRef == 0) {
    m_ghXMLMgr = NewStore();
    // An unreadable file holds no switch: flips find nothing to change.
    if (m_ghXMLMgr != nullptr) (void)XmlMgr_ReadFile(m_ghXMLMgr.get(), CameraPath(kVencConf).c_str());
  }
  ++m_cRef;
}

CVencConfBase::~CVencConfBase() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_cRef;
  if (m_cRef == 0 && m_ghXMLMgr != nullptr) {
    if (m_bRelead) Relead();
    m_ghXMLMgr.reset();
    m_bRelead = 0;
    m_nFlipped = 0;
  }
}

char* CVencConfBase::GetConfValue(const char* path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (path == nullptr || m_ghXMLMgr == nullptr) return nullptr;
  return XmlMgr_GetConfValue(m_ghXMLMgr.get(), path);
}

void CVencConfBase::UpdateConf(VENC_MODULE module) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ghXMLMgr == nullptr) return;
  if (module < VM_MASTER || module > VM_ENCODER3) return;
  const char* path = kSwitchPaths[module];
  if (module >= VM_ENCODER0) m_bReloadRTSPServer = 1;
  if ((m_nFlipped & (1u << module)) != 0) return;  // already marked changed
  const char* current = XmlMgr_GetConfValue(m_ghXMLMgr.get(), path);
  if (current == nullptr) return;
  const char* flipped = current[0] == '1' ? "0" : "1";
  if (XmlMgr_SetConfValue(m_ghXMLMgr.get(), path, flipped) != 0) {
    DbgTRACE("%s(%d), XmlMgr_SetConfValue Faild, %s\n", kSourceFile, __LINE__, path);
  } else {
    m_bRelead = 1;
    m_nFlipped |= 1u << module;
  }
}

// Called with the mutex held (from the destructor).
void CVencConfBase::Relead() {
  // The configuration was read when the first video object was made; since
  // then other groups of this request (the event daemon groups) may have
  // flipped switches in the file itself. Hand off the file as it is now with
  // this process's flips applied, so that no flip undoes another.
  XmlMgrHandle current = NewStore();
  if (current != nullptr && XmlMgr_ReadFile(current.get(), CameraPath(kVencConf).c_str()) == 0) {
    for (int module = VM_MASTER; module <= VM_ENCODER3; ++module) {
      if ((m_nFlipped & (1u << module)) == 0) continue;
      const char* flipped = XmlMgr_GetConfValue(m_ghXMLMgr.get(), kSwitchPaths[module]);
      const char* now = XmlMgr_GetConfValue(current.get(), kSwitchPaths[module]);
      if (flipped == nullptr || now == nullptr || std::strcmp(flipped, now) == 0) continue;
      // A switch already flipped in the file keeps that one flip. The value
      // came from a store, so the store takes it.
      (void)XmlMgr_SetConfValue(current.get(), kSwitchPaths[module], flipped);
    }
  } else {
    current.reset();
  }
  HXMLMGR source = current != nullptr ? current.get() : m_ghXMLMgr.get();
  std::string copy;
  UniqueFd fd = CreateExclusiveFile("/tmp/venc_conf.xml.%d", copy);
  if (fd) {
    // Without the system manager the hand-off is dropped, as is the copy.
    if (XmlMgr_WriteFile(source, copy.c_str()) == 0) (void)NotifySystemManager('V', copy);
    ::unlink(copy.c_str());
  } else {
    DbgTRACE("%s(%d), no file for the video configuration's hand-off\n", kSourceFile, __LINE__);
  }
  fd.reset();
  current.reset();
  if (m_bReloadRTSPServer) (void)WriteSysMgrFifo("U $\n");
}
