// Small helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <expat.h>

namespace fuzz {

// A property does not hold: say which and abort, so that libFuzzer keeps
// the input and the replay program fails.
[[noreturn]] inline void Fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Fail(const char* fmt, ...) {
  // Straight to descriptor 2: a target may have stderr pointed elsewhere.
  dprintf(2, "FUZZ PROPERTY FAILED: ");
  va_list ap;
  va_start(ap, fmt);
  vdprintf(2, fmt, ap);
  va_end(ap);
  dprintf(2, "\n");
  std::abort();
}

#define FUZZ_CHECK(cond, ...)              \
  do {                                     \
    if (!(cond)) ::fuzz::Fail(__VA_ARGS__); \
  } while (0)

// Well-formed XML 1.0 as expat sees it (it refuses control characters and
// bytes that are not UTF-8, which lenient readers let through).
inline bool WellFormedXml(const std::string& text) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return false;
  bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// A fresh private folder under TMPDIR (or /tmp); never removed while the
// target runs, since libFuzzer ends the process at any point.
inline std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz-" + tag + ".XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) Fail("cannot make a temporary folder %s", tmpl.c_str());
  return tmpl;
}

// Takes bytes off the front of a fuzz input.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  size_t left() const { return m_size - m_pos; }
  uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint64_t Bits(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  // The rest of the input.
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(m_data) + m_pos, m_size - m_pos);
    m_pos = m_size;
    return s;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

}  // namespace fuzz
