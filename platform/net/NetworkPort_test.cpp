/*
 * Checks a hosted network port from the outside, through the boot services and protocols a driver
 * would use, and compares the answers with the port object. The tests cover the device paths of
 * the PCI function, the port and its VLAN devices, lookup by path or by protocol, and the life
 * cycle of VLAN devices. The later tests bind the consumer driver and compare platform accounts,
 * to show that removal stops bound drivers and that a destroyed port leaves no resources behind.
 */
#include "platform/net/NetworkPort.h"

#include <cstring>
#include <vector>

#include "platform/net/NetworkPortTestConsumer.h"
#include "testing/NetworkPortFixture.h"
#include "uefi/protocol/DriverBinding.h"

namespace {

using hosted::NetworkPortOptions;
using testing_support::NetworkPortTest;

// Flattens a device path into bytes, end node included, so that two paths can be compared as
// vectors. Each node holds its own total length in bytes 2 and 3, low byte first: 0x0C, 0x00 means
// 12 bytes, header included. The path must be well formed, since only an end-of-path node stops
// the walk and a zero length would never advance it.
std::vector<UINT8> PathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const UINT8* p = reinterpret_cast<const UINT8*>(path);
  std::vector<UINT8> bytes;
  for (;;) {
    UINTN length = p[2] | (p[3] << 8);
    bytes.insert(bytes.end(), p, p + length);
    if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return bytes;
    p += length;
  }
}

using testing_support::Consumer;

class PortTest : public NetworkPortTest {
 protected:
  // A failed lookup is recorded but does not stop the test, because ASSERT macros cannot be used
  // in a function that returns a value.
  EFI_DEVICE_PATH_PROTOCOL* PathOf(EFI_HANDLE handle) {
    void* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
  }
};

TEST_F(PortTest, DevicePathsNestPciPortAndVlan) {
  // Every location and address value is distinct, so a swapped field or byte order would show up
  // in the expected bytes.
  hosted::NetworkPort& port = MakePort({.macAddress = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE},
                                        .pciBus = 3, .pciDevice = 0x1C, .pciFunction = 2});
  ASSERT_EQ(port.AddVlanDevice(0x0123), EFI_SUCCESS);

  const std::vector<UINT8> pci = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 3, 0, 0, 0,  // root bridge, UID 3
                                  0x01, 0x01, 0x06, 0x00, 2, 0x1C};                          // function, device
  // The length 0x25 is 37: a 4-byte header, a 32-byte address field and the one-byte interface
  // type. Only six address bytes are given, and the resize pads the field with zeros.
  std::vector<UINT8> mac = {0x03, 0x0B, 0x25, 0x00, 0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  mac.resize(4 + 32, 0);
  mac.push_back(1);  // IfType
  // The id 0x0123 is stored low byte first, hence 0x23, 0x01.
  const std::vector<UINT8> vlan = {0x03, 0x14, 0x06, 0x00, 0x23, 0x01};
  const std::vector<UINT8> end = {0x7F, 0xFF, 0x04, 0x00};

  // Each expected path is its parent's nodes plus one more, closed by a single end node.
  auto join = [](std::initializer_list<const std::vector<UINT8>*> parts) {
    std::vector<UINT8> all;
    for (auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  EXPECT_EQ(PathBytes(PathOf(port.PciHandle())), join({&pci, &end}));
  EXPECT_EQ(PathBytes(PathOf(port.Handle())), join({&pci, &mac, &end}));
  EXPECT_EQ(PathBytes(PathOf(port.FindVlanDevice(0x0123)->Handle())), join({&pci, &mac, &vlan, &end}));
}

// LocateDevicePath picks the handle with the longest matching path that carries the protocol, and
// moves the path pointer past the matched part. VLAN 6 has no simple network of its own, so the
// search for one falls back to the port and leaves the VLAN node as the remainder.
TEST_F(PortTest, LocateDevicePathFromAVlanPathFindsItsSimpleNetwork) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5), EFI_SUCCESS);
  ASSERT_EQ(port.AddVlanDevice(6, 0, {.ownSimpleNetwork = false}), EFI_SUCCESS);
  hosted::VlanDevice* own = port.FindVlanDevice(5);
  hosted::VlanDevice* borrowed = port.FindVlanDevice(6);
  // VLAN 7 is never added to the port; only its path is built, to see where a lookup stops.
  VLAN_DEVICE_PATH node7 = hosted::VlanNode(7);
  hosted::OwnedDevicePath absent = port.Path().Append(&node7, sizeof node7);

  struct Row {
    const char* name;
    const EFI_GUID* protocol;
    EFI_DEVICE_PATH_PROTOCOL* path;
    EFI_HANDLE expected;
    bool remainderIsEnd;
  };
  const Row rows[] = {
      {"vlan with its own simple network", &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, own->DevicePath(), own->Handle(), true},
      {"vlan without one reaches the port", &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, borrowed->DevicePath(), port.Handle(),
       false},
      {"device path finds the vlan handle", &EFI_DEVICE_PATH_PROTOCOL_GUID, borrowed->DevicePath(), borrowed->Handle(),
       true},
      {"an absent vlan stops at the port", &EFI_DEVICE_PATH_PROTOCOL_GUID, absent.Get(), port.Handle(), false},
      {"the pci function from the port path", &EFI_PCI_IO_PROTOCOL_GUID, port.DevicePath(), port.PciHandle(), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The call advances the pointer it is given, so each row works on a copy.
    EFI_DEVICE_PATH_PROTOCOL* rest = r.path;
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(bs()->LocateDevicePath(r.protocol, &rest, &found), EFI_SUCCESS);
    EXPECT_EQ(found, r.expected);
    // An end node as remainder means the whole path matched; otherwise unmatched nodes are left
    // over.
    EXPECT_EQ(rest->Type == END_DEVICE_PATH_TYPE, r.remainderIsEnd);
  }

  // The borrowed route still ends at a usable simple network with the port's MAC.
  EFI_DEVICE_PATH_PROTOCOL* rest = borrowed->DevicePath();
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs()->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &rest, &found), EFI_SUCCESS);
  void* snp = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(found, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp), EFI_SUCCESS);
  EXPECT_EQ(snp, port.SimpleNetworkProtocol());
  // All 32 bytes are compared, so the padding after the six-byte MAC has to agree as well.
  EXPECT_EQ(std::memcmp(own->SimpleNetwork()->Mode().CurrentAddress.Addr,
                        port.SimpleNetwork().Mode().CurrentAddress.Addr, 32), 0);
}

TEST_F(PortTest, PciFunctionAnswersOnlyItsLocation) {
  hosted::NetworkPort& port = MakePort({.pciBus = 0x41, .pciDevice = 0x1F, .pciFunction = 7});
  void* iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(port.PciHandle(), &EFI_PCI_IO_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto* pci = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
  // The segment starts at 99 because its expected value is 0, which an untouched zero would
  // satisfy by accident.
  UINTN segment = 99, bus = 0, device = 0, function = 0;
  ASSERT_EQ(pci->GetLocation(pci, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(segment, 0u);
  EXPECT_EQ(bus, 0x41u);
  EXPECT_EQ(device, 0x1Fu);
  EXPECT_EQ(function, 7u);
  EXPECT_EQ(pci->GetLocation(pci, &segment, nullptr, &device, &function), EFI_INVALID_PARAMETER);

  UINT32 value = 0;
  EXPECT_EQ(pci->Pci.Read(pci, EfiPciIoWidthUint32, 0, 1, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(pci->Mem.Write(pci, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_UNSUPPORTED);
  EXPECT_EQ(pci->Flush(pci), EFI_UNSUPPORTED);
  // A copied table has an address the registry does not know, so even the one working member
  // refuses it.
  EFI_PCI_IO_PROTOCOL copy = *pci;
  EXPECT_EQ(copy.GetLocation(&copy, &segment, &bus, &device, &function), EFI_INVALID_PARAMETER);
}

TEST_F(PortTest, PortsAndVlanDevicesAreEnumeratedByTheirManagedNetworkService) {
  hosted::NetworkPort& a = MakePort();
  hosted::NetworkPort& b = MakePort({.macAddress = {0x02, 0, 0, 0, 0, 0x0B}, .pciDevice = 1});
  ASSERT_EQ(b.AddVlanDevice(100), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, nullptr, &count,
                                     &handles),
            EFI_SUCCESS);
  // The handles are copied out so that the pool buffer can be freed before the comparison,
  // whatever its result.
  std::vector<EFI_HANDLE> found(handles, handles + count);
  ASSERT_EQ(bs()->FreePool(handles), EFI_SUCCESS);
  // The comparison includes order: both ports come first, then the VLAN device that was added
  // last.
  EXPECT_EQ(found, (std::vector<EFI_HANDLE>{a.Handle(), b.Handle(), b.FindVlanDevice(100)->Handle()}));
}

TEST_F(PortTest, VlanDevicesAreCreatedUpdatedAndRemoved) {
  hosted::NetworkPort& port = MakePort();
  EXPECT_EQ(port.AddVlanDevice(4095), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port.AddVlanDevice(10, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port.RemoveVlanDevice(10), EFI_NOT_FOUND);

  ASSERT_EQ(port.AddVlanDevice(10, 3), EFI_SUCCESS);
  // The handle is kept to show that a second add for the same id changes the priority in place,
  // and later that removal leaves no device path on it.
  EFI_HANDLE handle = port.FindVlanDevice(10)->Handle();
  ASSERT_EQ(port.AddVlanDevice(10, 5), EFI_SUCCESS);
  EXPECT_EQ(port.VlanDevices().size(), 1u);
  EXPECT_EQ(port.FindVlanDevice(10)->Handle(), handle) << "an update keeps the device";
  EXPECT_EQ(port.FindVlanDevice(10)->Priority(), 5);

  // The device is the port's child, as a VLAN driver records it; the
  // other open is the managed-network layer's own hold on the port.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->OpenProtocolInformation(port.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &entries, &count),
            EFI_SUCCESS);
  // Two opens are expected while the VLAN exists and one after its removal, so a child record left
  // behind would be noticed.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(entries[1].ControllerHandle, handle);
  EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  ASSERT_EQ(bs()->FreePool(entries), EFI_SUCCESS);

  ASSERT_EQ(port.RemoveVlanDevice(10), EFI_SUCCESS);
  EXPECT_EQ(port.FindVlanDevice(10), nullptr);
  void* iface = nullptr;
  EXPECT_NE(bs()->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  ASSERT_EQ(bs()->OpenProtocolInformation(port.Handle(), &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &entries, &count),
            EFI_SUCCESS);
  EXPECT_EQ(count, 1u) << "only the managed-network layer's hold";
  if (entries != nullptr) {
    ASSERT_EQ(bs()->FreePool(entries), EFI_SUCCESS);
  }
}

// Drivers bound to a VLAN device or to a port must be stopped before the object goes away. The
// consumer counts its Stop calls, so the total reaches 1 after the VLAN is removed and 2 after the
// port is destroyed.
TEST_F(PortTest, RemovingAVlanDeviceStopsTheDriverBoundToIt) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(30), EFI_SUCCESS);
  EFI_HANDLE vlanHandle = port.FindVlanDevice(30)->Handle();

  EFI_DRIVER_BINDING_PROTOCOL binding{Consumer::Supported, Consumer::Start, Consumer::Stop, 0x10, nullptr, nullptr};
  EFI_HANDLE driver = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &binding),
            EFI_SUCCESS);
  // The handle exists only once the binding is installed, so these fields are filled in
  // afterwards. They must be set before connecting, because the consumer opens protocols in the
  // name of DriverBindingHandle.
  binding.ImageHandle = binding.DriverBindingHandle = driver;
  // The consumer's records are static and outlive a test, so they are cleared before anything is
  // counted.
  Consumer::Reset();
  ASSERT_EQ(bs()->ConnectController(vlanHandle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Consumer::childOf.count(vlanHandle), 1u);
  EXPECT_EQ(port.FindVlanDevice(30)->ManagedNetwork().ChildCount(), 1u);

  ASSERT_EQ(port.RemoveVlanDevice(30), EFI_SUCCESS);
  EXPECT_EQ(Consumer::stops, 1) << "the driver let go of its child itself";
  EXPECT_EQ(port.FindVlanDevice(30), nullptr);

  // The same for a driver bound to the port when the port goes.
  ASSERT_EQ(bs()->ConnectController(port.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Consumer::childOf.count(port.Handle()), 1u);
  // The ports go while the driver is still installed, so that its Stop can be called.
  DestroyPorts();
  EXPECT_EQ(Consumer::stops, 2);
  // The binding is a local variable; leaving it installed would keep a dangling pointer in the
  // handle database.
  ASSERT_EQ(bs()->UninstallProtocolInterface(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding), EFI_SUCCESS);
}

TEST_F(PortTest, DestroyingAPortLeavesNothingBehind) {
  const hosted::PlatformAccount before = platform().TakeAccount();
  {
    // The port lives in this inner scope so that its destructor has run before the second account
    // is taken.
    hosted::NetworkPort port(platform(), {.pciDevice = 4});
    ASSERT_EQ(port.Status(), EFI_SUCCESS);
    ASSERT_EQ(port.AddVlanDevice(20), EFI_SUCCESS);
    ASSERT_EQ(port.AddVlanDevice(21, 1, {.ownSimpleNetwork = false}), EFI_SUCCESS);
    // Only the address is used, as an interface pointer to install; it is static so that the
    // address stays valid throughout.
    static int tcpStandIn = 0;
    ASSERT_EQ(port.InstallOnHandle(EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &tcpStandIn), EFI_SUCCESS);
    ASSERT_EQ(port.FindVlanDevice(20)->InstallOnHandle(EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &tcpStandIn),
              EFI_SUCCESS);
    // These children are deliberately not destroyed here, which leaves their cleanup to the port's
    // destructor.
    for (hosted::ManagedNetworkService* s : {&port.ManagedNetwork(), &port.FindVlanDevice(21)->ManagedNetwork()}) {
      EFI_HANDLE child = nullptr;
      ASSERT_EQ(s->ServiceBinding()->CreateChild(s->ServiceBinding(), &child), EFI_SUCCESS);
    }
    // Shows that the account does notice a live port; without this the equality below could hold
    // for no reason.
    EXPECT_NE(platform().TakeAccount(), before);
  }
  EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
}

}  // namespace
