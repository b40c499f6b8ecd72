/*
 * Checks the allocating variable reads against the test platform's variable store, and against a
 * replaced GetVariable for a case the store does not produce by itself. The functions reach the
 * firmware through library globals, so the fixture points these at the platform and clears them
 * afterwards. Tests that store a variable delete it again, and buffers they receive are freed by
 * the test.
 */
#include "lib/driver/Variables.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/driver/DriverHooks_test.h"
#include "lib/driver/LibGlobals.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

constexpr EFI_GUID kVendor = {0x7a0c5b1e, 0x2d3f, 0x4e6a, {0x8b, 0x9c, 0x0d, 0x1e, 0x2f, 0x30, 0x41, 0x52}};
constexpr UINT32 kAttributes = 0x7;  // non-volatile, boot and runtime access

class ReadVariableAllocTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    driver_hooks::Reset();
    // Set by hand, since these tests do not go through the image entry that normally fills them.
    LibBootServices = bs();
    LibRuntimeServices = rt();
  }
  void TearDown() override {
    driver_hooks::Reset();
    PlatformTest::TearDown();
  }
};

TEST_F(ReadVariableAllocTest, AMissingVariableLeavesNullAndZero) {
  // Both outputs start with values other than null and 0, so the test fails if the function leaves
  // them untouched.
  VOID* value = reinterpret_cast<VOID*>(0x1);
  UINTN size = 77;
  EXPECT_EQ(ReadVariableAlloc(u"Missing", &kVendor, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(ReadVariableAllocTest, ReadsTheWholeValueIntoANewBuffer) {
  const UINT8 data[] = {1, 2, 3, 4, 5};
  ASSERT_EQ(rt()->SetVariable(u"Value", &kVendor, kAttributes, sizeof data, data), EFI_SUCCESS);
  VOID* value = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadVariableAlloc(u"Value", &kVendor, &value, &size), EFI_SUCCESS);
  ASSERT_EQ(size, sizeof data);
  EXPECT_EQ(std::memcmp(value, data, sizeof data), 0);
  // Freed through boot services directly, which shows that the buffer is ordinary firmware pool
  // memory.
  EXPECT_EQ(bs()->FreePool(value), EFI_SUCCESS);

  // The size is optional.
  ASSERT_EQ(ReadVariableAlloc(u"Value", &kVendor, &value, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(value), EFI_SUCCESS);
  // Setting a variable with size 0 deletes it.
  EXPECT_EQ(rt()->SetVariable(u"Value", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
}

TEST_F(ReadVariableAllocTest, TheGlobalFormReadsUnderTheGlobalGuid) {
  const char lang[] = "en-US";
  // sizeof counts the terminator, so 6 bytes are stored and the buffer read back can be compared
  // as a C string.
  ASSERT_EQ(rt()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE, kAttributes, sizeof lang, lang), EFI_SUCCESS);
  VOID* value = nullptr;
  UINTN size = 0;
  ASSERT_EQ(ReadGlobalVariableAlloc(u"PlatformLang", &value, &size), EFI_SUCCESS);
  EXPECT_STREQ(static_cast<const char*>(value), "en-US");
  EXPECT_EQ(size, sizeof lang);
  EXPECT_EQ(bs()->FreePool(value), EFI_SUCCESS);
  // The name alone does not find the variable: the same name under another vendor GUID is a
  // different variable.
  EXPECT_EQ(ReadVariableAlloc(u"PlatformLang", &kVendor, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(rt()->SetVariable(u"PlatformLang", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
}

TEST_F(ReadVariableAllocTest, NoMemoryForTheBuffer) {
  const UINT8 data[] = {9};
  ASSERT_EQ(rt()->SetVariable(u"Value", &kVendor, kAttributes, sizeof data, data), EFI_SUCCESS);
  VOID* value = reinterpret_cast<VOID*>(0x1);
  // Armed only after SetVariable has stored the value, so that the failure falls on the buffer
  // ReadVariableAlloc asks for.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(ReadVariableAlloc(u"Value", &kVendor, &value, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(rt()->SetVariable(u"Value", &kVendor, 0, 0, nullptr), EFI_SUCCESS);
}

// A variable that grows between the size query and the read: the buffer is
// freed, the pointer cleared, and the size the store reported is passed on.
UINTN gCalls = 0;
EFI_STATUS EFIAPI GrowingVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size, VOID*) {
  *size = ++gCalls == 1 ? 4 : 8;
  return EFI_BUFFER_TOO_SMALL;
}

TEST_F(ReadVariableAllocTest, ASecondReadThatFailsFreesTheBuffer) {
  // Only this copy of the table gets the fake function, so the platform's own services stay as
  // they are.
  EFI_RUNTIME_SERVICES services = *rt();
  services.GetVariable = GrowingVariable;
  LibRuntimeServices = &services;
  // The counter is a global and the fake's first answer depends on it, so it has to start from 0.
  gCalls = 0;
  VOID* value = reinterpret_cast<VOID*>(0x1);
  UINTN size = 0;
  // The query reports 4, a 4-byte buffer is allocated, and the second call then reports 8 and
  // fails. There is no third try, which the call count below confirms.
  EXPECT_EQ(ReadVariableAlloc(u"Growing", &kVendor, &value, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(gCalls, 2u);
}

}  // namespace
