// Memory and checksum boot services: CalculateCrc32, CopyMem, SetMem.
#pragma once
#include <cstddef>
#include <cstdint>

#include "uefi/SystemTable.h"

namespace hosted {

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value and
// final complement 0xFFFFFFFF), as table headers and the variable store use.
std::uint32_t Crc32(const void* data, std::size_t size);

void InstallMemoryServices(EFI_BOOT_SERVICES& bs);

}  // namespace hosted
