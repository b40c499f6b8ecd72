/*
 * Starts the image through DriverImageEntry on the fixture's boot services and takes it down
 * through the Unload pointer of the loaded image, checking what the image handle carries in
 * between. The name records are then called directly, since entry does not install them. The
 * binding is a static object that entry writes its handles into.
 */
#include "vlanconfig/VlanConfigDriver.h"

#include <string>

#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "testing/images/ImageHandleFixture.h"
#include "uefi/protocol/DeferredCall.h"

namespace {

using VlanConfigDriverTest = testing_support::ImageHandleTest;

TEST_F(VlanConfigDriverTest, EntryInstallsTheBindingAloneAndUnloadRemovesIt) {
  // The service is installed before entry, so that the null LibDpc below shows it was not looked
  // for, rather than not found.
  DEFERRED_CALL_PROTOCOL dpc{};
  EFI_HANDLE dpcHandle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &dpc),
            EFI_SUCCESS);
  ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &VlanConfigDriverBinding);
  EXPECT_EQ(VlanConfigDriverBinding.Version, 0x0Au);
  EXPECT_EQ(VlanConfigDriverBinding.ImageHandle, image_);
  EXPECT_EQ(VlanConfigDriverBinding.DriverBindingHandle, image_);
  EXPECT_EQ(ProtocolCount(image_), 2u);  // loaded image and binding; names switched off
  EXPECT_EQ(LibDpc, nullptr);  // only the IPv4 image looks for the deferred-call service

  // Unload is called through the loaded image's own field, which entry must have set.
  ASSERT_EQ(loaded_.Unload, DriverImageUnload);
  EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
  EXPECT_FALSE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(bs()->UninstallProtocolInterface(dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, &dpc), EFI_SUCCESS);
}

TEST_F(VlanConfigDriverTest, TheDriverNameAnswersBothKindsOfCode) {
  CHAR16* name = nullptr;
  ASSERT_EQ(VlanConfigComponentName2.Protocol.GetDriverName(&VlanConfigComponentName2.Protocol, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"VLAN Configuration Driver");
  name = nullptr;
  ASSERT_EQ(VlanConfigComponentName.Protocol.GetDriverName(&VlanConfigComponentName.Protocol, "eng", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"VLAN Configuration Driver");
  // A valid language code is passed, so the refusal concerns controller names and not the
  // language.
  EXPECT_EQ(VlanConfigComponentName.Protocol.GetControllerName(&VlanConfigComponentName.Protocol, image_, nullptr, "eng", &name),
            EFI_UNSUPPORTED);
}

}  // namespace
