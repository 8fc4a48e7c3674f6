#pragma once

// Group object base: a group class maps web parameter names ("Network/IP")
// to paths in one configuration file. The base keeps a private working copy
// of that file, lists and updates values through the configuration store,
// writes the copy back when something changed and hands it to the system
// manager through its fifo. Also the shared video configuration base.
//
// Used from one thread (one agent per CGI request).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "result_codes.h"
#include "unique_fd.h"
#include "xmlmgr/xmlmgr.h"

// Option word every caller passes to XmlMgr_Initial.
extern const unsigned int XMLMGR_OPTIONS;
// A new, empty store handle opened with that word; null when none could be
// made.
[[nodiscard]] XmlMgrHandle NewStore();
// Notification code meaning "do not notify".
constexpr char NOTIFY_NONE = char(0xFF);
// System manager fifo (camera path; mapped through CameraPath on use).
extern const char SYS_MGR_FIFO[];

typedef int (*XMLVALIDATOR)(const char* name, const char* value);

struct _tagXMLPARAMSTABLE {
  std::string name;  // "Group/Seg/.../Leaf"
  std::string path;  // store path, "/root/..."
  XMLVALIDATOR validator;
};

struct _tagXMLCONF {
  std::string path;
  XMLVALIDATOR validator;
};

typedef std::unordered_map<std::string, _tagXMLCONF> XMLPARAMSMAP;

// Shared validators.
int AcceptAny(const char* name, const char* value);
int AcceptAlways(const char* name, const char* value);
int IsOnOff(const char* name, const char* value);

// Secret parameters: last name segment "Password", "PreSharedKey" or
// "Key1".."Key4". Their values never reach traces, logs or listings.
bool IsSecretName(const std::string& name);
extern const char SECRET_MASK[];  // "********"
// The value to show for `name`: the mask for secrets, else the value.
std::string MaskSecret(const std::string& name, const std::string& value);
// Escapes & < > " ' for inclusion in XML text.
std::string EscapeXml(const std::string& text);

// Length of the well-formed UTF-8 character at `at` (1 to 4 bytes), or 0
// when the bytes there are not one (overlong, surrogate, past U+10FFFF,
// cut short).
size_t ValidUtf8Char(const std::string& text, size_t at);
// Whether a value may be stored: UTF-8 throughout, no control character
// (C0, DEL, C1) and no noncharacter U+FFFE/U+FFFF.
bool IsCleanValue(const std::string& value);

// Inserts table rows in order; an existing key is not replaced.
void InsertParamsTable(XMLPARAMSMAP& map, const _tagXMLPARAMSTABLE* table, int count);

// Number of rows of a static parameter table.
template <size_t N>
constexpr int RowsOf(const _tagXMLPARAMSTABLE (&)[N]) {
  return int(N);
}

// A group class's XML name and parameter table, handed to its base, whose
// accessors read them. Both are the class's statics and outlive the object.
struct XMLGROUPTABLE {
  const std::string* xmlName;
  const _tagXMLPARAMSTABLE* rows;
  int count;
};

template <size_t N>
XMLGROUPTABLE GroupTable(const std::string& xmlName, const _tagXMLPARAMSTABLE (&rows)[N]) {
  return XMLGROUPTABLE{&xmlName, rows, RowsOf(rows)};
}
// For a group whose accessors build their rows themselves.
inline XMLGROUPTABLE GroupTable(const std::string& xmlName) { return XMLGROUPTABLE{&xmlName, nullptr, 0}; }

// Copies `path` to `path` + ".tmp" (which must not exist) and writes the
// record "%c %s $\n" to the system manager fifo. The hand-off file is
// deleted again when the fifo cannot be opened. True when the record went.
[[nodiscard]] bool NotifySystemManager(char code, const std::string& path);
// Writes one record "%c %s $\n" (a command word instead of a path).
void SendSysMgrCommand(char code, const char* word);
// Writes raw bytes to the fifo in one write; false if it cannot be opened.
[[nodiscard]] bool WriteSysMgrFifo(const std::string& record);

// One Submit pass of an agent over its group objects. While a pass is open,
// a switch element that the encoder or the event daemon watches is flipped
// at most once in its file, however many group objects ask for it: two
// flips within one pass would leave the old value, and the daemon watching
// it would miss the change.
class CSubmitPass {
 public:
  CSubmitPass();
  ~CSubmitPass();
  CSubmitPass(const CSubmitPass&) = delete;
  CSubmitPass& operator=(const CSubmitPass&) = delete;

  // Whether the switch `path` of `file` was already flipped in this pass.
  static bool Flipped(const std::string& file, const std::string& path);
  // Notes a flip (no-op outside a pass).
  static void NoteFlip(const std::string& file, const std::string& path);
};

class CXMLObjct {
 public:
  // `confFile` is the camera path of the configuration file (null: no
  // working copy); `notify` the notification code (NOTIFY_NONE: none);
  // `table` the class's XML name and parameter table.
  CXMLObjct(const char* confFile, char notify, const XMLGROUPTABLE& table);
  CXMLObjct(const CXMLObjct&) = delete;
  CXMLObjct& operator=(const CXMLObjct&) = delete;

  virtual int Update(const char* name, const char* value);
  virtual int ListParams(std::string& out, const char* group);
  // The table accessors read the table given at construction; a group
  // whose rows are not one static table overrides them.
  virtual std::string XMLName();
  virtual ~CXMLObjct();
  virtual void Submit();
  virtual void Confirm();
  virtual void InitParamsMap(XMLPARAMSMAP& map);
  virtual int CountsOfXMLTable() const;
  virtual const char* XMLParam(int i) const;
  virtual const char* XMLConfPath(int i) const;

  int Init();
  int Query(const char* name, char** out);
  int ConfPath(const char* name, std::string& out);

  // Inspection (tests, host tools).
  int IsModified() const { return m_bModified; }
  // The configuration file was there but no working copy could be made
  // (no free name, /tmp full): nothing of this group can be applied.
  bool CopyFailed() const { return m_bCopyFailed; }
  const std::string& WorkingCopy() const { return m_strConfPath; }
  HXMLMGR Handle() const { return m_hXMLMgr.get(); }

 protected:
  // Value at a store path of the working copy, null when absent or no handle.
  const char* GetValue(const std::string& path);
  // Stores `value` at `path` of the working copy when the element exists and
  // holds something else; true when it changed. Remembered for the other
  // group objects of this process that work on the same file.
  bool SetValue(const std::string& path, const char* value);
  // Takes the changes that other live group objects of this process made to
  // the same configuration file (each hands off a copy of its own; the copy
  // installed last must carry every change of the request).
  void MergeSiblingChanges();

  XmlMgrHandle m_hXMLMgr;
  std::string m_strConfPath;  // working copy, "" when none could be made
  int m_bModified;
  char m_cNotify;
  XMLPARAMSMAP m_mapParams;
  std::string m_strConfFile;  // configuration file under the camera root

 private:
  // Locks the working copy as it now is, so that a sweep by another
  // process sees it in use (the store replaces the file on each write).
  void LockWorkingCopy();

  const XMLGROUPTABLE m_table;
  bool m_bCopyFailed = false;
  uint64_t m_nBaseHash = 0;  // of the configuration file as copied
  UniqueFd m_fdLock;  // open on the working copy, holding its lock
  std::map<std::string, std::string> m_mapChanged;  // store path -> value set
};

// Video modules whose switch the shared video configuration holds.
enum VENC_MODULE {
  VM_MASTER = 0,
  VM_VIDEOIN,
  VM_MOTION,
  VM_DISPLAY,
  VM_SNAP,
  VM_ENCODER0,
  VM_ENCODER1,
  VM_ENCODER2,
  VM_ENCODER3,
  VM_ENCODER4,
};

// One store handle on "/etc/conf.d/c0/venc_conf.xml" shared by every video
// group object of the process; the last one to go hands the configuration
// to the system manager when a switch was flipped.
class CVencConfBase {
 public:
  CVencConfBase();
  virtual ~CVencConfBase();
  CVencConfBase(const CVencConfBase&) = delete;
  CVencConfBase& operator=(const CVencConfBase&) = delete;

  char* GetConfValue(const char* path);
  void UpdateConf(VENC_MODULE module);
  void Relead();

  // Process state, for tests that run several agents in one process.
  static int RefCount() { return m_cRef; }
  static void ResetReloadFlag() { m_bReloadRTSPServer = 0; }

 protected:
  // Guards the shared state below, which every video object of the process
  // uses: one mutex for all of them.
  static std::mutex m_mutex;
  static XmlMgrHandle m_ghXMLMgr;
  static int m_cRef;
  static int m_bRelead;
  static int m_bReloadRTSPServer;
  // Modules flipped since the handle was opened: each at most once, so a
  // module changed by two group objects (or one submitted twice) still ends
  // with its switch changed.
  static unsigned m_nFlipped;
};
