#include "ip4config/NicIp4Purge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ip4config/NicIp4TestFixture.h"
#include "platform/core/Pool.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

using nic_ip4_test::kPortMac;
using nic_ip4_test::RecordFields;

constexpr EFI_GUID kOtherVendor = {0x1f2e3d4c, 0x5b6a, 0x4798, {0x86, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0, 0x0f}};
constexpr hosted::MacBytes kGoneMac = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

const std::u16string kPortName = u"001B210ABCDE";
const std::u16string kVlanName = u"001B210ABCDE\\0064";
const std::u16string kGoneName = u"00AABBCCDDEE";

std::vector<UINT8> RecordOf(const hosted::MacBytes& mac) { return RecordFields{.mac = mac}.Bytes(); }

// The runtime services as the purge sees them: every GetNextVariableName
// is counted, and chosen SetVariable deletions are refused.
struct RuntimeSpy {
  static inline EFI_GET_NEXT_VARIABLE_NAME realNext = nullptr;
  static inline EFI_SET_VARIABLE realSet = nullptr;
  static inline int nextCalls = 0;
  static inline std::u16string refuseDeleteOf;
  static inline bool reenterPurge = false;

  static EFI_STATUS EFIAPI Next(UINTN* size, CHAR16* name, EFI_GUID* vendor) {
    ++nextCalls;
    if (reenterPurge) PurgeOrphanNicSettings();
    return realNext(size, name, vendor);
  }
  static EFI_STATUS EFIAPI Set(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                               const VOID* data) {
    if (size == 0 && name == refuseDeleteOf) return EFI_WRITE_PROTECTED;
    return realSet(name, vendor, attributes, size, data);
  }
};

class NicIp4PurgeTest : public nic_ip4_test::NicIp4Test {
 protected:
  void SetUp() override {
    NicIp4Test::SetUp();
    SpyOnRuntime();
  }
  void TearDown() override {
    rt()->GetNextVariableName = RuntimeSpy::realNext;
    rt()->SetVariable = RuntimeSpy::realSet;
    NicIp4Test::TearDown();
  }
  void SpyOnRuntime() {
    RuntimeSpy::realNext = rt()->GetNextVariableName;
    RuntimeSpy::realSet = rt()->SetVariable;
    RuntimeSpy::nextCalls = 0;
    RuntimeSpy::refuseDeleteOf.clear();
    RuntimeSpy::reenterPurge = false;
    rt()->GetNextVariableName = RuntimeSpy::Next;
    rt()->SetVariable = RuntimeSpy::Set;
  }
  // A new platform comes with tables of its own.
  void RestartSpied() {
    Restart();
    SpyOnRuntime();
  }
  void Purge() {
    NicSettingsPurged = FALSE;
    PurgeOrphanNicSettings();
  }
};

TEST_F(NicIp4PurgeTest, RecordsOfPresentPortsStayAndThoseOfVanishedPortsGo) {
  UseStoreFile();
  SpyOnRuntime();
  hosted::NetworkPort& port = MakePort({.macAddress = kPortMac});
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  Seed(kPortName, RecordOf(kPortMac));
  Seed(kVlanName, RecordOf(kPortMac));
  Seed(kGoneName, RecordOf(kGoneMac));
  Seed(u"00AABBCCDDEF", RecordOf(kGoneMac));
  // Another vendor's variables are never read, whatever they hold.
  Seed(kGoneName, RecordOf(kGoneMac), kOtherVendor);
  Seed(u"Short", {1, 2, 3}, kOtherVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS);

  PurgeOrphanNicSettings();
  EXPECT_TRUE(NicSettingsPurged);
  EXPECT_TRUE(Exists(kPortName));
  EXPECT_TRUE(Exists(kVlanName));
  EXPECT_FALSE(Exists(kGoneName));
  EXPECT_FALSE(Exists(u"00AABBCCDDEF"));
  EXPECT_TRUE(Exists(kGoneName, kOtherVendor));
  EXPECT_TRUE(Exists(u"Short", kOtherVendor));

  // After a reset without the port its records are orphans too.
  RestartSpied();
  EXPECT_TRUE(Exists(kPortName));
  PurgeOrphanNicSettings();
  EXPECT_FALSE(Exists(kPortName));
  EXPECT_FALSE(Exists(kVlanName));
  EXPECT_TRUE(Exists(kGoneName, kOtherVendor));
}

TEST_F(NicIp4PurgeTest, APortIsKnownByItsAddressLengthAndBytes) {
  MakePort({.macAddress = kPortMac});
  hosted::NetworkPort& other = MakePort({.macAddress = {0x02, 0, 0, 0, 0, 0x01}, .pciDevice = 1});
  ASSERT_EQ(other.AddVlanDevice(7), EFI_SUCCESS);
  struct Row {
    const char* name;
    hosted::MacBytes mac;
    UINT8 addressLength;
    bool present;
  };
  const Row rows[] = {
      {"the port", kPortMac, 6, true},
      {"the other port", {0x02, 0, 0, 0, 0, 0x01}, 6, true},
      {"last byte differs", {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF}, 6, false},
      {"first byte differs", {0x01, 0x1B, 0x21, 0x0A, 0xBC, 0xDE}, 6, false},
      {"a prefix of the address", kPortMac, 5, false},
      {"longer than any port's", kPortMac, 7, false},
      {"longer than an EFI_MAC_ADDRESS", kPortMac, 33, false},
      {"the largest length", kPortMac, 255, false},
      {"no bytes", kPortMac, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordFields fields{.mac = row.mac, .addressLength = row.addressLength};
    std::vector<UINT8> bytes = fields.Bytes();
    EXPECT_EQ(IsNicPresent(reinterpret_cast<const NIC_HW_IDENTITY*>(bytes.data())), row.present ? TRUE : FALSE);
    Seed(kPortName, bytes);
    Purge();
    EXPECT_EQ(Exists(kPortName), row.present);
  }
}

TEST_F(NicIp4PurgeTest, WithoutAnyPortEveryRecordIsAnOrphan) {
  Seed(kPortName, RecordOf(kPortMac));
  Seed(kVlanName, RecordOf(kPortMac));
  Seed(kPortName, RecordOf(kPortMac), kOtherVendor);
  std::vector<UINT8> bytes = RecordOf(kPortMac);
  EXPECT_FALSE(IsNicPresent(reinterpret_cast<const NIC_HW_IDENTITY*>(bytes.data())));
  PurgeOrphanNicSettings();
  EXPECT_FALSE(Exists(kPortName));
  EXPECT_FALSE(Exists(kVlanName));
  EXPECT_TRUE(Exists(kPortName, kOtherVendor));
}

TEST_F(NicIp4PurgeTest, TheScanRunsOncePerLoadEvenWhenEnteredAgainFromInside) {
  MakePort({.macAddress = kPortMac});
  Seed(kGoneName, RecordOf(kGoneMac));
  RuntimeSpy::reenterPurge = true;  // a nested RouteConfig, say
  PurgeOrphanNicSettings();
  EXPECT_FALSE(Exists(kGoneName));
  int calls = RuntimeSpy::nextCalls;
  EXPECT_GT(calls, 0);

  Seed(kGoneName, RecordOf(kGoneMac));
  PurgeOrphanNicSettings();
  EXPECT_EQ(RuntimeSpy::nextCalls, calls);
  EXPECT_TRUE(Exists(kGoneName));
}

// The walk's buffer grows when the name after an orphan is longer than any
// before it; the orphan is deleted only once that step has been finished,
// so the walk never has to go on from a name that no longer exists.
TEST_F(NicIp4PurgeTest, ALongerNameAfterAnOrphanDoesNotCutTheWalkShort) {
  MakePort({.macAddress = kPortMac});
  const std::u16string longName = u"00AABBCCDDEF" + std::u16string(200, u'X');
  Seed(u"0", RecordOf(kGoneMac));
  Seed(longName, RecordOf(kGoneMac));
  Seed(kPortName, RecordOf(kPortMac));
  Seed(u"FFFF", RecordOf(kGoneMac));
  PurgeOrphanNicSettings();
  EXPECT_FALSE(Exists(u"0"));
  EXPECT_FALSE(Exists(longName));
  EXPECT_TRUE(Exists(kPortName));
  EXPECT_FALSE(Exists(u"FFFF"));
}

TEST_F(NicIp4PurgeTest, ARefusedDeletionIsPassedOver) {
  MakePort({.macAddress = kPortMac});
  Seed(u"0", RecordOf(kGoneMac));
  Seed(u"1", RecordOf(kGoneMac));
  RuntimeSpy::refuseDeleteOf = u"0";
  PurgeOrphanNicSettings();
  EXPECT_TRUE(Exists(u"0"));
  EXPECT_FALSE(Exists(u"1"));
}

// A value under the vendor GUID that is too short to name a port is left
// alone and the walk goes on; one that names a port but is no whole record
// goes with its port.
TEST_F(NicIp4PurgeTest, ShortValuesAreJudgedByTheIdentityTheyHold) {
  MakePort({.macAddress = kPortMac});
  std::vector<UINT8> identityOnly = RecordOf(kGoneMac);
  identityOnly.resize(sizeof(NIC_HW_IDENTITY));
  std::vector<UINT8> lessThanIdentity = identityOnly;
  lessThanIdentity.resize(sizeof(NIC_HW_IDENTITY) - 1);
  Seed(u"0", lessThanIdentity);
  Seed(u"1", identityOnly);
  Seed(u"2", RecordOf(kGoneMac));
  PurgeOrphanNicSettings();
  EXPECT_TRUE(Exists(u"0"));
  EXPECT_FALSE(Exists(u"1"));
  EXPECT_FALSE(Exists(u"2"));
}

TEST_F(NicIp4PurgeTest, RandomValuesAreJudgedWithinTheirSize) {
  MakePort({.macAddress = kPortMac});
  std::mt19937 random(2026);
  std::uniform_int_distribution<std::size_t> size(1, 120);
  for (int i = 0; i < 500; ++i) {
    std::vector<UINT8> bytes(size(random));
    for (UINT8& b : bytes) b = UINT8(random());
    SCOPED_TRACE(testing::Message() << "value " << i << ", " << bytes.size() << " bytes");
    Seed(kGoneName, bytes);
    Purge();
    EXPECT_EQ(Exists(kGoneName), bytes.size() < sizeof(NIC_HW_IDENTITY));
  }
}

// A managed-network service whose port cannot tell its address.
struct MuteService {
  static EFI_STATUS EFIAPI Create(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE*) { return EFI_DEVICE_ERROR; }
  static EFI_STATUS EFIAPI Destroy(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }
  EFI_SERVICE_BINDING_PROTOCOL binding{Create, Destroy};
  EFI_HANDLE handle = nullptr;
};

// One port that cannot be read says nothing about the others, and may be
// the one a record belongs to: records are deleted only when every port was
// read and none has the address.
TEST_F(NicIp4PurgeTest, AnUnreadablePortNeverCostsARecord) {
  MuteService mute;
  ASSERT_EQ(bs()->InstallProtocolInterface(&mute.handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, &mute.binding),
            EFI_SUCCESS);
  MakePort({.macAddress = kPortMac});
  Seed(kPortName, RecordOf(kPortMac));
  Seed(kGoneName, RecordOf(kGoneMac));
  std::vector<UINT8> port = RecordOf(kPortMac);
  EXPECT_TRUE(IsNicPresent(reinterpret_cast<const NIC_HW_IDENTITY*>(port.data())));

  PurgeOrphanNicSettings();
  EXPECT_TRUE(Exists(kPortName));
  EXPECT_TRUE(Exists(kGoneName));

  EXPECT_EQ(
      bs()->UninstallProtocolInterface(mute.handle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &mute.binding),
      EFI_SUCCESS);
  Purge();
  EXPECT_TRUE(Exists(kPortName));
  EXPECT_FALSE(Exists(kGoneName));
}

// Whichever allocation fails, the purge frees all it took, never deletes
// the record of a present port, and deletes nothing but orphans.
TEST_F(NicIp4PurgeTest, AnAllocationFailureAnywhereLeavesNothingBehind) {
  hosted::NetworkPort& port = MakePort({.macAddress = kPortMac});
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  const std::u16string longName = u"00AABBCCDDEF" + std::u16string(100, u'X');
  bool fired = true;
  for (std::size_t nth = 1; fired; ++nth) {
    SCOPED_TRACE(nth);
    Seed(u"0", RecordOf(kGoneMac));
    Seed(kPortName, RecordOf(kPortMac));
    Seed(kVlanName, RecordOf(kPortMac));
    Seed(longName, RecordOf(kGoneMac));
    Seed(u"FFFF", RecordOf(kGoneMac));
    hosted::PlatformAccount before = platform().TakeAccount();
    platform().pool().FailAllocation(nth);
    Purge();
    fired = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    EXPECT_EQ(platform().TakeAccount(), before);
    EXPECT_TRUE(Exists(kPortName));
    EXPECT_TRUE(Exists(kVlanName));
    if (!fired) {
      EXPECT_FALSE(Exists(u"0"));
      EXPECT_FALSE(Exists(longName));
      EXPECT_FALSE(Exists(u"FFFF"));
    }
  }
}

}  // namespace
