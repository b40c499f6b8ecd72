/*
 * Runs the pool routines against the hosted pool of the test platform. The tests check the
 * returned bytes and also the pool's own records: live blocks, live bytes and allocation attempts.
 * Failures are injected through FailAllocation, so the null results can be told apart by cause.
 */
#include "lib/base/Pool.h"

#include <cstring>

#include "lib/driver/LibGlobals.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"

namespace {

class PoolRoutinesTest : public testing_support::LibraryTest {
 protected:
  hosted::Pool& pool() { return platform().pool(); }
};

bool AllBytesAre(const VOID* p, UINTN n, UINT8 value) {
  const UINT8* b = static_cast<const UINT8*>(p);
  for (UINTN i = 0; i < n; ++i)
    if (b[i] != value) return false;
  return true;
}

TEST_F(PoolRoutinesTest, AllocatesFromTheBootServicesPool) {
  VOID* plain = PoolAllocate(24);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(pool().IsLiveBlock(plain));

  VOID* zeroed = PoolAllocateZeroed(33);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_TRUE(AllBytesAre(zeroed, 33, 0));

  const char source[] = "iqn.2004-01.example";
  VOID* copy = PoolAllocateCopy(sizeof(source), source);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, source, sizeof(source)), 0);

  // sizeof(source) is 20 with its terminator, so the pool must report 77 bytes: the sizes as
  // requested, without rounding.
  EXPECT_EQ(pool().LiveBytes(), 24u + 33u + sizeof(source));
  for (const hosted::Pool::Block& block : pool().LiveBlockList()) EXPECT_EQ(block.type, EfiBootServicesData);
  PoolFree(plain);
  PoolFree(zeroed);
  PoolFree(copy);
  PoolFree(nullptr);
  EXPECT_EQ(pool().LiveBlocks(), 0u);
}

TEST_F(PoolRoutinesTest, EveryAllocatorReturnsNullWhenThePoolRefuses) {
  const char source[4] = "abc";
  // The sticky failure has to outlast the first request, since four allocators are tried in turn.
  pool().FailAllocation(1, /*sticky=*/true);
  EXPECT_EQ(PoolAllocate(8), nullptr);
  EXPECT_EQ(PoolAllocateZeroed(8), nullptr);
  EXPECT_EQ(PoolAllocateCopy(4, source), nullptr);
  EXPECT_EQ(PoolReallocate(0, 8, nullptr), nullptr);
  // With the injected failure cleared, the next null can only come from the check on a null
  // Source.
  pool().FailAllocation(0);
  EXPECT_EQ(PoolAllocateCopy(4, nullptr), nullptr);
}

TEST_F(PoolRoutinesTest, ReallocateKeepsThePrefixAndZeroFillsTheRest) {
  struct Row {
    const char* name;
    UINTN oldSize;
    UINTN newSize;
  };
  // The last row asks for 0 bytes, which must still give a block of its own that can be freed.
  const Row rows[] = {{"grow", 8, 20}, {"shrink", 20, 5}, {"same", 12, 12}, {"to empty", 6, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto* old = static_cast<UINT8*>(PoolAllocate(row.oldSize));
    ASSERT_NE(old, nullptr);
    std::memset(old, 0x5A, row.oldSize);
    auto* grown = static_cast<UINT8*>(PoolReallocate(row.oldSize, row.newSize, old));
    ASSERT_NE(grown, nullptr);
    // The new block is allocated while the old one is still live, so the two addresses differ and
    // this check cannot be fooled by reuse.
    EXPECT_FALSE(pool().IsLiveBlock(old));
    UINTN kept = std::min(row.oldSize, row.newSize);
    EXPECT_TRUE(AllBytesAre(grown, kept, 0x5A));
    EXPECT_TRUE(AllBytesAre(grown + kept, row.newSize - kept, 0));
    EXPECT_EQ(pool().LiveBlocks(), 1u);
    PoolFree(grown);
  }

  // The old size of 16 must be ignored for a null block, or bytes would be read through the null
  // pointer.
  VOID* fresh = PoolReallocate(16, 10, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(AllBytesAre(fresh, 10, 0));
  PoolFree(fresh);
}

TEST_F(PoolRoutinesTest, FailedReallocateLeavesTheOldBlockUntouched) {
  auto* old = static_cast<UINT8*>(PoolAllocate(16));
  ASSERT_NE(old, nullptr);
  std::memset(old, 0x33, 16);
  pool().FailAllocation(1);
  EXPECT_EQ(PoolReallocate(16, 64, old), nullptr);
  EXPECT_TRUE(pool().InjectedFailureFired());
  EXPECT_TRUE(pool().IsLiveBlock(old));
  EXPECT_TRUE(AllBytesAre(old, 16, 0x33));
  PoolFree(old);
}

TEST_F(PoolRoutinesTest, NothingIsAskedBeforeTheLibraryIsSetUp) {
  LibBootServices = nullptr;
  // Comparing attempts shows that the pool was not asked at all, which a null result alone would
  // not prove.
  UINTN attempts = pool().AllocationAttempts();
  EXPECT_EQ(PoolAllocate(8), nullptr);
  EXPECT_EQ(PoolAllocateZeroed(8), nullptr);
  EXPECT_EQ(pool().AllocationAttempts(), attempts);
}

}  // namespace
