// Boot-services pool with a full account of live blocks and allocation
// failure injection, so tests can prove that nothing leaks and that every
// undo path runs.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOSTED_POOL_EXACT_BOUNDS true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTED_POOL_EXACT_BOUNDS true
#endif
#endif
#ifndef HOSTED_POOL_EXACT_BOUNDS
#define HOSTED_POOL_EXACT_BOUNDS false
#endif

namespace hosted {

class Pool {
 public:
  // Whether each block is exactly its requested size (the AddressSanitizer
  // build) rather than rounded up to 16 bytes.
  static constexpr bool kExactBounds = HOSTED_POOL_EXACT_BOUNDS;

  struct Block {
    std::size_t size = 0;
    EFI_MEMORY_TYPE type = EfiBootServicesData;
    const void* caller = nullptr;  // return address in the code that allocated
    std::size_t serial = 0;        // 1 for the first allocation of this platform
  };

  explicit Pool(Platform& platform);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void Install(EFI_BOOT_SERVICES& bs);

  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer, const void* caller);
  EFI_STATUS Free(VOID* buffer);

  // GetMemoryMap: RAM as conventional memory and one region per memory type
  // that live pool blocks use. The map key changes with every allocation and
  // free, so a key is current only until the memory map changes.
  EFI_STATUS GetMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                          UINT32* descriptorVersion) const;
  UINTN MapKey() const { return mapKey_; }

  // Host-side helpers for platform code that hands pool memory to callers
  // (handle buffers, open-protocol information): null on failure.
  void* AllocateForCaller(std::size_t size, const void* caller);

  std::size_t LiveBlocks() const { return blocks_.size(); }
  std::size_t LiveBytes() const { return liveBytes_; }
  // The most bytes live at once since the pool was made or the mark was
  // last reset (to what is live now): the working memory of a run.
  std::size_t PeakBytes() const { return peakBytes_; }
  void ResetPeak() { peakBytes_ = liveBytes_; }
  std::size_t AllocationAttempts() const { return attempts_; }
  // Frees of pointers that are not live pool blocks (double or foreign frees).
  std::size_t BadFrees() const { return badFrees_; }
  void ForgiveBadFrees() { badFrees_ = 0; }  // for tests that make them on purpose
  bool IsLiveBlock(const void* p) const { return blocks_.count(const_cast<void*>(p)) != 0; }
  // In allocation order.
  std::vector<Block> LiveBlockList() const;
  // One line per live block, in allocation order: size and the image and
  // offset that allocated it.
  std::string DescribeLiveBlocks() const;

  // The nth allocation attempt from now (1 = the next one) fails with
  // EFI_OUT_OF_RESOURCES; 0 cancels. With `sticky`, every attempt from the
  // nth on fails.
  void FailAllocation(std::size_t nth, bool sticky = false);
  bool InjectedFailureFired() const { return injectionFired_; }
  // For records the platform keeps on the host heap on a caller's behalf
  // (handle-database records, network children): one allocation attempt
  // under the same injection, true when it is to fail. Refused, as every
  // allocation is, during the exit-boot-services notifications; `what`
  // names the record in that message.
  bool AttemptFails(const char* what);

 private:
  bool ShouldFail();

  Platform& platform_;
  std::unordered_map<void*, Block> blocks_;
  std::size_t liveBytes_ = 0;
  std::size_t peakBytes_ = 0;
  UINTN mapKey_ = 1;
  std::size_t attempts_ = 0;
  std::size_t badFrees_ = 0;
  std::size_t failAt_ = 0;  // attempt number that fails; 0 = none
  bool failSticky_ = false;
  bool injectionFired_ = false;
};

}  // namespace hosted
