// The file that keeps non-volatile variables between platform runs.
//
// Layout, all integers little-endian:
//   header   "HOSTVARS" (8 bytes), version (4) = 1, record count (4)
//   records  vendor GUID (16), attributes (4), name length in UTF-16 units
//            without terminator (4), data length (4), name (2 per unit),
//            data
//   trailer  CRC-32 of every byte before it (4)
//
// Save writes the whole store to a new temporary file in the same
// directory, flushes it to disk and renames it over the old file, so a crash
// at any moment leaves either the old or the new store, never a mixture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace hosted {

struct StoredVariable {
  EFI_GUID vendor{};
  std::u16string name;
  UINT32 attributes = 0;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> EncodeVariableFile(const std::vector<StoredVariable>& variables);
// False, with the reason, when the bytes are not a whole, intact store.
bool DecodeVariableFile(const std::vector<std::uint8_t>& bytes, std::vector<StoredVariable>* variables,
                        std::string* reason);

enum class LoadResult { Loaded, Missing, Corrupt, Unreadable };
LoadResult LoadVariableFile(const std::string& path, std::vector<StoredVariable>* variables, std::string* reason);

// How far Save gets before it stops as if the process had died; for tests.
enum class SaveFault { None, CrashMidWrite, CrashBeforeRename };
bool SaveVariableFile(const std::string& path, const std::vector<std::uint8_t>& bytes, SaveFault fault,
                      std::string* reason);

}  // namespace hosted
