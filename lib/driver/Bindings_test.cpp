/*
 * Runs the binding install, undo and unload against the hosted platform's handle database.
 * FakeDriver supplies bindings that can really be connected and stopped, and the fixture supplies
 * two handles that stand for images. Each test first runs the library constructors, which choose
 * the name switches, then installs bindings and checks which protocols the handles carry. Drivers
 * are local objects, so a test has to take their bindings off before it returns.
 */
#include <gtest/gtest.h>

#include "lib/driver/DriverEntry.h"
#include "lib/driver/DriverHooks_test.h"
#include "lib/driver/DriverModel.h"
#include "lib/driver/LibGlobals.h"
#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

// The third and fourth fields are the "disabled" switches for the two name protocols, so FALSE
// there lets a name in: kNameOnly has FALSE, TRUE and admits just the first.
constexpr DRIVER_IMAGE_CONSTANTS kNamesOff = {0, TRUE, TRUE, TRUE, FALSE};
constexpr DRIVER_IMAGE_CONSTANTS kNameOnly = {0, TRUE, FALSE, TRUE, FALSE};
constexpr DRIVER_IMAGE_CONSTANTS kName2Only = {0, TRUE, TRUE, FALSE, FALSE};
constexpr DRIVER_IMAGE_CONSTANTS kNamesOn = {0, TRUE, FALSE, FALSE, FALSE};

// Marks controllers that a FakeDriver can claim. It also serves as a protocol known to be absent
// from an image handle.
constexpr EFI_GUID kDeviceGuid = {0x3f1e2d4c, 0x5b6a, 0x4798, {0x8a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71}};
// Marks the image handles, and doubles as the extra interface handed to the undo.
constexpr EFI_GUID kExtraGuid = {0x0a1b2c3d, 0x4e5f, 0x4a6b, {0x9c, 0x8d, 0x7e, 0x6f, 0x50, 0x41, 0x32, 0x23}};

// A driver that claims, BY_DRIVER, controllers carrying `claims`.
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first, so a binding pointer is the driver
  // While this is null, Supported turns every controller down, so a connect does not start the
  // driver.
  const EFI_GUID* claims = nullptr;
  // An error here makes Stop refuse before it closes anything, leaving the controller open by this
  // driver.
  EFI_STATUS stopStatus = EFI_SUCCESS;
  // Counts only the stops that were not refused.
  int stops = 0;
  EFI_COMPONENT_NAME_PROTOCOL name{nullptr, nullptr, "eng"};
  EFI_COMPONENT_NAME2_PROTOCOL name2{nullptr, nullptr, "en"};

  FakeDriver() : binding{Supported, Start, Stop, 0x10, nullptr, nullptr} {}

  static EFI_BOOT_SERVICES* Bs() { return hosted::Platform::Current().BootServices(); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    auto* self = reinterpret_cast<FakeDriver*>(This);
    if (self->claims == nullptr) return EFI_UNSUPPORTED;
    // A TEST_PROTOCOL open just asks whether the protocol is there. It leaves no open record and
    // needs no interface pointer.
    return Bs()->OpenProtocol(controller, self->claims, nullptr, This->DriverBindingHandle, controller,
                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                 EFI_DEVICE_PATH_PROTOCOL*) {
    auto* self = reinterpret_cast<FakeDriver*>(This);
    VOID* interface = nullptr;
    // The BY_DRIVER open makes this driver the controller's manager. The agent is the binding
    // handle, and Stop must close with the same protocol, agent and controller to match this
    // record.
    return Bs()->OpenProtocol(controller, self->claims, &interface, This->DriverBindingHandle, controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    auto* self = reinterpret_cast<FakeDriver*>(This);
    if (EFI_ERROR(self->stopStatus)) return self->stopStatus;
    ++self->stops;
    return Bs()->CloseProtocol(controller, self->claims, This->DriverBindingHandle, controller);
  }
};

// An image is played by an ordinary handle that carries one marker protocol. The marker keeps the
// handle in existence while bindings come and go, and it adds one to each protocol count taken on
// an image handle.
class BindingsTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    driver_hooks::Reset();
    imageA_ = NewHandle(&markerA_);
    imageB_ = NewHandle(&markerB_);
  }
  void TearDown() override {
    // The markers come off last, since a handle vanishes with its final protocol, and before the
    // platform they live in is torn down.
    EXPECT_EQ(bs()->UninstallProtocolInterface(imageA_, &kExtraGuid, &markerA_), EFI_SUCCESS);
    EXPECT_EQ(bs()->UninstallProtocolInterface(imageB_, &kExtraGuid, &markerB_), EFI_SUCCESS);
    driver_hooks::Reset();
    PlatformTest::TearDown();
  }
  EFI_HANDLE NewHandle(int* marker) {
    // A null handle asks the firmware to create a new one.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&handle, &kExtraGuid, EFI_NATIVE_INTERFACE, marker), EFI_SUCCESS);
    return handle;
  }
  bool Carries(EFI_HANDLE handle, const EFI_GUID& guid) {
    VOID* interface = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(handle, &guid, &interface));
  }
  // Returns 0 when the query fails. The firmware allocates the GUID array, so it is freed here
  // once the count is known.
  UINTN ProtocolCount(EFI_HANDLE handle) {
    EFI_GUID** guids = nullptr;
    UINTN count = 0;
    if (EFI_ERROR(bs()->ProtocolsPerHandle(handle, &guids, &count))) return 0;
    (void)bs()->FreePool(guids);
    return count;
  }

  int markerA_ = 0, markerB_ = 0, extra_ = 0;
  EFI_HANDLE imageA_ = nullptr, imageB_ = nullptr;
};

// Each row does a full install and undo under its own switches. For kNameOnly with names passed,
// the new handle holds the binding and the first name, so the count is 1 + 1 + 0 = 2. The last row
// shows that an allowed name still needs a non-null pointer.
TEST_F(BindingsTest, InstallsTheBindingAndOnlyTheNamesTheSwitchesAllow) {
  struct Row {
    const char* name;
    const DRIVER_IMAGE_CONSTANTS* constants;
    bool passNames;
    bool name1, name2;
  } rows[] = {
      {"both switched off (this build)", &kNamesOff, true, false, false},
      {"name protocol on", &kNameOnly, true, true, false},
      {"name-2 protocol on", &kName2Only, true, false, true},
      {"both on", &kNamesOn, true, true, true},
      {"both on but none given", &kNamesOn, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Running the constructors again swaps the active constants, which both the install and the
    // undo below read.
    RunLibraryConstructors(imageA_, st(), *row.constants);
    FakeDriver driver;
    EXPECT_EQ(InstallBindingAndNames(imageA_, st(), &driver.binding, nullptr, row.passNames ? &driver.name : nullptr,
                                     row.passNames ? &driver.name2 : nullptr),
              EFI_SUCCESS);
    EFI_HANDLE handle = driver.binding.DriverBindingHandle;
    ASSERT_NE(handle, nullptr);  // created and written back
    EXPECT_EQ(driver.binding.ImageHandle, imageA_);
    EXPECT_TRUE(Carries(handle, EFI_DRIVER_BINDING_PROTOCOL_GUID));
    EXPECT_EQ(Carries(handle, EFI_COMPONENT_NAME_PROTOCOL_GUID), row.name1);
    EXPECT_EQ(Carries(handle, EFI_COMPONENT_NAME2_PROTOCOL_GUID), row.name2);
    EXPECT_EQ(ProtocolCount(handle), 1u + row.name1 + row.name2);

    // The undo names exactly what is there, together with one more interface.
    ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &kExtraGuid, EFI_NATIVE_INTERFACE, &extra_), EFI_SUCCESS);
    EXPECT_EQ(UninstallBindingAndNames(&driver.binding, row.passNames ? &driver.name : nullptr,
                                       row.passNames ? &driver.name2 : nullptr, &kExtraGuid, &extra_),
              EFI_SUCCESS);
    // The handle disappears with its last protocol, so this proves that the undo left nothing
    // behind.
    EXPECT_FALSE(platform().handles().IsHandle(handle));
  }
}

TEST_F(BindingsTest, InstallOnAGivenHandleAndAnUndoThatCannotCompleteChangesNothing) {
  RunLibraryConstructors(imageA_, st(), kNamesOn);
  FakeDriver driver;
  ASSERT_EQ(InstallBindingAndNames(imageA_, st(), &driver.binding, imageA_, &driver.name, &driver.name2),
            EFI_SUCCESS);
  EXPECT_EQ(driver.binding.DriverBindingHandle, imageA_);
  // Marker, binding and both names make four.
  EXPECT_EQ(ProtocolCount(imageA_), 4u);
  // A second binding on the same handle is refused by the firmware.
  FakeDriver again;
  // No names are passed, so the refusal comes from the binding protocol alone, already present on
  // this handle.
  EXPECT_EQ(InstallBindingAndNames(imageA_, st(), &again.binding, imageA_, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // The extra interface is not installed: the single call refuses it all.
  EXPECT_EQ(UninstallBindingAndNames(&driver.binding, &driver.name, &driver.name2, &kDeviceGuid, &extra_),
            EFI_INVALID_PARAMETER);
  // Still four: the firmware put back whatever it had removed before it reached the missing
  // protocol.
  EXPECT_EQ(ProtocolCount(imageA_), 4u);
  EXPECT_EQ(UninstallBindingAndNames(&driver.binding, &driver.name, &driver.name2, nullptr, nullptr), EFI_SUCCESS);
  // Only the marker remains.
  EXPECT_EQ(ProtocolCount(imageA_), 1u);
}

TEST_F(BindingsTest, UnloadDisconnectsAndRemovesEveryBindingOfTheImageOnly) {
  RunLibraryConstructors(imageA_, st(), kNamesOn);
  // One binding sits on the image's own handle, one on a handle of its own, and one belongs to
  // another image. The first two must go and the third must stay.
  FakeDriver onImage, onOwnHandle, otherImage;
  onImage.claims = &kDeviceGuid;
  ASSERT_EQ(InstallBindingAndNames(imageA_, st(), &onImage.binding, imageA_, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(InstallBindingAndNames(imageA_, st(), &onOwnHandle.binding, nullptr, &onOwnHandle.name,
                                   &onOwnHandle.name2),
            EFI_SUCCESS);
  ASSERT_EQ(InstallBindingAndNames(imageB_, st(), &otherImage.binding, imageB_, nullptr, nullptr), EFI_SUCCESS);
  // Copied now to check after the unload that this handle no longer exists.
  EFI_HANDLE ownHandle = onOwnHandle.binding.DriverBindingHandle;

  int device = 0;
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&controller, &kDeviceGuid, EFI_NATIVE_INTERFACE, &device), EFI_SUCCESS);
  // Only onImage has a claim, so it is the one driver this connect starts.
  ASSERT_EQ(bs()->ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Taken while the driver's BY_DRIVER open is in place. A lower count after the unload shows that
  // the open was closed.
  const UINTN opensWhileStarted = platform().handles().OpenCount();

  EXPECT_EQ(UnloadAllBindingsOfImage(imageA_), EFI_SUCCESS);
  EXPECT_EQ(onImage.stops, 1);
  EXPECT_LT(platform().handles().OpenCount(), opensWhileStarted);
  EXPECT_FALSE(Carries(imageA_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_FALSE(platform().handles().IsHandle(ownHandle));  // binding and both names gone
  EXPECT_TRUE(Carries(imageB_, EFI_DRIVER_BINDING_PROTOCOL_GUID));

  // The unload rightly left this binding, but the driver is a local object, so it must leave the
  // database before it goes out of scope.
  EXPECT_EQ(bs()->UninstallProtocolInterface(imageB_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &otherImage.binding),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(controller, &kDeviceGuid, &device), EFI_SUCCESS);
}

// A binding that stays installed would outlive the image's code, so a
// refused uninstall must fail the unload instead of being reported as done.
TEST_F(BindingsTest, UnloadFailsWhileABindingCannotBeRemoved) {
  RunLibraryConstructors(imageA_, st(), kNamesOff);
  FakeDriver driver, holder;
  ASSERT_EQ(InstallBindingAndNames(imageA_, st(), &driver.binding, imageA_, nullptr, nullptr), EFI_SUCCESS);
  // Another driver holds the binding interface and refuses to stop.
  holder.claims = &EFI_DRIVER_BINDING_PROTOCOL_GUID;
  // To uninstall an interface held BY_DRIVER, the firmware first has to stop its holder. This
  // error makes that stop fail, and with it the uninstall.
  holder.stopStatus = EFI_DEVICE_ERROR;
  ASSERT_EQ(InstallBindingAndNames(imageB_, st(), &holder.binding, imageB_, nullptr, nullptr), EFI_SUCCESS);
  VOID* interface = nullptr;
  // The agent is the handle that carries the holder's binding, so the firmware reaches holder's
  // Stop. The controller is imageA_ itself, matching what Stop later closes.
  ASSERT_EQ(bs()->OpenProtocol(imageA_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface, imageB_, imageA_,
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  EXPECT_TRUE(EFI_ERROR(UnloadAllBindingsOfImage(imageA_)));
  EXPECT_TRUE(Carries(imageA_, EFI_DRIVER_BINDING_PROTOCOL_GUID));

  // Once the holder agrees to stop, the same unload goes through. It can be repeated because the
  // failed attempt left the binding installed with its ImageHandle intact.
  holder.stopStatus = EFI_SUCCESS;
  EXPECT_EQ(UnloadAllBindingsOfImage(imageA_), EFI_SUCCESS);
  EXPECT_FALSE(Carries(imageA_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  EXPECT_EQ(bs()->UninstallProtocolInterface(imageB_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &holder.binding),
            EFI_SUCCESS);
}

TEST_F(BindingsTest, UnloadWithoutMemoryForTheHandleListReportsIt) {
  RunLibraryConstructors(imageA_, st(), kNamesOff);
  FakeDriver driver;
  ASSERT_EQ(InstallBindingAndNames(imageA_, st(), &driver.binding, imageA_, nullptr, nullptr), EFI_SUCCESS);
  // Makes the allocation for the handle list fail, which is the first thing the unload needs.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(UnloadAllBindingsOfImage(imageA_), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Carries(imageA_, EFI_DRIVER_BINDING_PROTOCOL_GUID));
  // The failed call changed nothing, so a second one finds the binding and removes it.
  EXPECT_EQ(UnloadAllBindingsOfImage(imageA_), EFI_SUCCESS);
}

}  // namespace
