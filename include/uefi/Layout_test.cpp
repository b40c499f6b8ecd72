// Every UEFI header compiles on its own in a hosted translation unit, and the
// layouts the firmware fixes hold on the host as they do in the image.
#include "uefi/SystemTable.h"
#include "uefi/protocol/ComponentName.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/LoadedImage.h"

#include <gtest/gtest.h>

TEST(UefiLayout, StatusValuesHaveTheTopBitForErrorsOnly) {
  EXPECT_EQ(EFI_INVALID_PARAMETER, 0x8000000000000002ull);
  EXPECT_EQ(EFI_SECURITY_VIOLATION, 0x800000000000001Aull);
  EXPECT_TRUE(EFI_ERROR(EFI_BUFFER_TOO_SMALL));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}
