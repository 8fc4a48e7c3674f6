// Small helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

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

inline std::vector<std::string>& TempDirs() {
  static std::vector<std::string>* dirs = new std::vector<std::string>;
  return *dirs;
}

inline void RemoveTempDirs() {
  for (const std::string& d : TempDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

// A fresh private folder under TMPDIR, else /dev/shm (the stores flush every
// write, which costs nothing in memory), else /tmp. Removed when the process
// exits normally (a crash leaves it for a look).
inline std::string MakeTempDir(const char* tag) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = base && *base ? base : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string tmpl = dir + "/fuzz-" + tag + ".XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) Fail("cannot make a temporary folder %s", tmpl.c_str());
  if (TempDirs().empty()) std::atexit(RemoveTempDirs);
  TempDirs().push_back(tmpl);
  return tmpl;
}

// The whole file as it is on disk; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  FUZZ_CHECK(out.good(), "cannot write %s", path.c_str());
}

// Text that an XML 1.0 file can hold as it is: UTF-8 of characters the Char
// production allows. A carriage return is read back as a line feed unless
// escaped, so it counts among the control characters here.
inline bool Representable(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    if (cp < 0x20 && cp != '\t' && cp != '\n') return false;
    i += n;
  }
  return true;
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
