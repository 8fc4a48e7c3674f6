// The Set entry point on a copy of the sample configuration tree under
// CAMERA_ROOT. Input: a group list, a newline, then the Set document, in
// which every "$S" becomes a distinct marker text so that secrets can be
// followed. Checked for every input:
// - only the XML reader's parse error escapes; the result is 0, or -1 for
//   an agent that holds no group;
// - every file that changed (or appeared, such as a hand-off copy) exists,
//   is not empty and, for XML files, is well-formed; no file disappears;
//   no working copy is left in /tmp once the agent is deleted;
// - no marker that stood as the text of a secret element (Password,
//   PreSharedKey, Key1..Key4) shows in standard output, the trace,
//   a system log record or a system manager record.
// The tree is put back as it was after every input.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "fuzz_util.h"
#include "paramgate.h"

namespace fs = std::filesystem;

// System log records are kept in the process: nothing reaches the
// machine's log, and the records can be searched.
namespace {
std::string g_syslog;
void Record(const char* fmt, va_list ap) {
  char line[2048];
  std::vsnprintf(line, sizeof line, fmt, ap);
  g_syslog += line;
  g_syslog += '\n';
}
}  // namespace

extern "C" {
void openlog(const char*, int, int) {}
void closelog() {}
void syslog(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(fmt, ap);
  va_end(ap);
}
void vsyslog(int, const char* fmt, va_list ap) { Record(fmt, ap); }
void __syslog_chk(int, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Record(fmt, ap);
  va_end(ap);
}
}

namespace {

using Signature = std::tuple<ino_t, off_t, long long>;

struct Tree {
  std::string root;
  std::map<std::string, std::string> pristine;  // relative path -> content
  std::map<std::string, Signature> files;       // as last put back
  int fifo = -1;                                // read end of the system manager fifo
};
Tree* g_tree = nullptr;

using fuzz::ReadFile;
using fuzz::WriteFile;

std::map<std::string, Signature> Scan() {
  std::map<std::string, Signature> out;
  for (const auto& e : fs::recursive_directory_iterator(g_tree->root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string().substr(g_tree->root.size() + 1)] =
        Signature(st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  }
  return out;
}

void SetUp() {
  g_tree = new Tree;
  g_tree->root = fuzz::MakeTempDir("set");
  fs::copy(SAMPLE_ROOT, g_tree->root, fs::copy_options::recursive);
  fs::create_directories(g_tree->root + "/tmp");
  const std::string fifo = g_tree->root + "/tmp/sys_mgr.fifo";
  FUZZ_CHECK(mkfifo(fifo.c_str(), 0600) == 0, "mkfifo %s", fifo.c_str());
  // Read and write: the library's writer never waits for a reader.
  g_tree->fifo = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  FUZZ_CHECK(g_tree->fifo >= 0, "open %s", fifo.c_str());
  setenv("CAMERA_ROOT", g_tree->root.c_str(), 1);
  unsetenv("REMOTE_USER");
  unsetenv("REMOTE_ADDR");
  g_tree->files = Scan();
  for (const auto& f : g_tree->files) g_tree->pristine[f.first] = ReadFile(g_tree->root + "/" + f.first);
}

std::string DrainFifo() {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(g_tree->fifo, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool IsSecretName(const std::string& key) {
  static const std::set<std::string> kSecret = {"Password", "PreSharedKey", "Key1", "Key2", "Key3", "Key4"};
  return kSecret.count(key) != 0;
}

// Texts of secret elements, read as the library reads the document,
// whatever the element carries and whatever its parent holds.
void SecretTexts(const boost::property_tree::ptree& node, std::vector<std::string>& out) {
  for (const auto& child : node) {
    if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") continue;
    if (IsSecretName(child.first)) out.push_back(child.second.data());
    SecretTexts(child.second, out);
  }
}

// Runs fn with standard output and standard error going into strings.
template <class F>
void Captured(std::string& out, std::string& err, F fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* out_file = open_memstream(&out_buf, &out_len);
  FILE* err_file = open_memstream(&err_buf, &err_len);
  FUZZ_CHECK(out_file && err_file, "open_memstream");
  FILE* saved_out = stdout;
  FILE* saved_err = stderr;
  stdout = out_file;
  stderr = err_file;
  fn();
  stdout = saved_out;
  stderr = saved_err;
  std::fclose(out_file);
  std::fclose(err_file);
  out.assign(out_buf, out_len);
  err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_tree == nullptr) SetUp();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  if (nl == std::string::npos || nl > 300) return 0;
  const std::string groups = input.substr(0, nl);
  const std::string raw = input.substr(nl + 1);
  if (raw.find("sEcR") != std::string::npos) return 0;  // would pass for a marker

  // Distinct markers; a secret cut short by one byte still shows its core.
  std::string doc;
  std::vector<std::string> markers;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw.compare(i, 2, "$S") == 0 && markers.size() < 26) {
      markers.push_back(std::string("sEcR") + char('A' + markers.size()));
      doc += markers.back() + "tZ";
      ++i;
    } else {
      doc += raw[i];
    }
  }
  std::vector<std::string> secrets;
  try {
    boost::property_tree::ptree tree;
    std::istringstream in(doc);
    boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    std::vector<std::string> texts;
    SecretTexts(tree, texts);
    for (const std::string& m : markers) {
      for (const std::string& t : texts) {
        if (t.find(m) != std::string::npos) secrets.push_back(m);
      }
    }
  } catch (const boost::property_tree::xml_parser::xml_parser_error&) {
  }

  g_syslog.clear();
  std::string out, err;
  int result = 0, listed = 0;
  bool threw = false;
  Captured(out, err, [&] {
    void* handle = nullptr;
    FUZZ_CHECK(ParamGate_Create(&handle, groups.c_str()) == PG_OK, "Create failed");
    try {
      result = ParamGate_Set(handle, doc.c_str());
    } catch (const boost::property_tree::xml_parser::xml_parser_error&) {
      threw = true;  // the documented failure: a malformed document
    } catch (const std::exception& e) {
      fuzz::Fail("Set threw %s", e.what());
    } catch (...) {
      fuzz::Fail("Set threw something unknown");
    }
    if (!threw && result == PG_NOT_HANDLED) {
      std::string listing;
      listed = ParamGate_Get(handle, listing);
    }
    ParamGate_Delete(&handle);
  });
  const std::string records = DrainFifo();

  FUZZ_CHECK(threw || result == PG_OK || result == PG_NOT_HANDLED, "Set returned %d", result);
  FUZZ_CHECK(result != PG_NOT_HANDLED || listed == PG_NOT_HANDLED, "Set returned -1 for an agent with groups");
  for (const std::string& m : secrets) {
    FUZZ_CHECK(out.find(m) == std::string::npos, "secret %s in standard output", m.c_str());
    FUZZ_CHECK(err.find(m) == std::string::npos, "secret %s in the trace", m.c_str());
    FUZZ_CHECK(g_syslog.find(m) == std::string::npos, "secret %s in a system log record", m.c_str());
    FUZZ_CHECK(records.find(m) == std::string::npos, "secret %s in a system manager record", m.c_str());
  }

  // Files: changed or new ones whole and well-formed, none gone.
  const std::map<std::string, Signature> now = Scan();
  bool touched = false;
  for (const auto& f : g_tree->files) {
    FUZZ_CHECK(now.count(f.first) != 0, "%s disappeared", f.first.c_str());
  }
  for (const auto& f : now) {
    auto before = g_tree->files.find(f.first);
    if (before != g_tree->files.end() && before->second == f.second) continue;
    touched = true;
    const std::string path = g_tree->root + "/" + f.first;
    // Working copies are "tmp/param.cgi.<n>"; "<copy>.tmp" is a hand-off file
    // the system manager installs.
    FUZZ_CHECK(f.first.compare(0, 14, "tmp/param.cgi.") != 0 || f.first.find('.', 14) != std::string::npos,
               "working copy %s left behind", f.first.c_str());
    const std::string content = ReadFile(path);
    // The Sets' lock file lists pending hand-offs, often none.
    FUZZ_CHECK(!content.empty() || f.first == "tmp/paramgate.lock", "%s is empty after Set", f.first.c_str());
    // XML files, and the hand-off copies of working copies.
    const bool xml = (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, ".xml") == 0) ||
                     f.first.find(".xml.") != std::string::npos || f.first.compare(0, 14, "tmp/param.cgi.") == 0;
    if (xml) FUZZ_CHECK(fuzz::WellFormedXml(content), "%s is not well-formed after Set", f.first.c_str());
    // Put the tree back.
    auto orig = g_tree->pristine.find(f.first);
    if (orig == g_tree->pristine.end()) {
      unlink(path.c_str());
    } else {
      WriteFile(path, orig->second);
    }
  }
  if (touched) g_tree->files = Scan();
  return 0;
}
