// The symbols of a PE image from the map file the linker writes beside it
// (NAME.map for NAME.efi), so that an address inside the image can be named
// as a person reads it: the nearest symbol at or before it and the distance.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hosted {

class ImageMap {
 public:
  // An unreadable file, or one that is no map, gives an empty map.
  static ImageMap Read(const std::string& path);

  bool Empty() const { return symbols_.empty(); }
  // "Name+0x1c" for the nearest symbol at or before the offset from the
  // image's base, or "" when there is none.
  std::string Nearest(std::uint64_t offset) const;

 private:
  std::vector<std::pair<std::uint64_t, std::string>> symbols_;  // by offset
};

// The map file beside an image file: its extension replaced by ".map".
std::string MapFileOf(const std::string& imageFile);

// The readable part of a Microsoft-mangled C++ name ("?Start@Port@@YA..."
// gives "Port::Start"); other names come back as they are.
std::string ReadableSymbol(const std::string& name);

}  // namespace hosted
