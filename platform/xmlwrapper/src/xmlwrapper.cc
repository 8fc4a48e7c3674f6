#include "xmlwrapper/xmlwrapper.h"

#include <expat.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Expat joins namespace URI and local name with this byte; path segments are
// joined with kSegmentSep. Neither can occur in a well-formed name or URI.
constexpr char kNsSep = '\x01';
constexpr char kSegmentSep = '\x02';

struct Entry {
  std::string key;  // kSegmentSep uri kNsSep local, repeated from the root
  size_t depth;
  FXmlWrapperElementHandler handler;
};

struct Wrapper {
  Wrapper() = default;
  ~Wrapper() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  XML_Parser parser = nullptr;
  std::vector<Entry> entries;
  size_t max_depth = 0;
  void* user_data = nullptr;
  bool dirty = false;  // a document was read (or failed) since the last reset

  // Current element path, kept only as deep as the deepest entry: deeper
  // elements cannot match, and this bounds memory on deep documents.
  std::string path;
  std::vector<size_t> marks;
  size_t depth = 0;
  // Matched elements still open, innermost last; a matched element may hold
  // matched elements of its own. Each gathers only its own text.
  struct Open {
    const Entry* entry;
    size_t depth;
    std::string text;
    // Attributes in no namespace, as name and value.
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  std::vector<Open> open;
  // Namespace declarations in scope, innermost last: prefix ("" for the
  // default namespace) and URI ("" undeclares a default).
  std::vector<std::pair<std::string, std::string>> scope;
  const Open* handled = nullptr;  // the element whose handler runs now
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
  Wrapper* w = static_cast<Wrapper*>(data);
  ++w->depth;
  if (w->depth > w->max_depth) return;
  w->marks.push_back(w->path.size());
  w->path += kSegmentSep;
  w->path += name;
  for (const Entry& e : w->entries) {
    if (e.depth == w->depth && e.key == w->path) {
      w->open.push_back(Wrapper::Open{&e, w->depth, std::string(), {}});
      // Qualified attribute names carry kNsSep; only plain ones are kept.
      for (const XML_Char** a = atts; a != nullptr && a[0] != nullptr; a += 2) {
        if (std::strchr(a[0], kNsSep) == nullptr) w->open.back().attributes.emplace_back(a[0], a[1]);
      }
      break;
    }
  }
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  Wrapper* w = static_cast<Wrapper*>(data);
  if (!w->open.empty() && w->open.back().depth == w->depth) {
    Wrapper::Open done = std::move(w->open.back());
    w->open.pop_back();
    w->handled = &done;
    done.entry->handler(w->user_data, done.text.c_str(), static_cast<int>(done.text.size()));
    w->handled = nullptr;
  }
  if (w->depth <= w->max_depth && !w->marks.empty()) {
    w->path.resize(w->marks.back());
    w->marks.pop_back();
  }
  --w->depth;
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  Wrapper* w = static_cast<Wrapper*>(data);
  // Only the matched element's own text; expat may deliver it in pieces.
  if (!w->open.empty() && w->open.back().depth == w->depth) {
    w->open.back().text.append(s, static_cast<size_t>(len));
  }
}

// Expat reports an element's declarations before its start and ends them
// after its end, so a handler sees the scope of its own element.
void XMLCALL OnNamespaceStart(void* data, const XML_Char* prefix, const XML_Char* uri) {
  static_cast<Wrapper*>(data)->scope.emplace_back(prefix != nullptr ? prefix : "", uri != nullptr ? uri : "");
}

void XMLCALL OnNamespaceEnd(void* data, const XML_Char* /*prefix*/) {
  Wrapper* w = static_cast<Wrapper*>(data);
  if (!w->scope.empty()) w->scope.pop_back();
}

// SOAP messages carry no document type declaration; refusing it also shuts
// out entity declarations and with them entity expansion attacks.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  XML_StopParser(static_cast<Wrapper*>(data)->parser, XML_FALSE);
}

void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  XML_StopParser(static_cast<Wrapper*>(data)->parser, XML_FALSE);
}

void Prepare(Wrapper* w) {
  XML_SetUserData(w->parser, w);
  XML_SetElementHandler(w->parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(w->parser, OnText);
  XML_SetNamespaceDeclHandler(w->parser, OnNamespaceStart, OnNamespaceEnd);
  XML_SetStartDoctypeDeclHandler(w->parser, OnDoctype);
  XML_SetEntityDeclHandler(w->parser, OnEntityDecl);
  XML_SetParamEntityParsing(w->parser, XML_PARAM_ENTITY_PARSING_NEVER);
  w->path.clear();
  w->marks.clear();
  w->depth = 0;
  w->open.clear();
  w->scope.clear();
  w->handled = nullptr;
  w->dirty = false;
}

bool ResetParser(Wrapper* w) {
  if (XML_ParserReset(w->parser, nullptr) != XML_TRUE) return false;
  Prepare(w);
  return true;
}

// Resolves "p:a/p:b" into an entry key; false when a prefix is unknown.
bool BuildKey(const char* path, const TXmlWrapperNamespaceMap* namespaces, Entry* out) {
  out->key.clear();
  out->depth = 0;
  std::string text(path);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string seg = text.substr(pos, end - pos);
    if (seg.empty()) return false;
    out->key += kSegmentSep;
    size_t colon = seg.find(':');
    if (colon != std::string::npos) {
      std::string prefix = seg.substr(0, colon);
      const char* uri = nullptr;
      for (const TXmlWrapperNamespaceMap* n = namespaces; n != nullptr && n->szPrefix != nullptr; ++n) {
        if (prefix == n->szPrefix) {
          uri = n->szNamespace;
          break;
        }
      }
      if (uri == nullptr) return false;
      out->key += uri;
      out->key += kNsSep;
      out->key += seg.substr(colon + 1);
    } else {
      out->key += seg;  // an element in no namespace
    }
    ++out->depth;
    pos = end + 1;
  }
  return true;
}

}  // namespace

extern "C" {

int XmlWrapper_Initial(HANDLE_XMLWRAPPER* handle, const TXmlWrapperInitOptions* options) {
  if (handle == nullptr || options == nullptr) return -1;
  if ((options->dwVersion >> 24) != (XMLWRAPPER_VERSION >> 24)) return -1;
  std::unique_ptr<Wrapper> w(new (std::nothrow) Wrapper);
  if (w == nullptr) return -1;
  w->parser = XML_ParserCreateNS(nullptr, kNsSep);
  if (w->parser == nullptr) return -1;
  Prepare(w.get());
  *handle = w.release();
  return 0;
}

int XmlWrapper_SetHandler(HANDLE_XMLWRAPPER handle, const TXmlWrapperTreeMap* elements,
                          const TXmlWrapperNamespaceMap* namespaces) {
  Wrapper* w = static_cast<Wrapper*>(handle);
  if (w == nullptr || elements == nullptr) return -1;
  std::vector<Entry> entries;
  size_t max_depth = 0;
  for (const TXmlWrapperTreeMap* e = elements; e->szElementPath != nullptr; ++e) {
    Entry entry;
    if (e->pfnHandler == nullptr || !BuildKey(e->szElementPath, namespaces, &entry)) return -1;
    entry.handler = e->pfnHandler;
    if (entry.depth > max_depth) max_depth = entry.depth;
    entries.push_back(std::move(entry));
  }
  w->entries = std::move(entries);
  w->max_depth = max_depth;
  return 0;
}

int XmlWrapper_ReadBuf_UsrDefFunc(const char* buffer, HANDLE_XMLWRAPPER handle, void* user_data) {
  Wrapper* w = static_cast<Wrapper*>(handle);
  if (w == nullptr || buffer == nullptr) return -1;
  // An earlier document that failed leaves expat in its error state.
  if (w->dirty && !ResetParser(w)) return -1;
  w->dirty = true;
  w->user_data = user_data;
  size_t len = std::strlen(buffer);
  if (len > 0x7fffffff) return -1;
  XML_Status status = XML_Parse(w->parser, buffer, static_cast<int>(len), XML_TRUE);
  w->user_data = nullptr;
  return status == XML_STATUS_OK ? 0 : -1;
}

const char* XmlWrapper_LookupNamespace(HANDLE_XMLWRAPPER handle, const char* prefix) {
  Wrapper* w = static_cast<Wrapper*>(handle);
  if (w == nullptr || w->handled == nullptr) return nullptr;
  const std::string p = prefix != nullptr ? prefix : "";
  if (p == "xml") return "http://www.w3.org/XML/1998/namespace";
  for (auto it = w->scope.rbegin(); it != w->scope.rend(); ++it) {
    if (it->first == p) return it->second.empty() ? nullptr : it->second.c_str();
  }
  return nullptr;
}

const char* XmlWrapper_GetAttribute(HANDLE_XMLWRAPPER handle, const char* name) {
  Wrapper* w = static_cast<Wrapper*>(handle);
  if (w == nullptr || w->handled == nullptr || name == nullptr) return nullptr;
  for (const auto& a : w->handled->attributes) {
    if (a.first == name) return a.second.c_str();
  }
  return nullptr;
}

int XmlWrapper_Reset(HANDLE_XMLWRAPPER handle) {
  Wrapper* w = static_cast<Wrapper*>(handle);
  if (w == nullptr) return -1;
  return ResetParser(w) ? 0 : -1;
}

int XmlWrapper_Release(HANDLE_XMLWRAPPER* handle) {
  if (handle == nullptr || *handle == nullptr) return 0;
  delete static_cast<Wrapper*>(*handle);
  *handle = nullptr;
  return 0;
}

}  // extern "C"
