#include "platform/core/Pool.h"

#include "testing/PlatformFixture.h"

namespace {

class PoolTest : public testing_support::PlatformTest {};

TEST_F(PoolTest, AccountsForEveryLiveBlockUntilFreed) {
  VOID* a = nullptr;
  VOID* b = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 24, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 0, &b), EFI_SUCCESS);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform().pool().LiveBlocks(), 2u);
  EXPECT_EQ(platform().pool().LiveBytes(), 24u);
  EXPECT_NE(platform().pool().DescribeLiveBlocks().find("24 bytes"), std::string::npos);
  EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(platform().pool().LiveBlocks(), 0u);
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
  EXPECT_EQ(platform().pool().BadFrees(), 2u);
  platform().pool().ForgiveBadFrees();
}

TEST_F(PoolTest, InjectedFailureHitsExactlyTheNthAttempt) {
  VOID* p[3] = {};
  platform().pool().FailAllocation(2);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_FALSE(platform().pool().InjectedFailureFired());
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[2]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[2]), EFI_SUCCESS);

  platform().pool().FailAllocation(1, /*sticky=*/true);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_OUT_OF_RESOURCES);
  platform().pool().FailAllocation(0);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p[0]), EFI_SUCCESS);
}

}  // namespace
