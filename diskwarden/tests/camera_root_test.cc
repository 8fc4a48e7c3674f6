/*
 * Checks CameraPath against different values of CAMERA_ROOT. The fixture saves the variable before
 * each test and puts it back afterwards, so a test may set or unset it freely.
 */
#include "camera_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class CameraRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("CAMERA_ROOT");
    // Kept apart from saved_, so that a variable that was set but empty is not put back as unset.
    had_ = old != nullptr;
    if (had_) saved_ = old;
  }
  void TearDown() override {
    if (had_) setenv("CAMERA_ROOT", saved_.c_str(), 1); else unsetenv("CAMERA_ROOT");
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(CameraRootTest, UnsetKeepsTheCamerasOwnPaths) {
  unsetenv("CAMERA_ROOT");
  EXPECT_EQ(CameraPath("/etc/conf.d/vrec_conf.xml"), "/etc/conf.d/vrec_conf.xml");
  EXPECT_EQ(CameraPath("/var/run/onvifevt.sck"), "/var/run/onvifevt.sck");
  // An empty root counts as no root.
  setenv("CAMERA_ROOT", "", 1);
  EXPECT_EQ(CameraPath("/tmp/sys_mgr.fifo"), "/tmp/sys_mgr.fifo");
}

TEST_F(CameraRootTest, SetMovesAbsolutePathsUnderTheRoot) {
  struct Case { const char* root; const char* path; const char* want; };
  // The parts are joined by one slash even when the root ends in one: "/sandbox/" and
  // "/proc/mounts" give "/sandbox/proc/mounts". A relative path stays as it is.
  const Case cases[] = {
      {"/sandbox", "/etc/conf.d/vrec_conf.xml", "/sandbox/etc/conf.d/vrec_conf.xml"},
      {"/sandbox/", "/proc/mounts", "/sandbox/proc/mounts"},
      {"/sandbox", "relative/file", "relative/file"},
      {"/", "/tmp/x", "/tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    setenv("CAMERA_ROOT", c.root, 1);
    EXPECT_EQ(CameraPath(c.path), c.want);
  }
}

}  // namespace
