/*
 * Tests the counting through real boot service calls, and the cost arithmetic on a hand-written
 * delta that needs no platform. The first test brackets its calls with two snapshots and compares
 * the difference; the second divides known totals.
 */
#include "platform/core/CallCounts.h"

#include "testing/PlatformFixture.h"

namespace {

class CallCountsTest : public testing_support::PlatformTest {};

// Each entry through the table counts once under its name; what the
// platform calls of itself does not count.
TEST_F(CallCountsTest, EveryEntryCountsByNameExceptThePlatformsOwn) {
  // Counts last as long as the process, so whatever ran earlier is already in them and only a
  // difference can be compared.
  const hosted::CallCountSnapshot before = hosted::TakeCallCounts();
  VOID* block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 16, &block), EFI_SUCCESS);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY);
  {
    // This second CheckEvent runs inside the scope, so the expected count below stays 1.
    hosted::PlatformOwnCalls own;
    EXPECT_EQ(bs()->CheckEvent(timer), EFI_NOT_READY);
  }
  ASSERT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  const hosted::CallCountSnapshot delta = hosted::CallCountsSince(before, hosted::TakeCallCounts());
  // Comparing the whole map also fails on a name that should not have been counted.
  EXPECT_EQ(delta, (hosted::CallCountSnapshot{
                       {"AllocatePool", 1}, {"CheckEvent", 1}, {"CloseEvent", 1}, {"CreateEvent", 1}, {"FreePool", 1}}));
}

// The polls of a wait are kept apart; the rest are calls, TCP4 members
// among them, all per command.
TEST(PerCommandCostOf, SortsTheCallsOfARun) {
  const hosted::CallCountSnapshot delta = {{"AllocatePool", 4},
                                           {"FreePool", 4},
                                           {"CreateEvent", 2},
                                           {"CheckEvent", 10},
                                           {"EFI_TCP4_PROTOCOL.Poll", 6},
                                           {"EFI_TCP4_PROTOCOL.Receive", 8},
                                           {"EFI_TCP4_PROTOCOL.Transmit", 2},
                                           {"SetTimer", 6}};
  const hosted::PerCommandCost cost = hosted::PerCommandCostOf(delta, 2, 4);
  // Without the 16 polls the counts add up to 4 + 4 + 2 + 8 + 2 + 6 = 26, over 2 commands.
  EXPECT_EQ(cost.calls, 13);
  EXPECT_EQ(cost.waitPolls, 8);
  EXPECT_EQ(cost.poolAllocations, 2);
  EXPECT_EQ(cost.eventsCreated, 1);
  EXPECT_EQ(cost.tcp4Calls, 5);
  // Receive and Transmit make 10 calls, divided by the 4 Data-In PDUs and not by the commands.
  EXPECT_EQ(cost.tcp4CallsPerDataIn, 2.5);
  EXPECT_EQ(hosted::PerCommandCostOf(delta, 0, 0).calls, 0) << "no commands, no cost";
  EXPECT_EQ(hosted::PerCommandCostOf(delta, 2, 0).tcp4CallsPerDataIn, 0) << "no Data-In";
}

}  // namespace
