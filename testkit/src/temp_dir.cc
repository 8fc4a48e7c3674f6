/*
 * Gives a test a uniquely named folder that lasts as long as its TempDir, with helpers to write
 * and read whole files. An empty m_path marks a folder that could not be made, and the destructor
 * then removes nothing.
 */
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string tmpl = parent + "/" + prefix + ".XXXXXX";
  if (mkdtemp(&tmpl[0]) != nullptr) m_path = tmpl;
}

TempDir::~TempDir() {
  if (m_path.empty()) return;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

bool TempDir::MakeDirs(const std::string& rel) const {
  std::error_code ec;
  fs::create_directories(m_path + rel, ec);
  return !ec;
}

std::string TempDir::Write(const std::string& rel, const std::string& text) const {
  const std::string path = m_path + rel;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testkit
