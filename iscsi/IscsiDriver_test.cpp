/*
 * Drives the iSCSI driver through its image entry point and its unload routine, and checks what it
 * leaves on the image handle. The tests start from the fixture's image handle, where the loaded
 * image protocol alone is expected when the driver is not active. Some call the installed
 * initiator name protocol, and others make the entry fail, once by a replaced boot service and
 * once by a rival provider, and expect the handle to be as before. The last test calls the
 * component name tables directly and needs no entry.
 */
#include "iscsi/IscsiDriver.h"

#include <string>

#include "iscsi/IscsiInitiatorName.h"
#include "lib/driver/DriverEntry.h"
#include "testing/images/ImageHandleFixture.h"
#include "uefi/protocol/IscsiInitiatorName.h"

namespace {

using IscsiDriverTest = testing_support::ImageHandleTest;

TEST_F(IscsiDriverTest, EntryInstallsTheBindingAndTheInitiatorNameAndUnloadRemovesExactlyThat) {
  ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(image_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &IscsiDriverBinding);
  EXPECT_EQ(IscsiDriverBinding.Version, 0x0Au);
  EXPECT_EQ(IscsiDriverBinding.ImageHandle, image_);
  EXPECT_EQ(IscsiDriverBinding.DriverBindingHandle, image_);
  ASSERT_EQ(bs()->HandleProtocol(image_, &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &IscsiInitiatorName);
  EXPECT_EQ(ProtocolCount(image_), 3u);  // loaded image, binding, initiator name; names switched off
  ASSERT_EQ(loaded_.Unload, DriverImageUnload);

  // Both name interfaces are passed at entry but were never installed; the
  // unload must not name them, or the firmware would refuse it whole.
  EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
  EXPECT_FALSE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(Carries(image_, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
  EXPECT_EQ(ProtocolCount(image_), 1u);
}

TEST_F(IscsiDriverTest, TheInstalledInitiatorNameKeepsANameInTheVariableStore) {
  ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* name = static_cast<EFI_ISCSI_INITIATOR_NAME_PROTOCOL*>(interface);
  char text[] = "iqn.2026-12.test:host";
  // The size passed to Set counts the terminator: 21 characters and the zero make 22.
  UINTN size = sizeof text;
  ASSERT_EQ(name->Set(name, &size, text), EFI_SUCCESS);
  char read[224] = {};
  size = sizeof read;
  ASSERT_EQ(name->Get(name, &size, read), EFI_SUCCESS);
  EXPECT_EQ(std::string(read), "iqn.2026-12.test:host");
  EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
}

// The boot services of the test, refusing to install the initiator name.
EFI_INSTALL_PROTOCOL_INTERFACE gRealInstall = nullptr;
// Stands in for the boot service and passes every other protocol on, so gRealInstall must be saved
// before this function is put in the table.
EFI_STATUS EFIAPI RefuseInitiatorName(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                      VOID* interface) {
  if (*protocol == EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID) return EFI_OUT_OF_RESOURCES;
  return gRealInstall(handle, protocol, type, interface);
}

TEST_F(IscsiDriverTest, AnInitiatorNameThatCannotBeInstalledTakesTheBindingWithIt) {
  gRealInstall = bs()->InstallProtocolInterface;
  bs()->InstallProtocolInterface = RefuseInitiatorName;
  EFI_STATUS status = DriverImageEntry(image_, st());
  // The real service goes back before the first check, so a failed expectation cannot leave the
  // hook in place.
  bs()->InstallProtocolInterface = gRealInstall;
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(ProtocolCount(image_), 1u);
}

TEST_F(IscsiDriverTest, AnotherInitiatorNameProviderKeepsTheDriverOut) {
  // This interface lives on the stack, so it must be uninstalled before the test returns, or the
  // handle database would keep a dangling pointer.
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
  // Cleared so that the second lookup cannot pass on the pointer left by the first.
  name = nullptr;
  ASSERT_EQ(IscsiComponentName.GetDriverName(&IscsiComponentName, "eng", &name), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"iSCSI Driver");
  // Each interface accepts its own form of language code: the older one takes "eng" and refuses
  // "en", the newer one the reverse.
  EXPECT_EQ(IscsiComponentName.GetDriverName(&IscsiComponentName, "en", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(IscsiComponentName2.GetDriverName(&IscsiComponentName2, "eng", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(std::u16string(IscsiControllerNameTable[0].Name), u"iSCSI (IPv4)");
}

}  // namespace
