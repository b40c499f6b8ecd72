/*
 * Exercises the managed-network service the way a driver would, through the service binding and
 * child protocols found on a port's handles. The tests follow a child's mode and configuration,
 * its record as a child controller, the refusal of handles and bindings that do not belong, and
 * teardown with children still alive. The last one binds a small driver to a child, so that
 * removing this child destroys a second one in the middle of the walk over the list.
 */
#include "platform/net/ManagedNetwork.h"

#include <cstring>

#include "testing/NetworkPortFixture.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

using testing_support::NetworkPortTest;

// Lookup helpers for the tests. They return values, so they check with EXPECT: gtest's ASSERT
// macros need a function returning void.
class ManagedNetworkTest : public NetworkPortTest {
 protected:
  EFI_SERVICE_BINDING_PROTOCOL* Binding(EFI_HANDLE handle) {
    void* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    return static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(iface);
  }
  EFI_MANAGED_NETWORK_PROTOCOL* Mnp(EFI_HANDLE child) {
    void* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    return static_cast<EFI_MANAGED_NETWORK_PROTOCOL*>(iface);
  }
  // The opens of the simple network on `handle` that name `child` as controller.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpensFor(EFI_HANDLE handle, EFI_HANDLE child) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs()->OpenProtocolInformation(handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &entries, &count), EFI_SUCCESS);
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> found;
    for (UINTN i = 0; i < count; ++i)
      if (entries[i].ControllerHandle == child) found.push_back(entries[i]);
    // The firmware allocated the array from pool and the caller has to free it, which is why the
    // matching entries are copied out first.
    if (entries != nullptr) {
      EXPECT_EQ(bs()->FreePool(entries), EFI_SUCCESS);
    }
    return found;
  }
};

// Takes one child through unconfigured, configured and reset, checking that the status follows the
// state while the data is filled in regardless.
TEST_F(ManagedNetworkTest, UnconfiguredChildAnswersNotStartedWithTheModeFilled) {
  hosted::NetworkPort& port = MakePort();
  EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(port.Handle());
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = Mnp(child);

  EFI_SIMPLE_NETWORK_MODE mode{};
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(std::memcmp(&mode, port.SimpleNetworkProtocol()->Mode, sizeof mode), 0);
  EXPECT_EQ(mode.HwAddressSize, 6u);
  EXPECT_EQ(mode.CurrentAddress.Addr[5], 0xCC);

  EFI_MANAGED_NETWORK_CONFIG_DATA config{};
  // Nonzero, so that the reset further down shows as a change back to 0.
  config.ProtocolTypeFilter = 0x0800;
  config.EnableBroadcastReceive = TRUE;
  ASSERT_EQ(mnp->Configure(mnp, &config), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_CONFIG_DATA back{};
  EXPECT_EQ(mnp->GetModeData(mnp, &back, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);

  ASSERT_EQ(mnp->Configure(mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(mnp->GetModeData(mnp, &back, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(back.ProtocolTypeFilter, 0);
  // EFI_UNSUPPORTED and not EFI_INVALID_PARAMETER: a reset child is still registered.
  EXPECT_EQ(mnp->Poll(mnp), EFI_UNSUPPORTED);

  ASSERT_EQ(sb->DestroyChild(sb, child), EFI_SUCCESS);
  void* iface = nullptr;
  // The managed-network protocol was the only one the service put on this handle, so the lookup
  // must fail once the child is gone.
  EXPECT_NE(bs()->HandleProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface), EFI_SUCCESS);
}

// The child stays unconfigured, so each call answers EFI_NOT_STARTED and only the mode matters.
// Switching the cable off and on again makes a mode copied once and never refreshed fail one of
// the two checks.
TEST_F(ManagedNetworkTest, ModeDataFollowsTheCable) {
  hosted::NetworkPort& port = MakePort();
  EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(port.Handle());
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = Mnp(child);
  EFI_SIMPLE_NETWORK_MODE mode{};
  port.SetMediaPresent(false);
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_FALSE(mode.MediaPresent);
  port.SetMediaPresent(true);
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_TRUE(mode.MediaPresent);
  ASSERT_EQ(sb->DestroyChild(sb, child), EFI_SUCCESS);
}

TEST_F(ManagedNetworkTest, ChildIsRecordedAsAChildOfTheSimpleNetwork) {
  hosted::NetworkPort& port = MakePort();
  EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(port.Handle());
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  auto opens = OpensFor(port.Handle(), child);
  // An ASSERT, because the next lines index the first entry.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EXPECT_EQ(opens[0].AgentHandle, port.DriverHandle());

  ASSERT_EQ(sb->DestroyChild(sb, child), EFI_SUCCESS);
  // The child handle no longer exists here; OpensFor merely compares its value with the recorded
  // controllers.
  EXPECT_TRUE(OpensFor(port.Handle(), child).empty());
}

// A port and its VLAN device each have a service of their own, which gives a genuine child that
// belongs to the other service.
TEST_F(ManagedNetworkTest, DestroyChildRefusesWhatIsNotItsChild) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(7), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(port.Handle());
  EFI_SERVICE_BINDING_PROTOCOL* vlanSb = Binding(port.FindVlanDevice(7)->Handle());
  EFI_HANDLE vlanChild = nullptr;
  ASSERT_EQ(vlanSb->CreateChild(vlanSb, &vlanChild), EFI_SUCCESS);

  EXPECT_EQ(sb->DestroyChild(sb, nullptr), EFI_INVALID_PARAMETER);
  // The port handle carries the service binding but no managed-network child protocol, so the
  // protocol lookup fails. The VLAN child below passes that lookup and is refused for its owner
  // instead.
  EXPECT_EQ(sb->DestroyChild(sb, port.Handle()), EFI_UNSUPPORTED);
  EXPECT_EQ(sb->DestroyChild(sb, vlanChild), EFI_INVALID_PARAMETER);
  // The copy has the same function pointers at a different address. The registry goes by address,
  // so both calls through it fail before they look at the handle.
  EFI_SERVICE_BINDING_PROTOCOL copy = *sb;
  EFI_HANDLE ignored = nullptr;
  EXPECT_EQ(copy.CreateChild(&copy, &ignored), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.DestroyChild(&copy, vlanChild), EFI_INVALID_PARAMETER);
  EXPECT_EQ(sb->CreateChild(sb, nullptr), EFI_INVALID_PARAMETER);

  // The refused child is intact and still goes through its own service.
  EFI_MANAGED_NETWORK_PROTOCOL* mnp = Mnp(vlanChild);
  EFI_SIMPLE_NETWORK_MODE mode{};
  EXPECT_EQ(mnp->GetModeData(mnp, nullptr, &mode), EFI_NOT_STARTED);
  EXPECT_EQ(vlanSb->DestroyChild(vlanSb, vlanChild), EFI_SUCCESS);
}

// Nobody destroys these two children, so taking down the port has to remove both, the VLAN
// device's before the port's own.
TEST_F(ManagedNetworkTest, ChildrenLeftBehindGoWithThePort) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(9), EFI_SUCCESS);
  for (EFI_HANDLE h : {port.Handle(), port.FindVlanDevice(9)->Handle()}) {
    EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(h);
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(sb->CreateChild(sb, &child), EFI_SUCCESS);
  }
  // Counts the port's own child; the other is listed by the VLAN device's service.
  EXPECT_EQ(port.ManagedNetwork().ChildCount(), 1u);
  DestroyPorts();
  ExpectNothingHeld();
}

// A driver that manages one managed-network child as its controller and,
// when stopped, destroys a helper child it made from the same service.
struct ChildBoundDriver {
  // Static because the driver binding calls receive no context for it. The values outlast a test,
  // so a test using the driver must set them again first.
  static inline EFI_HANDLE managed = nullptr;
  static inline EFI_HANDLE helper = nullptr;
  static inline EFI_SERVICE_BINDING_PROTOCOL* service = nullptr;
  static inline EFI_STATUS helperDestroyed = EFI_NOT_STARTED;

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    return controller == managed ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  // Opening BY_DRIVER makes this driver the child's manager, so uninstalling the child's protocol
  // has the firmware call Stop.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    void* iface = nullptr;
    return hosted::Platform::Current().BootServices()->OpenProtocol(
        controller, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface, This->DriverBindingHandle, controller,
        EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    (void)hosted::Platform::Current().BootServices()->CloseProtocol(controller, &EFI_MANAGED_NETWORK_PROTOCOL_GUID,
                                                                    This->DriverBindingHandle, controller);
    // Runs while the service is still inside DestroyChild for the managed child. The result is
    // kept for the test to check, since Stop itself reports success either way.
    helperDestroyed = service->DestroyChild(service, helper);
    return EFI_SUCCESS;
  }
};

TEST_F(ManagedNetworkTest, AChildWhoseRemovalDestroysAnotherStillLeavesTheListSound) {
  hosted::NetworkPort& port = MakePort();
  EFI_SERVICE_BINDING_PROTOCOL* sb = Binding(port.Handle());
  ChildBoundDriver::service = sb;
  // CreateChild reads the handle it is given, and null is what requests a new one.
  ChildBoundDriver::helper = ChildBoundDriver::managed = nullptr;
  ChildBoundDriver::helperDestroyed = EFI_NOT_STARTED;
  // The order counts: helper takes position 0 and managed position 1, so the walk from the newest
  // meets the bound child first.
  ASSERT_EQ(sb->CreateChild(sb, &ChildBoundDriver::helper), EFI_SUCCESS);
  ASSERT_EQ(sb->CreateChild(sb, &ChildBoundDriver::managed), EFI_SUCCESS);

  EFI_DRIVER_BINDING_PROTOCOL binding{ChildBoundDriver::Supported, ChildBoundDriver::Start, ChildBoundDriver::Stop,
                                      0x10, nullptr, nullptr};
  EFI_HANDLE driver = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &binding),
            EFI_SUCCESS);
  // Filled in once the handle exists and before connecting, because Start and Stop name
  // DriverBindingHandle as the agent of their open and close.
  binding.ImageHandle = binding.DriverBindingHandle = driver;
  ASSERT_EQ(bs()->ConnectController(ChildBoundDriver::managed, nullptr, nullptr, FALSE), EFI_SUCCESS);

  // The newest child goes first; its driver's Stop takes the older one with
  // it, so the walk must not reach past the shortened list.
  EXPECT_EQ(port.ManagedNetwork().DestroyAllChildren(), EFI_SUCCESS);
  EXPECT_EQ(ChildBoundDriver::helperDestroyed, EFI_SUCCESS);
  // Position 1 removed both children, so position 0 had to be skipped.
  EXPECT_EQ(port.ManagedNetwork().ChildCount(), 0u);
  // The binding lives on this function's stack, so it must leave the handle database before the
  // test returns.
  ASSERT_EQ(bs()->UninstallProtocolInterface(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding), EFI_SUCCESS);
}

}  // namespace
