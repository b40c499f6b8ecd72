/*
 * Checks the TPL rules through the boot services table: which level changes are allowed, and when
 * and in what order queued notifications run. The notify function, Record, writes into a Trace
 * that the test owns, and the test compares it after each RestoreTPL. Each test returns to the
 * level it began at and closes the events it made.
 */
#include <vector>

#include "platform/core/Events.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

// One notification appends to both vectors, so the same index in each belongs to the same run.
struct Trace {
  std::vector<int> order;
  std::vector<EFI_TPL> levels;
};
// The context of one event. Entries can share a Trace, which shows the order across events; both
// must outlive the event.
struct Entry {
  Trace* trace;
  int id;
};

VOID EFIAPI Record(EFI_EVENT, VOID* context) {
  auto* e = static_cast<Entry*>(context);
  e->trace->order.push_back(e->id);
  e->trace->levels.push_back(hosted::Platform::Current().events().CurrentTpl());
}

using TplTest = PlatformTest;

TEST_F(TplTest, RaiseReturnsThePreviousLevelAndRestoreReturnsToIt) {
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(bs()->RaiseTPL(TPL_CALLBACK), TPL_APPLICATION);
  EXPECT_EQ(bs()->RaiseTPL(TPL_NOTIFY), TPL_CALLBACK);
  bs()->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_CALLBACK);
  EXPECT_EQ(bs()->RaiseTPL(TPL_CALLBACK), TPL_CALLBACK);  // raising to the same level is allowed
  bs()->RestoreTPL(TPL_CALLBACK);
  bs()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
}

// Lowering through RaiseTPL, raising through RestoreTPL or leaving the
// defined levels stops the test, as a debug firmware's assertion does.
TEST_F(TplTest, AWrongDirectionStopsTheTestNamingBothLevels) {
  // The threadsafe style runs each death test in a freshly started copy of the test program, which
  // goes through this test again up to the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    EFI_TPL at;
    bool raise;
    EFI_TPL to;
    const char* message;
  };
  const Case cases[] = {
      {"raise to a lower level", TPL_CALLBACK, true, TPL_APPLICATION,
       "RaiseTPL\\(TPL_APPLICATION \\(4\\)\\) called at TPL_CALLBACK \\(8\\)"},
      {"raise above high", TPL_APPLICATION, true, TPL_HIGH_LEVEL + 1,
       "RaiseTPL\\(TPL \\(32\\)\\) called at TPL_APPLICATION"},
      {"restore to a higher level", TPL_CALLBACK, false, TPL_NOTIFY,
       "RestoreTPL\\(TPL_NOTIFY \\(16\\)\\) called at TPL_CALLBACK \\(8\\)"},
      {"restore above high", TPL_HIGH_LEVEL, false, TPL_HIGH_LEVEL + 1, "RestoreTPL\\(TPL \\(32\\)\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_TPL old = bs()->RaiseTPL(c.at);
    if (c.raise)
      EXPECT_DEATH((void)bs()->RaiseTPL(c.to), c.message);
    else
      EXPECT_DEATH(bs()->RestoreTPL(c.to), c.message);
    // Only the child process died; the parent is still at c.at and must come down for the next
    // row.
    bs()->RestoreTPL(old);
  }
}

TEST_F(TplTest, QueuedNotificationsRunHighestFirstEachAtItsOwnLevel) {
  Trace trace;
  Entry entries[] = {{&trace, 1}, {&trace, 2}, {&trace, 3}, {&trace, 4}};
  // Ids 1 and 3 sit at TPL_CALLBACK, 2 and 4 at TPL_NOTIFY, so signalling 1, 2, 3, 4 must run 2,
  // 4, 1, 3: highest level first, then first signalled first.
  EFI_TPL tpls[] = {TPL_CALLBACK, TPL_NOTIFY, TPL_CALLBACK, TPL_NOTIFY};
  EFI_EVENT events[4] = {};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, tpls[i], Record, &entries[i], &events[i]), EFI_SUCCESS);

  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT e : events) ASSERT_EQ(bs()->SignalEvent(e), EFI_SUCCESS);
  EXPECT_TRUE(trace.order.empty());
  bs()->RestoreTPL(TPL_CALLBACK);  // only the TPL_NOTIFY level may run yet
  EXPECT_EQ(trace.order, (std::vector<int>{2, 4}));
  bs()->RestoreTPL(old);
  EXPECT_EQ(trace.order, (std::vector<int>{2, 4, 1, 3}));
  EXPECT_EQ(trace.levels, (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK}));
  EXPECT_EQ(platform().events().CurrentTpl(), TPL_APPLICATION);
  for (EFI_EVENT e : events) EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
}

TEST_F(TplTest, SignalFromAtOrAboveTheLevelWaitsForRestore) {
  Trace trace;
  Entry entry{&trace, 7};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &entry, &event), EFI_SUCCESS);
  // The event's own level is enough to hold it back, as only levels strictly above the current one
  // are dispatched.
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);  // already queued: runs once
  EXPECT_TRUE(trace.order.empty());
  bs()->RestoreTPL(old);
  EXPECT_EQ(trace.order, (std::vector<int>{7}));
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
}

}  // namespace
