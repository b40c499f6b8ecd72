/*
 * Checks the checksum, memory and monotonic count services through the service tables, as a client
 * would call them.
 */
#include <cstring>

#include "platform/core/Misc.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

using MiscTest = PlatformTest;

TEST_F(MiscTest, CalculateCrc32IsTheStandardCrc) {
  char check[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs()->CalculateCrc32(check, 9, &crc), EFI_SUCCESS);
  // The published check value of CRC-32 for these nine digits; the length 9 leaves out the
  // terminating zero.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs()->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CalculateCrc32(check, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CalculateCrc32(check, 9, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MiscTest, CopyMemHandlesOverlapInBothDirectionsAndSetMemFills) {
  char up[] = "abcdefgh";
  // The target overlaps the end of the source, so a simple forward byte copy would repeat "ab"
  // instead of moving "abcde".
  bs()->CopyMem(up + 2, up, 5);
  EXPECT_STREQ(up, "ababcdeh");
  char down[] = "abcdefgh";
  bs()->CopyMem(down, down + 3, 5);
  EXPECT_STREQ(down, "defghfgh");
  bs()->CopyMem(nullptr, nullptr, 0);
  char fill[4] = {1, 2, 3, 4};
  bs()->SetMem(fill, 3, 0x7F);
  EXPECT_EQ(std::memcmp(fill, "\x7F\x7F\x7F\x04", 4), 0);
}

TEST_F(MiscTest, MonotonicCountOnlyGrowsAndTheHighHalfStartsANewEpoch) {
  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs()->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs()->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_GT(b, a);
  UINT32 high = 0;
  ASSERT_EQ(rt()->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  UINT64 c = 0;
  ASSERT_EQ(bs()->GetNextMonotonicCount(&c), EFI_SUCCESS);
  // Later counts carry the new high half, which is what puts c above b.
  EXPECT_EQ(c >> 32, high);
  EXPECT_GT(c, b);
  EXPECT_EQ(bs()->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
