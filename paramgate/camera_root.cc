#include "camera_root.h"

#include <cstdlib>

std::string CameraPath(const std::string& path) {
  // Read on every call: the variable is set once before start, and tests
  // change it between cases.
  const char* root = std::getenv("CAMERA_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path[0] != '/') return path;
  std::string mapped(root);
  while (mapped.size() > 1 && mapped.back() == '/') mapped.pop_back();
  if (mapped == "/") return path;
  return mapped + path;
}
