/*
 * Checks the entry rules of the services and the firing of due timers on entry. One table of calls
 * with their ceilings serves two tests: one level above its ceiling a service must abort with a
 * given message, and at its ceiling it must return. A second group, run on both clocks, arms a
 * short timer and lets it fall due through the subsystems' own methods, which do not look at the
 * timers. A boot service then delivers the notification, or RestoreTPL does if the level held it
 * back.
 */
#include "platform/core/ServiceCall.h"

#include <functional>
#include <string>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

constexpr EFI_GUID kVendor = {0x5e6f7a8b, 0x9c0d, 0x4e1f, {0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7, 0x08, 0x19}};

// The name has to be the very text the service gives its ServiceCall, since the expected message
// is built from it.
struct Call {
  const char* service;
  EFI_TPL ceiling;
  std::function<void(EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES*)> call;
};

// One call of each service with a ceiling below TPL_HIGH_LEVEL; the
// arguments do not matter, the entry decides before they are looked at.
std::vector<Call> CeilingCalls() {
  // These calls also run at their ceiling, where they get past the entry check, so the services
  // must be able to refuse the arguments. ExitBootServices, for one, must fail here, or the next
  // boot service would stop the test.
  return {
      {"AllocatePool", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->AllocatePool(EfiBootServicesData, 8, nullptr); }},
      {"FreePool", TPL_NOTIFY, [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->FreePool(nullptr); }},
      {"GetMemoryMap", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->GetMemoryMap(nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"CreateEvent", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->CreateEvent(0, 0, nullptr, nullptr, nullptr); }},
      {"SetTimer", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->SetTimer(nullptr, TimerCancel, 0); }},
      {"CheckEvent", TPL_NOTIFY, [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->CheckEvent(nullptr); }},
      {"CloseEvent", TPL_NOTIFY, [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->CloseEvent(nullptr); }},
      {"InstallProtocolInterface", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->InstallProtocolInterface(nullptr, &kVendor, EFI_NATIVE_INTERFACE, nullptr);
       }},
      {"OpenProtocol", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->OpenProtocol(nullptr, &kVendor, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
       }},
      {"LocateProtocol", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->LocateProtocol(&kVendor, nullptr, nullptr); }},
      {"LocateHandleBuffer", TPL_NOTIFY,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, nullptr, nullptr);
       }},
      {"AllocatePages", TPL_NOTIFY,  // a service the platform does not give
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr);
       }},
      {"SetWatchdogTimer", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->SetWatchdogTimer(0, 0, 0, nullptr); }},
      {"ConnectController", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->ConnectController(nullptr, nullptr, nullptr, 0); }},
      {"DisconnectController", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->DisconnectController(nullptr, nullptr, nullptr); }},
      {"UnloadImage", TPL_CALLBACK, [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->UnloadImage(nullptr); }},
      {"LoadImage", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) {
         (void)bs->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr);
       }},
      {"StartImage", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->StartImage(nullptr, nullptr, nullptr); }},
      {"ExitBootServices", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs, EFI_RUNTIME_SERVICES*) { (void)bs->ExitBootServices(nullptr, 0); }},
      {"GetVariable", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES* rt) {
         (void)rt->GetVariable(u"V", &kVendor, nullptr, nullptr, nullptr);
       }},
      {"SetVariable", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES* rt) { (void)rt->SetVariable(u"V", &kVendor, 0, 0, nullptr); }},
      {"GetNextVariableName", TPL_CALLBACK,
       [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES* rt) { (void)rt->GetNextVariableName(nullptr, nullptr, nullptr); }},
      {"GetTime", TPL_CALLBACK, [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES* rt) { (void)rt->GetTime(nullptr, nullptr); }},
      {"SetTime", TPL_CALLBACK, [](EFI_BOOT_SERVICES*, EFI_RUNTIME_SERVICES* rt) { (void)rt->SetTime(nullptr); }},
  };
}

// From TPL_NOTIFY upwards the answer is TPL_HIGH_LEVEL, so a ceiling of TPL_HIGH_LEVEL would get
// itself back; the table holds none.
EFI_TPL NextLevelAbove(EFI_TPL tpl) {
  return tpl == TPL_APPLICATION ? TPL_CALLBACK : tpl == TPL_CALLBACK ? TPL_NOTIFY : TPL_HIGH_LEVEL;
}

class ServiceCallTest : public PlatformTest {
 protected:
  void SetUp() override {
    // In this style the child process of a death test starts the test program afresh and runs the
    // test up to the call that dies, instead of going on from a fork. It must be set before the
    // first EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PlatformTest::SetUp();
  }
};

// One level above its ceiling, each service stops the test with a message
// that names it, the level it was called at and the level it allows.
TEST_F(ServiceCallTest, AServiceAboveItsCeilingStopsTheTestNamingItAndTheTpl) {
  for (const Call& c : CeilingCalls()) {
    SCOPED_TRACE(c.service);
    EFI_TPL above = NextLevelAbove(c.ceiling);
    char at[32], limit[32];
    // For SetVariable, whose ceiling is TPL_CALLBACK, the text becomes "SetVariable called at
    // TPL_NOTIFY (16); it may be called at or below TPL_CALLBACK (8)".
    std::string message = std::string(c.service) + " called at " + hosted::TplName(above, at);
    message += c.ceiling == TPL_APPLICATION ? "; it may be called only at " : "; it may be called at or below ";
    message += hosted::TplName(c.ceiling, limit);
    // EXPECT_DEATH reads the message as a regular expression, where parentheses would form a group
    // and not match themselves. A dot matches either one, so "(16)" is looked for as ".16.".
    for (char& ch : message)
      if (ch == '(' || ch == ')') ch = '.';
    EFI_TPL old = bs()->RaiseTPL(above);
    EXPECT_DEATH(c.call(bs(), rt()), message);
    // The abort happens in the child process only; in this one the level is still raised and has
    // to come down before the next entry.
    bs()->RestoreTPL(old);
  }
}

// At its ceiling a service answers as usual (here: refuses its null
// arguments), and SignalEvent, Stall and the memory helpers are allowed
// at every level, as interrupt handlers need.
TEST_F(ServiceCallTest, AtItsCeilingAServiceAnswers) {
  for (const Call& c : CeilingCalls()) {
    SCOPED_TRACE(c.service);
    EFI_TPL old = bs()->RaiseTPL(c.ceiling);
    // No result is checked: a service that refused the level would abort the whole test program,
    // so coming back is the proof.
    c.call(bs(), rt());
    bs()->RestoreTPL(old);
  }
  platform().pool().ForgiveBadFrees();  // FreePool(NULL) above
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  // The highest level there is, so the calls that follow show that these services have no ceiling
  // that could stop them.
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(bs()->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs()->Stall(10), EFI_SUCCESS);
  UINT8 bytes[4] = {};
  bs()->SetMem(bytes, sizeof bytes, 7);
  UINT32 crc = 0;
  EXPECT_EQ(bs()->CalculateCrc32(bytes, sizeof bytes, &crc), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  // WaitForEvent above TPL_APPLICATION has an answer of its own in UEFI.
  old = bs()->RaiseTPL(TPL_CALLBACK);
  UINTN index = 0;
  EXPECT_EQ(bs()->WaitForEvent(1, &event, &index), EFI_UNSUPPORTED);
  bs()->RestoreTPL(old);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
}

struct Notes {
  int calls = 0;
  EFI_TPL tpl = 0;
};

VOID EFIAPI Note(EFI_EVENT, VOID* context) {
  auto* n = static_cast<Notes*>(context);
  ++n->calls;
  // Asks the event system directly, so that the notification does not itself enter a boot service
  // and look at the timers again.
  n->tpl = hosted::Platform::Current().events().CurrentTpl();
}

// A timer that has fallen due fires on entry to the next boot service, as an
// interrupt would between two statements of the caller, unless the level
// holds it back; then RestoreTPL lets it run.
class InterruptTest : public PlatformTest, public ::testing::WithParamInterface<hosted::ClockMode> {
 protected:
  // Starts the platform itself instead of calling the base SetUp, so the clock of the test's
  // parameter is in use from the start.
  void SetUp() override {
    hosted::PlatformOptions options;
    options.clock = GetParam();
    StartPlatform(options);
  }
  // Arms the timer and lets its deadline pass without anything looking at
  // the timers: the virtual clock is moved quietly, the real one is waited
  // for (a microsecond).
  void ArmAndLetFallDue(EFI_EVENT timer) {
    // Goes to the event system and not through the boot services table, whose entries let due
    // timers fire and would spoil the "not yet fired" checks.
    ASSERT_EQ(platform().events().SetTimer(timer, TimerRelative, hosted::kTicksPerMicrosecond), EFI_SUCCESS);
    UINT64 deadline = platform().clock().Now() + hosted::kTicksPerMicrosecond;  // no earlier than the timer's
    if (GetParam() == hosted::ClockMode::Virtual) platform().clock().Elapse(hosted::kTicksPerMicrosecond);
    // On the virtual clock the deadline is already reached and the loop ends at once; on the real
    // one it spins until the host clock gets there.
    while (platform().clock().Now() < deadline) {
    }
  }
};

TEST_P(InterruptTest, ADueTimerFiresOnEntryToTheNextBootService) {
  struct Case {
    const char* name;
    EFI_TPL tpl;  // the caller's level
    std::function<void(EFI_BOOT_SERVICES*)> call;
  };
  // None of these calls has to do with events: entering the service is what fires the timer, even
  // for a plain memory helper. The last case makes two entries, of which the first already finds
  // the timer due.
  const Case cases[] = {
      {"CopyMem", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs) {
         UINT8 a = 1, b = 0;
         bs->CopyMem(&b, &a, 1);
       }},
      {"LocateProtocol", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs) {
         VOID* i = nullptr;
         (void)bs->LocateProtocol(&kVendor, nullptr, &i);
       }},
      {"AllocatePool below the timer's level", TPL_APPLICATION,
       [](EFI_BOOT_SERVICES* bs) {
         VOID* p = nullptr;
         ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 1, &p), EFI_SUCCESS);
         ASSERT_EQ(bs->FreePool(p), EFI_SUCCESS);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notes notes;
    EFI_EVENT timer = nullptr;
    // The notification runs at TPL_CALLBACK, above the caller's TPL_APPLICATION, so nothing holds
    // it back once the timer fires.
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, &notes, &timer), EFI_SUCCESS);
    ArmAndLetFallDue(timer);
    // The deadline has passed but no service has been entered since, so nothing may have run yet.
    EXPECT_EQ(notes.calls, 0);
    c.call(bs());
    EXPECT_GE(notes.calls, 1);
    EXPECT_EQ(notes.tpl, TPL_CALLBACK);
    // The event keeps a pointer to the notes, so it must be closed before they go out of scope at
    // the end of this pass.
    ASSERT_EQ(platform().events().Close(timer), EFI_SUCCESS);
  }
}

TEST_P(InterruptTest, AtOrAboveTheTimersLevelItWaitsForRestore) {
  // The first level equals the timer's own: a notification runs only when its level is above the
  // current one, so TPL_CALLBACK holds it back just as the higher two do.
  for (EFI_TPL level : {TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    SCOPED_TRACE(level);
    Notes notes;
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, &notes, &timer), EFI_SUCCESS);
    // Raised before the timer is armed, so no boot service is entered at the lower level once it
    // is due.
    EFI_TPL old = bs()->RaiseTPL(level);
    ArmAndLetFallDue(timer);
    UINT8 a = 1, b = 0;
    // This entry looks at the timers, but the notification has to stay pending at the raised
    // level.
    bs()->CopyMem(&b, &a, 1);
    EXPECT_EQ(notes.calls, 0);
    // Back at TPL_APPLICATION, the pending notification runs before RestoreTPL returns, so the
    // count can be checked right after it.
    bs()->RestoreTPL(old);
    EXPECT_GE(notes.calls, 1);
    ASSERT_EQ(platform().events().Close(timer), EFI_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, InterruptTest,
                         ::testing::Values(hosted::ClockMode::Virtual, hosted::ClockMode::Real),
                         [](const auto& info) {
                           // Names the runs by clock, as in
                           // Clocks/InterruptTest.AtOrAboveTheTimersLevelItWaitsForRestore/Virtual,
                           // where the default would be a bare index.
                           return info.param == hosted::ClockMode::Virtual ? std::string("Virtual")
                                                                           : std::string("Real");
                         });

}  // namespace
