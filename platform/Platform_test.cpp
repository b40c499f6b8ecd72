/*
 * Checks the firmware tables the fixture's platform hands out: their signatures and cross links,
 * and the default answer of services without an implementation.
 */
#include "testing/PlatformFixture.h"

namespace {

using testing_support::PlatformTest;

TEST_F(PlatformTest, TablesCarryTheirSignaturesAndPointAtEachOther) {
  EXPECT_EQ(st()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st()->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st()->BootServices, bs());
  EXPECT_EQ(st()->RuntimeServices, rt());
  EXPECT_EQ(bs()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(rt()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
}

// A null slot would crash here, so these calls also show that the default stubs fill the three
// entries.
TEST_F(PlatformTest, ServicesThePlatformDoesNotGiveAnswerUnsupported) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->SetWatchdogTimer(0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(rt()->QueryVariableInfo(0, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
}

}  // namespace
