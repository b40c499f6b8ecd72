#include "iscsi/IscsiDriver.h"

#include <string>

#include "lib/driver/DriverEntry.h"
#include "testing/images/ImageHandleFixture.h"
#include "uefi/protocol/IscsiInitiatorName.h"

namespace {

using IscsiDriverTest = testing_support::ImageHandleTest;

TEST_F(IscsiDriverTest, EntryInstallsTheBindingAloneAndUnloadRemovesExactlyThat) {
  ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &IscsiDriverBinding);
  EXPECT_EQ(IscsiDriverBinding.Version, 0x0Au);
  EXPECT_EQ(IscsiDriverBinding.ImageHandle, image_);
  EXPECT_EQ(IscsiDriverBinding.DriverBindingHandle, image_);
  EXPECT_EQ(ProtocolCount(image_), 2u);  // loaded image and binding; names switched off
  ASSERT_EQ(loaded_.Unload, DriverImageUnload);

  // Both name interfaces are passed at entry but were never installed; the
  // unload must not name them, or the firmware would refuse it whole.
  EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
  EXPECT_FALSE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(ProtocolCount(image_), 1u);
}

TEST_F(IscsiDriverTest, AnotherInitiatorNameProviderKeepsTheDriverOut) {
  EFI_ISCSI_INITIATOR_NAME_PROTOCOL other{};
  EFI_HANDLE provider = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&provider, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           &other),
            EFI_SUCCESS);
  EXPECT_EQ(DriverImageEntry(image_, st()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ProtocolCount(image_), 1u);
  EXPECT_EQ(bs()->UninstallProtocolInterface(provider, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &other),
            EFI_SUCCESS);
}

TEST_F(IscsiDriverTest, TheDriverNameAnswersBothKindsOfCode) {
  CHAR16* name = nullptr;
  ASSERT_EQ(IscsiComponentName2.GetDriverName(&IscsiComponentName2, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"iSCSI Driver");
  name = nullptr;
  ASSERT_EQ(IscsiComponentName.GetDriverName(&IscsiComponentName, "eng", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"iSCSI Driver");
  EXPECT_EQ(IscsiComponentName.GetDriverName(&IscsiComponentName, "en", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(IscsiComponentName2.GetDriverName(&IscsiComponentName2, "eng", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(std::u16string(IscsiControllerNameTable[0].Name), u"iSCSI (IPv4)");
}

}  // namespace
