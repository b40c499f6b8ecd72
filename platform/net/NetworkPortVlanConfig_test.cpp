/*
 * Exercises the VLAN configuration protocol through its function table, as a caller that located
 * it on the port's handle would. Each test starts with a fresh port, changes it through Set and
 * Remove, and checks the result both through Find and on the port object itself. Buffers returned
 * by Find are freed by the test.
 */
#include "platform/net/NetworkPortVlanConfig.h"

#include "testing/NetworkPortFixture.h"
#include "platform/core/Pool.h"

namespace {

using testing_support::NetworkPortTest;
using List = std::vector<std::pair<UINT16, UINT8>>;

class VlanConfigTest : public NetworkPortTest {
 protected:
  void SetUp() override {
    NetworkPortTest::SetUp();
    port = &MakePort();
    void* iface = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(port->Handle(), &EFI_VLAN_CONFIG_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    vlan = static_cast<EFI_VLAN_CONFIG_PROTOCOL*>(iface);
  }
  // Every configured VLAN as (id, priority) pairs, in list order.
  std::vector<std::pair<UINT16, UINT8>> Configured() {
    // Starting from 99 shows that Find itself wrote the zero expected below when no VLAN exists.
    UINT16 count = 99;
    EFI_VLAN_FIND_DATA* entries = nullptr;
    EFI_STATUS status = vlan->Find(vlan, nullptr, &count, &entries);
    std::vector<std::pair<UINT16, UINT8>> list;
    if (status == EFI_NOT_FOUND) {
      EXPECT_EQ(count, 0);
      EXPECT_EQ(entries, nullptr);
      return list;
    }
    EXPECT_EQ(status, EFI_SUCCESS);
    for (UINT16 i = 0; i < count; ++i) list.emplace_back(entries[i].VlanId, entries[i].Priority);
    // Only a successful Find hands over a buffer, so the EFI_NOT_FOUND branch above returns
    // without freeing.
    EXPECT_EQ(bs()->FreePool(entries), EFI_SUCCESS);
    return list;
  }
  hosted::NetworkPort* port = nullptr;
  EFI_VLAN_CONFIG_PROTOCOL* vlan = nullptr;
};


TEST_F(VlanConfigTest, SetFindAndRemoveManageTheVlanDevices) {
  EXPECT_EQ(Configured(), List{});
  ASSERT_EQ(vlan->Set(vlan, 5, 0), EFI_SUCCESS);
  ASSERT_EQ(vlan->Set(vlan, 100, 3), EFI_SUCCESS);
  ASSERT_EQ(vlan->Set(vlan, 4094, 7), EFI_SUCCESS);
  EXPECT_EQ(Configured(), (List{{5, 0}, {100, 3}, {4094, 7}}));
  ASSERT_NE(port->FindVlanDevice(100), nullptr);

  ASSERT_EQ(vlan->Set(vlan, 100, 6), EFI_SUCCESS);  // an update, not a second device
  EXPECT_EQ(Configured(), (List{{5, 0}, {100, 6}, {4094, 7}}));

  // The id is passed by pointer because null means every VLAN; here it narrows the three devices
  // to one entry.
  UINT16 id = 4094, count = 0;
  EFI_VLAN_FIND_DATA* entries = nullptr;
  ASSERT_EQ(vlan->Find(vlan, &id, &count, &entries), EFI_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(entries[0].Priority, 7);
  ASSERT_EQ(bs()->FreePool(entries), EFI_SUCCESS);
  id = 6;
  EXPECT_EQ(vlan->Find(vlan, &id, &count, &entries), EFI_NOT_FOUND);

  ASSERT_EQ(vlan->Remove(vlan, 5), EFI_SUCCESS);
  EXPECT_EQ(vlan->Remove(vlan, 5), EFI_NOT_FOUND);
  EXPECT_EQ(Configured(), (List{{100, 6}, {4094, 7}}));
  EXPECT_EQ(port->FindVlanDevice(5), nullptr);
}

// The first refused values sit just past the limits: 4095 follows the highest id, 4094, and 8
// follows the highest priority, 7.
TEST_F(VlanConfigTest, RefusesOutOfRangeArguments) {
  UINT16 count = 0;
  EFI_VLAN_FIND_DATA* entries = nullptr;
  UINT16 badId = 4095;
  EXPECT_EQ(vlan->Set(vlan, 4095, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Set(vlan, 1, 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Find(vlan, &badId, &count, &entries), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Find(vlan, nullptr, nullptr, &entries), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Find(vlan, nullptr, &count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(vlan->Remove(vlan, 4095), EFI_INVALID_PARAMETER);
  // The copy holds the same function pointers but lives at another address, and the service is
  // looked up by address, so the call is refused.
  EFI_VLAN_CONFIG_PROTOCOL copy = *vlan;
  EXPECT_EQ(copy.Set(&copy, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(port->VlanDevices().size(), 0u);
}

TEST_F(VlanConfigTest, FindFailsCleanlyWhenThePoolIsEmpty) {
  ASSERT_EQ(vlan->Set(vlan, 8, 1), EFI_SUCCESS);
  // Armed after Set, so that the failure falls on Find's buffer and not on creating the device.
  platform().pool().FailAllocation(1);
  // Both outputs start with junk, so the checks below prove that Find cleared them before the
  // allocation failed. The pointer only has to be non-null and is not dereferenced.
  UINT16 count = 7;
  EFI_VLAN_FIND_DATA* entries = reinterpret_cast<EFI_VLAN_FIND_DATA*>(&count);
  EXPECT_EQ(vlan->Find(vlan, nullptr, &count, &entries), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(entries, nullptr);
}

}  // namespace
