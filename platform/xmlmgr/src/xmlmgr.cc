#include "xmlmgr/xmlmgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>
#include <pugixml.hpp>

#include "unique_fd.h"

namespace {

using xmlmgr::UniqueFd;

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, CloseDir>;

// Keep everything a hand-edited configuration file holds, so that a write
// changes nothing but the values that were set.
constexpr unsigned kParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;
constexpr unsigned kWriteOptions = pugi::format_raw | pugi::format_no_declaration;

struct Store {
  pugi::xml_document doc;
  // The parser keeps nothing between the nodes outside the document
  // element, so the text before and after it is kept as read.
  std::string prolog, epilog;
  std::string value;  // last text handed out by XmlMgr_GetConfValue
  std::string error;  // why the last read failed, "" when it did not
};

// Offset just past the document element's end: trailing comments,
// processing instructions and white space are stepped over from the back.
size_t EndOfDocumentElement(const std::string& text) {
  size_t end = text.size();
  for (;;) {
    while (end > 0 && std::strchr(" \t\r\n", text[end - 1]) != nullptr) --end;
    // An opening shares no byte with its closing: in "<!-- a<!-->" the
    // comment opens at the first "<!--", not at the one inside "<!-->".
    if (end >= 7 && text.compare(end - 3, 3, "-->") == 0) {
      size_t open = text.rfind("<!--", end - 7);
      if (open == std::string::npos) return end;
      end = open;
    } else if (end >= 4 && text.compare(end - 2, 2, "?>") == 0) {
      size_t open = text.rfind("<?", end - 4);
      if (open == std::string::npos) return end;
      end = open;
    } else {
      return end;
    }
  }
}

struct Step {
  std::string name;                                        // element name or "@attr"
  std::vector<std::pair<std::string, std::string>> preds;  // [@a='x' b='y']
};

// Parses "name[@a='x' b='y']"; false on a malformed predicate.
bool ParsePredicates(const std::string& text, std::vector<std::pair<std::string, std::string>>& preds) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == n) break;
    if (text[i] == '@') ++i;
    size_t eq = text.find('=', i);
    if (eq == std::string::npos || eq + 1 >= n) return false;
    std::string key = text.substr(i, eq - i);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t q = eq + 1;
    while (q < n && text[q] == ' ') ++q;
    if (q >= n || (text[q] != '\'' && text[q] != '"')) return false;
    size_t end = text.find(text[q], q + 1);
    if (end == std::string::npos || key.empty()) return false;
    preds.emplace_back(key, text.substr(q + 1, end - q - 1));
    i = end + 1;
    // Tolerate the XPath spelling "a='x' and b='y'".
    while (i < n && text[i] == ' ') ++i;
    if (text.compare(i, 4, "and ") == 0) i += 4;
  }
  return true;
}

// Splits a path at "/" outside predicates; a leading "/" is optional.
bool ParsePath(const char* path, std::vector<Step>& steps) {
  std::string p(path);
  size_t i = (!p.empty() && p[0] == '/') ? 1 : 0;
  while (i <= p.size()) {
    size_t j = i;
    char quote = 0;
    int depth = 0;
    for (; j < p.size(); ++j) {
      char c = p[j];
      if (quote) { if (c == quote) quote = 0; continue; }
      if (c == '\'' || c == '"') quote = c;
      else if (c == '[') ++depth;
      else if (c == ']') --depth;
      else if (c == '/' && depth == 0) break;
    }
    std::string seg = p.substr(i, j - i);
    if (seg.empty()) return false;
    Step step;
    size_t br = seg.find('[');
    if (br == std::string::npos) {
      step.name = seg;
    } else {
      if (seg.back() != ']') return false;
      step.name = seg.substr(0, br);
      if (!ParsePredicates(seg.substr(br + 1, seg.size() - br - 2), step.preds)) return false;
    }
    if (step.name.empty()) return false;
    steps.push_back(std::move(step));
    if (j >= p.size()) break;
    i = j + 1;
  }
  return !steps.empty();
}

bool Matches(const pugi::xml_node& node, const Step& step) {
  if (std::strcmp(node.name(), step.name.c_str()) != 0) return false;
  for (const auto& pr : step.preds) {
    pugi::xml_attribute a = node.attribute(pr.first.c_str());
    if (!a || pr.second != a.value()) return false;
  }
  return true;
}

// Resolves the path to an element, or to an attribute for a last "@name" step.
bool Resolve(pugi::xml_document& doc, const char* path, pugi::xml_node& node, pugi::xml_attribute& attr) {
  std::vector<Step> steps;
  if (path == nullptr || !ParsePath(path, steps)) return false;
  pugi::xml_node cur = doc.document_element();
  if (!cur || !Matches(cur, steps[0])) return false;
  for (size_t k = 1; k < steps.size(); ++k) {
    const Step& s = steps[k];
    if (s.name[0] == '@') {
      if (k + 1 != steps.size() || !s.preds.empty()) return false;
      attr = cur.attribute(s.name.c_str() + 1);
      node = cur;
      return bool(attr);
    }
    pugi::xml_node next;
    for (pugi::xml_node c = cur.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element && Matches(c, s)) { next = c; break; }
    }
    if (!next) return false;
    cur = next;
  }
  node = cur;
  return true;
}

// The parser's own wording for a status.
const char* Describe(pugi::xml_parse_status status) {
  pugi::xml_parse_result r;
  r.status = status;
  return r.description();
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

// Whether `text` may stand as an element's text or an attribute's value:
// UTF-8 throughout and only characters that XML allows (no control
// characters but tab, line feed and carriage return; no U+FFFE, U+FFFF).
bool IsXmlText(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    const unsigned c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    if (len == 3 && c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return false;
    p += len;
  }
  return true;
}

// Whether `text` is a well-formed XML document, as its next reader will
// judge it.
bool IsWellFormed(const std::string& text) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  bool ok = true;
  size_t off = 0;
  do {
    const size_t n = std::min<size_t>(text.size() - off, INT_MAX / 2);
    ok = XML_Parse(parser, text.data() + off, int(n), off + n == text.size()) == XML_STATUS_OK;
    off += n;
  } while (ok && off < text.size());
  XML_ParserFree(parser);
  return ok;
}

// Temp files ".BASE.XXXXXX" beside the file, left by a writer that died
// before its rename: removed once they are this old and unlocked.
constexpr long kStaleTempAge = 600;

void SweepStaleTemps(const std::string& dir, const std::string& base) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return;
  const time_t now = std::time(nullptr);
  const std::string prefix = "." + base + ".";
  while (struct dirent* e = ::readdir(d.get())) {
    if (std::strlen(e->d_name) != prefix.size() + 6 || std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
      continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || now - st.st_mtime < kStaleTempAge) continue;
    UniqueFd fd(::openat(::dirfd(d.get()), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat fst;
    // A living writer holds its temp file's lock.
    if (::fstat(fd.get(), &fst) == 0 && fst.st_ino == st.st_ino && fst.st_dev == st.st_dev &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += size_t(w);
  }
  return true;
}

}  // namespace

extern "C" {

int XmlMgr_Initial(HXMLMGR* handle, const unsigned int* /*options*/) {
  if (handle == nullptr) return -1;
  *handle = new (std::nothrow) Store;
  return *handle ? 0 : -1;
}

int XmlMgr_ReadFile(HXMLMGR handle, const char* path) {
  if (handle == nullptr || path == nullptr) return -1;
  Store* s = static_cast<Store*>(handle);
  s->doc.reset();
  s->prolog.clear();
  s->epilog.clear();
  s->error.clear();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    s->error = Describe(errno == ENOENT ? pugi::status_file_not_found : pugi::status_io_error);
    return -1;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s->error = Describe(pugi::status_io_error);
      return -1;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  fd.reset();
  // The parser ends the document at a NUL byte; what follows it must not be
  // kept as text after the document element either, or a write would put a
  // comment or tag begun there into a file that no longer reads.
  text.resize(std::min(text.size(), text.find('\0')));
  pugi::xml_parse_result r = s->doc.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  pugi::xml_node root = s->doc.document_element();
  if (!r || !root) {
    s->error = r ? Describe(pugi::status_no_document_element) : r.description();
    s->doc.reset();
    return -1;
  }
  // offset_debug() points at the element's name, just past its "<".
  ptrdiff_t at = root.offset_debug();
  size_t end = EndOfDocumentElement(text);
  if (at >= 1 && size_t(at) <= end) {
    s->prolog = text.substr(0, size_t(at) - 1);
    s->epilog = text.substr(end);
    // Text after the element that only ends like a comment or instruction
    // can lead the scan back into the element or into what follows it (the
    // reader takes text and further elements there); such an epilog would
    // repeat part of them, so none is kept. Comments and instructions
    // beside the element are what an epilog may hold.
    ptrdiff_t last = at;
    for (pugi::xml_node n = s->doc.first_child(); n;) {
      const pugi::xml_node_type t = n.type();
      const bool beside = n.parent() == s->doc && (t == pugi::node_comment || t == pugi::node_pi ||
                                                   t == pugi::node_declaration || t == pugi::node_doctype);
      if (!beside) last = std::max(last, n.offset_debug());
      if (!beside && n.first_child()) {
        n = n.first_child();
        continue;
      }
      while (n && !n.next_sibling()) n = n.parent();
      if (!n || n == s->doc) break;
      n = n.next_sibling();
    }
    if (last >= 0 && end <= size_t(last)) s->epilog.clear();
  }
  return 0;
}

char* XmlMgr_GetConfValue(HXMLMGR handle, const char* path) {
  if (handle == nullptr) return nullptr;
  Store* s = static_cast<Store*>(handle);
  pugi::xml_node node;
  pugi::xml_attribute attr;
  if (!Resolve(s->doc, path, node, attr)) return nullptr;
  s->value = attr ? attr.value() : node.text().get();
  return &s->value[0];
}

int XmlMgr_SetConfValue(HXMLMGR handle, const char* path, const char* value) {
  if (handle == nullptr || value == nullptr) return -1;
  Store* s = static_cast<Store*>(handle);
  pugi::xml_node node;
  pugi::xml_attribute attr;
  if (!Resolve(s->doc, path, node, attr)) return -1;
  // Such a value would make the file unreadable for the next reader.
  if (!IsXmlText(value)) return -1;
  bool ok = attr ? attr.set_value(value) : node.text().set(value);
  return ok ? 0 : -1;
}

int XmlMgr_WriteFile(HXMLMGR handle, const char* path) {
  if (handle == nullptr || path == nullptr || *path == '\0') return -1;
  Store* s = static_cast<Store*>(handle);
  StringWriter w;
  w.out = s->prolog;
  pugi::xml_node root = s->doc.document_element();
  if (root) root.print(w, "", kWriteOptions);
  w.out += s->epilog;

  // Whatever was read (the reader is lenient), only a well-formed document
  // replaces the file.
  if (!IsWellFormed(w.out)) return -1;

  std::string target(path);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  SweepStaleTemps(dir, base);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  UniqueFd fd(::mkstemp(&tmp[0]));  // owner-only
  if (!fd) return -1;
  ::flock(fd.get(), LOCK_EX | LOCK_NB);
  struct stat st;
  mode_t mode = (::stat(path, &st) == 0) ? (st.st_mode & 07777) : 0644;
  // The final mode only once the file is complete on disk, just before the
  // rename: a writer killed on the way leaves no readable copy of a secret.
  bool ok = WriteAll(fd.get(), w.out) && ::fsync(fd.get()) == 0 && ::fchmod(fd.get(), mode) == 0;
  ok = ok && ::rename(tmp.c_str(), path) == 0;
  if (!ok) ::unlink(tmp.c_str());
  fd.reset();  // flushed above; the rename is what counts
  if (!ok) return -1;
  // The rename itself reaches the disk with the folder.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return 0;
}

const char* XmlMgr_LastError(HXMLMGR handle) {
  if (handle == nullptr) return nullptr;
  return static_cast<Store*>(handle)->error.c_str();
}

int XmlMgr_Release(HXMLMGR* handle) {
  if (handle == nullptr || *handle == nullptr) return -1;
  delete static_cast<Store*>(*handle);
  return 0;
}

}  // extern "C"
