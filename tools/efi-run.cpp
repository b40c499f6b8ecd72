// Loads the three driver images on the hosted platform, lists what they
// installed, unloads them and checks that the platform got everything back.
//   efi-run <directory of the host images>
#include <iostream>
#include <string>

#include "platform/Platform.h"
#include "tools/DriverRun.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: efi-run <directory holding IscsiInitiator.so, Ip4NicConfig.so, VlanConfigUi.so>\n";
    return 2;
  }
  hosted::PlatformOptions options;
  options.clock = hosted::ClockMode::Real;
  hosted::Platform platform(options);
  tools::DriverRunResult result = tools::RunDrivers(platform, argv[1], std::cout);
  for (const std::string& error : result.errors) std::cerr << "efi-run: " << error << "\n";
  return result.ok() ? 0 : 1;
}
