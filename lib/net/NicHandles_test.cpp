/*
 * Creates managed network children on a hosted port and checks the look-ups that lead from a
 * child, a VLAN device or the port to the handles behind them. The fixture sets the library
 * globals and supplies the image handle that acts as agent. A test that makes a child closes its
 * own opens and drops the child before it ends.
 */
#include "lib/net/NicHandles.h"

#include "lib/net/NetTestFixture.h"
#include "lib/net/ServiceChild.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace {

class NicHandlesTest : public net_test::NetTest {};

TEST_F(NicHandlesTest, ServiceChildrenComeAndGoThroughTheBinding) {
  hosted::NetworkPort& port = MakePort();
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(MakeServiceChild(port.Handle(), Image(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &child),
            EFI_SUCCESS);
  ASSERT_NE(child, nullptr);
  // The count is read on the port's side, so it shows that the service made the child and not just
  // that a handle was written.
  EXPECT_EQ(port.ManagedNetwork().ChildCount(), 1u);
  VOID* mnp = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &mnp), EFI_SUCCESS);
  EXPECT_EQ(DropServiceChild(port.Handle(), Image(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, child),
            EFI_SUCCESS);
  EXPECT_EQ(port.ManagedNetwork().ChildCount(), 0u);
}

TEST_F(NicHandlesTest, AControllerWithoutTheServiceIsRefusedAtOnce) {
  hosted::NetworkPort& port = MakePort();
  EFI_HANDLE child = nullptr;
  EXPECT_EQ(MakeServiceChild(port.Handle(), Image(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &child),
            EFI_UNSUPPORTED);
  EXPECT_EQ(child, nullptr);
  // The port handle only fills the child argument: the binding fails to open, so DestroyChild is
  // not reached.
  EXPECT_EQ(DropServiceChild(port.Handle(), Image(), &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, port.Handle()),
            EFI_UNSUPPORTED);
}

TEST_F(NicHandlesTest, FindNicControllerTakesTheByDriverOpener) {
  hosted::NetworkPort& port = MakePort();
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(MakeServiceChild(port.Handle(), Image(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &child),
            EFI_SUCCESS);
  EXPECT_EQ(FindNicController(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID), nullptr) << "nobody holds it yet";

  // A look-up open first, then the driver's own: only the second counts.
  VOID* iface = nullptr;
  // The two opens name different controllers, the PCI handle and the port, so the result shows
  // which record was picked. The agent could not separate them, as both use Image().
  ASSERT_EQ(bs()->OpenProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface, Image(), port.PciHandle(),
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->OpenProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface, Image(), port.Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(FindNicController(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID), port.Handle());
  EXPECT_EQ(FindNicController(child, &EFI_DHCP4_PROTOCOL_GUID), nullptr) << "protocol not on the child";

  // A close has to name the same agent and controller as its open, hence one call for each of the
  // two records.
  EXPECT_EQ(bs()->CloseProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, Image(), port.Handle()), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, Image(), port.PciHandle()), EFI_SUCCESS);
  EXPECT_EQ(DropServiceChild(port.Handle(), Image(), &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, child),
            EFI_SUCCESS);
}

TEST_F(NicHandlesTest, FindSimpleNetworkOnTheHandleOrUpItsPath) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(6, 0, {.ownSimpleNetwork = false}), EFI_SUCCESS);
  hosted::VlanDevice& own = *port.FindVlanDevice(5);
  hosted::VlanDevice& shared = *port.FindVlanDevice(6);
  struct Row {
    const char* name;
    EFI_HANDLE service;
    EFI_HANDLE found;
    EFI_SIMPLE_NETWORK_PROTOCOL* snp;
  };
  // VLAN 5 answers with its own protocol, VLAN 6 with the port's, found up its path. The PCI
  // function gives null although the port below it has the protocol, because the search goes
  // towards the root only.
  const Row rows[] = {
      {"port", port.Handle(), port.Handle(), port.SimpleNetworkProtocol()},
      {"VLAN device with its own", own.Handle(), own.Handle(), own.SimpleNetwork()->Protocol()},
      {"VLAN device without", shared.Handle(), port.Handle(), port.SimpleNetworkProtocol()},
      {"PCI function above the port", port.PciHandle(), nullptr, nullptr},
      {"no device path", Image(), nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
    EXPECT_EQ(FindSimpleNetwork(row.service, &snp), row.found);
    EXPECT_EQ(snp, row.snp);
    EXPECT_EQ(FindSimpleNetwork(row.service, nullptr), row.found);
  }
}

}  // namespace
