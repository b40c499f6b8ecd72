#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

// Handed to events as a bare context pointer, so it has to outlive every notification that may
// still run with it.
struct Counter {
  int calls = 0;
  EFI_TPL tplSeen = 0;
  EFI_EVENT signalOnWait = nullptr;  // for wait notifications that signal
};

VOID EFIAPI CountCall(EFI_EVENT, VOID* context) {
  auto* c = static_cast<Counter*>(context);
  ++c->calls;
  EFI_BOOT_SERVICES* bs = hosted::Platform::Current().BootServices();
  // Raising the TPL returns the previous one, which is how the level is read here. TPL_HIGH_LEVEL
  // is the one target that is valid from any level, and restoring the returned value leaves the
  // level as it was.
  c->tplSeen = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->RestoreTPL(c->tplSeen);
}

// Signals on the second call exactly; a first or a third call only counts.
VOID EFIAPI SignalSelfAfterTwoWaits(EFI_EVENT event, VOID* context) {
  auto* c = static_cast<Counter*>(context);
  if (++c->calls == 2) (void)hosted::Platform::Current().BootServices()->SignalEvent(event);
}

using EventsTest = PlatformTest;

TEST_F(EventsTest, CreateEventChecksTypeNotifyAndTpl) {
  struct Row {
    const char* name;
    UINT32 type;
    EFI_TPL tpl;
    bool withNotify;
    EFI_STATUS expected;
  } rows[] = {
      {"plain event", 0, 0, false, EFI_SUCCESS},
      {"polled timer", EVT_TIMER, 0, false, EFI_SUCCESS},
      {"signal at callback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {"timer signal at notify", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, EFI_SUCCESS},
      {"wait at callback", EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_SUCCESS},
      {"exit boot services", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, true, EFI_SUCCESS},
      {"signal without function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {"wait without function", EVT_NOTIFY_WAIT, TPL_NOTIFY, false, EFI_INVALID_PARAMETER},
      {"notify at application", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {"notify above high", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true, EFI_INVALID_PARAMETER},
      {"signal at high level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {"signal between callback and notify", EVT_NOTIFY_SIGNAL, TPL_CALLBACK + 1, true, EFI_INVALID_PARAMETER},
      {"timer signal above notify", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY + 1, true, EFI_INVALID_PARAMETER},
      {"wait below callback", EVT_NOTIFY_WAIT, TPL_CALLBACK - 1, true, EFI_INVALID_PARAMETER},
      {"exit boot services at notify", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, EFI_SUCCESS},
      {"exit boot services at high level", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_HIGH_LEVEL, true,
       EFI_INVALID_PARAMETER},
      {"plain event, level ignored", 0, TPL_HIGH_LEVEL + 5, false, EFI_SUCCESS},
      {"wait and signal", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {"unknown type bit", 0x00000400u, 0, false, EFI_INVALID_PARAMETER},
  };
  Counter counter;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_EVENT event = nullptr;
    EFI_STATUS s = bs()->CreateEvent(row.type, row.tpl, row.withNotify ? CountCall : nullptr, &counter, &event);
    EXPECT_EQ(s, row.expected);
    if (s == EFI_SUCCESS) {
      EXPECT_NE(event, nullptr);
      EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(counter.calls, 0);
}

TEST_F(EventsTest, CreateEventExRefusesAGroupOnTypesThatNameTheirOwn) {
  EFI_EVENT event = nullptr;
  Counter counter;
  EXPECT_EQ(bs()->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountCall, &counter,
                                &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &counter, nullptr, &event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  // The same levels as CreateEvent, with a group or without.
  for (EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK + 1, TPL_HIGH_LEVEL}) {
    EXPECT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, CountCall, &counter, nullptr, &event), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, CountCall, &counter, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES,
                                  &event),
              EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(platform().events().EventCount(), 0u);
}

TEST_F(EventsTest, ClosedAndForeignHandlesAreRefusedEverywhere) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_EQ(platform().events().EventCount(), 1u);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(platform().events().EventCount(), 0u);
  int local = 0;
  // Three ways to be wrong: the closed handle has a proper tag but a serial no longer in the list,
  // null has no tag, and the local's address is not a handle at all.
  for (EFI_EVENT bad : {event, static_cast<EFI_EVENT>(nullptr), static_cast<EFI_EVENT>(&local)}) {
    EXPECT_EQ(bs()->CloseEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->SignalEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->CheckEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->SetTimer(bad, TimerRelative, 1), EFI_INVALID_PARAMETER);
    // Starts at 99 so that the 0 expected below proves the wait wrote the index of the bad handle.
    UINTN index = 99;
    EXPECT_EQ(bs()->WaitForEvent(1, &bad, &index), EFI_INVALID_PARAMETER);
    EXPECT_EQ(index, 0u);
  }
}

TEST_F(EventsTest, CreateEventFailsCleanlyWhenThePoolIsExhausted) {
  platform().pool().FailAllocation(1);
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_OUT_OF_RESOURCES);
  // The allocation fails before an entry is added, so nothing may be counted.
  EXPECT_EQ(platform().events().EventCount(), 0u);
}

TEST_F(EventsTest, CheckEventTakesTheSignalOnce) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  // This signal finds the flag still set and merges with the first, so of the two checks that
  // follow only one succeeds.
  EXPECT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(EventsTest, SignalNotificationsRunAtTheirLevelAndCannotBeChecked) {
  Counter counter;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountCall, &counter, &event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  // The test runs below TPL_NOTIFY, so the notification has finished before SignalEvent returns.
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(counter.tplSeen, TPL_NOTIFY);
  EXPECT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);  // signal consumed by the run: runs again
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(EventsTest, WaitNotificationRunsWhenTheUnsignalledEventIsChecked) {
  Counter counter;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalSelfAfterTwoWaits, &counter, &event),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  // One check means one run, although CheckEvent looks at the event again after its idle step.
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);  // the notification signalled it
  EXPECT_EQ(counter.calls, 2);
  // Signalled from outside this time, so the check has no reason to ask the notification, and the
  // count stays at 2.
  ASSERT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);  // signalled already: no notification
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(EventsTest, SignallingOneGroupMemberSignalsThemAll) {
  constexpr EFI_GUID kGroup = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  Counter a, b, outsider;
  EFI_EVENT ea = nullptr, eb = nullptr, plain = nullptr, other = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &a, &kGroup, &ea), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountCall, &b, &kGroup, &eb), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(0, 0, nullptr, nullptr, &kGroup, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &outsider, &other), EFI_SUCCESS);
  // The member signalled has no notification of its own, which shows that any member passes the
  // signal on to the whole group.
  ASSERT_EQ(bs()->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(outsider.calls, 0);
  // Without a signal notification to consume it, the flag stays set until somebody checks.
  EXPECT_EQ(bs()->CheckEvent(plain), EFI_SUCCESS);
  for (EFI_EVENT e : {ea, eb, plain, other}) EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
}

TEST_F(EventsTest, WaitForEventRules) {
  Counter counter;
  EFI_EVENT timer = nullptr, notify = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &counter, &notify), EFI_SUCCESS);
  UINTN index = 99;
  EXPECT_EQ(bs()->WaitForEvent(0, &timer, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->WaitForEvent(1, &timer, nullptr), EFI_INVALID_PARAMETER);

  EFI_EVENT pair[2] = {timer, notify};
  // Timer units are 100 ns, so this is one second: far enough off that the timer is not due in the
  // next few calls.
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 10 * 1000 * 1000), EFI_SUCCESS);
  // Index 0 is valid but not signalled, so the scan moves on and stops at index 1, whose type
  // cannot be waited for.
  EXPECT_EQ(bs()->WaitForEvent(2, pair, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 1u);

  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(bs()->WaitForEvent(1, &timer, &index), EFI_UNSUPPORTED);
  bs()->RestoreTPL(old);

  EFI_EVENT second = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &second), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(second), EFI_SUCCESS);
  EFI_EVENT both[2] = {timer, second};
  // The armed timer comes first but is not due, so the wait must pass over it and report the
  // second event.
  EXPECT_EQ(bs()->WaitForEvent(2, both, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(bs()->CheckEvent(second), EFI_NOT_READY);  // the wait took the signal

  // Nothing signalled: the virtual clock jumps to the timer's deadline.
  EXPECT_EQ(bs()->WaitForEvent(1, &timer, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // The clock started at 0 and lands exactly on the deadline, neither short of it nor beyond.
  EXPECT_EQ(platform().clock().Now(), 10u * 1000 * 1000);

  // Nothing can ever signal it now: an error rather than a hang.
  EXPECT_EQ(bs()->WaitForEvent(1, &second, &index), EFI_DEVICE_ERROR);
  for (EFI_EVENT e : {timer, notify, second}) EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
}

VOID EFIAPI CloseOwnEvent(EFI_EVENT event, VOID* context) {
  // Counts before closing. The counter belongs to the test, not to the event, so closing does not
  // affect it.
  ++static_cast<Counter*>(context)->calls;
  (void)hosted::Platform::Current().BootServices()->CloseEvent(event);
}

TEST_F(EventsTest, ClosingRemovesAQueuedNotificationAndANotificationMayCloseItsEvent) {
  Counter queued, selfClosing;
  EFI_EVENT pending = nullptr, closer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountCall, &queued, &pending), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseOwnEvent, &selfClosing, &closer), EFI_SUCCESS);
  // At TPL_NOTIFY the two TPL_CALLBACK notifications are held back, which keeps both queued until
  // RestoreTPL.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs()->SignalEvent(pending), EFI_SUCCESS);
  ASSERT_EQ(bs()->SignalEvent(closer), EFI_SUCCESS);
  // Closing must take the event out of the queue; its count of 0 after RestoreTPL shows that it
  // did.
  ASSERT_EQ(bs()->CloseEvent(pending), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_EQ(queued.calls, 0);
  EXPECT_EQ(selfClosing.calls, 1);
  // The notification closed this event itself, so the test has no CloseEvent left to make.
  EXPECT_FALSE(platform().events().IsLiveEvent(closer));
}

}  // namespace
