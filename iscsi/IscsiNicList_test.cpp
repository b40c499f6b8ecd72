#include "iscsi/IscsiNicList.h"

#include <cstring>
#include <random>
#include <string>

#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiConfigTestFixture.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

using iscsi_config_test::Bytes;
using iscsi_config_test::IscsiConfigTest;

constexpr hosted::MacBytes kMacA = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
constexpr hosted::MacBytes kMacB = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF};
constexpr hosted::MacBytes kMacC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};
const std::u16string kNameA = u"00-1B-21-0A-BC-DE";
const std::u16string kNameB = u"00-1B-21-0A-BC-DF";
const std::u16string kNameC = u"02-00-00-00-00-0C";

Bytes Item(const hosted::MacBytes& mac, UINT16 vlan = 0, UINT8 macSize = 6) {
  Bytes item(35, 0);
  std::memcpy(item.data(), mac.data(), mac.size());
  item[32] = macSize;
  item[33] = UINT8(vlan);
  item[34] = UINT8(vlan >> 8);
  return item;
}

Bytes List(std::initializer_list<Bytes> items) {
  Bytes list{UINT8(items.size())};
  for (const Bytes& item : items) list.insert(list.end(), item.begin(), item.end());
  return list;
}

Bytes WithCount(Bytes list, UINT8 count) {
  list[0] = count;
  return list;
}

class NicListTest : public IscsiConfigTest {
 protected:
  // Both records of a port, as a form save leaves them.
  void SaveRecords(const std::u16string& name) {
    ISCSI_PORT_SETTINGS settings{};
    settings.PortEnabled = 1;
    ISCSI_CHAP_SETTINGS chap{};
    ASSERT_EQ(WritePortSettings(name.c_str(), &settings), EFI_SUCCESS);
    ASSERT_EQ(WriteChapSettings(name.c_str(), &chap), EFI_SUCCESS);
  }
  bool HasRecords(const std::u16string& name) {
    bool settings = Exists(name, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
    bool chap = Exists(name, ISCSI_CHAP_VARIABLE_GUID);
    EXPECT_EQ(settings, chap) << "only one record left for a port";
    return settings && chap;
  }
  std::optional<Bytes> StoredList() { return Stored(ISCSI_NIC_LIST_VARIABLE_NAME, ISCSI_FORMSET_GUID); }
  void SeedList(const Bytes& list) { Seed(ISCSI_NIC_LIST_VARIABLE_NAME, ISCSI_FORMSET_GUID, list); }
};

TEST_F(NicListTest, APortThatIsGoneAtTheNextLoadLosesBothRecordsAndLeavesTheList) {
  MakePort({.macAddress = kMacA});
  MakePort({.macAddress = kMacB, .pciDevice = 1});
  EXPECT_EQ(SyncNicListVariable(), EFI_NOT_FOUND);  // the first load finds no list
  EXPECT_EQ(StoredList(), List({Item(kMacA), Item(kMacB)}));
  EXPECT_EQ(Store().Find(ISCSI_NIC_LIST_VARIABLE_NAME, ISCSI_FORMSET_GUID)->attributes, 3u);
  SaveRecords(kNameA);
  SaveRecords(kNameB);

  Restart();  // port A has been taken out
  MakePort({.macAddress = kMacB, .pciDevice = 1});
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_FALSE(HasRecords(kNameA));
  EXPECT_TRUE(HasRecords(kNameB));
  EXPECT_EQ(StoredList(), List({Item(kMacB)}));

  Restart();
  EXPECT_EQ(StoredList(), List({Item(kMacB)}));
}

TEST_F(NicListTest, AVlanDeviceIsAPortOfItsOwnWhenListedAndWhenGone) {
  hosted::NetworkPort& port = MakePort({.macAddress = kMacA});
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  EXPECT_EQ(SyncNicListVariable(), EFI_NOT_FOUND);
  EXPECT_EQ(StoredList(), List({Item(kMacA), Item(kMacA, 100)}));
  SaveRecords(kNameA);
  SaveRecords(kNameA + u"\\0064");

  ASSERT_EQ(port.RemoveVlanDevice(100), EFI_SUCCESS);
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(HasRecords(kNameA));
  EXPECT_FALSE(HasRecords(kNameA + u"\\0064"));
  EXPECT_EQ(StoredList(), List({Item(kMacA)}));
}

TEST_F(NicListTest, TheListFollowsTheHandleOrderWhateverItsOldOrder) {
  MakePort({.macAddress = kMacA});
  hosted::NetworkPort& b = MakePort({.macAddress = kMacB, .pciDevice = 1});
  ASSERT_EQ(b.AddVlanDevice(7), EFI_SUCCESS);
  SeedList(List({Item(kMacB, 7), Item(kMacB), Item(kMacA)}));
  SaveRecords(kNameA);
  SaveRecords(kNameB);
  SaveRecords(kNameB + u"\\0007");
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(StoredList(), List({Item(kMacA), Item(kMacB), Item(kMacB, 7)}));
  EXPECT_TRUE(HasRecords(kNameA));
  EXPECT_TRUE(HasRecords(kNameB));
  EXPECT_TRUE(HasRecords(kNameB + u"\\0007"));
}

// Records of a port that was never listed belong to no one the list knows
// of: a first load keeps them, as it keeps everything.
TEST_F(NicListTest, WithoutAListNothingIsDeleted) {
  MakePort({.macAddress = kMacA});
  SaveRecords(kNameC);
  EXPECT_EQ(SyncNicListVariable(), EFI_NOT_FOUND);
  EXPECT_TRUE(HasRecords(kNameC));
  EXPECT_EQ(StoredList(), List({Item(kMacA)}));
}

// The address bytes past the size carry no meaning, and a listed port
// whose address has another size is another port.
TEST_F(NicListTest, OnlyTheMeaningfulAddressBytesAndTheSizeIdentifyAPort) {
  MakePort({.macAddress = kMacA});
  Bytes junkTail = Item(kMacA);
  std::memset(&junkTail[6], 0x5A, 26);
  SeedList(List({junkTail, Item(kMacA, 0, 8)}));
  SaveRecords(kNameA);
  SaveRecords(kNameA + u"-00-00");
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(HasRecords(kNameA));
  EXPECT_FALSE(HasRecords(kNameA + u"-00-00"));
  EXPECT_EQ(StoredList(), List({Item(kMacA)}));
}

// A list whose bytes do not add up is no list: taking names out of it
// could delete records of ports it never meant. It is rebuilt, and the
// records stay.
TEST_F(NicListTest, AMalformedListIsRebuiltAndDeletesNothing) {
  struct Case {
    const char* name;
    Bytes list;
  };
  Bytes two = List({Item(kMacC), Item(kMacB)});
  const Case cases[] = {
      {"count beyond the items", Bytes(two.begin(), two.end() - 35)},
      {"items beyond the count", WithCount(two, 1)},
      {"a torn item", Bytes(two.begin(), two.end() - 1)},
      {"an address of no bytes", List({Item(kMacC, 0, 0)})},
      {"an address longer than any", List({Item(kMacC, 0, 33)})},
  };
  MakePort({.macAddress = kMacA});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SeedList(row.list);
    SaveRecords(kNameC);
    EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(HasRecords(kNameC));
    EXPECT_EQ(StoredList(), List({Item(kMacA)}));
  }
}

// Lists of random bytes and sizes, now and then with a count that fits:
// whatever is stored, nothing is read past it, the present port keeps its
// records and the list comes out as the present ports.
TEST_F(NicListTest, AnyStoredListIsReadWithinItsSize) {
  MakePort({.macAddress = kMacA});
  std::mt19937 random(20261223);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Bytes list(1 + random() % 200);
    for (UINT8& byte : list) byte = UINT8(random());
    if (round % 2 == 0) list[0] = UINT8((list.size() - 1) / 35);
    SeedList(list);
    SaveRecords(kNameA);
    EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(HasRecords(kNameA));
    EXPECT_EQ(StoredList(), List({Item(kMacA)}));
  }
}

TEST_F(NicListTest, AnEmptyListIsAList) {
  MakePort({.macAddress = kMacA});
  SeedList(List({}));
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(StoredList(), List({Item(kMacA)}));
}

TEST_F(NicListTest, WithNoPortAtAllNothingChanges) {
  SeedList(List({Item(kMacC)}));
  SaveRecords(kNameC);
  EXPECT_EQ(SyncNicListVariable(), EFI_NOT_FOUND);
  EXPECT_TRUE(HasRecords(kNameC));
  EXPECT_EQ(StoredList(), List({Item(kMacC)}));
}

// The variable services of the test, with the list made unreadable.
EFI_GET_VARIABLE gRealGetVariable = nullptr;
EFI_STATUS EFIAPI UnreadableListGetVariable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                            VOID* data) {
  if (std::u16string(name) == ISCSI_NIC_LIST_VARIABLE_NAME) return EFI_DEVICE_ERROR;
  return gRealGetVariable(name, vendor, attributes, size, data);
}

TEST_F(NicListTest, AnUnreadableListLeavesTheListAndEveryRecord) {
  MakePort({.macAddress = kMacA});
  SeedList(List({Item(kMacC)}));
  SaveRecords(kNameC);
  EFI_RUNTIME_SERVICES services = *rt();
  gRealGetVariable = rt()->GetVariable;
  services.GetVariable = UnreadableListGetVariable;
  LibRuntimeServices = &services;
  EXPECT_EQ(SyncNicListVariable(), EFI_DEVICE_ERROR);
  LibRuntimeServices = rt();
  EXPECT_TRUE(HasRecords(kNameC));
  EXPECT_EQ(StoredList(), List({Item(kMacC)}));
}

// A managed-network service whose port's address cannot be had: no simple
// network on the handle or above it, and no child to ask.
EFI_STATUS EFIAPI RefuseChild(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE*) { return EFI_DEVICE_ERROR; }
EFI_STATUS EFIAPI NoChildToDestroy(EFI_SERVICE_BINDING_PROTOCOL*, EFI_HANDLE) { return EFI_INVALID_PARAMETER; }

TEST_F(NicListTest, APortWhoseAddressCannotBeReadStopsTheReconciliation) {
  MakePort({.macAddress = kMacA});
  EFI_SERVICE_BINDING_PROTOCOL blind = {RefuseChild, NoChildToDestroy};
  EFI_HANDLE blindHandle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&blindHandle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                           EFI_NATIVE_INTERFACE, &blind),
            EFI_SUCCESS);
  SeedList(List({Item(kMacA), Item(kMacC)}));
  SaveRecords(kNameC);  // perhaps the port that cannot be read
  EXPECT_EQ(SyncNicListVariable(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(HasRecords(kNameC));
  EXPECT_EQ(StoredList(), List({Item(kMacA), Item(kMacC)}));
  EXPECT_EQ(bs()->UninstallProtocolInterface(blindHandle, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &blind),
            EFI_SUCCESS);
}

// Every allocation the reconciliation makes is failed in turn: each failure
// leaves the list and the records as they were and gives back what it took.
TEST_F(NicListTest, AnAllocationThatFailsChangesNothingAndLeavesNothingBehind) {
  MakePort({.macAddress = kMacA});
  MakePort({.macAddress = kMacB, .pciDevice = 1});
  const Bytes oldList = List({Item(kMacA), Item(kMacC)});
  bool succeeded = false;
  for (std::size_t nth = 1; nth < 20 && !succeeded; ++nth) {
    SCOPED_TRACE(nth);
    SeedList(oldList);
    SaveRecords(kNameC);
    const std::size_t blocks = PoolOfPlatform().LiveBlocks();
    PoolOfPlatform().FailAllocation(nth);
    EFI_STATUS status = SyncNicListVariable();
    bool failed = PoolOfPlatform().InjectedFailureFired();
    PoolOfPlatform().FailAllocation(0);
    EXPECT_EQ(PoolOfPlatform().LiveBlocks(), blocks);
    if (failed) {
      EXPECT_TRUE(EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL);
      EXPECT_TRUE(HasRecords(kNameC));
      EXPECT_EQ(StoredList(), oldList);
    } else {
      EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
      EXPECT_FALSE(HasRecords(kNameC));
      EXPECT_EQ(StoredList(), List({Item(kMacA), Item(kMacB)}));
      succeeded = true;
    }
  }
  EXPECT_TRUE(succeeded);
}

// The count is one byte: the list names the first 255 ports and keeps its
// size and count in step, so the next load still reads it.
TEST_F(NicListTest, BeyondTheLargestCountTheFirstPortsAreListed) {
  hosted::NetworkPort& port = MakePort({.macAddress = kMacA});
  for (UINT16 vlan = 1; vlan <= 256; ++vlan) ASSERT_EQ(port.AddVlanDevice(vlan), EFI_SUCCESS);
  EXPECT_EQ(SyncNicListVariable(), EFI_NOT_FOUND);
  auto list = StoredList();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u + 35u * 255u);
  EXPECT_EQ((*list)[0], 255);
  EXPECT_EQ(Bytes(list->end() - 35, list->end()), Item(kMacA, 254));

  // Port 256 (VLAN 255) is unlisted but present: neither it nor a listed
  // port loses its records.
  SaveRecords(kNameA + u"\\00FF");
  SaveRecords(kNameA + u"\\0001");
  EXPECT_EQ(SyncNicListVariable(), EFI_BUFFER_TOO_SMALL);
  EXPECT_TRUE(HasRecords(kNameA + u"\\00FF"));
  EXPECT_TRUE(HasRecords(kNameA + u"\\0001"));
  EXPECT_EQ(StoredList()->size(), 1u + 35u * 255u);
}

}  // namespace
