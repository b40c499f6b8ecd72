#include "ip4config/Ip4ConfigDriver.h"

#include <string>

#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "testing/images/ImageHandleFixture.h"
#include "uefi/protocol/DeferredCall.h"

namespace {

using Ip4ConfigDriverTest = testing_support::ImageHandleTest;

TEST_F(Ip4ConfigDriverTest, EntryInstallsTheBindingAloneAndUnloadRemovesIt) {
  // Published before DriverImageEntry runs, because the image's constructor fills LibDpc from it
  // and the test later compares that pointer with this object.
  DEFERRED_CALL_PROTOCOL dpc{};
  EFI_HANDLE dpcHandle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &dpc),
            EFI_SUCCESS);
  ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &Ip4ConfigDriverBinding);
  EXPECT_EQ(Ip4ConfigDriverBinding.Version, 0x0Au);
  EXPECT_EQ(Ip4ConfigDriverBinding.ImageHandle, image_);
  EXPECT_EQ(Ip4ConfigDriverBinding.DriverBindingHandle, image_);
  EXPECT_EQ(ProtocolCount(image_), 2u);  // loaded image and binding; names switched off
  EXPECT_EQ(LibDpc, &dpc);  // this image runs the deferred-call constructor

  // Unloading goes through the loaded-image record, so the case also shows that the record holds
  // DriverImageUnload after entry.
  ASSERT_EQ(loaded_.Unload, DriverImageUnload);
  EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
  EXPECT_FALSE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(bs()->UninstallProtocolInterface(dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, &dpc), EFI_SUCCESS);
}

TEST_F(Ip4ConfigDriverTest, TheDriverNameAnswersBothKindsOfCode) {
  CHAR16* name = nullptr;
  ASSERT_EQ(Ip4ConfigComponentName2.Protocol.GetDriverName(&Ip4ConfigComponentName2.Protocol, "en", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 CONFIG Network Service Driver");
  name = nullptr;
  ASSERT_EQ(Ip4ConfigComponentName.Protocol.GetDriverName(&Ip4ConfigComponentName.Protocol, "eng", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"IP4 CONFIG Network Service Driver");
  EXPECT_EQ(Ip4ConfigComponentName.Protocol.GetControllerName(&Ip4ConfigComponentName.Protocol, image_, nullptr, "eng", &name),
            EFI_UNSUPPORTED);
}

}  // namespace
