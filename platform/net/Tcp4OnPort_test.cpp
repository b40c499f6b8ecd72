// The hosted TCP4 service on hosted network ports and their VLAN devices:
// the child's path continues the port's, and its mode data carries the
// port's simple-network mode.
#include <cstring>

#include "testing/NetworkPortFixture.h"
#include "platform/net/Tcp4Service.h"

namespace hosted {
namespace {

// Creates a TCP4 child on a port and on its VLAN device 20, then compares the child's device path
// and reported MAC address with those of the parent. ServiceOn() builds a service for a handle and
// keeps it in services_, so each lives until TearDown(). PathSize() supplies the lengths that
// separate the parent's part of a path from the node the child adds.
class Tcp4OnPortTest : public testing_support::NetworkPortTest {
 protected:
  void TearDown() override {
    services_.clear();  // services go before their ports
    NetworkPortTest::TearDown();
  }
  // The reference outlives later calls, since a growing vector moves the pointers and not the
  // services. EXPECT is used because ASSERT needs a function returning void.
  Tcp4Service& ServiceOn(EFI_HANDLE handle) {
    services_.push_back(std::make_unique<Tcp4Service>(platform(), handle));
    EXPECT_EQ(services_.back()->Status(), EFI_SUCCESS);
    return *services_.back();
  }
  std::vector<std::unique_ptr<Tcp4Service>> services_;
};

// Walks the nodes by their little-endian length in bytes 2 and 3: 0x0C, 0x00 is 12 bytes. The path
// must have an end node.
std::size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const UINT8*>(path);
  std::size_t size = 0;
  while (p[size] != END_DEVICE_PATH_TYPE) size += p[size + 2] | (p[size + 3] << 8);
  // The end node itself takes 4 bytes.
  return size + 4;
}

TEST_F(Tcp4OnPortTest, ChildrenOfAPortAndOfItsVlanDeviceContinueTheirOwnPaths) {
  NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(20), EFI_SUCCESS);
  VlanDevice* vlan = port.FindVlanDevice(20);
  ASSERT_NE(vlan, nullptr);
  struct Row {
    const char* name;
    EFI_HANDLE handle;
    EFI_DEVICE_PATH_PROTOCOL* path;
  };
  for (const Row& row : {Row{"port", port.Handle(), port.DevicePath()},
                         Row{"VLAN device", vlan->Handle(), vlan->DevicePath()}}) {
    SCOPED_TRACE(row.name);
    Tcp4Service& service = ServiceOn(row.handle);
    EFI_SERVICE_BINDING_PROTOCOL* binding = service.Binding();
    EXPECT_EQ(bs()->OpenProtocol(row.handle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, nullptr, row.handle,
                                 row.handle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
              EFI_SUCCESS);
    EFI_HANDLE child = nullptr;
    ASSERT_EQ(binding->CreateChild(binding, &child), EFI_SUCCESS);
    VOID* path = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path), EFI_SUCCESS);
    // Leaves out the parent's end node, because the child's own node takes its place.
    std::size_t prefix = PathSize(row.path) - 4;
    EXPECT_EQ(std::memcmp(path, row.path, prefix), 0);
    EXPECT_EQ(static_cast<UINT8*>(path)[prefix], MESSAGING_DEVICE_PATH);
    EXPECT_EQ(static_cast<UINT8*>(path)[prefix + 1], MSG_IPv4_DP);
    // The exact size shows that a single IPv4 node was added and nothing more.
    EXPECT_EQ(PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path)), prefix + sizeof(IPv4_DEVICE_PATH) + 4);

    VOID* tcp = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(child, &EFI_TCP4_PROTOCOL_GUID, &tcp), EFI_SUCCESS);
    auto* tcp4 = static_cast<EFI_TCP4_PROTOCOL*>(tcp);
    EFI_SIMPLE_NETWORK_MODE snp{};
    // An unconfigured child answers EFI_NOT_STARTED, yet the network mode must be filled in all
    // the same.
    EXPECT_EQ(tcp4->GetModeData(tcp4, nullptr, nullptr, nullptr, nullptr, &snp), EFI_NOT_STARTED);
    EXPECT_EQ(std::memcmp(snp.CurrentAddress.Addr, port.Options().macAddress.data(), 6), 0);
    EXPECT_EQ(binding->DestroyChild(binding, child), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace hosted
