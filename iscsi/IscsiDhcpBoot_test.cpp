// The IscsiInitiator image booting from DHCP, end to end: on a private
// network of the test's own, dnsmasq leases the port its address and names,
// in its root path, a tgtd that listens in the same server namespace. The
// loaded image takes both from the lease, logs in and carries reads and
// writes through its pass-thru interface to the LUN the root path names,
// with tgtd's backing file as witness. The target stored in the port's
// settings is stale and must not be the one used; nothing of the lease is
// written back to the variables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/IscsiDriverTestFixture.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/Tgtd.h"
#include "uefi/DevicePath.h"

namespace {

using driver_test::HostedNic;
using driver_test::Ip;
using driver_test::IscsiDriverTest;
using driver_test::Pattern;
using driver_test::ScsiRequest;
using hosted::testing::Tgtd;
using hosted::testing::TgtdOptions;
using testing_support::AddressText;
using testing_support::DhcpTestNetwork;

// The first node of `type`/`subType` in a device path, or null.
const UINT8* FindNode(const EFI_DEVICE_PATH_PROTOCOL* path, UINT8 type, UINT8 subType) {
  for (const auto* node = reinterpret_cast<const UINT8*>(path);;) {
    const UINT16 length = UINT16(node[2] | node[3] << 8);
    if (node[0] == type && node[1] == subType) return node;
    if (node[0] == END_DEVICE_PATH_TYPE || length < 4) return nullptr;
    node += length;
  }
}

// The target name of an iSCSI node, up to its NUL or the node's end.
std::string IscsiNodeName(const UINT8* node) {
  const UINT16 length = UINT16(node[2] | node[3] << 8);
  std::string name(reinterpret_cast<const char*>(node) + sizeof(ISCSI_DEVICE_PATH),
                   length - sizeof(ISCSI_DEVICE_PATH));
  return name.substr(0, name.find('\0'));
}

class IscsiDhcpBootTest : public IscsiDriverTest {
 protected:
  void SetUp() override {
    IscsiDriverTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
    network_ = std::make_unique<DhcpTestNetwork>();
    if (!network_->Ok()) GTEST_SKIP() << network_->Reason();
    // Short enough that a refused offer costs little real time, long enough
    // for dnsmasq in the next namespace to answer.
    platform().events().SetIdleGracePeriod(std::chrono::milliseconds(500));
  }
  void TearDown() override {
    IscsiDriverTest::TearDown();  // the ports go first, and their lease's address with them
    tgtd_.reset();
    network_.reset();
  }

  // A port on the network's client end; its TCP4 children use that link.
  HostedNic& AddDhcpNic() {
    hosted::NetworkPortOptions options;
    options.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xD1};
    options.pciBus = 1;
    options.pciDevice = 4;
    options.dhcp4 = hosted::Dhcp4ServiceOptions{.link = network_->ClientLink()};
    return AddNic(options);
  }

  // What the form saves for a port whose addresses and target come from
  // DHCP, over a target that was configured once and is no longer there.
  static ISCSI_PORT_SETTINGS DhcpSettings() {
    ISCSI_PORT_SETTINGS s = StaticSettings(Ip(0, 0, 0, 0), 1, "iqn.2026-12.test.firmware:stale");
    s.LocalNetmask = Ip(0, 0, 0, 0);
    s.AddressFromDhcp = 1;
    s.TargetFromDhcp = 1;
    const UINT8 staleLun[8] = {0x00, 0x07, 0, 0, 0, 0, 0, 0};
    std::memcpy(s.BootLogicalUnit, staleLun, 8);
    return s;
  }

  std::vector<UINT8> StoredSettings(EFI_HANDLE nic) {
    CHAR16 name[PORT_NAME_UNITS];
    ISCSI_PORT_SETTINGS s{};
    EXPECT_EQ(PortVariableNameOfHandle(nic, name), EFI_SUCCESS);
    EXPECT_EQ(ReadPortSettings(name, &s), EFI_SUCCESS);
    const auto* bytes = reinterpret_cast<const UINT8*>(&s);
    return {bytes, bytes + sizeof s};
  }

  std::unique_ptr<DhcpTestNetwork> network_;
  std::unique_ptr<Tgtd> tgtd_;
};

TEST_F(IscsiDhcpBootTest, AddressesAndTargetFromTheLeaseReachTheRootPathsLun) {
  struct Row {
    const char* name;
    std::uint16_t port;
    std::uint64_t lun;
    std::string rootPath;
  };
  const Row rows[] = {
      // Protocol and port left out: TCP and the well-known port.
      {"LUN 1, protocol and port left out", 3260, 1, "iscsi:10.77.0.1:::1:iqn.2026-12.test.firmware:dhcp-boot"},
      // A disk at LUN 2 only: any other LUN reaches the controller or
      // nothing, so only the root path's LUN reads the backing file.
      {"LUN 2 on another port, a name in capitals", 3261, 2,
       "iscsi:10.77.0.1:6:3261:2:IQN.2026-12.Test.Firmware:DHCP-Boot"},
  };
  const std::string targetName = "iqn.2026-12.test.firmware:dhcp-boot";
  HostedNic& nic = AddDhcpNic();
  StoreInitiatorName();
  StoreSettings(nic.Handle(), DhcpSettings());
  const std::vector<UINT8> stored = StoredSettings(nic.Handle());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TgtdOptions options;
    options.targetName = targetName;
    options.netns = network_->ServerLink().netns;
    options.address = DhcpTestNetwork::kServerAddress;
    options.port = row.port;
    options.lun = row.lun;
    tgtd_ = std::make_unique<Tgtd>(options);
    ASSERT_TRUE(tgtd_->Ok()) << tgtd_->Error();
    ASSERT_TRUE(network_->StartDnsmasq({"--dhcp-option=17," + row.rootPath, "--dhcp-option=6,10.77.0.53"}))
        << network_->DnsmasqLog();
    hosted::PlatformAccount before = platform().TakeAccount();

    LoadDriverImage();
    EXPECT_EQ(bs()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = PassThruOf(nic.Handle());
    ASSERT_NE(pt, nullptr) << network_->DnsmasqLog();
    const std::vector<std::string> leased = network_->ClientAddresses();
    ASSERT_EQ(leased.size(), 1u) << "the lease's address is on the port's interface";
    const std::string address = leased[0].substr(0, leased[0].find('/'));
    EXPECT_EQ(address.rfind("10.77.0.5", 0), 0u) << address;
    EXPECT_NE(network_->Leases().find(address), std::string::npos) << network_->Leases();

    // The firmware's SCSI stack finds the one target and the root path's
    // LUN, and the path it records for a boot option names them.
    UINT8 target[TARGET_MAX_BYTES];
    std::memset(target, 0xFF, sizeof target);
    UINT8* t = target;
    UINT64 lun = ~0ull;
    ASSERT_EQ(pt->GetNextTargetLun(pt, &t, &lun), EFI_SUCCESS);
    EXPECT_EQ(target[0], 0);
    const UINT8 lunBytes[8] = {0x00, UINT8(row.lun), 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(lun, driver_test::LunValue(lunBytes));
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(pt->BuildDevicePath(pt, target, lun, &node), EFI_SUCCESS);
    const UINT8* iscsi = FindNode(node, MESSAGING_DEVICE_PATH, MSG_ISCSI_DP);
    ASSERT_NE(iscsi, nullptr);
    EXPECT_EQ(IscsiNodeName(iscsi), targetName);
    (void)bs()->FreePool(node);
    EFI_DEVICE_PATH_PROTOCOL* portPath = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(ContextOf(nic.Handle())->PassThruHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                   reinterpret_cast<VOID**>(&portPath)),
              EFI_SUCCESS);
    const UINT8* ip = FindNode(portPath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
    ASSERT_NE(ip, nullptr);
    IPv4_DEVICE_PATH ipNode;
    std::memcpy(&ipNode, ip, sizeof ipNode);
    EXPECT_EQ(AddressText(ipNode.LocalIpAddress), address);
    EXPECT_EQ(AddressText(ipNode.RemoteIpAddress), "10.77.0.1");
    EXPECT_EQ(ipNode.RemotePort, row.port);
    EXPECT_EQ(ipNode.StaticIpAddress, 0) << "the address came from DHCP";

    // Reads and writes at the root path's LUN, the backing file as witness.
    for (int i = 0; i < 3; ++i) {
      ScsiRequest ready = ScsiRequest::TestUnitReady();
      ASSERT_EQ(pt->PassThru(pt, target, lun, ready.Packet(), nullptr), EFI_SUCCESS);
      if (ready.packet.TargetStatus == 0) break;  // the power-on unit attention is taken first
    }
    const std::vector<UINT8> before8 = Pattern(4096, UINT8(0x40 + row.lun));
    ASSERT_TRUE(tgtd_->WriteBacking(8 * 512, before8));
    ScsiRequest read = ScsiRequest::Read10(8, 8);
    ASSERT_EQ(pt->PassThru(pt, target, lun, read.Packet(), nullptr), EFI_SUCCESS);
    EXPECT_EQ(read.packet.TargetStatus, 0);
    EXPECT_EQ(read.data, before8) << "what the backing file held";
    UINT32 lba = 64;
    for (std::size_t size : {std::size_t(512), std::size_t(65536), std::size_t(262144)}) {
      SCOPED_TRACE(size);
      const std::vector<UINT8> bytes = Pattern(size, UINT8(size >> 9) ^ UINT8(row.lun));
      ScsiRequest write = ScsiRequest::Write10(lba, bytes);
      ASSERT_EQ(pt->PassThru(pt, target, lun, write.Packet(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(write.packet.TargetStatus, 0);
      EXPECT_EQ(tgtd_->ReadBacking(UINT64(lba) * 512, size), bytes);
      ScsiRequest back = ScsiRequest::Read10(lba, UINT16(size / 512));
      ASSERT_EQ(pt->PassThru(pt, target, lun, back.Packet(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(back.data, bytes);
      lba += UINT32(size / 512) + 8;
    }

    // The operating system is told the same: the lease's addresses and the
    // root path's target, to log in again from DHCP.
    testing_support::IbftDecoded ibft = DecodedIbft();
    ASSERT_TRUE(ibft.ok) << ibft.error;
    ASSERT_EQ(ibft.records.size(), 1u);
    const testing_support::IbftBootRecord& r = ibft.records[0];
    EXPECT_EQ(r.Get("iface.bootproto"), "DHCP");
    EXPECT_EQ(r.Get("iface.ipaddress"), address);
    EXPECT_EQ(r.Get("iface.subnet_mask"), "255.255.255.0");
    EXPECT_EQ(r.Get("iface.gateway"), "10.77.0.1");
    EXPECT_EQ(r.Get("iface.primary_dns"), "10.77.0.53");
    EXPECT_EQ(r.Get("iface.dhcp_server"), "10.77.0.1");
    EXPECT_EQ(r.Get("node.name"), targetName);
    EXPECT_EQ(r.Get("node.conn[0].address"), "10.77.0.1");
    EXPECT_EQ(r.Get("node.conn[0].port"), std::to_string(row.port));
    EXPECT_EQ(r.Get("node.boot_lun"), "00" + std::string(row.lun == 1 ? "01" : "02") + "000000000000");
    EXPECT_EQ(r.Get("node.boot_selected"), "yes");

    EXPECT_EQ(StoredSettings(nic.Handle()), stored) << "the lease is not written to the variables";
    UnloadDriver();
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    network_->StopDnsmasq();
    tgtd_.reset();
  }
  nics_.clear();
  EXPECT_TRUE(network_->ClientAddresses().empty()) << "the lease's address goes with the port";
}

}  // namespace
