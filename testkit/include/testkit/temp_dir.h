#pragma once

// A temp folder owned by one object: removed with everything below it when
// the owner goes (a camera root, a scratch folder).

#include <string>

namespace testkit {

class TempDir {
 public:
  // Made under `parent` as "<prefix>.XXXXXX"; short by default, since a
  // Unix socket path below it is limited to 107 bytes.
  explicit TempDir(const std::string& prefix = "tk", const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !m_path.empty(); }
  const std::string& path() const { return m_path; }
  // A path below the folder: path() + rel ("/var/run").
  std::string operator/(const std::string& rel) const { return m_path + rel; }
  // Makes a folder (and its parents) below; false on failure.
  bool MakeDirs(const std::string& rel) const;
  // Writes a file below (folders made as needed) and returns its path.
  std::string Write(const std::string& rel, const std::string& text) const;

 private:
  std::string m_path;
};

// A whole file's bytes ("" when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace testkit
