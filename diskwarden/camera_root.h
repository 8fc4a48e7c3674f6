#pragma once

#include <string>

// The camera's absolute paths, moved under $CAMERA_ROOT when it is set (a
// sandbox for tests and development hosts). Unset or empty, paths stay as
// they are on the camera. Relative paths are never moved.
[[nodiscard]] std::string CameraPath(const std::string& path);
