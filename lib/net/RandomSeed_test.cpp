/*
 * Sets the platform clock to fixed times and compares the seed with constants computed from the
 * same fields.
 */
#include "lib/net/RandomSeed.h"

#include "lib/net/NetTestFixture.h"

namespace {

class RandomSeedTest : public net_test::NetTest {};

TEST_F(RandomSeedTest, SeedMixesTheClockFields) {
  struct Row {
    const char* name;
    EFI_TIME time;
    UINT32 seed;
  };
  const Row rows[] = {
      // (~13 & 0xFF) << 24 | 15 << 16 | 45 << 8 | 30, ^ 123456789, ^ 2024 << 7
      {"afternoon", {2024, 3, 15, 13, 45, 30, 0, 123456789, 0, 0, 0}, 0xF557140Bu},
      // 0xFF << 24 | 1 << 16, ^ 0, ^ 1900 << 7
      {"midnight, no nanoseconds", {1900, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0xFF02B600u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_TIME time = row.time;
    ASSERT_EQ(rt()->SetTime(&time), EFI_SUCCESS);
    // The nanoseconds go into the seed, so the clock is read back first: if time had moved on, the
    // expected constant would not apply.
    EFI_TIME now{};
    ASSERT_EQ(rt()->GetTime(&now, nullptr), EFI_SUCCESS);
    ASSERT_EQ(now.Nanosecond, row.time.Nanosecond) << "the virtual clock stands still";
    EXPECT_EQ(RandomSeedFromClock(), row.seed);
  }
}

}  // namespace
