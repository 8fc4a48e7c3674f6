#pragma once

// The agent behind the entry points: one per CGI request, holding one group
// object per configuration file for the requested groups.

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CXMLObjct;
struct XMLPARAMS;

struct CListItem {
  std::string m_strName;  // group name as requested
  CXMLObjct* m_pObj;      // null until the objects are made; shared by items whose XML names are equal; owned by the agent
};

class CParamGate {
 public:
  explicit CParamGate(char* groups);
  ~CParamGate();
  CParamGate(const CParamGate&) = delete;
  CParamGate& operator=(const CParamGate&) = delete;

  int Get(std::string* out);
  int Set(std::string* xml);
  void Submit();

  // The items with their group objects (made now if not yet).
  const std::list<CListItem>& Items();

 private:
  void CreateObjects();
  void DestroyObjects();

  // Each distinct group object once, in order of first appearance; the
  // items point into it.
  std::vector<std::unique_ptr<CXMLObjct>> m_vecObjects;
  std::list<CListItem> m_listItems;
  // The registry entry of each item, in the same order.
  std::vector<const XMLPARAMS*> m_vecEntries;
  bool m_bCreated = false;
  bool m_bTurn = false;  // this agent holds (a share of) the Set turn
  std::string m_strUser;
  std::string m_strAddr;
  bool m_bLogOpen = false;
};

// One parameter change taken from a Set document.
struct SetLine {
  std::string name;   // "Network/IP"
  std::string value;  // the leaf's whole text
  // The name as traces and messages may show it: the text and attribute
  // values of secret elements on the way are masked. Differs from `name`
  // only when the document folded a secret into the name.
  std::string shownName;
  // Some element (or attribute) on the way is a secret: the value is never
  // shown.
  bool secret = false;
};

// Checks that a Set document is well-formed XML (one document element,
// matching end tags, unique attributes, defined entities, legal characters,
// no document type declaration); throws the XML reader's parse error type
// with the parser's message when it is not.
void CheckSetDocument(const std::string& xml);

// Checks the document (above), parses it (white space trimmed and collapsed,
// entities translated) and flattens it, depth first in document order, into
// one line per leaf element. Throws the XML reader's parse error on
// malformed text.
std::vector<SetLine> FlattenSetDocument(const std::string& xml);
