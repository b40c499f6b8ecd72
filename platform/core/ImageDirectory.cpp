/*
 * Chooses between a driver's two file forms with one stat call; a directory named NAME.efi does
 * not count.
 */
#include "platform/core/ImageDirectory.h"

#include <sys/stat.h>

namespace hosted {

std::string DriverImageFile(const std::string& directory, const std::string& name) {
  const std::string pe = directory + "/" + name + ".efi";
  struct stat info {};
  if (stat(pe.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return pe;
  return directory + "/" + name + ".so";
}

}  // namespace hosted
