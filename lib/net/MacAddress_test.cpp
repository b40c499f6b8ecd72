#include "lib/net/MacAddress.h"

#include <cstring>
#include <string>

#include "lib/base/Pool.h"
#include "lib/net/NetTestFixture.h"
#include "platform/Pool.h"

namespace {

using hosted::VlanDeviceOptions;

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

TEST_F(MacAddressTest, AHandleWithoutANetworkPortIsAnError) {
  CHAR16* text = nullptr;
  EXPECT_EQ(MacTextOfHandle(Image(), Image(), &text), EFI_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
}

TEST_F(MacAddressTest, NoRoomForTheTextIsOutOfResources) {
  hosted::NetworkPort& port = MakePort();
  platform().pool().FailAllocation(1);
  CHAR16* text = nullptr;
  EXPECT_EQ(MacTextOfHandle(port.Handle(), Image(), &text), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  EXPECT_EQ(text, nullptr);
}

}  // namespace
