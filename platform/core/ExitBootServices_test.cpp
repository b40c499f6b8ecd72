/*
 * Checks the end of boot services from the caller's side: which map keys are accepted, what
 * notifications see and may do, and what still works afterwards. The fixture's MapKey fetches the
 * map without touching the pool, so its key is current when passed straight on to
 * ExitBootServices. Notification functions report through their event's context pointer, either
 * into a Seen that the test reads later or by running a closure held in an ExitOrders. Calls
 * expected to stop the test run under EXPECT_DEATH in a child process, so the parent keeps its
 * state. After a successful exit, events are closed on the host side.
 */
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

// Doubles as the protocol GUID in the cases that install or locate a protocol.
constexpr EFI_GUID kVendor = {0x0A0B0C0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Differs from kNvBs in runtime access alone, so a different outcome after the exit comes down to
// that one bit.
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

struct Seen {
  int calls = 0;
  EFI_TPL tpl = 0;
  // Zero is EFI_SUCCESS, a status the test does not expect here, so a notification that never ran
  // cannot pass for one that did.
  EFI_STATUS variableDuringNotify = 0;
};

// The context must point to a Seen that is still alive when the event is signaled. Each call adds
// to the count but overwrites the level and the status, so those two describe the latest call.
VOID EFIAPI OnExit(EFI_EVENT, VOID* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->tpl = hosted::Platform::Current().events().CurrentTpl();
  // Boot services have not ended yet while the notifications run.
  UINTN size = 0;
  // With a size of zero, an existing variable answers EFI_BUFFER_TOO_SMALL and a missing one
  // EFI_NOT_FOUND, so the status shows presence without a data buffer.
  seen->variableDuringNotify =
      hosted::Platform::Current().RuntimeServices()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, nullptr);
}

class ExitBootServicesTest : public PlatformTest {
 protected:
  void SetUp() override {
    // In this style the child process starts the test binary anew and runs the test up to the
    // death statement, so the steps before such a statement must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlatformTest::SetUp();
  }
  // The key of the current memory map, fetched the way a loader does: size
  // first, then the map into a buffer of its own (not pool, which would
  // change the map).
  UINTN MapKey() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    // A host vector leaves the pool as it was, so the size just reported still fits the map in the
    // second call.
    map_.assign(size, 0);
    EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_.data()), &key,
                                 &descriptorSize, &version),
              EFI_SUCCESS);
    // The key belongs to the second call, the one that delivered the map. The checks above do not
    // abort, so a value is returned even after one has failed.
    return key;
  }
  // Host-side clean-up after boot services have ended.
  void CloseAfterExit(std::initializer_list<EFI_EVENT> events) {
    // Goes straight to the event system, because CloseEvent in the service table is a boot service
    // and would stop the test by now.
    for (EFI_EVENT e : events) EXPECT_EQ(platform().events().Close(e), EFI_SUCCESS);
  }
  // Keeps the map of the latest MapKey call, so a test can walk it after taking the key.
  std::vector<UINT8> map_;
  // Only its address matters: ExitBootServices asks for a non-null image handle and does not look
  // behind it.
  int image_ = 0;
};

TEST_F(ExitBootServicesTest, GroupNotificationsRunOnceAtCallbackThenBootOnlyVariablesVanish) {
  ASSERT_EQ(rt()->SetVariable(u"BootOnly", &kVendor, kNvBs, 1, "b"), EFI_SUCCESS);
  ASSERT_EQ(rt()->SetVariable(u"Runtime", &kVendor, kNvBsRt, 1, "r"), EFI_SUCCESS);
  Seen byType, byGroup, unrelated;
  EFI_EVENT typeEvent = nullptr, groupEvent = nullptr, other = nullptr;
  // This event joins the group through its type and the next one by naming the group's GUID; one
  // signal must reach both. The third belongs to another group and must stay silent.
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExit, &byType, &typeEvent), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &byGroup,
                                &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &groupEvent),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &unrelated, &EFI_EVENT_GROUP_READY_TO_BOOT,
                                &other),
            EFI_SUCCESS);

  // The key is current, so the null image handle alone causes the refusal, and it comes before
  // anything is notified.
  EXPECT_EQ(bs()->ExitBootServices(nullptr, MapKey()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(byType.calls, 0);
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  for (Seen* s : {&byType, &byGroup}) {
    EXPECT_EQ(s->calls, 1);
    EXPECT_EQ(s->tpl, TPL_CALLBACK);
    EXPECT_EQ(s->variableDuringNotify, EFI_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(unrelated.calls, 0);
  EXPECT_TRUE(platform().events().BootServicesEnded());

  // A second call is a boot service after the end.
  EXPECT_DEATH((void)bs()->ExitBootServices(&image_, 0), "ExitBootServices called after ExitBootServices");
  EXPECT_EQ(byType.calls, 1);

  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"Runtime", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Without runtime access the variable can no longer be written, so this is refused rather than
  // creating "BootOnly" again.
  EXPECT_EQ(rt()->SetVariable(u"BootOnly", &kVendor, kNvBs, 1, "c"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"Runtime", &kVendor, kNvBsRt, 1, "s"), EFI_SUCCESS);

  // The walk no longer shows the boot-service-only variable.
  CHAR16 name[16] = {0};
  EFI_GUID vendor{};
  // The size counts bytes, 32 for sixteen characters. It is an in-out value, so it is set again
  // before the second call, while the name carries over as the position in the walk.
  size = sizeof name;
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Runtime");
  size = sizeof name;
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);

  CloseAfterExit({typeEvent, groupEvent, other});
}

TEST_F(ExitBootServicesTest, VolatileRuntimeVariablesBecomeReadOnly) {
  // Leaves out EFI_VARIABLE_NON_VOLATILE: the variable stays visible after the exit, but it can no
  // longer be changed.
  constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(rt()->SetVariable(u"Volatile", &kVendor, kBsRt, 1, "v"), EFI_SUCCESS);
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  EXPECT_EQ(rt()->SetVariable(u"Volatile", &kVendor, kBsRt, 1, "w"), EFI_WRITE_PROTECTED);
  // Zero attributes and zero size ask for a deletion. It is refused like the overwrite before it,
  // and the read below still finds the old value.
  EXPECT_EQ(rt()->SetVariable(u"Volatile", &kVendor, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  char value = 0;
  UINTN size = 1;
  EXPECT_EQ(rt()->GetVariable(u"Volatile", &kVendor, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 'v');
}

// Any change of the memory map since the caller's GetMemoryMap makes its
// key stale: the call is refused, nothing is notified, and a retry with a
// fresh key succeeds.
TEST_F(ExitBootServicesTest, AStaleMapKeyIsRefusedAndChangesNothing) {
  Seen seen;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExit, &seen, &event), EFI_SUCCESS);
  VOID* kept = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &kept), EFI_SUCCESS);
  struct Case {
    const char* name;
    std::function<void()> change;  // between GetMemoryMap and ExitBootServices
  };
  // The order matters: the first case leaves its new block in kept and the second frees that
  // block. The third creates and closes an event, which leaves nothing behind, yet the key must be
  // stale all the same: it follows changes, not contents.
  const Case cases[] = {
      {"an allocation",
       [&] {
         VOID* p = nullptr;
         ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
         kept = p;  // freed below, with the key taken after
       }},
      {"a free", [&] { ASSERT_EQ(bs()->FreePool(kept), EFI_SUCCESS); }},
      {"an event created", [&] {
         EFI_EVENT e = nullptr;
         ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
         ASSERT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
       }},
  };
  // Remembers the original block, since the first case overwrites kept; the free after the loop
  // needs it.
  VOID* first = kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UINTN key = MapKey();
    c.change();
    EXPECT_EQ(bs()->ExitBootServices(&image_, key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_FALSE(platform().events().BootServicesEnded());
  }
  // The map has not changed here, so this shows that the key must be equal: one above the current
  // key is refused just as an old one is.
  EXPECT_EQ(bs()->ExitBootServices(&image_, MapKey() + 1), EFI_INVALID_PARAMETER);  // never handed out
  EXPECT_EQ(bs()->FreePool(first), EFI_SUCCESS);

  // The free just above changed the map once more, so a key taken before it would be refused.
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  EXPECT_EQ(seen.calls, 1);
  CloseAfterExit({event});
}

// Carries a closure through the event's context, which is a bare pointer. The object must outlive
// any signal of its event.
struct ExitOrders {
  std::function<void()> inNotification;
};

VOID EFIAPI RunOrders(EFI_EVENT, VOID* context) { static_cast<ExitOrders*>(context)->inNotification(); }
// Uses only the count of the Seen; its other fields keep their initial values.
VOID EFIAPI CountTick(EFI_EVENT, VOID* context) { ++static_cast<Seen*>(context)->calls; }

// An exit-boot-services notification may not allocate or free memory, not
// even through another service, nor wait for a timer: each stops the test
// with a message naming what it did.
TEST_F(ExitBootServicesTest, ANotificationThatAllocatesFreesOrWaitsForATimerStopsTheTest) {
  struct Case {
    const char* name;
    // The block and the timer are passed in because they are made anew for each case, and before
    // the exit: creating them in the notification would itself stop the test.
    std::function<void(EFI_BOOT_SERVICES*, VOID* block, EFI_EVENT timer)> act;
    const char* message;
  };
  // The expected messages name the service the notification called, even where the allocation or
  // free happens inside it, as with CreateEvent and CloseEvent. The last case polls a timer that
  // cannot fire, a loop that would not end unless CheckEvent stopped it.
  const Case cases[] = {
      {"AllocatePool",
       [](EFI_BOOT_SERVICES* bs, VOID*, EFI_EVENT) {
         VOID* p = nullptr;
         (void)bs->AllocatePool(EfiBootServicesData, 16, &p);
       },
       "a pool allocation through AllocatePool in an exit-boot-services notification"},
      {"FreePool", [](EFI_BOOT_SERVICES* bs, VOID* block, EFI_EVENT) { (void)bs->FreePool(block); },
       "a pool free through FreePool in an exit-boot-services notification"},
      {"CreateEvent",
       [](EFI_BOOT_SERVICES* bs, VOID*, EFI_EVENT) {
         EFI_EVENT e = nullptr;
         (void)bs->CreateEvent(0, 0, nullptr, nullptr, &e);
       },
       "a pool allocation through CreateEvent in an exit-boot-services notification"},
      {"CloseEvent", [](EFI_BOOT_SERVICES* bs, VOID*, EFI_EVENT timer) { (void)bs->CloseEvent(timer); },
       "a pool free through CloseEvent in an exit-boot-services notification"},
      {"InstallProtocolInterface",
       [](EFI_BOOT_SERVICES* bs, VOID* block, EFI_EVENT) {
         EFI_HANDLE h = nullptr;
         (void)bs->InstallProtocolInterface(&h, &kVendor, EFI_NATIVE_INTERFACE, block);
       },
       "a handle-database record through InstallProtocolInterface in an exit-boot-services notification"},
      {"CheckEvent on a timer",
       [](EFI_BOOT_SERVICES* bs, VOID*, EFI_EVENT timer) {
         while (bs->CheckEvent(timer) == EFI_NOT_READY) (void)bs->Stall(1000);
       },
       "CheckEvent on a timer that can never fire: ExitBootServices has stopped the timers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VOID* block = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &block), EFI_SUCCESS);
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    // Due after one millisecond, so the first Stall(1000), in microseconds, of the polling case
    // would be enough if timers were still running.
    ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, hosted::kTicksPerMillisecond), EFI_SUCCESS);
    EFI_BOOT_SERVICES* services = bs();
    ExitOrders orders{[&] { c.act(services, block, timer); }};
    EFI_EVENT exit = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RunOrders, &orders, &exit),
              EFI_SUCCESS);
    // MapKey runs after the last allocation of the case, so the key is current and the exit gets
    // as far as the notification.
    EXPECT_DEATH((void)bs()->ExitBootServices(&image_, MapKey()), c.message);
    // Only the child process went through the exit. In the parent boot services are still running,
    // so the ordinary services can clean up for the next case.
    for (EFI_EVENT e : {exit, timer}) EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  }
}

// Timers are stopped before the first notification: time may pass (a
// Stall), but no timer fires, then or ever after.
TEST_F(ExitBootServicesTest, TimersStopBeforeTheNotificationsRun) {
  Seen ticks;
  EFI_EVENT timer = nullptr;
  // TPL_NOTIFY lies above the TPL_CALLBACK of the exit notification, so a running timer would
  // interrupt the Stall there. A count of zero therefore cannot be explained by a masked level.
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountTick, &ticks, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerPeriodic, hosted::kTicksPerMillisecond), EFI_SUCCESS);
  EFI_BOOT_SERVICES* services = bs();
  ExitOrders orders{[&] { EXPECT_EQ(services->Stall(10000), EFI_SUCCESS); }};
  EFI_EVENT exit = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RunOrders, &orders, &exit), EFI_SUCCESS);
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  // The clock moves although the timers do not: the Stall lasted 10000 microseconds, which is ten
  // periods of the timer.
  EXPECT_EQ(platform().clock().Now(), 10000 * hosted::kTicksPerMicrosecond);
  EXPECT_EQ(ticks.calls, 0);
  // Another second, a thousand periods, now after the exit has returned.
  platform().clock().Advance(hosted::kTicksPerSecond);
  EXPECT_EQ(ticks.calls, 0);
  CloseAfterExit({exit, timer});
}

// Afterwards every boot service stops the test, naming itself; the runtime
// services go on.
TEST_F(ExitBootServicesTest, ABootServiceAfterTheEndStopsTheTest) {
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  struct Case {
    const char* name;
    std::function<void(EFI_BOOT_SERVICES*)> call;
  };
  // Each name must be spelled exactly as the service reports itself, since the expected message is
  // built from it. The arguments need not be valid, as the null pointers for GetMemoryMap show:
  // the call must stop before it looks at them.
  const Case cases[] = {
      {"AllocatePool", [](EFI_BOOT_SERVICES* bs) {
         VOID* p = nullptr;
         (void)bs->AllocatePool(EfiBootServicesData, 8, &p);
       }},
      {"GetMemoryMap", [](EFI_BOOT_SERVICES* bs) {
         UINTN size = 0;
         (void)bs->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr);
       }},
      {"LocateProtocol", [](EFI_BOOT_SERVICES* bs) {
         VOID* i = nullptr;
         (void)bs->LocateProtocol(&kVendor, nullptr, &i);
       }},
      {"Stall", [](EFI_BOOT_SERVICES* bs) { (void)bs->Stall(1); }},
      {"RaiseTPL", [](EFI_BOOT_SERVICES* bs) { (void)bs->RaiseTPL(TPL_NOTIFY); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(bs()), std::string(c.name) + " called after ExitBootServices");
  }
  UINTN size = 0;
  // An ordinary answer for a variable that was never set shows that the runtime services still
  // work.
  EXPECT_EQ(rt()->GetVariable(u"Missing", &kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

// A test that ended boot services may still take down what it set up.
TEST_F(ExitBootServicesTest, ATeardownCanReviveTheServices) {
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // The clock does not move before the exit, so the timer is still pending, with 10 ticks to go,
  // when the timers stop.
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 10), EFI_SUCCESS);
  ASSERT_EQ(bs()->ExitBootServices(&image_, MapKey()), EFI_SUCCESS);
  platform().events().ReviveBootServicesForTeardown();
  // Reviving must restart the timers as well: advancing by the full 10 ticks makes the pending
  // timer fire, and CheckEvent then finds it signaled.
  platform().clock().Advance(10);
  EXPECT_EQ(bs()->CheckEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
}

TEST_F(ExitBootServicesTest, GetMemoryMapDescribesThePoolAndKeysEveryChange) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(bs()->GetMemoryMap(nullptr, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_GE(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, 1u);
  // One descriptor more than needed, so the successful call has to write back the true length:
  // large goes in as size + descriptorSize and must come out as size.
  std::vector<UINT8> buffer(size + descriptorSize);
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  UINTN large = buffer.size();
  // The size is sufficient, so the missing buffer is a bad argument and not a reason for
  // EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(bs()->GetMemoryMap(&large, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs()->GetMemoryMap(&large, map, &key, &descriptorSize, &version), EFI_SUCCESS);
  EXPECT_EQ(large, size);
  EXPECT_EQ(MapKey(), key);  // nothing changed: the same key

  VOID* block = nullptr;
  // 3 * 4096 + 1 is 12289 bytes, one more than three pages hold, so the region must be reported
  // with four.
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 3 * 4096 + 1, &block), EFI_SUCCESS);
  // Also refills map_, which the walk below reads.
  UINTN afterAllocation = MapKey();
  EXPECT_NE(afterAllocation, key);
  // Conventional memory and one region per pool type in use, walked by the
  // descriptor size the map reports.
  bool found = false;
  UINT64 pages = 0;
  // Steps by the reported size because a descriptor may be longer than the structure known here;
  // plain array indexing would then read from the wrong places.
  for (std::size_t at = 0; at + descriptorSize <= map_.size(); at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    // Copied out because the map is a plain byte buffer.
    std::memcpy(&d, map_.data() + at, sizeof d);
    pages += d.NumberOfPages;
    if (d.Type == EfiRuntimeServicesData) {
      found = true;
      EXPECT_EQ(d.NumberOfPages, 4u);
    }
  }
  EXPECT_TRUE(found);
  // More than the four pages of the block, so the map must describe other memory too.
  EXPECT_GT(pages, 4u);
  EXPECT_EQ(bs()->FreePool(block), EFI_SUCCESS);
  EXPECT_NE(MapKey(), afterAllocation);
}

}  // namespace
