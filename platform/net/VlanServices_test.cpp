// TCP4 and DHCP4 services of hosted VLAN devices: a port that gives its
// VLAN devices services puts both service bindings on each device's handle,
// over the host's 802.1Q interface of the port's link, and takes them off
// with the device. On a private network with dnsmasq on VLAN 100 only, the
// VLAN device leases an address there (so its frames left tagged) and the
// untagged port is not answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Events.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/DnsmasqPortFixture.h"
#include "testing/NetworkPortFixture.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Tcp4.h"
#include "uefi/protocol/VlanConfig.h"

namespace {

using testing_support::AddressText;

bool Has(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle, const EFI_GUID& guid) {
  VOID* iface = nullptr;
  return bs->HandleProtocol(handle, &guid, &iface) == EFI_SUCCESS;
}

// The tests add and remove their VLAN devices through the protocol on the port's handle, as a
// firmware client would, and not by calling the port directly.
EFI_VLAN_CONFIG_PROTOCOL* VlanConfigOf(EFI_BOOT_SERVICES* bs, hosted::NetworkPort& port) {
  VOID* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(port.Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  return static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(iface);
}

class VlanServicesTest : public testing_support::NetworkPortTest {};

// Runs one scenario per row: make a port, add VLAN 100, look at the device's handle and links,
// remove the VLAN, tear the port down. Rows share the fixture, so a row must leave nothing behind
// for the next one.
TEST_F(VlanServicesTest, EachVlanDeviceCarriesItsOwnServicesOverThe8021qInterface) {
  struct Row {
    const char* name;
    hosted::NetworkPortOptions options;
    const char* link;  // null: no services
  };
  hosted::NetworkPortOptions none, linked, unlinked;
  // The VLAN options below leave `portLink` unset, so the device's link comes from this DHCP4
  // link: interface "eth7" with VLAN 100 gives "eth7.100".
  linked.dhcp4 = hosted::Dhcp4ServiceOptions{.link = {"eth7", "/run/netns/x"}};
  linked.vlanServices = hosted::VlanServiceOptions{};
  // With no DHCP4 service there is no interface to derive a name from; the services are still
  // expected, with an empty interface name.
  unlinked.vlanServices = hosted::VlanServiceOptions{};
  const Row rows[] = {{"no VLAN services asked for", none, nullptr},
                      {"a port on host link eth7", linked, "eth7.100"},
                      {"a port without a host link", unlinked, ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::NetworkPort& port = MakePort(row.options);
    EFI_VLAN_CONFIG_PROTOCOL* vlan = VlanConfigOf(bs(), port);
    ASSERT_EQ(vlan->Set(vlan, 100, 2), EFI_SUCCESS);
    hosted::VlanDevice* device = port.FindVlanDevice(100);
    ASSERT_NE(device, nullptr);
    // A null link and an empty one differ: null expects neither binding on the handle, "" expects
    // both bindings but no interface under them.
    const bool services = row.link != nullptr;
    EXPECT_EQ(Has(bs(), device->Handle(), EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID), services);
    EXPECT_EQ(Has(bs(), device->Handle(), EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID), services);
    EXPECT_FALSE(Has(bs(), port.Handle(), EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID)) << "the port's own is another's";
    if (services) {
      ASSERT_TRUE(device->Link().has_value());
      EXPECT_EQ(device->Link()->interface, row.link);
      ASSERT_NE(device->Tcp4()->Link(), nullptr);
      EXPECT_EQ(device->Tcp4()->Link()->interface, row.link);
      EXPECT_EQ(device->Dhcp4()->Options().link.interface, row.link);
      // A child of each, left for the device's removal to take.
      EFI_HANDLE tcpChild = nullptr, dhcpChild = nullptr;
      ASSERT_EQ(device->Tcp4()->Binding()->CreateChild(device->Tcp4()->Binding(), &tcpChild), EFI_SUCCESS);
      ASSERT_EQ(device->Dhcp4()->Binding()->CreateChild(device->Dhcp4()->Binding(), &dhcpChild), EFI_SUCCESS);
    }
    ASSERT_EQ(vlan->Remove(vlan, 100), EFI_SUCCESS);
    EXPECT_EQ(port.FindVlanDevice(100), nullptr);
    // The port goes before the check, so that what ExpectNothingHeld finds cannot be the port's
    // own installations, and the next row starts without it.
    DestroyPorts();
    ExpectNothingHeld();
  }
}

class VlanDhcpTest : public testing_support::DhcpNetworkPortTest {
 protected:
  void SetUp() override {
    DhcpNetworkPortTest::SetUp();
    // A skip in the base SetUp merely returns here, so without this test the VLAN would be added
    // to a network that was not set up.
    if (IsSkipped()) return;
    ASSERT_TRUE(network_->AddVlan(100)) << network_->Reason();
    RecordProperty("vlan", network_->VlanTagged() ? "802.1Q" : "veth pair under the VLAN's names");
  }

  // A DHCP4 child of `handle`'s service, configured with no options; the
  // answer of Start.
  EFI_STATUS Lease(EFI_HANDLE handle, EFI_DHCP4_MODE_DATA* mode) {
    VOID* sb = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &sb), EFI_SUCCESS);
    auto* binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(sb);
    EFI_HANDLE child = nullptr;
    EXPECT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    VOID* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(child, &EFI_DHCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    auto* dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(iface);
    EFI_DHCP4_CONFIG_DATA config{};
    EXPECT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    // With a null event Start blocks until the exchange has succeeded or failed, so the status is
    // final here.
    EFI_STATUS status = dhcp->Start(dhcp, nullptr);
    // The mode data has to be read before Stop and Configure(nullptr), which give the lease up and
    // reset the state the caller wants to look at.
    EXPECT_EQ(dhcp->GetModeData(dhcp, mode), EFI_SUCCESS);
    (void)dhcp->Stop(dhcp);
    (void)dhcp->Configure(dhcp, nullptr);
    EXPECT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
    return status;
  }
};

TEST_F(VlanDhcpTest, TheVlanDeviceLeasesOnItsVlanWhereTheUntaggedPortIsNotAnswered) {
  ASSERT_TRUE(network_->StartDnsmasqOnVlan(100)) << network_->DnsmasqLog();
  hosted::NetworkPort& port = MakePort({.dhcp4 = hosted::Dhcp4ServiceOptions{.link = network_->ClientLink()},
                                        .vlanServices = hosted::VlanServiceOptions{}});
  EFI_VLAN_CONFIG_PROTOCOL* vlan = VlanConfigOf(bs(), port);
  ASSERT_EQ(vlan->Set(vlan, 100, 0), EFI_SUCCESS);
  hosted::VlanDevice* device = port.FindVlanDevice(100);
  ASSERT_NE(device, nullptr);

  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(Lease(device->Handle(), &mode), EFI_SUCCESS) << network_->DnsmasqLog();
  EXPECT_EQ(mode.State, Dhcp4Bound);
  const std::string address = AddressText(mode.ClientAddress);
  EXPECT_EQ(address.rfind("10.78.0.5", 0), 0u) << address;
  EXPECT_EQ(AddressText(mode.ServerAddress), network_->VlanServerAddress(100));
  // The host's own view must agree: the leased address sits on the VLAN interface with the /24 of
  // the server's mask, 255.255.255.0.
  EXPECT_EQ(network_->ClientAddresses("dcli.100"), std::vector<std::string>{address + "/24"});
  EXPECT_TRUE(network_->ClientAddresses().empty()) << "nothing on the untagged interface";

  // The port's own DHCP4 service runs over "dcli" itself, where no dnsmasq is bound, so the same
  // steps must end without a lease.
  EFI_DHCP4_MODE_DATA untagged{};
  EXPECT_NE(Lease(port.Handle(), &untagged), EFI_SUCCESS) << "no server answers untagged frames";
  EXPECT_NE(untagged.State, Dhcp4Bound);

  // The lease's address goes with the VLAN device.
  ASSERT_EQ(vlan->Remove(vlan, 100), EFI_SUCCESS);
  EXPECT_TRUE(network_->ClientAddresses("dcli.100").empty());
}

}  // namespace
