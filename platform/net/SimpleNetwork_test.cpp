/*
 * These tests drive one hosted network port through its EFI_SIMPLE_NETWORK_PROTOCOL table and
 * judge it by returned statuses and by the Mode record. The fixture makes a fresh port for each
 * test, still stopped; tests that need filters or link status first call Start and then
 * Initialize, the order the state machine demands. Filter tests compare the record before and
 * after a call, so a refusal that changes something shows up. Cable tests change the port's media
 * and look at when the record follows.
 */
#include "platform/net/SimpleNetwork.h"

#include <cstring>

#include "testing/NetworkPortFixture.h"

namespace {

using hosted::NetworkPortOptions;
using testing_support::NetworkPortTest;

// Builds the group address 01:00:5E:00:00:last. The low bit of the first octet is what marks an
// address as multicast, and the bytes after the sixth stay zero because the whole structure is
// zeroed first.
EFI_MAC_ADDRESS Group(UINT8 last) {
  EFI_MAC_ADDRESS a{};
  const UINT8 bytes[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, last};
  std::memcpy(a.Addr, bytes, sizeof bytes);
  return a;
}

// Each test gets its own port in SetUp, after the base fixture has set itself up, so no filter or
// state carries over from one test to the next.
class SimpleNetworkTest : public NetworkPortTest {
 protected:
  void SetUp() override {
    NetworkPortTest::SetUp();
    snp = MakePort().SimpleNetworkProtocol();
  }
  // Takes the port from stopped to initialised. Start has to come first, since Initialize on a
  // stopped interface answers EFI_NOT_STARTED.
  void Initialise() {
    ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
    ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  }
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = nullptr;
};

TEST_F(SimpleNetworkTest, ModeDescribesAnEthernetPort) {
  const EFI_SIMPLE_NETWORK_MODE& m = *snp->Mode;
  EXPECT_EQ(m.State, EfiSimpleNetworkStopped);
  EXPECT_EQ(m.HwAddressSize, 6u);
  EXPECT_EQ(m.MediaHeaderSize, 14u);
  EXPECT_EQ(m.MaxPacketSize, 1500u);
  EXPECT_EQ(m.IfType, 1);
  // Six octets are given and the other 26 are zero, so comparing all 32 bytes also checks that the
  // unused tail of the address is clear.
  const UINT8 mac[32] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(std::memcmp(m.CurrentAddress.Addr, mac, 32), 0);
  EXPECT_EQ(std::memcmp(m.PermanentAddress.Addr, mac, 32), 0);
  const UINT8 broadcast[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(m.BroadcastAddress.Addr, broadcast, 32), 0);
  // 0x1F is the five receive bits together: unicast 0x01, multicast 0x02, broadcast 0x04,
  // promiscuous 0x08 and promiscuous multicast 0x10.
  EXPECT_EQ(m.ReceiveFilterMask, 0x1Fu);
  EXPECT_EQ(m.MaxMCastFilterCount, MAX_MCAST_FILTER_CNT);
  EXPECT_TRUE(m.MediaPresentSupported);
  EXPECT_TRUE(m.MediaPresent);
}

TEST_F(SimpleNetworkTest, StateMachineGivesTheFirmwareAnswers) {
  enum Op { Start, Stop, Initialize, Shutdown, Reset, GetStatus, Filters };
  struct Step {
    const char* name;
    Op op;
    EFI_STATUS status;
    UINT32 stateAfter;
  };
  // The rows form one sequence on one device: each starts in the state the row before it left, so
  // they cannot be reordered or removed singly. The walk tries the calls while stopped, then
  // started, then initialised, and comes back down to stopped.
  const Step steps[] = {
      {"stop while stopped", Stop, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"initialize while stopped", Initialize, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"shutdown while stopped", Shutdown, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"reset while stopped", Reset, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"status while stopped", GetStatus, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"filters while stopped", Filters, EFI_NOT_STARTED, EfiSimpleNetworkStopped},
      {"start", Start, EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"start again", Start, EFI_ALREADY_STARTED, EfiSimpleNetworkStarted},
      {"shutdown before initialize", Shutdown, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"reset before initialize", Reset, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"status before initialize", GetStatus, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"filters before initialize", Filters, EFI_DEVICE_ERROR, EfiSimpleNetworkStarted},
      {"initialize", Initialize, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"initialize again", Initialize, EFI_DEVICE_ERROR, EfiSimpleNetworkInitialized},
      {"start while initialised", Start, EFI_ALREADY_STARTED, EfiSimpleNetworkInitialized},
      {"stop while initialised", Stop, EFI_DEVICE_ERROR, EfiSimpleNetworkInitialized},
      {"reset", Reset, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"status", GetStatus, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"filters", Filters, EFI_SUCCESS, EfiSimpleNetworkInitialized},
      {"shutdown keeps it started", Shutdown, EFI_SUCCESS, EfiSimpleNetworkStarted},
      {"stop", Stop, EFI_SUCCESS, EfiSimpleNetworkStopped},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    UINT32 interrupts = 0xFFFFFFFF;
    EFI_STATUS status = EFI_SUCCESS;
    switch (s.op) {
      case Start: status = snp->Start(snp); break;
      case Stop: status = snp->Stop(snp); break;
      case Initialize: status = snp->Initialize(snp, 0, 0); break;
      case Shutdown: status = snp->Shutdown(snp); break;
      case Reset: status = snp->Reset(snp, FALSE); break;
      case GetStatus: status = snp->GetStatus(snp, &interrupts, nullptr); break;
      // Enabling unicast alone is valid without an address list, so the status depends on the
      // state and not on the arguments.
      case Filters: status = snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr); break;
    }
    EXPECT_EQ(status, s.status);
    // The state is checked after refusals too: a call that fails must leave the device where it
    // was.
    EXPECT_EQ(snp->Mode->State, s.stateAfter);
  }
}

TEST_F(SimpleNetworkTest, InitializeResetsTheFiltersAndResetKeepsThem) {
  Initialise();
  EFI_MAC_ADDRESS list[2] = {Group(1), Group(2)};
  // Both a setting and a list are put in place, so that Reset and Initialize each have something
  // to keep or to clear.
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0,
                                FALSE, 2, list),
            EFI_SUCCESS);
  ASSERT_EQ(snp->Reset(snp, TRUE), EFI_SUCCESS);
  // Unicast 0x01 and multicast 0x02 give 0x03, still set after the Reset.
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0x03u);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 2u);

  // Initialize is refused on an initialised device, so reaching it a second time needs a Shutdown,
  // which leaves the device started.
  ASSERT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
  ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0u);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 0u);
  // Group addresses begin with 0x01, so a zero here shows that the slot itself was wiped and not
  // just the count.
  EXPECT_EQ(snp->Mode->MCastFilter[0].Addr[0], 0);
}

TEST_F(SimpleNetworkTest, ReceiveFiltersRefusesBadRequestsWithoutChangingAnything) {
  Initialise();
  // The device starts with multicast on and one address stored. With an empty record, a refused
  // call that wrongly cleared the list would go unnoticed.
  EFI_MAC_ADDRESS start[1] = {Group(9)};
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, start), EFI_SUCCESS);
  const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;

  // One address more than the device can hold, each a proper group address, so the count is the
  // only thing wrong with this list.
  EFI_MAC_ADDRESS many[MAX_MCAST_FILTER_CNT + 1];
  for (auto& a : many) a = Group(3);
  EFI_MAC_ADDRESS unicast[2] = {Group(4), {}};
  // A first octet of 0x02 has the group bit clear, which makes the second entry unicast. The first
  // entry is valid, so the check has to go through the whole list.
  unicast[1].Addr[0] = 0x02;
  struct Row {
    const char* name;
    UINT32 enable, disable;
    BOOLEAN reset;
    UINTN count;
    EFI_MAC_ADDRESS* list;
  };
  // 0x20 and 0x40 lie just above the 0x1F mask. The disable row also asks for a list reset, which
  // shows that the masks are checked before the list is emptied.
  const Row rows[] = {
      {"enable bit outside the mask", 0x20, 0, FALSE, 0, nullptr},
      {"disable bit outside the mask", 0, 0x40, TRUE, 0, nullptr},
      {"multicast without a list", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 0, nullptr},
      {"more addresses than the device filters", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE,
       MAX_MCAST_FILTER_CNT + 1, many},
      {"a count without a list", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, nullptr},
      {"a unicast address in the list", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, unicast},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(snp->ReceiveFilters(snp, r.enable, r.disable, r.reset, r.count, r.list), EFI_INVALID_PARAMETER);
    EXPECT_EQ(std::memcmp(snp->Mode, &before, sizeof before), 0);
  }
}

TEST_F(SimpleNetworkTest, ReceiveFiltersEnablesDisablesAndReplacesTheList) {
  Initialise();
  EFI_MAC_ADDRESS full[MAX_MCAST_FILTER_CNT];
  // Address i ends in the byte i, so each slot can be told from the others and the order of the
  // list can be checked.
  for (UINT32 i = 0; i < MAX_MCAST_FILTER_CNT; ++i) full[i] = Group(static_cast<UINT8>(i));
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                         EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST,
                                0, FALSE, MAX_MCAST_FILTER_CNT, full),
            EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0x07u);
  EXPECT_EQ(snp->Mode->MCastFilterCount, MAX_MCAST_FILTER_CNT);
  EXPECT_EQ(snp->Mode->MCastFilter[15].Addr[5], 15);

  // Changing only the bits keeps the list.
  ASSERT_EQ(snp->ReceiveFilters(snp, 0, EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, FALSE, 0, nullptr), EFI_SUCCESS);
  // Taking broadcast 0x04 out of 0x07 leaves 0x03.
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0x03u);
  EXPECT_EQ(snp->Mode->MCastFilterCount, MAX_MCAST_FILTER_CNT);

  EFI_MAC_ADDRESS one[1] = {Group(0x77)};
  // With both masks zero only the list changes. The new list replaces the old one as a whole: one
  // address takes the place of the full table.
  ASSERT_EQ(snp->ReceiveFilters(snp, 0, 0, FALSE, 1, one), EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 1u);
  EXPECT_EQ(snp->Mode->MCastFilter[0].Addr[5], 0x77);
  // Slot 1 held a group address beginning with 0x01; the zero shows that entries past the new
  // count are cleared.
  EXPECT_EQ(snp->Mode->MCastFilter[1].Addr[0], 0);

  // Multicast named in both masks is being turned off, so it needs no list.
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, FALSE,
                                0, nullptr),
            EFI_SUCCESS);
  // Disable wins when a bit is in both masks: 0x03 loses multicast 0x02 and becomes 0x01, while
  // the stored list stays.
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0x01u);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 1u);
  // One address is still stored, but it does not count: enabling multicast needs a list in the
  // same call unless the call resets or disables it.
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 0, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, one), EFI_SUCCESS);

  // A reset empties the list but leaves the enable bits as the caller set them.
  ASSERT_EQ(snp->ReceiveFilters(snp, 0, 0, TRUE, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 0u);
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, 0x03u);
}

TEST_F(SimpleNetworkTest, ACycleThroughStopRestoresTheFiltersItRemembered) {
  // What a media probe does to an initialised device it does not own.
  struct Row {
    const char* name;
    UINT32 setting;
    UINTN count;
  };
  const Row rows[] = {
      {"with a multicast list", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 3},
      {"without one", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0},
  };
  Initialise();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EFI_MAC_ADDRESS list[3] = {Group(1), Group(2), Group(3)};
    // The disable mask clears whatever the row does not want, for example 0x1F & ~0x03 = 0x1C. The
    // second row has no addresses and asks for a reset, which drops the three left by the first.
    ASSERT_EQ(snp->ReceiveFilters(snp, r.setting, 0x1F & ~r.setting, r.count == 0, r.count, list), EFI_SUCCESS);
    const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;

    // These copies must be taken before the cycle, because Initialize clears the setting and the
    // list in the live record.
    const UINT32 mask = snp->Mode->ReceiveFilterMask, setting = snp->Mode->ReceiveFilterSetting;
    const UINT32 count = snp->Mode->MCastFilterCount;
    EFI_MAC_ADDRESS copy[MAX_MCAST_FILTER_CNT];
    std::memcpy(copy, snp->Mode->MCastFilter, sizeof copy);
    // Shutdown has to precede Stop, which is refused while the device is initialised.
    ASSERT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
    ASSERT_EQ(snp->Stop(snp), EFI_SUCCESS);
    ASSERT_EQ(snp->Start(snp), EFI_SUCCESS);
    ASSERT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
    // The setting lies within the mask, so the exclusive or gives exactly the bits that were off:
    // 0x1F ^ 0x03 = 0x1C. An empty list is restored by asking for a reset.
    ASSERT_EQ(snp->ReceiveFilters(snp, setting, mask ^ setting, count == 0, count, copy), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(snp->Mode, &before, sizeof before), 0);
  }
}

TEST_F(SimpleNetworkTest, GetStatusRefreshesMediaPresentFromTheCable) {
  hosted::NetworkPort& port = MakePort({.macAddress = {0x02, 0, 0, 0, 0, 2}, .pciDevice = 2});
  EFI_SIMPLE_NETWORK_PROTOCOL* s = port.SimpleNetworkProtocol();
  ASSERT_EQ(s->Start(s), EFI_SUCCESS);
  ASSERT_EQ(s->Initialize(s, 0, 0), EFI_SUCCESS);

  port.SetMediaPresent(false);
  EXPECT_TRUE(s->Mode->MediaPresent) << "the mode changes only when the device is asked";
  // Both outputs start with values other than the expected ones, so the zero and the null below
  // prove that GetStatus wrote them.
  UINT32 interrupts = 0xFFFFFFFF;
  VOID* txBuf = &interrupts;
  ASSERT_EQ(s->GetStatus(s, &interrupts, &txBuf), EFI_SUCCESS);
  EXPECT_FALSE(s->Mode->MediaPresent);
  EXPECT_EQ(interrupts, 0u);
  EXPECT_EQ(txBuf, nullptr);

  port.SetMediaPresent(true);
  // Both outputs are optional, and the media field is refreshed even when neither is asked for.
  ASSERT_EQ(s->GetStatus(s, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(s->Mode->MediaPresent);
}

// The cable is pulled after Initialize. With media sensing unsupported, GetStatus still succeeds
// but leaves MediaPresent at the TRUE it had.
TEST_F(SimpleNetworkTest, ADeviceThatCannotSenseTheLinkKeepsItsMediaField) {
  hosted::NetworkPort& port = MakePort({.macAddress = {0x02, 0, 0, 0, 0, 3}, .pciDevice = 3, .mediaPresentSupported = false});
  EFI_SIMPLE_NETWORK_PROTOCOL* s = port.SimpleNetworkProtocol();
  ASSERT_EQ(s->Start(s), EFI_SUCCESS);
  ASSERT_EQ(s->Initialize(s, 0, 0), EFI_SUCCESS);
  port.SetMediaPresent(false);
  ASSERT_EQ(s->GetStatus(s, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(s->Mode->MediaPresentSupported);
  EXPECT_TRUE(s->Mode->MediaPresent);
}

TEST_F(SimpleNetworkTest, NoFramesFlowAndForeignThisIsRefused) {
  Initialise();
  UINTN header = 0, size = 0;
  EXPECT_EQ(snp->Receive(snp, &header, &size, nullptr, nullptr, nullptr, nullptr), EFI_NOT_READY);
  EXPECT_EQ(snp->Transmit(snp, 0, 0, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);

  // A copy of the table has the same members at another address: every
  // member must look `This` up, not cast it.
  EFI_SIMPLE_NETWORK_PROTOCOL copy = *snp;
  EXPECT_EQ(copy.Start(&copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Stop(&copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Initialize(&copy, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Shutdown(&copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Reset(&copy, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.GetStatus(&copy, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.ReceiveFilters(&copy, 0, 0, TRUE, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.StationAddress(&copy, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Statistics(&copy, FALSE, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.NvData(&copy, FALSE, 0, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Transmit(&copy, 0, 0, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(copy.Receive(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The copied table points at the same Mode record, so an unchanged state shows that none of the
  // refused Stop, Shutdown or Reset calls got through to the real device.
  EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
}

}  // namespace
