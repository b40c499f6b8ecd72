/*
 * Provides the checksum, copy and fill entries of the boot services table, which
 * InstallMemoryServices puts in place. The checksum entry checks its arguments and then runs
 * Crc32, which works from a table built at compile time.
 */
#include "platform/core/Misc.h"

#include <array>
#include <cstring>
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // One step per bit, low bit first. For n = 128 seven shifts leave 1, and the eighth gives
    // 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

EFI_STATUS EFIAPI CalculateCrc32Service(VOID* data, UINTN size, UINT32* crc) {
  ServiceCall call("CalculateCrc32", TPL_HIGH_LEVEL);
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

// Source and destination may overlap, in either direction.
VOID EFIAPI CopyMemService(VOID* destination, const VOID* source, UINTN length) {
  ServiceCall call("CopyMem", TPL_HIGH_LEVEL);
  // An empty copy may come with null pointers, which memmove does not permit even for zero bytes.
  if (length == 0 || destination == source) return;
  std::memmove(destination, source, length);
}

VOID EFIAPI SetMemService(VOID* buffer, UINTN size, UINT8 value) {
  ServiceCall call("SetMem", TPL_HIGH_LEVEL);
  if (size != 0) std::memset(buffer, value, size);
}

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void InstallMemoryServices(EFI_BOOT_SERVICES& bs) {
  bs.CalculateCrc32 = CalculateCrc32Service;
  bs.CopyMem = CopyMemService;
  bs.SetMem = SetMemService;
}

}  // namespace hosted
