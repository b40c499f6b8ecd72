// The symbols of a PE image from the map file the linker writes beside it
// (NAME.map for NAME.efi), so that an address inside the image can be named
// as a person reads it: the nearest symbol at or before it and the distance.
#pragma once
#include <sys/types.h>
#include <time.h>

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

// The map file beside a loaded image, noted when the image is loaded and
// read only when an address in it is to be named (a fault): parsing the map
// took longer than the rest of loading the image. A map that was changed or
// replaced since the image was loaded belongs to another build of the image
// and gives an empty map.
class ImageMapFile {
 public:
  ImageMapFile() = default;
  static ImageMapFile Beside(const std::string& imageFile);
  ImageMap Read() const;

 private:
  std::string path_;  // empty when there was no map file
  dev_t device_ = 0;
  ino_t inode_ = 0;
  off_t size_ = 0;
  timespec modified_{};
};

// The readable part of a Microsoft-mangled C++ name ("?Start@Port@@YA..."
// gives "Port::Start"); other names come back as they are.
std::string ReadableSymbol(const std::string& name);

}  // namespace hosted
