// The configuration store: path resolution with write and re-read.
// Input: a path, a NUL, a value, a NUL, then the file's content.
// - a path and its form with (or without) the leading "/" name the same
//   element;
// - a well-formed document written without a change reads back with the
//   same value at the path, and writing that again gives the same bytes (a
//   file that is not XML may be refused, never written);
// - a value XML cannot hold is refused and changes nothing;
// - setting succeeds exactly where getting finds the path; the value then
//   reads back at once, and from the written file, which is well-formed
//   whenever the original was (every value that XML can hold must come
//   back unchanged).

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "fuzz_util.h"
#include "xmlmgr/xmlmgr.h"

namespace {

const unsigned int kOptions = 0x14000101;
std::string g_dir;

using fuzz::ReadFile;
using fuzz::WriteFile;

XmlMgrHandle NewStore() {
  HXMLMGR h = nullptr;
  FUZZ_CHECK(XmlMgr_Initial(&h, &kOptions) == 0 && h != nullptr, "XmlMgr_Initial");
  return XmlMgrHandle(h);
}

// The value at path, or a null marker.
std::unique_ptr<std::string> Get(HXMLMGR h, const std::string& path) {
  const char* v = XmlMgr_GetConfValue(h, path.c_str());
  return v ? std::make_unique<std::string>(v) : nullptr;
}

bool Same(const std::unique_ptr<std::string>& a, const std::unique_ptr<std::string>& b) {
  return (!a && !b) || (a && b && *a == *b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) g_dir = fuzz::MakeTempDir("store");
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t a = input.find('\0');
  if (a == std::string::npos) return 0;
  const size_t b = input.find('\0', a + 1);
  if (b == std::string::npos) return 0;
  const std::string path = input.substr(0, a);
  const std::string value = input.substr(a + 1, b - a - 1);
  const std::string doc = input.substr(b + 1);
  const std::string in = g_dir + "/in.xml", out0 = g_dir + "/out0.xml", out1 = g_dir + "/out1.xml",
                    out2 = g_dir + "/out2.xml";
  WriteFile(in, doc);
  const bool well_formed = fuzz::WellFormedXml(doc);

  const XmlMgrHandle h = NewStore();
  if (XmlMgr_ReadFile(h.get(), in.c_str()) != 0) {
    FUZZ_CHECK(!well_formed, "a well-formed file does not read");
    FUZZ_CHECK(XmlMgr_GetConfValue(h.get(), path.c_str()) == nullptr, "a path found after a failed read");
    return 0;
  }
  const auto v1 = Get(h.get(), path);
  if (path.compare(0, 2, "//") != 0 && !path.empty()) {
    const std::string other = path[0] == '/' ? path.substr(1) : "/" + path;
    FUZZ_CHECK(Same(v1, Get(h.get(), other)), "'%s' and '%s' name different elements", path.c_str(), other.c_str());
  }

  // Unchanged: a fixpoint after one write.
  // A file the lenient reader took but that is not XML may be refused (the
  // store never writes what it could not read back); a well-formed one never.
  if (XmlMgr_WriteFile(h.get(), out0.c_str()) != 0) {
    FUZZ_CHECK(!well_formed, "write without change failed");
    return 0;
  }
  const std::string c0 = ReadFile(out0);
  FUZZ_CHECK(!well_formed || fuzz::WellFormedXml(c0), "a well-formed file written without change is not");
  {
    const XmlMgrHandle again = NewStore();
    FUZZ_CHECK(XmlMgr_ReadFile(again.get(), out0.c_str()) == 0, "a written file does not read back");
    FUZZ_CHECK(Same(v1, Get(again.get(), path)), "the value at '%s' changed by a write without change", path.c_str());
    FUZZ_CHECK(XmlMgr_WriteFile(again.get(), out1.c_str()) == 0, "second write failed");
    FUZZ_CHECK(ReadFile(out1) == c0, "writing a written file again changes it");
  }

  // A carriage return is XML text (it only reads back as a line feed).
  std::string text = value;
  for (char& c : text)
    if (c == '\r') c = ' ';
  const int set = XmlMgr_SetConfValue(h.get(), path.c_str(), value.c_str());
  if (!fuzz::Representable(text)) {
    FUZZ_CHECK(set != 0, "a value XML cannot hold was taken at '%s'", path.c_str());
    FUZZ_CHECK(Same(v1, Get(h.get(), path)), "a refused value changed '%s'", path.c_str());
    return 0;
  }
  if (!v1) {
    FUZZ_CHECK(set != 0, "set succeeded at '%s', which get does not find", path.c_str());
    return 0;
  }
  FUZZ_CHECK(set == 0, "set failed at '%s', which get finds", path.c_str());
  const auto v2 = Get(h.get(), path);
  FUZZ_CHECK(v2 && *v2 == value, "the value set at '%s' does not read back at once", path.c_str());
  FUZZ_CHECK(XmlMgr_WriteFile(h.get(), out2.c_str()) == 0, "write after set failed");
  const std::string c2 = ReadFile(out2);
  FUZZ_CHECK(!well_formed || fuzz::WellFormedXml(c2), "the file is not well-formed after setting '%s'", path.c_str());
  const XmlMgrHandle back = NewStore();
  FUZZ_CHECK(XmlMgr_ReadFile(back.get(), out2.c_str()) == 0, "the file written after set does not read back");
  const auto v3 = Get(back.get(), path);
  FUZZ_CHECK(v3 != nullptr, "'%s' is gone from the written file", path.c_str());
  if (well_formed && fuzz::Representable(value)) {
    FUZZ_CHECK(*v3 == value, "the value set at '%s' reads back from the file changed", path.c_str());
  }
  return 0;
}
