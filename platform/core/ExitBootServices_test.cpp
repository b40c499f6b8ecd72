#include "platform/core/Events.h"
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

constexpr EFI_GUID kVendor = {0x0A0B0C0D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

struct Seen {
  int calls = 0;
  EFI_TPL tpl = 0;
  EFI_STATUS variableDuringNotify = 0;
};

VOID EFIAPI OnExit(EFI_EVENT, VOID* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->tpl = hosted::Platform::Current().events().CurrentTpl();
  // Boot services have not ended yet while the notifications run.
  UINTN size = 0;
  seen->variableDuringNotify =
      hosted::Platform::Current().RuntimeServices()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, nullptr);
}

using ExitBootServicesTest = PlatformTest;

TEST_F(ExitBootServicesTest, GroupNotificationsRunOnceAtCallbackThenBootOnlyVariablesVanish) {
  ASSERT_EQ(rt()->SetVariable(u"BootOnly", &kVendor, kNvBs, 1, "b"), EFI_SUCCESS);
  ASSERT_EQ(rt()->SetVariable(u"Runtime", &kVendor, kNvBsRt, 1, "r"), EFI_SUCCESS);
  Seen byType, byGroup, unrelated;
  EFI_EVENT typeEvent = nullptr, groupEvent = nullptr, other = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExit, &byType, &typeEvent), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &byGroup,
                                &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &groupEvent),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExit, &unrelated, &EFI_EVENT_GROUP_READY_TO_BOOT,
                                &other),
            EFI_SUCCESS);

  int image = 0;
  EXPECT_EQ(bs()->ExitBootServices(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(byType.calls, 0);
  ASSERT_EQ(bs()->ExitBootServices(&image, 1234), EFI_SUCCESS);
  for (Seen* s : {&byType, &byGroup}) {
    EXPECT_EQ(s->calls, 1);
    EXPECT_EQ(s->tpl, TPL_CALLBACK);
    EXPECT_EQ(s->variableDuringNotify, EFI_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(unrelated.calls, 0);
  EXPECT_TRUE(platform().events().BootServicesEnded());

  EXPECT_EQ(bs()->ExitBootServices(&image, 1234), EFI_INVALID_PARAMETER);
  EXPECT_EQ(byType.calls, 1);

  UINTN size = 0;
  EXPECT_EQ(rt()->GetVariable(u"BootOnly", &kVendor, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"Runtime", &kVendor, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(rt()->SetVariable(u"BootOnly", &kVendor, kNvBs, 1, "c"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt()->SetVariable(u"Runtime", &kVendor, kNvBsRt, 1, "s"), EFI_SUCCESS);

  // The walk no longer shows the boot-service-only variable.
  CHAR16 name[16] = {0};
  EFI_GUID vendor{};
  size = sizeof name;
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Runtime");
  size = sizeof name;
  EXPECT_EQ(rt()->GetNextVariableName(&size, name, &vendor), EFI_NOT_FOUND);

  for (EFI_EVENT e : {typeEvent, groupEvent, other}) EXPECT_EQ(bs()->CloseEvent(e), EFI_SUCCESS);
}

TEST_F(ExitBootServicesTest, VolatileRuntimeVariablesBecomeReadOnly) {
  constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(rt()->SetVariable(u"Volatile", &kVendor, kBsRt, 1, "v"), EFI_SUCCESS);
  int image = 0;
  ASSERT_EQ(bs()->ExitBootServices(&image, 0), EFI_SUCCESS);
  EXPECT_EQ(rt()->SetVariable(u"Volatile", &kVendor, kBsRt, 1, "w"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(rt()->SetVariable(u"Volatile", &kVendor, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  char value = 0;
  UINTN size = 1;
  EXPECT_EQ(rt()->GetVariable(u"Volatile", &kVendor, nullptr, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 'v');
}

}  // namespace
