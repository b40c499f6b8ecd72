/*
 * Turns a linker's map text into image offsets with readable names, and finds the symbol at or
 * before an offset. Reading subtracts the preferred load address from each symbol's address and
 * sorts the result, which the binary search in Nearest depends on. ImageMapFile notes the map's
 * path and stat data first and parses only on request, giving an empty map if the file has changed
 * in between.
 */
#include "platform/core/ImageMap.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace hosted {
namespace {

bool ParseHex(const std::string& text, std::uint64_t& value) {
  // Sixteen digits fill 64 bits, so the shift below loses nothing.
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

// "0001:00000130": a section number and an offset in it.
bool IsSectionAddress(const std::string& word) {
  std::uint64_t ignored = 0;
  return word.size() == 13 && word[4] == ':' && ParseHex(word.substr(0, 4), ignored) &&
         ParseHex(word.substr(5), ignored);
}

}  // namespace

std::string ReadableSymbol(const std::string& name) {
  if (name.size() < 2 || name[0] != '?' || name[1] == '?') return name;
  const std::size_t end = name.find("@@");
  if (end == std::string::npos) return name;
  std::vector<std::string> parts;
  std::stringstream scopes(name.substr(1, end - 1));
  for (std::string part; std::getline(scopes, part, '@');) parts.push_back(part);
  std::string readable;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) readable += (readable.empty() ? "" : "::") + *it;
  return readable;
}

ImageMap ImageMap::Read(const std::string& path) {
  ImageMap map;
  std::ifstream in(path);
  std::string line;
  std::uint64_t preferredBase = 0;
  bool haveBase = false;
  const std::string baseText = "Preferred load address is ";
  while (std::getline(in, line)) {
    if (!haveBase) {
      const std::size_t at = line.find(baseText);
      if (at != std::string::npos) haveBase = ParseHex(line.substr(at + baseText.size()), preferredBase);
      continue;
    }
    // "<sec>:<offset>  <name>  <Rva+Base>  [f] [i] <object>"
    std::istringstream words(line);
    std::string section, name, address;
    std::uint64_t value = 0;
    // Headings and section lines fail one of the parses. An address below the base is dropped
    // because the subtraction would wrap to a huge offset.
    if (!(words >> section >> name >> address) || !IsSectionAddress(section) || !ParseHex(address, value) ||
        value < preferredBase)
      continue;
    map.symbols_.emplace_back(value - preferredBase, ReadableSymbol(name));
  }
  // Stable, so of several symbols at one offset Nearest names the one listed last.
  std::stable_sort(map.symbols_.begin(), map.symbols_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return map;
}

std::string ImageMap::Nearest(std::uint64_t offset) const {
  auto it = std::upper_bound(symbols_.begin(), symbols_.end(), offset,
                             [](std::uint64_t o, const auto& symbol) { return o < symbol.first; });
  // Every symbol lies after the offset, or the map is empty.
  if (it == symbols_.begin()) return std::string();
  --it;
  char distance[24];
  std::snprintf(distance, sizeof distance, "+0x%llx", static_cast<unsigned long long>(offset - it->first));
  return it->second + distance;
}

std::string MapFileOf(const std::string& imageFile) {
  const std::size_t slash = imageFile.rfind('/');
  const std::size_t dot = imageFile.rfind('.');
  // A dot before the last slash belongs to a directory, not to an extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return imageFile + ".map";
  return imageFile.substr(0, dot) + ".map";
}

ImageMapFile ImageMapFile::Beside(const std::string& imageFile) {
  ImageMapFile file;
  const std::string path = MapFileOf(imageFile);
  struct stat info {};
  // The empty path left here makes Read return an empty map.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return file;
  file.path_ = path;
  file.device_ = info.st_dev;
  file.inode_ = info.st_ino;
  file.size_ = info.st_size;
  file.modified_ = info.st_mtim;
  return file;
}

ImageMap ImageMapFile::Read() const {
  struct stat info {};
  if (path_.empty() || stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_ ||
      info.st_size != size_ || info.st_mtim.tv_sec != modified_.tv_sec || info.st_mtim.tv_nsec != modified_.tv_nsec)
    return ImageMap();
  return ImageMap::Read(path_);
}

}  // namespace hosted
