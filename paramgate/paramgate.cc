#include "paramgate.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "dbgtrace.h"
#include "paramgate_agent.h"
#include "registry.h"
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

void Flatten(const ptree& node, const std::string& prefix, std::vector<SetLine>& out) {
  const std::string text = Trim(node.data());
  std::string path = prefix + "/" + text;
  bool predicate = false;
  auto attrs = node.get_child_optional("<xmlattr>");
  if (attrs && !attrs->empty()) {
    const auto& first = attrs->front();
    path = path.substr(0, path.size() - 1) + "[@" + first.first + "='" + first.second.data() + "']/";
    predicate = true;
  }
  bool leaf = true;
  for (const auto& child : node) {
    if (child.first == "<xmlcomment>" || child.first == "<xmlattr>") continue;
    leaf = false;
    Flatten(child.second, path + child.first, out);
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
    out.push_back(SetLine{prefix.substr(6), text});
    return;
  }
  size_t last = path.rfind('/');
  if (last == std::string::npos || last <= 6) return;
  out.push_back(SetLine{path.substr(6, last - 6), path.substr(last + 1)});
}

void PrintError(const std::string& name, const std::string& value) {
  std::string line = "<Error> Update '" + EscapeXml(name) + "' to '" + EscapeXml(MaskSecret(name, value)) +
                     "' is failed</Error>\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::vector<SetLine> FlattenSetDocument(const std::string& xml) {
  ptree tree;
  std::istringstream in(xml);
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  std::vector<SetLine> lines;
  Flatten(tree, "", lines);
  return lines;
}

CParamGate::CParamGate(char* groups) : m_strUser("guest"), m_strAddr("") {
  if (groups == nullptr) return;
  DbgTRACE("%s(%d), Input groups name:%s\n", kSourceFile, __LINE__, groups);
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
    CXMLObjct* shared = nullptr;
    for (const CListItem& item : m_listItems) {
      if (item.m_pObj->XMLName() == entry->strXMLName) {
        shared = item.m_pObj;
        break;
      }
    }
    DbgTRACE("%s(%d) XMLName:%s\n", kSourceFile, __LINE__, entry->strXMLName.c_str());
    if (shared == nullptr) shared = entry->pfnCreate();
    m_listItems.push_back(CListItem{token, shared});
  }

  if (const char* user = std::getenv("REMOTE_USER")) m_strUser = user;
  if (const char* addr = std::getenv("REMOTE_ADDR")) m_strAddr = addr;
  openlog("[param.cgi]", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL0);
  m_bLogOpen = true;
}

CParamGate::~CParamGate() {
  // Each distinct object once, in order of first appearance.
  std::vector<CXMLObjct*> done;
  for (const CListItem& item : m_listItems) {
    bool seen = false;
    for (CXMLObjct* d : done) seen = seen || d == item.m_pObj;
    if (seen) continue;
    done.push_back(item.m_pObj);
    delete item.m_pObj;
  }
  m_listItems.clear();
  if (m_bLogOpen) closelog();
}

int CParamGate::Get(std::string* out) {
  if (m_listItems.empty()) return PG_NOT_HANDLED;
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
  for (const SetLine& line : lines) {
    const std::string& name = line.name;
    const std::string& value = line.value;
    if (name.size() >= kMaxField || value.size() >= kMaxField) {
      DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", name.substr(0, 64).c_str(),
               MaskSecret(name, value.substr(0, 64)).c_str());
      PrintError(name, value);
      continue;
    }
    const std::string shown = MaskSecret(name, value);
    DbgTRACE("Update '%s' to '%s'\n", name.c_str(), shown.c_str());
    // A listed secret comes back as the mask: keep the stored one.
    if (IsSecretName(name) && value == SECRET_MASK) continue;
    for (const CListItem& item : m_listItems) {
      int r = item.m_pObj->Update(name.c_str(), value.c_str());
      if (r == PG_OK) {
        if (name != "DDNS/UserName" && name != "DDNS/Password") {
          syslog(LOG_INFO, "%s:%s, Update %s to %s", m_strAddr.c_str(), m_strUser.c_str(), name.c_str(),
                 shown.c_str());
          DbgTRACE("Update '%s' to '%s' success\n", name.c_str(), shown.c_str());
        }
        break;
      }
      if (r == PG_E_INVALIDARG) {
        DbgTRACE("echo \"Update '%s' to '%s' failed!!!\n", name.c_str(), shown.c_str());
        PrintError(name, value);
        break;
      }
    }
  }
  Submit();
  return PG_OK;
}

void CParamGate::Submit() {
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
