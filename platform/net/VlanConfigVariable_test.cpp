// The hosted VLAN configuration keeps each port's VLANs in a variable named
// by the port's MAC: a machine made again on the same variable file has the
// VLANs that Set left and Remove did not take, with their priorities, in
// their order; a record that does not read back makes none; a change whose
// record cannot be written is undone.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Variables.h"
#include "platform/net/VlanConfigVariable.h"
#include "testing/NetworkPortFixture.h"

namespace {

using List = std::vector<std::pair<UINT16, UINT8>>;
const hosted::MacBytes kMac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};

class VlanKeptTest : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    char path[] = "/tmp/fwt-vlan-vars-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::remove(path);
    file_ = path;
    Boot();
  }
  void TearDown() override {
    NetworkPortTest::TearDown();
    std::remove(file_.c_str());
  }

  // A fresh machine on the same variable file, with one port of `mac`.
  void Boot(const hosted::MacBytes& mac = kMac) {
    DestroyPorts();
    StopPlatform();
    hosted::PlatformOptions options;
    options.variableStoreFile = file_;
    StartPlatform(options);
    hosted::NetworkPortOptions p;
    p.macAddress = mac;
    port_ = &MakePort(p);
    void* iface = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(port_->Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    vlan_ = static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(iface);
  }
  List Devices() const {
    List list;
    for (const auto& v : port_->VlanDevices()) list.emplace_back(v->VlanId(), v->Priority());
    return list;
  }
  void Store(const std::vector<UINT8>& bytes) {
    ASSERT_EQ(platform().variables().Seed(hosted::VlanVariableName(kMac), hosted::HOSTED_VLAN_CONFIG_VARIABLE_GUID,
                                          hosted::kVlanVariableAttributes, bytes),
              EFI_SUCCESS);
  }
  bool Stored() {
    return platform().variables().Find(hosted::VlanVariableName(kMac), hosted::HOSTED_VLAN_CONFIG_VARIABLE_GUID)
        .has_value();
  }

  std::string file_;
  hosted::NetworkPort* port_ = nullptr;
  EFI_VLAN_CONFIG_PROTOCOL* vlan_ = nullptr;
};

TEST_F(VlanKeptTest, TheVlansSetAndNotRemovedAreThereOnTheNextBoot) {
  ASSERT_EQ(vlan_->Set(vlan_, 5, 0), EFI_SUCCESS);
  ASSERT_EQ(vlan_->Set(vlan_, 100, 3), EFI_SUCCESS);
  ASSERT_EQ(vlan_->Set(vlan_, 4094, 7), EFI_SUCCESS);
  ASSERT_EQ(vlan_->Set(vlan_, 100, 6), EFI_SUCCESS);  // an update keeps its place
  ASSERT_EQ(vlan_->Remove(vlan_, 5), EFI_SUCCESS);
  auto stored = platform().variables().Find(hosted::VlanVariableName(kMac), hosted::HOSTED_VLAN_CONFIG_VARIABLE_GUID);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(hosted::VlanVariableName(kMac), u"001B210ABCDE");
  EXPECT_EQ(stored->attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(stored->data, (std::vector<UINT8>{100, 0, 6, 0, 0xFE, 0x0F, 7, 0})) << "ids little-endian";

  Boot();
  EXPECT_EQ(Devices(), (List{{100, 6}, {4094, 7}}));
  ASSERT_NE(port_->FindVlanDevice(100), nullptr);
  EXPECT_NE(port_->FindVlanDevice(100)->Handle(), nullptr);

  // Another port's MAC has none; removing the last VLAN leaves no record.
  Boot({0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF});
  EXPECT_EQ(Devices(), List{});
  Boot();
  ASSERT_EQ(vlan_->Remove(vlan_, 100), EFI_SUCCESS);
  ASSERT_EQ(vlan_->Remove(vlan_, 4094), EFI_SUCCESS);
  EXPECT_FALSE(Stored());
  Boot();
  EXPECT_EQ(Devices(), List{});
}

TEST_F(VlanKeptTest, VlansMadeOnlyOnThePortAreNotKept) {
  ASSERT_EQ(port_->AddVlanDevice(20, 1), EFI_SUCCESS);
  EXPECT_FALSE(Stored());
  Boot();
  EXPECT_EQ(Devices(), List{});
}

TEST_F(VlanKeptTest, ARecordThatDoesNotReadBackMakesNoVlan) {
  // One field of a good two-entry record changed at a time.
  const std::vector<UINT8> good = {7, 0, 1, 0, 8, 0, 2, 0};
  struct Row {
    const char* name;
    std::size_t at;
    int value;  // -1: the last byte cut off
  };
  const Row rows[] = {{"size not a multiple of an entry", 7, -1}, {"id 4095", 4, 0xFF},
                      {"priority 8", 6, 8},                       {"reserved byte set", 7, 1},
                      {"an id twice", 4, 7}};
  Store(good);
  Boot();
  ASSERT_EQ(Devices(), (List{{7, 1}, {8, 2}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UINT8> bad = good;
    if (row.value < 0) {
      bad.resize(row.at);
    } else {
      bad[row.at] = UINT8(row.value);
      if (row.at == 4 && row.value == 0xFF) bad[5] = 0x0F;
    }
    Store(bad);
    Boot();
    EXPECT_EQ(Devices(), List{});
    EXPECT_TRUE(Stored()) << "the record is left for the user to see";
  }
  // The next change writes a good record again.
  ASSERT_EQ(vlan_->Set(vlan_, 9, 0), EFI_SUCCESS);
  Boot();
  EXPECT_EQ(Devices(), (List{{9, 0}}));
}

TEST_F(VlanKeptTest, AChangeWhoseRecordCannotBeWrittenIsUndone) {
  ASSERT_EQ(vlan_->Set(vlan_, 100, 3), EFI_SUCCESS);
  struct Row {
    const char* name;
    std::function<EFI_STATUS()> change;
  };
  const Row rows[] = {
      {"a new VLAN", [&] { return vlan_->Set(vlan_, 200, 0); }},
      {"a new priority", [&] { return vlan_->Set(vlan_, 100, 5); }},
      {"a removal", [&] { return vlan_->Remove(vlan_, 100); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform().variables().InjectSaveFault(hosted::SaveFault::CrashMidWrite);
    EXPECT_EQ(row.change(), EFI_DEVICE_ERROR);
    EXPECT_EQ(Devices(), (List{{100, 3}}));
  }
  Boot();
  EXPECT_EQ(Devices(), (List{{100, 3}}));
}

}  // namespace
