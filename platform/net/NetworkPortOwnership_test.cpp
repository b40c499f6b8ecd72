// Who holds a hosted port: the NIC driver holds the PCI function's PCI I/O
// and the managed-network layer the port's simple network, both BY_DRIVER,
// so another driver is refused them, and taking the port down runs the Stop
// of every driver on it, from the top.
#include <memory>
#include <vector>

#include "platform/core/HandleDatabase.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/NetworkPortTestConsumer.h"
#include "platform/net/Tcp4Service.h"
#include "testing/NetworkPortFixture.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

using testing_support::NetworkPortTest;

std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle,
                                                       const EFI_GUID& guid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> list;
  if (EFI_ERROR(bs->OpenProtocolInformation(handle, &guid, &entries, &count))) return list;
  list.assign(entries, entries + count);
  if (entries != nullptr) (void)bs->FreePool(entries);
  return list;
}

using testing_support::Consumer;

class PortOwnershipTest : public NetworkPortTest {
 protected:
  void SetUp() override {
    NetworkPortTest::SetUp();
    Consumer::Reset();
    ASSERT_EQ(bs()->InstallProtocolInterface(&driver_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &binding_),
              EFI_SUCCESS);
    binding_.ImageHandle = binding_.DriverBindingHandle = driver_;
  }
  void TearDown() override {
    Consumer::refuseStop = false;
    DestroyPorts();
    EXPECT_EQ(bs()->UninstallProtocolInterface(driver_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_), EFI_SUCCESS);
    NetworkPortTest::TearDown();
  }
  bool Live(EFI_HANDLE handle) { return platform().handles().IsHandle(handle); }
  bool Carries(EFI_HANDLE handle, const EFI_GUID& guid) {
    void* iface = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(handle, &guid, &iface));
  }

  EFI_DRIVER_BINDING_PROTOCOL binding_{Consumer::Supported, Consumer::Start, Consumer::Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE driver_ = nullptr;
};

TEST_F(PortOwnershipTest, ThePortsOwnDriversHoldWhatFirmwaresWouldAndAnotherDriverIsRefused) {
  hosted::NetworkPort& port = MakePort();
  struct Hold {
    const char* name;
    EFI_HANDLE handle;
    const EFI_GUID* protocol;
    EFI_HANDLE agent, controller;
  };
  const Hold holds[] = {
      {"the NIC driver holds the PCI I/O", port.PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, port.NicDriverHandle(),
       port.PciHandle()},
      {"the managed-network layer holds the simple network", port.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID,
       port.DriverHandle(), port.Handle()},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    int byDriver = 0;
    for (const auto& o : Opens(bs(), h.handle, *h.protocol)) {
      if ((o.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0) continue;
      ++byDriver;
      EXPECT_EQ(o.AgentHandle, h.agent);
      EXPECT_EQ(o.ControllerHandle, h.controller);
    }
    EXPECT_EQ(byDriver, 1);
    // Each holder carries a driver binding, so the driver model can stop it.
    EFI_DRIVER_BINDING_PROTOCOL* binding = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(h.agent, &EFI_DRIVER_BINDING_PROTOCOL_GUID, reinterpret_cast<void**>(&binding)),
              EFI_SUCCESS);
    EXPECT_EQ(binding->DriverBindingHandle, h.agent);

    void* iface = nullptr;
    EXPECT_EQ(bs()->OpenProtocol(h.handle, h.protocol, &iface, driver_, h.handle, EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_ACCESS_DENIED);
    EXPECT_EQ(bs()->OpenProtocol(h.handle, h.protocol, &iface, driver_, h.handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS)
        << "looking is still allowed";
    EXPECT_EQ(bs()->CloseProtocol(h.handle, h.protocol, driver_, h.handle), EFI_SUCCESS);
  }
  // The port is the PCI function's child, recorded by the NIC driver.
  bool child = false;
  for (const auto& o : Opens(bs(), port.PciHandle(), EFI_PCI_IO_PROTOCOL_GUID))
    child = child || (o.Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER && o.AgentHandle == port.NicDriverHandle() &&
                      o.ControllerHandle == port.Handle());
  EXPECT_TRUE(child);
  // ConnectController offers the port's own drivers nothing to start.
  EXPECT_EQ(bs()->ConnectController(port.PciHandle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

// However the port is taken down, every driver that holds some part of it
// is stopped, from the top: the driver bound to a VLAN device and to the
// port, the TCP4 service on the port with its children, the
// managed-network layer with its VLAN devices and children, and the NIC
// driver with the port handle.
TEST_F(PortOwnershipTest, TakingThePortDownRunsTheStopOfEveryDriverOnIt) {
  enum class Down { DisconnectPci, DisconnectPort, DisconnectPortFromItsServices };
  struct Row {
    const char* name;
    Down how;
    bool portHandleGone;
  };
  const Row rows[] = {
      {"DisconnectController of the PCI function", Down::DisconnectPci, true},
      {"DisconnectController of the port", Down::DisconnectPort, false},
      {"DisconnectController of the port naming the managed-network layer", Down::DisconnectPortFromItsServices,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const hosted::PlatformAccount before = platform().TakeAccount();
    hosted::NetworkPort& port = MakePort();
    ASSERT_EQ(port.AddVlanDevice(30), EFI_SUCCESS);
    ASSERT_EQ(port.AddVlanDevice(31, 0, {.ownSimpleNetwork = false}), EFI_SUCCESS);
    EFI_HANDLE vlan = port.FindVlanDevice(30)->Handle();
    EFI_HANDLE borrowing = port.FindVlanDevice(31)->Handle();
    Consumer::stops = 0;
    (void)bs()->ConnectController(port.PciHandle(), nullptr, nullptr, TRUE);
    ASSERT_EQ(Consumer::childOf.size(), 3u) << "bound to the port and both VLAN devices";
    EFI_HANDLE lone = nullptr;  // a managed-network child that no driver destroys
    ASSERT_EQ(port.ManagedNetwork().ServiceBinding()->CreateChild(port.ManagedNetwork().ServiceBinding(), &lone),
              EFI_SUCCESS);
    auto tcp = std::make_unique<hosted::Tcp4Service>(platform(), port.Handle());
    ASSERT_EQ(tcp->Status(), EFI_SUCCESS);
    EFI_HANDLE tcpChild = nullptr;
    ASSERT_EQ(tcp->CreateChild(&tcpChild), EFI_SUCCESS);

    EFI_STATUS status = EFI_SUCCESS;
    switch (row.how) {
      case Down::DisconnectPci:
        status = bs()->DisconnectController(port.PciHandle(), nullptr, nullptr);
        break;
      case Down::DisconnectPort:
        status = bs()->DisconnectController(port.Handle(), nullptr, nullptr);
        break;
      case Down::DisconnectPortFromItsServices:
        status = bs()->DisconnectController(port.Handle(), port.DriverHandle(), nullptr);
        break;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(Consumer::stops, 3);
    EXPECT_TRUE(Consumer::childOf.empty());
    EXPECT_FALSE(Live(vlan));
    EXPECT_FALSE(Live(borrowing));
    EXPECT_FALSE(Live(lone));
    EXPECT_TRUE(port.VlanDevices().empty());
    EXPECT_FALSE(Carries(port.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID));
    EXPECT_FALSE(Carries(port.Handle(), EFI_VLAN_CONFIG_PROTOCOL_GUID));
    EXPECT_FALSE(Carries(port.Handle(), EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID));
    EXPECT_FALSE(Live(tcpChild));
    EXPECT_EQ(tcp->ChildCount(), 0u);
    EXPECT_EQ(Live(port.Handle()), !row.portHandleGone);
    EXPECT_EQ(port.Up(), !row.portHandleGone);
    EXPECT_EQ(port.AddVlanDevice(40), EFI_NOT_STARTED) << "a stopped port takes no VLAN";
    // The NIC driver lets go of the PCI function with its child, and keeps
    // both while the port handle stands.
    EXPECT_EQ(Opens(bs(), port.PciHandle(), EFI_PCI_IO_PROTOCOL_GUID).size(), row.portHandleGone ? 0u : 2u);
    tcp.reset();
    DestroyPorts();
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
  }
}

// A driver that will not stop keeps the port whole: the disconnect fails
// and nothing below that driver was taken away.
TEST_F(PortOwnershipTest, ADriverThatWillNotStopKeepsThePortWhole) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(30), EFI_SUCCESS);
  EFI_HANDLE vlan = port.FindVlanDevice(30)->Handle();
  ASSERT_EQ(bs()->ConnectController(vlan, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Consumer::refuseStop = true;
  EXPECT_TRUE(EFI_ERROR(bs()->DisconnectController(port.PciHandle(), nullptr, nullptr)));
  EXPECT_TRUE(Live(vlan));
  EXPECT_TRUE(port.Up());
  EXPECT_TRUE(Carries(port.Handle(), EFI_SIMPLE_NETWORK_PROTOCOL_GUID));
  EXPECT_TRUE(Carries(port.Handle(), EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID));
  EXPECT_TRUE(Carries(vlan, EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID));
  void* iface = nullptr;
  EXPECT_EQ(bs()->OpenProtocol(port.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &iface, driver_, port.Handle(),
                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED)
      << "the managed-network layer still holds the simple network";
  // Once the driver lets go, the port goes down cleanly.
  Consumer::refuseStop = false;
  EXPECT_EQ(bs()->DisconnectController(port.PciHandle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Live(vlan));
  EXPECT_FALSE(port.Up());
}

}  // namespace
