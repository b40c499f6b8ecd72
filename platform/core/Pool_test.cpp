/*
 * Exercises the pool through the boot-services table, as a firmware caller would, and reads the
 * resulting account from platform().pool(). Allocation and free calls go through the installed
 * service functions to the Pool, whose live-block table, byte totals, attempt counter and bad-free
 * counter the tests then compare with hand-worked values. Some tests expect absolute counts and so
 * need a pool with no live blocks or bad frees at the start; others take a baseline first. The
 * overrun test means something only with exact block bounds.
 */
#include "platform/core/Pool.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "testing/PlatformFixture.h"

namespace {

class PoolTest : public testing_support::PlatformTest {};

TEST_F(PoolTest, AccountsForEveryLiveBlockUntilFreed) {
  VOID* a = nullptr;
  VOID* b = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  // A zero-size request still gets a host block of at least one byte, so it has an address of its
  // own and counts as live.
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 0, &b), EFI_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform().pool().LiveBlocks(), 2u);
  // 24 + 0: requested sizes are summed, not the 32 bytes the plain build rounds the first block up
  // to.
  EXPECT_EQ(platform().pool().LiveBytes(), 24u);
  EXPECT_NE(platform().pool().DescribeLiveBlocks().find("24 bytes"), std::string::npos);
  EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform().pool().LiveBlocks(), 0u);
}

// Thousands of blocks live at once and freed in a scattered order: each
// one stays known until its own free, a freed one is refused a second time,
// and the account and the list (in allocation order) follow every step.
TEST_F(PoolTest, ManyBlocksFreedInAnyOrderAreEachKnownUntilTheirFree) {
  constexpr std::size_t kCount = 3000;
  hosted::Pool& pool = platform().pool();
  const std::size_t baseBlocks = pool.LiveBlocks();
  std::vector<VOID*> blocks(kCount);
  // Enough blocks to make the table, which starts at 256 slots and stays at most half full, grow
  // and rehash several times.
  for (std::size_t i = 0; i < kCount; ++i)
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 1 + i % 40, &blocks[i]), EFI_SUCCESS);
  std::vector<hosted::Pool::Block> list = pool.LiveBlockList();
  ASSERT_EQ(list.size(), baseBlocks + kCount);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const hosted::Pool::Block& a, const hosted::Pool::Block& b) { return a.serial < b.serial; }));
  // The last index is 2999, and 2999 % 40 = 39, so the newest block has 40 bytes.
  EXPECT_EQ(list.back().size, 1 + (kCount - 1) % 40);

  std::vector<bool> freed(kCount, false);
  std::size_t step = 0;
  for (std::size_t n = 0; n < kCount; ++n) {
    // The order runs 0, 1237, 2474, 711 and so on, so erasures leave holes all over the table.
    std::size_t i = (n * 1237) % kCount;  // 1237 is prime to kCount: each index once
    ASSERT_EQ(bs()->FreePool(blocks[i]), EFI_SUCCESS);
    freed[i] = true;
    if (++step % 250 != 0) continue;
    SCOPED_TRACE(step);
    // Freed pointers are only compared as addresses here, and the loop allocates nothing from the
    // pool that could make one live again.
    for (std::size_t j = 0; j < kCount; ++j) ASSERT_EQ(pool.IsLiveBlock(blocks[j]), !freed[j]) << j;
    EXPECT_EQ(pool.LiveBlocks(), baseBlocks + kCount - step);
  }
  EXPECT_EQ(bs()->FreePool(blocks[7]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pool.BadFrees(), 1u);
  pool.ForgiveBadFrees();
}

TEST_F(PoolTest, PeakBytesKeepTheHighWaterMarkUntilReset) {
  VOID* a = nullptr;
  VOID* b = nullptr;
  platform().pool().ResetPeak();
  std::size_t base = platform().pool().LiveBytes();
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 50, &b), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  // Both blocks were live together, 100 + 50; freeing the first lowers the live bytes but not the
  // peak.
  EXPECT_EQ(platform().pool().PeakBytes(), base + 150);
  platform().pool().ResetPeak();
  EXPECT_EQ(platform().pool().PeakBytes(), base + 50);
  EXPECT_EQ(bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform().pool().PeakBytes(), base + 50);
}

TEST_F(PoolTest, RefusesBadArgumentsAndForeignOrDoubleFrees) {
  VOID* p = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiMaxMemoryType, 8, &p), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs()->FreePool(&local), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
  // The stack address and the second free of p; the two refused allocations do not count.
  EXPECT_EQ(platform().pool().BadFrees(), 2u);
  platform().pool().ForgiveBadFrees();
}

TEST_F(PoolTest, InjectedFailureHitsExactlyTheNthAttempt) {
  VOID* p[3] = {};
  platform().pool().FailAllocation(2);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_FALSE(platform().pool().InjectedFailureFired());
  // A failed attempt leaves the output pointer unwritten, so p[1] has nothing to free.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[2]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[2]), EFI_SUCCESS);

  platform().pool().FailAllocation(1, /*sticky=*/true);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_OUT_OF_RESOURCES);
  // Sticky failure lasts until it is cancelled.
  platform().pool().FailAllocation(0);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[0]), EFI_SUCCESS);
}

TEST_F(PoolTest, BlocksAreEightByteAlignedWhateverTheirSize) {
  for (UINTN size : {UINTN(0), UINTN(1), UINTN(7), UINTN(10), UINTN(17), UINTN(4096 + 3)}) {
    SCOPED_TRACE(size);
    VOID* p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  }
}

// The terminator-sized overruns of string code: one and two bytes past a
// 10-byte block, and one past a block of a whole number of words.
TEST_F(PoolTest, AnOverrunOfOneBytePastABlockIsReported) {
  // In the plain build a 10-byte request occupies 16 bytes, so offsets 10 and 11 would still be
  // inside the host block.
  if (!hosted::Pool::kExactBounds) GTEST_SKIP() << "only the sanitizer build sees overruns";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    UINTN size;
    UINTN offset;
  };
  const Case cases[] = {{"one past 10", 10, 10}, {"two past 10", 10, 11}, {"one past 16", 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VOID* p = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, c.size, &p), EFI_SUCCESS);
    // Volatile keeps the compiler from dropping stores that nothing reads.
    volatile UINT8* bytes = static_cast<volatile UINT8*>(p);
    bytes[c.size - 1] = 1;  // the last byte of the block is its own
    // The bad write happens in the death test's child process, so the parent's block stays intact
    // and can be freed below.
    EXPECT_DEATH(bytes[c.offset] = 1, "heap-buffer-overflow");
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  }
}

}  // namespace
