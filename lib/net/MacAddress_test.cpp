/*
 * Exercises both routes to a port's hardware address and the text made from it. Hosted ports cover
 * the good cases, with and without a simple network to read. For the failures, a hand-made service
 * binding is installed on a fresh handle; its callbacks find their state through gFaulty, which
 * has to be set before the look-up and stay set until it returns. Creations and destructions are
 * counted there, so a leaked child shows up as a non-zero alive.
 */
#include "lib/net/MacAddress.h"

#include <cstring>
#include <string>

#include "lib/base/Pool.h"
#include "lib/net/NetTestFixture.h"
#include "platform/core/Pool.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

using hosted::VlanDeviceOptions;

// A managed-network service whose look-up child goes wrong at a chosen
// step, counting the children still alive.
enum class MnpFault { CreateFails, NoProtocolOnChild, ModeRefused, AddressTooLong };

// Installed on a child before anything else, so that the handle exists even when the
// managed-network protocol is withheld from it.
constexpr EFI_GUID CHILD_MARK_GUID = {0x6d0b2e71, 0x14c3, 0x4f8a, {0xa2, 0x5e, 0x0c, 0x93, 0x41, 0x7b, 0xd8, 0x26}};

// The two protocol tables handed out, with the state their callbacks need. created only grows,
// while alive falls again on each destroy; mark merely gives the marker protocol an address to be
// installed with.
struct FaultyMnpService {
  EFI_SERVICE_BINDING_PROTOCOL binding;
  EFI_MANAGED_NETWORK_PROTOCOL mnp;
  EFI_BOOT_SERVICES* bs;
  MnpFault fault;
  int created;
  int alive;
  int mark;
};
FaultyMnpService* gFaulty = nullptr;

// Installing the marker on a null *child makes the new handle, and the managed network then joins
// it there. CreateFails returns before either step, so both counters stay at 0.
EFI_STATUS EFIAPI FaultyCreate(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE* child) {
  if (gFaulty->fault == MnpFault::CreateFails) return EFI_ACCESS_DENIED;
  EFI_STATUS status =
      gFaulty->bs->InstallProtocolInterface(child, &CHILD_MARK_GUID, EFI_NATIVE_INTERFACE, &gFaulty->mark);
  if (EFI_ERROR(status)) return status;
  if (gFaulty->fault != MnpFault::NoProtocolOnChild) {
    status = gFaulty->bs->InstallProtocolInterface(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                                   &gFaulty->mnp);
    if (EFI_ERROR(status)) return status;
  }
  ++gFaulty->created;
  ++gFaulty->alive;
  return EFI_SUCCESS;
}

// Takes off just what FaultyCreate put on, hence the same test of the fault. With its last
// protocol gone the handle ceases to exist.
EFI_STATUS EFIAPI FaultyDestroy(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE child) {
  if (gFaulty->fault != MnpFault::NoProtocolOnChild) {
    EXPECT_EQ(gFaulty->bs->UninstallProtocolInterface(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &gFaulty->mnp),
              EFI_SUCCESS);
  }
  EXPECT_EQ(gFaulty->bs->UninstallProtocolInterface(child, &CHILD_MARK_GUID, &gFaulty->mark), EFI_SUCCESS);
  --gFaulty->alive;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FaultyModeData(EFI_MANAGED_NETWORK_PROTOCOL*, EFI_MANAGED_NETWORK_CONFIG_DATA*,
                                 EFI_SIMPLE_NETWORK_MODE* mode) {
  if (gFaulty->fault == MnpFault::ModeRefused) return EFI_NO_MEDIA;
  *mode = {};
  mode->HwAddressSize = sizeof(EFI_MAC_ADDRESS) + 1;  // more than the caller's buffer holds
  // The look-up treats this status as success, so the one-byte excess is left for
  // MacAddressOfHandle's own length check to refuse.
  return EFI_NOT_STARTED;
}

// Copies the text before freeing it, so a row can compare and release in one expression.
std::u16string Take(CHAR16* text) {
  std::u16string s = text == nullptr ? u"<null>" : std::u16string(text);
  PoolFree(text);
  return s;
}

class MacAddressTest : public net_test::NetTest {};

TEST_F(MacAddressTest, MacTextOfPortsAndVlanDevices) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(4094, 0, VlanDeviceOptions{.ownSimpleNetwork = false}), EFI_SUCCESS);
  struct Row {
    const char* name;
    EFI_HANDLE handle;
    std::u16string text;
  };
  // The ids appear in hexadecimal, padded to four digits: 100 is 0064 and 4094 is 0FFE. The last
  // device has no simple network of its own, yet its own id must still follow the port's address.
  const Row rows[] = {
      {"plain port", port.Handle(), u"001122AABBCC"},
      {"VLAN 5", port.FindVlanDevice(5)->Handle(), u"001122AABBCC\\0005"},
      {"VLAN 100", port.FindVlanDevice(100)->Handle(), u"001122AABBCC\\0064"},
      {"VLAN device served by the port's simple network", port.FindVlanDevice(4094)->Handle(),
       u"001122AABBCC\\0FFE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16* text = nullptr;
    ASSERT_EQ(MacTextOfHandle(row.handle, Image(), &text), EFI_SUCCESS);
    EXPECT_EQ(Take(text), row.text);
  }
}

TEST_F(MacAddressTest, AddressThroughAManagedNetworkChildWhenNoSimpleNetworkIsReachable) {
  hosted::NetworkPort& port = MakePort({.macAddress = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30}});
  // A handle with nothing but the managed-network service: no simple
  // network of its own and no device path leading to one.
  EFI_HANDLE service = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL* binding = port.ManagedNetwork().ServiceBinding();
  ASSERT_EQ(bs()->InstallProtocolInterface(&service, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, binding),
            EFI_SUCCESS);
  EFI_MAC_ADDRESS address{};
  // The filler makes stray writes visible: after six address bytes, the seventh and eighth must
  // still be 0xEE.
  std::memset(address.Addr, 0xEE, sizeof address.Addr);
  UINTN size = 0;
  EXPECT_EQ(MacAddressOfHandle(service, &address, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  const UINT8 expected[8] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(address.Addr, expected, sizeof expected), 0) << "only the address bytes are written";
  EXPECT_EQ(port.ManagedNetwork().ChildCount(), 0u) << "the look-up child is destroyed";
  EXPECT_EQ(bs()->UninstallProtocolInterface(service, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, binding),
            EFI_SUCCESS);
}

TEST_F(MacAddressTest, AFailedManagedNetworkLookUpLeavesNoChildAndNoBytesWritten) {
  struct Row {
    const char* name;
    MnpFault fault;
    EFI_STATUS status;
    int created;
  };
  // AddressTooLong has no branch in the callbacks: creation and destruction work as usual, and the
  // oversized length is what FaultyModeData reports whenever it does not refuse.
  const Row rows[] = {
      {"child not created", MnpFault::CreateFails, EFI_ACCESS_DENIED, 0},
      {"child without the managed network", MnpFault::NoProtocolOnChild, EFI_UNSUPPORTED, 1},
      {"mode refused", MnpFault::ModeRefused, EFI_NO_MEDIA, 1},
      {"address longer than an EFI_MAC_ADDRESS", MnpFault::AddressTooLong, EFI_DEVICE_ERROR, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FaultyMnpService service{{FaultyCreate, FaultyDestroy}, {}, bs(), row.fault, 0, 0, 0};
    service.mnp.GetModeData = FaultyModeData;
    gFaulty = &service;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                             EFI_NATIVE_INTERFACE, &service.binding),
              EFI_SUCCESS);
    EFI_MAC_ADDRESS address{};
    std::memset(address.Addr, 0xEE, sizeof address.Addr);
    // An arbitrary value that must survive, since the size is written only after the length check
    // has passed.
    UINTN size = 99;
    EXPECT_EQ(MacAddressOfHandle(handle, &address, &size), row.status);
    // Compared before MacTextOfHandle runs, because that call looks the address up again and may
    // create a second child.
    EXPECT_EQ(service.created, row.created);
    EXPECT_EQ(service.alive, 0) << "the look-up child is destroyed";
    EXPECT_EQ(size, 99u);
    for (UINT8 byte : address.Addr) EXPECT_EQ(byte, 0xEE);
    CHAR16* text = nullptr;
    EXPECT_EQ(MacTextOfHandle(handle, Image(), &text), row.status);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(service.alive, 0);
    EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                               &service.binding),
              EFI_SUCCESS);
    // The service is a local of this iteration, so the pointer must not outlive it.
    gFaulty = nullptr;
  }
}

TEST_F(MacAddressTest, AHandleWithoutANetworkPortIsAnError) {
  CHAR16* text = nullptr;
  // The image handle carries no managed-network service binding either, so the fallback's first
  // HandleProtocol supplies the status.
  EXPECT_EQ(MacTextOfHandle(Image(), Image(), &text), EFI_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
}

TEST_F(MacAddressTest, NoRoomForTheTextIsOutOfResources) {
  hosted::NetworkPort& port = MakePort();
  platform().pool().FailAllocation(1);
  CHAR16* text = nullptr;
  EXPECT_EQ(MacTextOfHandle(port.Handle(), Image(), &text), EFI_OUT_OF_RESOURCES);
  // Confirms that the injected failure was really reached and the status is not due to something
  // else.
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  EXPECT_EQ(text, nullptr);
}

}  // namespace
