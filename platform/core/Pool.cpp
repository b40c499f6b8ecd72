#include "platform/core/Pool.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "platform/core/Events.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// Pool memory is 8-byte aligned on firmware. The plain build rounds blocks
// up to 16 bytes, which keeps host SIMD code happy; the sanitizer build gives
// each block exactly the bytes asked for, so that AddressSanitizer sees an
// overrun of a single byte (a CHAR16 terminator written past its block, say).
constexpr std::size_t kPoolAlignment = Pool::kExactBounds ? 8 : 16;
// Fresh blocks are filled with this so that code relying on zeroed pool
// memory fails in tests rather than on real firmware.
constexpr unsigned char kFreshFill = 0xAF;

bool IsValidPoolType(EFI_MEMORY_TYPE type) {
  UINT32 t = static_cast<UINT32>(type);
  return (t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory &&
          t != EfiUnacceptedMemoryType) ||
         t >= 0x70000000u;
}

// Firmware reports descriptors larger than the record, so that callers step
// through a map by DescriptorSize; so does the platform.
constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;
constexpr UINT32 kDescriptorVersion = 1;
constexpr UINT64 kPageSize = 4096;
constexpr UINT64 kRamBase = 0x40000000;     // where RAM starts on the usual AArch64 machine
constexpr UINT64 kRamPages = 0x40000;       // 1 GiB
constexpr UINT64 kMemoryWriteBack = 0x8;    // EFI_MEMORY_WB

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  ServiceCall call("AllocatePool", TPL_NOTIFY);
  return Platform::Current().pool().Allocate(type, size, buffer, __builtin_return_address(0));
}

EFI_STATUS EFIAPI FreePoolService(VOID* buffer) {
  ServiceCall call("FreePool", TPL_NOTIFY);
  return Platform::Current().pool().Free(buffer);
}

EFI_STATUS EFIAPI GetMemoryMapService(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey,
                                      UINTN* descriptorSize, UINT32* descriptorVersion) {
  ServiceCall call("GetMemoryMap", TPL_NOTIFY);
  return Platform::Current().pool().GetMemoryMap(mapSize, map, mapKey, descriptorSize, descriptorVersion);
}

// Memory may not change hands while the exit-boot-services notifications
// run: the caller of ExitBootServices holds the map as it was.
void RefuseDuringExitNotifications(Platform& platform, const char* what) {
  if (!platform.events().InExitNotifications()) return;
  const char* service = ServiceCall::Current();
  PlatformFault("%s%s%s in an exit-boot-services notification: no memory may be allocated or freed there", what,
                service != nullptr ? " through " : "", service != nullptr ? service : "");
}

}  // namespace

Pool::Pool(Platform& platform) : platform_(platform) {}

Pool::~Pool() {
  for (auto& [p, block] : blocks_) std::free(p);
}

void Pool::Install(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePool = AllocatePoolService;
  bs.FreePool = FreePoolService;
  bs.GetMemoryMap = GetMemoryMapService;
}

bool Pool::AttemptFails(const char* what) {
  RefuseDuringExitNotifications(platform_, what);
  return ShouldFail();
}

bool Pool::ShouldFail() {
  ++attempts_;
  if (failAt_ == 0) return false;
  if (attempts_ == failAt_ || (failSticky_ && attempts_ > failAt_)) {
    injectionFired_ = true;
    if (!failSticky_) failAt_ = 0;
    return true;
  }
  return false;
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer, const void* caller) {
  if (buffer == nullptr || !IsValidPoolType(type)) return EFI_INVALID_PARAMETER;
  RefuseDuringExitNotifications(platform_, "a pool allocation");
  if (ShouldFail()) return EFI_OUT_OF_RESOURCES;
  void* p = nullptr;
  if constexpr (kExactBounds) {
    // malloc aligns to at least 8 on every 64-bit host; aligned_alloc would
    // insist on a size that is a multiple of the alignment.
    p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr && reinterpret_cast<std::uintptr_t>(p) % kPoolAlignment != 0) {
      std::free(p);
      p = nullptr;
    }
  } else {
    std::size_t rounded = (size + kPoolAlignment - 1) / kPoolAlignment * kPoolAlignment;
    if (rounded < size) return EFI_OUT_OF_RESOURCES;
    // malloc aligns for every fundamental type, which is all the pool asks
    // for on the usual hosts, and spares aligned_alloc's detour.
    if constexpr (kPoolAlignment <= alignof(std::max_align_t))
      p = std::malloc(rounded == 0 ? kPoolAlignment : rounded);
    else
      p = std::aligned_alloc(kPoolAlignment, rounded == 0 ? kPoolAlignment : rounded);
  }
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  try {
    blocks_.emplace(p, Block{size, type, caller, attempts_});
  } catch (const std::bad_alloc&) {
    std::free(p);
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(p, kFreshFill, size);
  liveBytes_ += size;
  if (liveBytes_ > peakBytes_) peakBytes_ = liveBytes_;
  ++mapKey_;
  *buffer = p;
  return EFI_SUCCESS;
}

void* Pool::AllocateForCaller(std::size_t size, const void* caller) {
  VOID* p = nullptr;
  return Allocate(EfiBootServicesData, size, &p, caller) == EFI_SUCCESS ? p : nullptr;
}

EFI_STATUS Pool::Free(VOID* buffer) {
  RefuseDuringExitNotifications(platform_, "a pool free");
  auto it = blocks_.find(buffer);
  if (it == blocks_.end()) {
    ++badFrees_;
    return EFI_INVALID_PARAMETER;
  }
  liveBytes_ -= it->second.size;
  blocks_.erase(it);
  ++mapKey_;
  std::free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS Pool::GetMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                               UINT32* descriptorVersion) const {
  if (mapSize == nullptr) return EFI_INVALID_PARAMETER;
  // Pages per memory type in use, in type order; what they take comes off
  // the conventional memory after them.
  std::map<UINT32, UINT64> pages;
  for (auto& [p, block] : blocks_) pages[block.type] += block.size;
  for (auto& [type, bytes] : pages) bytes = bytes == 0 ? 1 : (bytes + kPageSize - 1) / kPageSize;
  UINTN needed = (pages.size() + 1) * kDescriptorSize;
  if (descriptorSize != nullptr) *descriptorSize = kDescriptorSize;
  if (descriptorVersion != nullptr) *descriptorVersion = kDescriptorVersion;
  if (*mapSize < needed) {
    *mapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || mapKey == nullptr || descriptorSize == nullptr || descriptorVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<UINT8*>(map);
  std::memset(out, 0, needed);
  UINT64 start = kRamBase;
  UINT64 used = 0;
  auto put = [&](UINT32 type, UINT64 count) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.VirtualStart = 0;
    d.NumberOfPages = count;
    d.Attribute = kMemoryWriteBack;
    std::memcpy(out, &d, sizeof d);
    out += kDescriptorSize;
    start += count * kPageSize;
  };
  for (auto& [type, count] : pages) used += count;
  for (auto& [type, count] : pages) put(type, count);
  put(EfiConventionalMemory, used < kRamPages ? kRamPages - used : 0);
  *mapSize = needed;
  *mapKey = mapKey_;
  return EFI_SUCCESS;
}

std::vector<Pool::Block> Pool::LiveBlockList() const {
  std::vector<Block> list;
  list.reserve(blocks_.size());
  for (auto& [p, block] : blocks_) list.push_back(block);
  std::sort(list.begin(), list.end(), [](const Block& a, const Block& b) { return a.serial < b.serial; });
  return list;
}

std::string Pool::DescribeLiveBlocks() const {
  std::string text;
  for (const Block& block : LiveBlockList()) {
    Dl_info info{};
    char line[512];
    if (dladdr(block.caller, &info) != 0 && info.dli_fname != nullptr) {
      std::snprintf(line, sizeof line, "  %zu bytes (allocation #%zu) from %s+0x%zx\n", block.size, block.serial,
                    info.dli_fname,
                    static_cast<std::size_t>(static_cast<const char*>(block.caller) -
                                             static_cast<const char*>(info.dli_fbase)));
    } else {
      std::snprintf(line, sizeof line, "  %zu bytes (allocation #%zu) from %p\n", block.size, block.serial,
                    block.caller);
    }
    text += line;
  }
  return text;
}

void Pool::FailAllocation(std::size_t nth, bool sticky) {
  failAt_ = nth == 0 ? 0 : attempts_ + nth;
  failSticky_ = sticky;
  injectionFired_ = false;
}

}  // namespace hosted
