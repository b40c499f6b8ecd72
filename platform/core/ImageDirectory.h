// A directory of driver images holds either the PE32+ images that ship
// (NAME.efi) or the same drivers built as host shared objects (NAME.so).
#pragma once
#include <string>

namespace hosted {

// The file of the named driver in the directory: NAME.efi when it is there,
// NAME.so otherwise (which may not exist either; LoadImage then says so).
std::string DriverImageFile(const std::string& directory, const std::string& name);

}  // namespace hosted
