// A platform test with an image handle as the firmware makes one for a
// driver it has loaded: a handle carrying a loaded-image record. Driver
// tests enter the driver through it as the firmware would.
#pragma once
#include "testing/PlatformFixture.h"
#include "uefi/protocol/LoadedImage.h"

namespace testing_support {

class ImageHandleTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = st();
    loaded_.ImageCodeType = EfiBootServicesCode;
    loaded_.ImageDataType = EfiBootServicesData;
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &loaded_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }

  bool Carries(EFI_HANDLE handle, const EFI_GUID& guid) {
    VOID* interface = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(handle, &guid, &interface));
  }
  UINTN ProtocolCount(EFI_HANDLE handle) {
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (EFI_ERROR(bs()->ProtocolsPerHandle(handle, &guids, &count))) return 0;
    (void)bs()->FreePool(guids);
    return count;
  }

  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE image_ = nullptr;
};

}  // namespace testing_support
