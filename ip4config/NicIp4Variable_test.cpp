#include "ip4config/NicIp4Variable.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ip4config/NicIp4TestFixture.h"
#include "lib/base/Pool.h"
#include "platform/core/Pool.h"

namespace {

using nic_ip4_test::RecordFields;

constexpr char16_t kPortName[] = u"001B210ABCDE";
constexpr char16_t kVlanName[] = u"001B210ABCDE\\0064";

class NicIp4VariableTest : public nic_ip4_test::NicIp4Test {
 protected:
  // The copy's bytes, with the RouteTable it was handed checked and then
  // blanked so that copies compare by what was stored.
  std::vector<UINT8> Take(NIC_IP4_SETTINGS* record) {
    if (record == nullptr) return {};
    UINT32 count = record->IpConfig.RouteTableSize.Get();
    EXPECT_EQ(record->IpConfig.RouteTable, count == 0 ? nullptr : NicRoutes(record));
    auto* bytes = reinterpret_cast<UINT8*>(record);
    std::vector<UINT8> copy(bytes, bytes + NicSettingsSize(count));
    WriteLe64(copy.data() + 64, 0);
    PoolFree(record);
    return copy;
  }
  static std::vector<UINT8> WithoutRouteTable(std::vector<UINT8> bytes) {
    WriteLe64(bytes.data() + 64, 0);
    return bytes;
  }
};

TEST_F(NicIp4VariableTest, ARecordGoesInWholeAndComesBackWithItsOwnRouteTable) {
  struct Row {
    const char* name;
    const char16_t* variable;
    std::size_t routes;
  };
  for (const Row& row : {Row{"port, two routes", kPortName, 2}, Row{"VLAN device, no routes", kVlanName, 0},
                         Row{"port, sixteen routes", kPortName, 16}}) {
    SCOPED_TRACE(row.name);
    RecordFields fields;
    fields.routes.resize(row.routes, nic_ip4_test::Route({10, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}));
    std::vector<UINT8> bytes = fields.Bytes();
    ASSERT_EQ(WriteNicSettings(row.variable, reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data())), EFI_SUCCESS);

    auto stored = Store().Find(row.variable, NIC_IP4_SETTINGS_GUID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->attributes, 7u);
    EXPECT_EQ(stored->data, bytes);  // 72 + 12 n bytes, the writer's RouteTable included

    EXPECT_EQ(Take(ReadNicSettings(row.variable)), WithoutRouteTable(bytes));
  }
}

TEST_F(NicIp4VariableTest, ARecordOutlivesAReset) {
  UseStoreFile();
  std::vector<UINT8> bytes = RecordFields{}.Bytes();
  ASSERT_EQ(WriteNicSettings(kPortName, reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data())), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(Take(LoadValidNicSettings(kPortName)), WithoutRouteTable(bytes));

  ASSERT_EQ(WriteNicSettings(kPortName, nullptr), EFI_SUCCESS);
  Restart();
  EXPECT_EQ(ReadNicSettings(kPortName), nullptr);
}

TEST_F(NicIp4VariableTest, DeletingRemovesTheVariableAndAMissingOneIsNotFound) {
  Seed(kPortName, RecordFields{}.Bytes());
  Seed(kVlanName, RecordFields{}.Bytes());
  EXPECT_EQ(WriteNicSettings(kPortName, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Exists(kPortName));
  EXPECT_TRUE(Exists(kVlanName));  // the name alone decides
  EXPECT_EQ(WriteNicSettings(kPortName, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(ReadNicSettings(kPortName), nullptr);
  EXPECT_EQ(LoadValidNicSettings(kPortName), nullptr);
}

TEST_F(NicIp4VariableTest, AFailedStoreIsAnsweredUnchanged) {
  UseStoreFile();
  Store().InjectSaveFault(hosted::SaveFault::CrashMidWrite);
  std::vector<UINT8> bytes = RecordFields{}.Bytes();
  EXPECT_EQ(WriteNicSettings(kPortName, reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data())), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Exists(kPortName));
}

TEST_F(NicIp4VariableTest, LoadingKeepsValidRecordsAndDeletesInvalidOnes) {
  struct Row {
    const char* name;
    std::function<void(RecordFields&)> change;
    bool valid;
  };
  const Row rows[] = {
      {"static", [](RecordFields&) {}, true},
      {"dhcp without routes",
       [](RecordFields& s) {
         s.origin = NIC_IP4_ORIGIN_DHCP;
         s.routes.clear();
       },
       true},
      {"not persistent", [](RecordFields& s) { s.persistent = 0; }, true},  // Persistent is not a validity rule
      {"origin 2", [](RecordFields& s) { s.origin = 2; }, false},
      {"gateway on another subnet",
       [](RecordFields& s) {
         s.routes[1].GatewayAddress = {{192, 168, 2, 1}};
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordFields fields;
    row.change(fields);
    std::vector<UINT8> bytes = fields.Bytes();
    Seed(kPortName, bytes);
    NIC_IP4_SETTINGS* record = LoadValidNicSettings(kPortName);
    if (row.valid) {
      EXPECT_EQ(Take(record), WithoutRouteTable(bytes));
      EXPECT_EQ(Stored(kPortName), bytes);
    } else {
      EXPECT_EQ(record, nullptr);
      EXPECT_FALSE(Exists(kPortName));
      // Reading does not judge: only loading deletes.
      Seed(kPortName, bytes);
      EXPECT_EQ(Take(ReadNicSettings(kPortName)), WithoutRouteTable(bytes));
      EXPECT_TRUE(Exists(kPortName));
    }
  }
}

// Values nobody of this system writes: too short for the header, or longer
// or shorter than the header and the entries their RouteTableSize names. No
// entry is read unless all of them were stored, and loading deletes them as
// it deletes invalid records.
TEST_F(NicIp4VariableTest, AValueOfTheWrongSizeIsNoRecord) {
  struct Row {
    const char* name;
    std::size_t size;
    UINT32 routeTableSize;
  };
  const Row rows[] = {
      {"one byte", 1, 0},
      {"the identity alone", 36, 0},
      {"one byte short of the header", 71, 0},
      {"header announcing one entry it lacks", 72, 1},
      {"one entry short", 84, 2},
      {"an entry's last byte missing", 95, 2},
      {"an entry more than announced", 96, 1},
      {"a trailing byte", 97, 2},
      {"a count whose size wraps to the stored one in 32 bits", 84, 0x40000001},
      {"the largest count", 96, 0xFFFFFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UINT8> bytes = RecordFields{}.Bytes();
    bytes.resize(row.size, 0);
    if (row.size >= 60) WriteLe32(bytes.data() + 56, row.routeTableSize);
    Seed(kPortName, bytes);

    EXPECT_EQ(ReadNicSettings(kPortName), nullptr);
    EXPECT_EQ(Stored(kPortName), bytes);
    EXPECT_EQ(LoadValidNicSettings(kPortName), nullptr);
    EXPECT_FALSE(Exists(kPortName));
  }
}

// Random values of random sizes, about half of them with a RouteTableSize
// that fits their size: a record comes back exactly when its size fits and
// it passes the check, and nothing is read past what was stored (the
// sanitizer build sees every byte).
TEST_F(NicIp4VariableTest, RandomStoredValuesAreReadWithinTheirSize) {
  std::mt19937 random(2026);
  std::uniform_int_distribution<std::size_t> size(1, NicSettingsSize(20));
  for (int i = 0; i < 2000; ++i) {
    std::vector<UINT8> bytes(size(random));
    for (UINT8& b : bytes) b = UINT8(random());
    bool fits = bytes.size() >= sizeof(NIC_IP4_SETTINGS) && random() % 2 == 0;
    if (fits) {
      auto routes = UINT32((bytes.size() - sizeof(NIC_IP4_SETTINGS)) / sizeof(EFI_IP4_ROUTE_TABLE));
      bytes.resize(NicSettingsSize(routes));
      WriteLe32(bytes.data() + 56, routes);
      WriteLe32(bytes.data() + 36, random() % 3);
    }
    SCOPED_TRACE(testing::Message() << "value " << i << ", " << bytes.size() << " bytes");
    Seed(kPortName, bytes);
    NIC_IP4_SETTINGS* record = LoadValidNicSettings(kPortName);
    if (record != nullptr) {
      EXPECT_TRUE(fits);
      EXPECT_EQ(Take(record), WithoutRouteTable(bytes));
      EXPECT_EQ(Stored(kPortName), bytes);
    } else {
      EXPECT_FALSE(fits && CheckNicSettings(reinterpret_cast<const NIC_IP4_SETTINGS*>(bytes.data())));
      EXPECT_FALSE(Exists(kPortName));
    }
  }
}

// Without memory the record is simply not there for now; it is not taken
// for an invalid one and stays stored.
TEST_F(NicIp4VariableTest, NoMemoryToReadLeavesTheRecordAlone) {
  std::vector<UINT8> invalid = RecordFields{.origin = 2}.Bytes();
  Seed(kPortName, invalid);
  for (auto load : {&ReadNicSettings, &LoadValidNicSettings}) {
    platform().pool().FailAllocation(1);
    EXPECT_EQ(load(kPortName), nullptr);
    EXPECT_TRUE(platform().pool().InjectedFailureFired());
    EXPECT_EQ(Stored(kPortName), invalid);
  }
  platform().pool().FailAllocation(0);
}

}  // namespace
