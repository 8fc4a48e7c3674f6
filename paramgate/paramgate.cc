#include "paramgate.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include <expat.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "dbgtrace.h"
#include "fileutil.h"
#include "paramgate_agent.h"
#include "registry.h"
#include "setturn.h"
#include "xmlobject.h"

namespace {

const char kSourceFile[] = "paramgate";
// Names and values are fixed 256-byte buffers on the camera; longer ones
// are refused.
const size_t kMaxField = 256;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

using boost::property_tree::ptree;

// Where the document folds text or attribute values into a name, those of a
// secret element show as the mask.
std::string Shown(const std::string& text, bool secret) {
  return secret && !text.empty() ? std::string(SECRET_MASK) : text;
}

// `secret`: this element or one above it has a secret's name.
void Flatten(const ptree& node, const std::string& prefix, const std::string& shownPrefix, bool secret,
             std::vector<SetLine>& out) {
  const std::string text = Trim(node.data());
  std::string path = prefix + "/" + text;
  std::string shown = shownPrefix + "/" + Shown(text, secret);
  bool predicate = false;
  auto attrs = node.get_child_optional("<xmlattr>");
  if (attrs && !attrs->empty()) {
    const auto& first = attrs->front();
    const std::string& value = first.second.data();
    path = path.substr(0, path.size() - 1) + "[@" + first.first + "='" + value + "']/";
    shown = shown.substr(0, shown.size() - 1) + "[@" + first.first + "='" +
            Shown(value, secret || IsSecretName(first.first)) + "']/";
    secret = secret || IsSecretName(first.first);
    predicate = true;
  }
  bool leaf = true;
  for (const auto& child : node) {
    if (child.first == "<xmlcomment>" || child.first == "<xmlattr>") continue;
    leaf = false;
    Flatten(child.second, path + child.first, shown + child.first, secret || IsSecretName(child.first), out);
  }
  if (!leaf) return;
  // The document element ("root") and its two slashes are not part of the
  // name. The value is the leaf's whole text, so it may hold "/". Under a
  // document element of another length, or after text beside it, the cut
  // would fall inside a name (a secret's "Key1" would read as "ey1" and be
  // traced unmasked): such lines name nothing and are skipped.
  if (path.find('/', 1) != 5) return;
  if (!predicate) {
    if (prefix.size() <= 6) return;
    out.push_back(SetLine{prefix.substr(6), text, shownPrefix.substr(6), secret});
    return;
  }
  size_t last = path.rfind('/');
  if (last == std::string::npos || last <= 6) return;
  size_t shownLast = shown.rfind('/');
  out.push_back(SetLine{path.substr(6, last - 6), path.substr(last + 1), shown.substr(6, shownLast - 6), secret});
}

// Bytes that no trace, log record or response may carry as they are
// (control characters, bytes that are not UTF-8) show as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = ValidUtf8Char(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0 || c < 0x20 || c == 0x7F || (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  return out;
}

// How the value of a line may be shown.
std::string ShownValue(const SetLine& line, const std::string& value) {
  return line.secret || IsSecretName(line.name) ? std::string(SECRET_MASK) : Printable(value);
}

void PrintError(const SetLine& line) {
  std::string text = "<Error> Update '" + EscapeXml(Printable(line.shownName)) + "' to '" +
                     EscapeXml(ShownValue(line, line.value)) + "' is failed</Error>\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Expat's view of the document, stopped at the first fault.
struct WellFormedCheck {
  XML_Parser parser = nullptr;
  const char* fault = nullptr;  // our own refusal, when expat had none
  int depth = 0;
};

// Deeper documents name nothing (a name of 256 characters or more is refused
// anyway) and would only cost the flattening's stack.
const int kMaxDepth = 256;

void XMLCALL OnStart(void* data, const XML_Char*, const XML_Char**) {
  auto* c = static_cast<WellFormedCheck*>(data);
  if (++c->depth > kMaxDepth) {
    c->fault = "elements nested too deep";
    XML_StopParser(c->parser, XML_FALSE);
  }
}

void XMLCALL OnEnd(void* data, const XML_Char*) { --static_cast<WellFormedCheck*>(data)->depth; }

// Entities a document type declares are not translated by the flattening
// reader (they would be stored as written), so none is accepted.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* c = static_cast<WellFormedCheck*>(data);
  c->fault = "document type declaration not allowed";
  XML_StopParser(c->parser, XML_FALSE);
}

}  // namespace

void CheckSetDocument(const std::string& xml) {
  WellFormedCheck check;
  check.parser = XML_ParserCreate(nullptr);
  if (check.parser == nullptr) throw std::bad_alloc();
  XML_SetUserData(check.parser, &check);
  XML_SetElementHandler(check.parser, OnStart, OnEnd);
  XML_SetStartDoctypeDeclHandler(check.parser, OnDoctype);
  bool ok = true;
  const size_t kChunk = 65536;
  size_t off = 0;
  do {
    const size_t n = std::min(kChunk, xml.size() - off);
    const bool last = off + n == xml.size();
    ok = XML_Parse(check.parser, xml.data() + off, int(n), last ? 1 : 0) == XML_STATUS_OK;
    off += n;
  } while (ok && off < xml.size());
  if (ok) {
    XML_ParserFree(check.parser);
    return;
  }
  const std::string message =
      check.fault != nullptr ? check.fault : XML_ErrorString(XML_GetErrorCode(check.parser));
  const unsigned long line = XML_GetCurrentLineNumber(check.parser);
  XML_ParserFree(check.parser);
  throw boost::property_tree::xml_parser::xml_parser_error(message, "", line);
}

std::vector<SetLine> FlattenSetDocument(const std::string& xml) {
  CheckSetDocument(xml);
  ptree tree;
  std::istringstream in(xml);
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  std::vector<SetLine> lines;
  Flatten(tree, "", "", false, lines);
  return lines;
}

CParamGate::CParamGate(char* groups) : m_strUser("guest"), m_strAddr("") {
  if (groups == nullptr) return;
  DbgTRACE("%s(%d), Input groups name:%s\n", kSourceFile, __LINE__, groups);
  // What agents killed mid-request (a web server's timeout) left in /tmp.
  SweepStaleFiles(STALE_FILE_AGE);
  std::string list(groups);
  size_t cut = list.find("&_=");
  if (cut != std::string::npos) list.resize(cut);
  if (list.size() >= kMaxField) {
    DbgTRACE("%s(%d) group list too long, ignored\n", kSourceFile, __LINE__);
    list.clear();
  }

  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string token = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (token.empty()) continue;
    DbgTRACE("%s(%d) groupName:%s\n", kSourceFile, __LINE__, token.c_str());
    const XMLPARAMS* entry = LookupGroup(token);
    if (entry == nullptr) continue;
    m_listItems.push_back(CListItem{token, nullptr});
    m_vecEntries.push_back(entry);
  }

  if (const char* user = std::getenv("REMOTE_USER")) m_strUser = user;
  if (const char* addr = std::getenv("REMOTE_ADDR")) m_strAddr = addr;
  openlog("[param.cgi]", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL0);
  m_bLogOpen = true;
}

CParamGate::~CParamGate() {
  m_listItems.clear();
  DestroyObjects();
  // Every write and hand-off of this agent is done.
  if (m_bTurn) ReleaseSetTurn();
  if (m_bLogOpen) closelog();
}

// Group objects copy their files when they are made: a Get makes them at
// once, a Set only once it has its turn.
void CParamGate::CreateObjects() {
  if (m_bCreated) return;
  m_bCreated = true;
  auto entry = m_vecEntries.begin();
  for (auto item = m_listItems.begin(); item != m_listItems.end(); ++item, ++entry) {
    CXMLObjct* shared = nullptr;
    for (auto earlier = m_listItems.begin(); earlier != item; ++earlier) {
      if (earlier->m_pObj->XMLName() == (*entry)->strXMLName) {
        shared = earlier->m_pObj;
        break;
      }
    }
    DbgTRACE("%s(%d) XMLName:%s\n", kSourceFile, __LINE__, (*entry)->strXMLName.c_str());
    if (shared == nullptr) {
      std::unique_ptr<CXMLObjct> created((*entry)->pfnCreate());
      shared = created.get();
      m_vecObjects.push_back(std::move(created));
    }
    item->m_pObj = shared;
  }
}

void CParamGate::DestroyObjects() {
  for (CListItem& item : m_listItems) item.m_pObj = nullptr;
  // In order of first appearance: the last video object to go hands off the
  // shared video configuration.
  for (std::unique_ptr<CXMLObjct>& obj : m_vecObjects) obj.reset();
  m_vecObjects.clear();
  m_bCreated = false;
}

const std::list<CListItem>& CParamGate::Items() {
  CreateObjects();
  return m_listItems;
}

int CParamGate::Get(std::string* out) {
  if (m_listItems.empty()) return PG_NOT_HANDLED;
  // Files are replaced whole (rename), so a Get needs no turn.
  CreateObjects();
  for (const CListItem& item : m_listItems) {
    std::string text = "<" + item.m_strName + ">\n";
    item.m_pObj->ListParams(text, item.m_strName.c_str());
    text += "</" + item.m_strName + ">\n";
    out->append(text);
  }
  return PG_OK;
}

int CParamGate::Set(std::string* xml) {
  if (m_listItems.empty()) return PG_NOT_HANDLED;
  const std::vector<SetLine> lines = FlattenSetDocument(*xml);
  if (!m_bTurn) {
    // Another Set that does not end within the bound: change nothing.
    if (!TakeSetTurn()) {
      for (const SetLine& line : lines) {
        DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", Printable(line.shownName.substr(0, 64)).c_str(),
                 ShownValue(line, line.value.substr(0, 64)).c_str());
        PrintError(line);
      }
      return PG_E_FAIL;
    }
    m_bTurn = true;
    // Copies an earlier Get of this agent made may be out of date by now.
    DestroyObjects();
    CreateObjects();
  }
  // A group that could not make its working copy applies nothing: its
  // values must not pass for applied.
  bool crippled = false;
  for (const CListItem& item : m_listItems) crippled = crippled || item.m_pObj->CopyFailed();
  bool failed = false;
  for (const SetLine& line : lines) {
    const std::string& name = line.name;
    const std::string& value = line.value;
    const std::string shownName = Printable(line.shownName);
    if (name.size() >= kMaxField || value.size() >= kMaxField) {
      DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", shownName.substr(0, 64).c_str(),
               ShownValue(line, value.substr(0, 64)).c_str());
      PrintError(line);
      continue;
    }
    const std::string shown = ShownValue(line, value);
    DbgTRACE("Update '%s' to '%s'\n", shownName.c_str(), shown.c_str());
    // Under a secret's element but not named as a secret parameter (the
    // document folded text or attributes into the name): no parameter is
    // named so, and no group (nor its trace) gets to see the line.
    if (line.secret && (!IsSecretName(name) || line.shownName != name)) continue;
    // A listed secret comes back as the mask: keep the stored one.
    if (IsSecretName(name) && value == SECRET_MASK) continue;
    // Such a value would leave the configuration file unreadable.
    if (!IsCleanValue(value) || !IsCleanValue(name)) {
      DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", shownName.c_str(), shown.c_str());
      PrintError(line);
      continue;
    }
    bool taken = false;
    for (const CListItem& item : m_listItems) {
      int r = item.m_pObj->Update(name.c_str(), value.c_str());
      if (r == PG_UNCHANGED) taken = true;
      if (r == PG_OK) {
        if (name != "DDNS/UserName" && name != "DDNS/Password") {
          syslog(LOG_INFO, "%s:%s, Update %s to %s", m_strAddr.c_str(), m_strUser.c_str(), shownName.c_str(),
                 shown.c_str());
          DbgTRACE("Update '%s' to '%s' success\n", shownName.c_str(), shown.c_str());
        }
        taken = true;
        break;
      }
      if (r == PG_E_INVALIDARG) {
        DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", shownName.c_str(), shown.c_str());
        PrintError(line);
        taken = true;
        break;
      }
    }
    if (!taken && crippled) {
      DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", shownName.c_str(), shown.c_str());
      PrintError(line);
      failed = true;
    }
  }
  Submit();
  return failed ? PG_E_FAIL : PG_OK;
}

void CParamGate::Submit() {
  CSubmitPass pass;
  for (const CListItem& item : m_listItems) item.m_pObj->Submit();
}

int ParamGate_Create(void** handle, const char* groups) {
  if (handle == nullptr || groups == nullptr || *handle != nullptr) return PG_E_INVALIDARG;
  std::string copy(groups);
  *handle = new CParamGate(&copy[0]);
  return PG_OK;
}

int ParamGate_Get(void* handle, std::string& out) {
  if (handle == nullptr) return PG_E_INVALIDARG;
  out.clear();
  return static_cast<CParamGate*>(handle)->Get(&out);
}

int ParamGate_Set(void* handle, const char* xml) {
  if (handle == nullptr || xml == nullptr) return PG_E_INVALIDARG;
  std::string copy(xml);
  return static_cast<CParamGate*>(handle)->Set(&copy);
}

void ParamGate_Delete(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete static_cast<CParamGate*>(*handle);
}
