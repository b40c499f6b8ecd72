// The boot table as the driver publishes it through the platform's ACPI
// tables: its layout for one, three and four ports with each kind of CHAP,
// a port claimed but never logged in, names too long for the usual 2048
// bytes, and no table once the last port is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "iscsi/IscsiDriverTestFixture.h"
#include "iscsi/IscsiIbft.h"
#include "platform/acpi/AcpiTables.h"

namespace {

using driver_test::HostedNic;
using driver_test::Ip;
using driver_test::IscsiDriverTest;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::TargetAuth;

UINT16 U16(const std::vector<uint8_t>& t, std::size_t at) { return UINT16(t[at] | (t[at + 1] << 8)); }
// The 16-bit offset sits two bytes after its length and counts from the table's start, not the
// structure's: Str(t, in + 70) reads the length at in + 70 and the offset at in + 72.
std::string Str(const std::vector<uint8_t>& t, std::size_t lengthAt) {
  return std::string(reinterpret_cast<const char*>(t.data()) + U16(t, lengthAt + 2), U16(t, lengthAt));
}

class IscsiIbftTest : public IscsiDriverTest {
 protected:
  void SetUp() override {
    IscsiDriverTest::SetUp();
    EnterDriver();
    StoreInitiatorName();
  }
  // N ports, each with its own MAC, PCI device and local address, logged in
  // to the target in the given CHAP mode.
  void StartPorts(std::size_t n, UINT8 chapMode) {
    // Port i gets last MAC byte 0x10 + i, PCI device 4 + i and local address 127.0.0.(10 + i); the
    // layout test recomputes these values from the port number, so both places must change
    // together.
    for (std::size_t i = 0; i < n; ++i) {
      HostedNic& nic = AddNic(UINT8(0x10 + i), UINT8(4 + i));
      ConfigureForTarget(nic.Handle(), UINT8(10 + i), TargetChap(chapMode));
      ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
    }
  }
  void StopAll() {
    for (HostedNic& nic : nics_) {
      // A port without a context has nothing to stop, so it is passed over instead of counting as
      // a failure.
      if (ContextOf(nic.Handle()) != nullptr) {
        EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
      }
    }
  }
  std::vector<uint8_t> Table() {
    auto tables = Ibfts();
    // Each republish has to replace the earlier table, so a second copy fails here. The empty
    // vector returned when there is none lets the caller stop on its own assertion before
    // indexing.
    EXPECT_EQ(tables.size(), 1u);
    return tables.empty() ? std::vector<uint8_t>{} : tables[0].bytes;
  }
};

TEST_F(IscsiIbftTest, LayoutsForOneThreeAndFourPortsWithEachKindOfChap) {
  struct Row {
    const char* name;
    std::size_t ports;
    UINT8 chapMode;
    UINT16 controlLength;
    std::size_t initiatorAt;
  };
  // The control length is 10 + 4 bytes per port, with room for at least two ports: 18 for one
  // port, 22 for three, 26 for four. The initiator follows at the next multiple of 8 after 48 +
  // length: 66 and 70 both round up to 72, while 74 rounds up to 80.
  const Row rows[] = {
      {"one port, no CHAP", 1, ISCSI_CHAP_NONE, 18, 72},
      {"one port, one-way CHAP", 1, ISCSI_CHAP_ONE_WAY, 18, 72},
      {"one port, mutual CHAP", 1, ISCSI_CHAP_MUTUAL, 18, 72},
      {"three ports, no CHAP", 3, ISCSI_CHAP_NONE, 22, 72},
      {"four ports, mutual CHAP", 4, ISCSI_CHAP_MUTUAL, 26, 80},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.auth = row.chapMode == ISCSI_CHAP_NONE ? TargetAuth::None : TargetAuth::Chap;
    StartTarget(config);
    StartPorts(row.ports, row.chapMode);
    std::vector<uint8_t> t = Table();
    ASSERT_EQ(t.size(), 2048u);
    EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "iBFT");
    EXPECT_EQ(U16(t, 4), 2048);
    EXPECT_EQ(t[8], 1);
    UINT8 sum = 0;
    // The sum wraps at 8 bits and includes the checksum byte itself, so a correct table gives 0.
    for (uint8_t b : t) sum = UINT8(sum + b);
    EXPECT_EQ(sum, 0) << "checksum";
    EXPECT_EQ(std::string(t.begin() + 10, t.begin() + 16), "HOSTED");
    EXPECT_EQ(std::string(t.begin() + 16, t.begin() + 24), "FWNETPLT");

    EXPECT_EQ(t[48], 1);
    EXPECT_EQ(U16(t, 50), row.controlLength);
    EXPECT_EQ(U16(t, 56), row.initiatorAt);
    std::size_t in = row.initiatorAt;
    EXPECT_EQ(t[in], 2);
    EXPECT_EQ(U16(t, in + 2), 74);
    // 3 is block valid plus boot selected.
    EXPECT_EQ(t[in + 5], 3);
    EXPECT_EQ(Str(t, in + 70), driver_test::kInitiatorName);
    // The initiator name is the first string placed, so it ends with its NUL on the table's last
    // byte.
    EXPECT_EQ(U16(t, in + 72), 2048 - driver_test::kInitiatorName.size() - 1) << "the name tops the heap";

    std::size_t lowestStructureEnd = 0;
    for (std::size_t i = 0; i < row.ports; ++i) {
      SCOPED_TRACE(i);
      // The initiator's 74 bytes round up to 80, and one NIC and target pair takes 104 + 56 = 160.
      // With one port the initiator is at 72, the NIC at 152 and the target at 256; with four, the
      // last target is at 744 and ends at 798.
      std::size_t nic = in + 80 + i * 160;
      std::size_t target = nic + 104;
      // The offset pairs start at 58, after the 48-byte header and the 10-byte control structure,
      // and each port's pair takes four bytes.
      EXPECT_EQ(U16(t, 58 + 4 * i), nic);
      EXPECT_EQ(U16(t, 60 + 4 * i), target);
      EXPECT_EQ(t[nic], 3);
      EXPECT_EQ(U16(t, nic + 2), 102);
      EXPECT_EQ(t[nic + 4], i);
      // 7 adds the global address flag to valid and selected.
      EXPECT_EQ(t[nic + 5], 7);
      const UINT8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, UINT8(10 + i)};
      EXPECT_EQ(std::memcmp(t.data() + nic + 6, mapped, 16), 0);
      EXPECT_EQ(t[nic + 22], 8) << "prefix of 255.0.0.0";
      EXPECT_EQ(t[nic + 23], 1) << "manual";
      // The MAC starts at 90, so 95 is its last byte, the one that differs between ports.
      EXPECT_EQ(t[nic + 95], 0x10 + i) << "MAC";
      // For port 0 this is 256 + 32 + 1 = 0x121.
      EXPECT_EQ(U16(t, nic + 96), (1 << 8) | ((4 + i) << 3) | 1) << "bus 1, device, function 1";
      EXPECT_EQ(t[target], 4);
      EXPECT_EQ(U16(t, target + 2), 54);
      EXPECT_EQ(t[target + 5], 3);
      EXPECT_EQ(U16(t, target + 22), target_->Port());
      EXPECT_EQ(t[target + 32], row.chapMode);
      EXPECT_EQ(t[target + 33], i);
      EXPECT_EQ(Str(t, target + 34), target_->TargetName());
      // The expected CHAP names and the target's secret come from a default configuration.
      IscsiTargetConfig d;
      EXPECT_EQ(Str(t, target + 38), row.chapMode != ISCSI_CHAP_NONE ? d.initiatorChapName : "");
      EXPECT_EQ(Str(t, target + 42), row.chapMode != ISCSI_CHAP_NONE ? "initiator-sec-16" : "");
      EXPECT_EQ(Str(t, target + 46), row.chapMode == ISCSI_CHAP_MUTUAL ? d.targetChapName : "");
      EXPECT_EQ(Str(t, target + 50), row.chapMode == ISCSI_CHAP_MUTUAL ? d.targetChapSecret : "");
      // Str gives an empty string for a zero length whatever the offset says, so the raw bytes are
      // checked too: lengths and offsets must both be zero.
      if (row.chapMode == ISCSI_CHAP_NONE) {
        for (std::size_t f = 38; f < 54; ++f) EXPECT_EQ(t[target + f], 0) << "CHAP field " << f;
      }
      lowestStructureEnd = target + 54;
    }
    // Offset 36 in the target structure is its name's offset field. That offset plus the name and
    // its NUL must equal the initiator name's offset, which leaves no gap between the two strings.
    if (row.chapMode == ISCSI_CHAP_NONE) {
      // The first target's name lies right below the initiator name.
      EXPECT_EQ(U16(t, in + 80 + 104 + 36) + target_->TargetName().size() + 1, U16(t, in + 72));
    }
    // Decoding the table as a reader would checks that it hangs together as a whole, beyond the
    // single offsets compared above.
    testing_support::IbftDecoded decoded = testing_support::DecodeIbft(t);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.records.size(), row.ports);
    EXPECT_LT(lowestStructureEnd, 2048u);

    StopAll();
    EXPECT_TRUE(Ibfts().empty()) << "no table after the last port stops";
    // The rows share one fixture, so the stopped NICs and the target are dropped here; the next
    // row then numbers its ports from 0 again.
    nics_.clear();
    target_.reset();
  }
}

TEST_F(IscsiIbftTest, APortClaimedButNeverLoggedInKeepsItsPlaceWithoutClaimingValidity) {
  StartTarget(IscsiTargetConfig{.auth = TargetAuth::Chap});
  // The first port's target is not there; the second logs in.
  HostedNic& unreached = AddNic(0x21, 5);
  ISCSI_PORT_SETTINGS nowhere = StaticSettings(Ip(127, 0, 0, 21), 1, "iqn.2026-12.test:nowhere");
  StoreSettings(unreached.Handle(), nowhere, TargetChap(ISCSI_CHAP_ONE_WAY));
  // The failed login is reported to the caller, yet the port stays claimed: it still appears in
  // the table below and can be stopped at the end.
  EXPECT_EQ(Start(unreached.Handle()), EFI_CONNECTION_REFUSED);
  HostedNic& reached = AddNic(0x22, 6);
  ConfigureForTarget(reached.Handle(), 22, TargetChap(ISCSI_CHAP_ONE_WAY));
  ASSERT_EQ(Start(reached.Handle()), EFI_SUCCESS);

  std::vector<uint8_t> t = Table();
  ASSERT_FALSE(t.empty());
  // Two ports fill the minimum control structure exactly: 10 + 2 * 4 = 18.
  EXPECT_EQ(U16(t, 50), 18);
  bool sawUnreached = false, sawReached = false;
  for (std::size_t i = 0; i < 2; ++i) {
    std::size_t nic = U16(t, 58 + 4 * i);
    std::size_t target = U16(t, 60 + 4 * i);
    ASSERT_NE(nic, 0u);
    // The ports are told apart by target name, so the test does not depend on the order in which
    // they are listed.
    if (Str(t, target + 34) == "iqn.2026-12.test:nowhere") {
      sawUnreached = true;
      // With the valid bit clear in both structures, a reader has to ignore them although their
      // fields are filled in.
      EXPECT_EQ(t[nic + 5], 0) << "NIC flags";
      EXPECT_EQ(t[target + 5], 0) << "target flags";
      EXPECT_EQ(t[nic + 95], 0x21);
      EXPECT_EQ(U16(t, target + 22), 1);
      EXPECT_FALSE(Str(t, target + 38).empty()) << "the CHAP name stays";
      // Length and offset are both zero, so the secret is not merely hidden behind a zero length.
      EXPECT_EQ(U16(t, target + 42), 0) << "no secret for a target nobody is told to use";
      EXPECT_EQ(U16(t, target + 44), 0);
    } else {
      sawReached = true;
      EXPECT_EQ(t[nic + 5], 7);
      EXPECT_EQ(t[target + 5], 3);
      EXPECT_EQ(Str(t, target + 42), "initiator-sec-16");
    }
  }
  EXPECT_TRUE(sawUnreached && sawReached);
  testing_support::IbftDecoded decoded = testing_support::DecodeIbft(t);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.records.size(), 1u) << "only the valid target is a boot record";
  EXPECT_EQ(decoded.records[0].Get("node.name"), target_->TargetName());
  EXPECT_EQ(decoded.records[0].Get("iface.ipaddress"), "127.0.0.22");

  // The stopped port drops out of the next table; the other keeps its place.
  ASSERT_EQ(StopPort(reached.Handle()), EFI_SUCCESS);
  t = Table();
  ASSERT_FALSE(t.empty());
  // Offset 60 is the first pair's target offset, so the port that never logged in now holds the
  // first place.
  EXPECT_EQ(Str(t, U16(t, 60) + 34), "iqn.2026-12.test:nowhere");
  // Offset 62 is the second pair's NIC offset. The control structure still has room for two ports,
  // and zero marks the unused place.
  EXPECT_EQ(U16(t, 62), 0) << "one port left";
  // A table is still installed while a port is claimed, but it offers nothing to boot from.
  EXPECT_TRUE(testing_support::DecodeIbft(t).records.empty());
  ASSERT_EQ(StopPort(unreached.Handle()), EFI_SUCCESS);
  EXPECT_TRUE(Ibfts().empty());
}

TEST_F(IscsiIbftTest, NamesTooLongForTheUsualLengthGrowTheTableInsteadOfOverwritingIt) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::Chap;
  // The prefix is 26 characters long, so the name comes to 223, the longest iSCSI allows. Each
  // target then needs 224 + 127 + 127 + 17 = 495 heap bytes even before the target's own secret.
  // Four of them take 1980, and with structures that end at 798 this is well past 2048.
  config.targetName = "iqn.2026-12.test.firmware:" + std::string(223 - 26, 'n');
  config.initiatorChapName = std::string(126, 'u');
  config.targetChapName = std::string(126, 't');
  StartTarget(config);
  ISCSI_CHAP_SETTINGS chap = ChapRecord(ISCSI_CHAP_MUTUAL, config.initiatorChapName, "initiator-sec-16",
                                        config.targetChapName, config.targetChapSecret);
  for (std::size_t i = 0; i < 4; ++i) {
    HostedNic& nic = AddNic(UINT8(0x30 + i), UINT8(8 + i));
    ConfigureForTarget(nic.Handle(), UINT8(30 + i), chap);
    ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
  }
  std::vector<uint8_t> t = Table();
  ASSERT_GT(t.size(), 2048u);
  // The header's length must follow the growth, since a reader relies on it to find the end of the
  // table.
  EXPECT_EQ(U16(t, 4), t.size());
  testing_support::IbftDecoded decoded = testing_support::DecodeIbft(t);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  ASSERT_EQ(decoded.records.size(), 4u);
  for (const auto& record : decoded.records) {
    EXPECT_EQ(record.Get("node.name"), config.targetName);
    EXPECT_EQ(record.Get("node.session.auth.username"), config.initiatorChapName);
    EXPECT_EQ(record.Get("node.session.auth.username_in"), config.targetChapName);
  }
  // Every string lies above the last target structure.
  std::size_t lastTarget = U16(t, 60 + 4 * 3);
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t target = U16(t, 60 + 4 * i);
    // The fields from 36 to 52 in steps of 4 are the five string offsets of a target, all in use
    // under mutual CHAP. Each must be at or above the last target's end, 54 bytes from its start.
    for (std::size_t f = 36; f <= 52; f += 4) EXPECT_GE(U16(t, target + f), lastTarget + 54) << "field " << f;
  }
  StopAll();
  EXPECT_TRUE(Ibfts().empty());
}

// Arm server firmware often has an XSDT and no RSDT (RsdtAddress 0): the
// OEM IDs then come from the XSDT.
class IscsiIbftWithoutRsdtTest : public IscsiIbftTest {
 protected:
  // The test installs its own ACPI tables, built without an RSDT, in place of the platform's usual
  // ones.
  bool PlatformAcpi() override { return false; }
};

TEST_F(IscsiIbftWithoutRsdtTest, TheOemIdsComeFromTheXsdt) {
  hosted::AcpiOptions options;
  options.rsdt = false;
  std::memcpy(options.oemId, "ARMSRV", 6);
  std::memcpy(options.oemTableId, "XSDTONLY", 8);
  auto acpi = std::make_unique<hosted::AcpiTables>(platform(), options);
  ASSERT_EQ(acpi->Status(), EFI_SUCCESS);
  // This confirms the premise: with an RSDT present, the IDs could come from there and the test
  // would prove nothing about the XSDT.
  ASSERT_EQ(acpi->Rsdp()->RsdtAddress, 0u);
  StartTarget();
  HostedNic& nic = AddNic();
  ConfigureForTarget(nic.Handle(), 2);
  ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
  // The lookup goes through the local tables object, because that is where this test's driver
  // publishes.
  auto tables = acpi->WithSignature("iBFT");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(std::string(tables[0].bytes.begin() + 10, tables[0].bytes.begin() + 16), "ARMSRV");
  EXPECT_EQ(std::string(tables[0].bytes.begin() + 16, tables[0].bytes.begin() + 24), "XSDTONLY");
  // The tables go before the account is checked, the driver before them.
  UnloadDriver();
  EXPECT_EQ(acpi->Count(), 0u);
  nics_.clear();
  acpi.reset();
}

TEST(IbftAddressTest, AnIpv4AddressIsStoredAsAMappedIpv6Address) {
  const EFI_IPv4_ADDRESS ip = {{192, 168, 1, 10}};
  UINT8 mapped[16];
  // The filler makes sure the ten leading zeros are really written and not just left over from a
  // cleared buffer.
  std::memset(mapped, 0x55, sizeof mapped);
  MapIp4ToIp6(&ip, mapped);
  const UINT8 expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0, 0xA8, 0x01, 0x0A};
  EXPECT_EQ(std::memcmp(mapped, expected, 16), 0);
}

TEST(IbftAddressTest, TheSubnetPrefixIsTheMasksLengthOrZeroForAMaskWithHoles) {
  struct Row {
    const char* name;
    EFI_IPv4_ADDRESS mask;
    UINT8 prefix;
  };
  // A result of 0 covers both an empty mask and one where a set bit follows a clear one, as in
  // 255.0.255.0. The last row has its zeros in front, so a mask in the wrong byte order gives 0
  // instead of a plausible 24.
  const Row rows[] = {
      {"/24", {{255, 255, 255, 0}}, 24},
      {"/32", {{255, 255, 255, 255}}, 32},
      {"no mask", {{0, 0, 0, 0}}, 0},
      {"alternate octets", {{255, 0, 255, 0}}, 0},
      {"host-order /24 read as network order", {{0, 255, 255, 255}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IbftSubnetPrefix(&row.mask), row.prefix);
  }
}

}  // namespace
