// The driver images an integration test loads: the host shared objects of
// this build, where the sanitizers see inside the driver, or the directory
// that DRIVER_IMAGE_DIR names (ctest runs the integration tests once more
// with the PE images that ship).
#pragma once
#include <cstdlib>
#include <string>

#include "platform/core/ImageDirectory.h"

namespace testing_support {

inline std::string DriverImageDirectory() {
  const char* directory = std::getenv("DRIVER_IMAGE_DIR");
  if (directory != nullptr && *directory != '\0') return directory;
  return std::string(PROJECT_BUILD_DIR) + "/images-host";
}

// NAME.efi or NAME.so in that directory.
inline std::string DriverImagePath(const std::string& name) {
  return hosted::DriverImageFile(DriverImageDirectory(), name);
}

}  // namespace testing_support
