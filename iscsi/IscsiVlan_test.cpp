// The loaded IscsiInitiator image on a VLAN device with the TCP4 and DHCP4
// services the platform gives it, as a firmware network stack does: a VLAN
// made through the port's VLAN configuration is a port of its own, whose
// settings are stored under its MAC-plus-VLAN name; the driver logs in over
// it, its boot table names the VLAN, and removing the VLAN stops the driver
// there and drops it from the table.
#include <gtest/gtest.h>

#include "iscsi/IscsiDriverTestFixture.h"
#include "uefi/protocol/VlanConfig.h"

namespace {

using driver_test::HostedNic;
using driver_test::IscsiDriverTest;
using driver_test::Pattern;
using driver_test::ScsiRequest;

class IscsiVlanTest : public IscsiDriverTest {};

TEST_F(IscsiVlanTest, TheDriverBootsOverAVlanDeviceWithServicesOfItsOwn) {
  hosted::testing::IscsiTestTarget& target = StartTarget();
  const std::vector<UINT8> blocks = Pattern(1024, 0x5A);
  target.FillDisk(0, blocks);
  hosted::NetworkPortOptions options;
  options.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  options.vlanServices = hosted::VlanServiceOptions{};
  HostedNic& nic = AddNic(options);
  VOID* iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(nic.Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto* vlan = static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(iface);
  ASSERT_EQ(vlan->Set(vlan, 100, 0), EFI_SUCCESS);
  EFI_HANDLE device = nic.port->FindVlanDevice(100)->Handle();
  StoreInitiatorName();
  ConfigureForTarget(device, 2);
  LoadDriverImage();

  ASSERT_EQ(bs()->ConnectController(device, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = PassThruOf(device);
  ASSERT_NE(pt, nullptr) << "the driver logged in over the VLAN device";
  EXPECT_EQ(PassThruOf(nic.Handle()), nullptr) << "the port itself was not connected";
  UINT8 id[TARGET_MAX_BYTES] = {};
  ScsiRequest read = ScsiRequest::Read10(0, 2);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pt->PassThru(pt, id, 0, read.Packet(), nullptr), EFI_SUCCESS);
    if (read.packet.TargetStatus == 0) break;  // the power-on unit attention first
    read = ScsiRequest::Read10(0, 2);
  }
  EXPECT_EQ(read.data, blocks);
  const testing_support::IbftDecoded table = DecodedIbft();
  ASSERT_TRUE(table.ok) << table.error;
  EXPECT_NE(table.Text().find("iface.vlan_id = 100"), std::string::npos) << table.Text();

  ASSERT_EQ(vlan->Remove(vlan, 100), EFI_SUCCESS);
  EXPECT_TRUE(Ibfts().empty()) << "the VLAN's port left the table with it";
}

}  // namespace
