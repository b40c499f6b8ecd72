/*
 * Builds VLAN devices on hosted ports and checks both directions: from a handle to its id, and
 * from a port and an id to the handle. Both go by device paths, so the cases include handles
 * without a path, a malformed path, another port's VLAN and a failed allocation.
 */
#include "lib/net/Vlan.h"

#include "lib/net/NetTestFixture.h"

namespace {

class VlanTest : public net_test::NetTest {};

TEST_F(VlanTest, VlanIdComesFromTheDevicePath) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(4094), EFI_SUCCESS);
  EXPECT_EQ(VlanIdOfHandle(port.Handle()), 0);
  EXPECT_EQ(VlanIdOfHandle(port.PciHandle()), 0);
  EXPECT_EQ(VlanIdOfHandle(port.FindVlanDevice(5)->Handle()), 5);
  // 4094 is 0x0FFE and needs both id bytes; reading just the low one would give 254.
  EXPECT_EQ(VlanIdOfHandle(port.FindVlanDevice(4094)->Handle()), 4094);
  EXPECT_EQ(VlanIdOfHandle(Image()), 0) << "no device path";
}

TEST_F(VlanTest, AMalformedPathEndsTheWalk) {
  // A node that claims to be shorter than its header, before any VLAN node.
  UINT8 path[] = {0x03, 0x0B, 0x02, 0x00, 0x03, 0x14, 0x06, 0x00, 0x05, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, path),
            EFI_SUCCESS);
  // This zero comes from the length check, which stops the walk before it gets to the VLAN node.
  EXPECT_EQ(VlanIdOfHandle(handle), 0);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path), EFI_SUCCESS);
}

TEST_F(VlanTest, FindVlanHandleFindsOnlyThatDevice) {
  hosted::NetworkPort& port = MakePort();
  hosted::NetworkPort& other = MakePort({.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCD}, .pciDevice = 1});
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  ASSERT_EQ(other.AddVlanDevice(7), EFI_SUCCESS);
  EXPECT_EQ(FindVlanHandle(port.Handle(), 5), port.FindVlanDevice(5)->Handle());
  EXPECT_EQ(FindVlanHandle(port.Handle(), 100), port.FindVlanDevice(100)->Handle());
  // The firmware search can still match the port here, but the VLAN node left over in the
  // remaining path turns that into null.
  EXPECT_EQ(FindVlanHandle(port.Handle(), 6), nullptr) << "no such VLAN: the port itself does not count";
  EXPECT_EQ(FindVlanHandle(port.Handle(), 7), nullptr) << "another port's VLAN";
  EXPECT_EQ(FindVlanHandle(Image(), 5), nullptr) << "no device path";
  ASSERT_EQ(port.RemoveVlanDevice(5), EFI_SUCCESS);
  EXPECT_EQ(FindVlanHandle(port.Handle(), 5), nullptr);
}

TEST_F(VlanTest, FindVlanHandleLeavesNothingBehindWhenMemoryRunsOut) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  platform().pool().FailAllocation(1);
  EXPECT_EQ(FindVlanHandle(port.Handle(), 5), nullptr);
  // VLAN 5 exists, so the look-up would otherwise succeed; this confirms that the injected failure
  // caused the null.
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
}

}  // namespace
