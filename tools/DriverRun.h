// The demonstration run of the three driver images on a live hosted
// platform: load and start them, list the driver bindings they installed,
// unload them, and compare the platform's account before and after.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/PeImage.h"

namespace tools {

// The drivers' names; a directory of images holds NAME.efi or NAME.so.
inline const std::vector<std::string> kDriverImages = {"IscsiInitiator", "Ip4NicConfig", "VlanConfigUi"};

struct BindingRow {
  std::size_t handleSerial = 0;  // the platform's number for the binding handle
  std::string imageFile;
  UINT32 version = 0;
  bool onImageHandle = false;  // the binding sits on its image's own handle
  std::size_t protocolsOnHandle = 0;
  bool componentName = false;
  bool componentName2 = false;
};

// What a shell's `load` shows of a loaded image.
struct ImageRow {
  std::string file;
  bool pe = false;  // a PE32+ image; otherwise a host shared object
  std::string machine;
  std::string subsystem;
  std::size_t size = 0;
  std::size_t entryOffset = 0;
  std::vector<hosted::PeSection> sections;
};

struct DriverRunResult {
  hosted::PlatformAccount before;
  hosted::PlatformAccount after;
  std::vector<ImageRow> images;
  std::vector<BindingRow> bindings;
  std::vector<std::string> errors;
  bool ok() const { return errors.empty() && before == after; }
};

// Runs the steps, writing a readable account of each to `out`.
DriverRunResult RunDrivers(hosted::Platform& platform, const std::string& imageDirectory, std::ostream& out);

}  // namespace tools
