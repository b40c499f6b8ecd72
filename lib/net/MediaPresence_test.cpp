/*
 * Checks that ProbeMediaPresence gives a fresh answer and hands the device back as it found it.
 * Hosted ports supply working devices; Bring raises one to a chosen state and Stop lowers it
 * before the port is destroyed. To fail a step in the middle, TrippingDevice is installed on a
 * handle of its own and forwards to a hosted device, finding its state through gTripping. A last
 * kind of device is written by hand, for a state no hosted port is put in. Rows build and destroy
 * their own port, so nothing carries over between them.
 */
#include "lib/net/MediaPresence.h"

#include <cstring>

#include "lib/net/NetTestFixture.h"
#include "platform/core/Pool.h"

namespace {

// An Ethernet multicast address ending in last. The bytes past the sixth stay zero, so whole
// records can be compared with memcmp.
EFI_MAC_ADDRESS Group(UINT8 last) {
  EFI_MAC_ADDRESS a{};
  const UINT8 bytes[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, last};
  std::memcpy(a.Addr, bytes, sizeof bytes);
  return a;
}

// A simple network instance over a real one whose chosen member fails the
// first time it is called, as a device that trips once in mid-cycle.
enum class Trip { Stop, Start, Initialize, GetStatus };
// The table starts as a copy of the real one, and its Mode pointer is copied with it. Both
// therefore share one Mode record, and the state and filters the probe sees through the copy are
// the real device's.
struct TrippingDevice {
  EFI_SIMPLE_NETWORK_PROTOCOL protocol;
  EFI_SIMPLE_NETWORK_PROTOCOL* real;
  Trip trip;
  bool tripped;
};
// The callbacks read this instead of their own first argument; it must point at a live device for
// the whole probe.
TrippingDevice* gTripping = nullptr;

// True once, on the first call of the chosen member. Later calls go through, which is what lets
// the probe's recovery succeed when it tries the same step again.
bool TripsNow(Trip member) {
  if (gTripping->trip != member || gTripping->tripped) return false;
  gTripping->tripped = true;
  return true;
}
// The real instance is passed on in place of the copy the caller used. A tripped call never
// reaches it, so the device stays in the state it had; the other forwarding members work alike.
EFI_STATUS EFIAPI TripStart(EFI_SIMPLE_NETWORK_PROTOCOL*) {
  return TripsNow(Trip::Start) ? EFI_NO_RESPONSE : gTripping->real->Start(gTripping->real);
}
EFI_STATUS EFIAPI TripStop(EFI_SIMPLE_NETWORK_PROTOCOL*) {
  return TripsNow(Trip::Stop) ? EFI_NO_RESPONSE : gTripping->real->Stop(gTripping->real);
}
EFI_STATUS EFIAPI TripInitialize(EFI_SIMPLE_NETWORK_PROTOCOL*, UINTN rx, UINTN tx) {
  return TripsNow(Trip::Initialize) ? EFI_NO_RESPONSE : gTripping->real->Initialize(gTripping->real, rx, tx);
}
// Shutdown and ReceiveFilters cannot trip: they have no Trip value and only forward.
EFI_STATUS EFIAPI TripShutdown(EFI_SIMPLE_NETWORK_PROTOCOL*) { return gTripping->real->Shutdown(gTripping->real); }
EFI_STATUS EFIAPI TripFilters(EFI_SIMPLE_NETWORK_PROTOCOL*, UINT32 enable, UINT32 disable, BOOLEAN reset,
                              UINTN count, EFI_MAC_ADDRESS* list) {
  return gTripping->real->ReceiveFilters(gTripping->real, enable, disable, reset, count, list);
}
EFI_STATUS EFIAPI TripGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL*, UINT32* interrupts, VOID** tx) {
  return TripsNow(Trip::GetStatus) ? EFI_NO_RESPONSE : gTripping->real->GetStatus(gTripping->real, interrupts, tx);
}

class MediaPresenceTest : public net_test::NetTest {
 protected:
  // Relies on the states being ordered stopped, started, initialised: asking for initialised
  // passes both tests and so runs Start and then Initialize.
  EFI_SIMPLE_NETWORK_PROTOCOL* Bring(hosted::NetworkPort& port, UINT32 state) {
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = port.SimpleNetworkProtocol();
    if (state >= EfiSimpleNetworkStarted) {
      EXPECT_EQ(snp->Start(snp), EFI_SUCCESS);
    }
    if (state >= EfiSimpleNetworkInitialized) {
      EXPECT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
    }
    return snp;
  }
  // Leaves the device stopped, as the port expects before it goes.
  void Stop(EFI_SIMPLE_NETWORK_PROTOCOL* snp) {
    if (snp->Mode->State == EfiSimpleNetworkInitialized) {
      EXPECT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
    }
    // Reads the state afresh, because the Shutdown above has just turned an initialised device
    // into a started one.
    if (snp->Mode->State == EfiSimpleNetworkStarted) {
      EXPECT_EQ(snp->Stop(snp), EFI_SUCCESS);
    }
  }
};

TEST_F(MediaPresenceTest, AnswersInEveryStateAndLeavesTheStateAsFound) {
  struct Row {
    const char* name;
    UINT32 state;
    bool cable;
  };
  const Row rows[] = {
      {"stopped, cable in", EfiSimpleNetworkStopped, true},
      {"stopped, no cable", EfiSimpleNetworkStopped, false},
      {"started, cable in", EfiSimpleNetworkStarted, true},
      {"started, no cable", EfiSimpleNetworkStarted, false},
      {"initialised, cable in", EfiSimpleNetworkInitialized, true},
      {"initialised, no cable", EfiSimpleNetworkInitialized, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::NetworkPort& port = MakePort();
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, row.state);
    // The Mode record still says the opposite until the device looks again.
    port.SetMediaPresent(row.cable);
    // Seeded with the wrong answer, so a probe that succeeds without writing it fails the row.
    BOOLEAN present = row.cable ? FALSE : TRUE;
    EXPECT_EQ(ProbeMediaPresence(port.Handle(), &present), EFI_SUCCESS);
    EXPECT_EQ(present != FALSE, row.cable);
    EXPECT_EQ(snp->Mode->State, row.state);
    Stop(snp);
    DestroyPorts();
  }
}

TEST_F(MediaPresenceTest, AnInitialisedDeviceGetsItsFiltersAndMulticastListBack) {
  struct Row {
    const char* name;
    UINT32 enable;
    std::vector<EFI_MAC_ADDRESS> groups;
  };
  // Three shapes of saved state: a partly filled list, no list at all, where no copy is allocated,
  // and a full one, whose count equals the array's capacity and must still be accepted.
  const Row rows[] = {
      {"multicast list of three", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST |
                                      EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST,
       {Group(1), Group(2), Group(0xFB)}},
      {"no multicast list", EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS, {}},
      {"full list", EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST,
       {Group(1), Group(2), Group(3), Group(4), Group(5), Group(6), Group(7), Group(8), Group(9), Group(10),
        Group(11), Group(12), Group(13), Group(14), Group(15), Group(16)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::NetworkPort& port = MakePort();
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, EfiSimpleNetworkInitialized);
    // ReceiveFilters takes a non-const list, while the row is const.
    std::vector<EFI_MAC_ADDRESS> groups = row.groups;
    // An empty list goes in as a reset with count 0 and a null pointer, the same form
    // RestoreFilters uses to put it back.
    ASSERT_EQ(snp->ReceiveFilters(snp, row.enable, 0, groups.empty() ? TRUE : FALSE, groups.size(),
                                  groups.empty() ? nullptr : groups.data()),
              EFI_SUCCESS);
    // Has to be a copy: snp->Mode points at the live record, which the probe changes while
    // cycling. The reference named after reads that same record once the probe is done.
    const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;
    port.SetMediaPresent(false);  // so the probe has to cycle the device

    BOOLEAN present = TRUE;
    EXPECT_EQ(ProbeMediaPresence(port.Handle(), &present), EFI_SUCCESS);
    EXPECT_FALSE(present);
    const EFI_SIMPLE_NETWORK_MODE& after = *snp->Mode;
    EXPECT_EQ(after.State, EfiSimpleNetworkInitialized);
    EXPECT_EQ(after.ReceiveFilterSetting, before.ReceiveFilterSetting);
    EXPECT_EQ(after.MCastFilterCount, before.MCastFilterCount);
    // Compares the whole array and not just the counted entries, so leftovers behind the list
    // would show too.
    EXPECT_EQ(std::memcmp(after.MCastFilter, before.MCastFilter, sizeof before.MCastFilter), 0);
    Stop(snp);
    DestroyPorts();
  }
}

TEST_F(MediaPresenceTest, ADeviceThatTripsInMidCycleIsBroughtBackWithItsFilters) {
  struct Row {
    const char* name;
    Trip trip;
  };
  // Where each row stops: Stop and Initialize fail with the device started, Start with it stopped.
  // BringBackUp goes on from there, so the start row needs both Start and Initialize again, the
  // other two only Initialize.
  const Row rows[] = {{"stop fails", Trip::Stop}, {"start fails", Trip::Start}, {"initialize fails", Trip::Initialize}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::NetworkPort& port = MakePort();
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, EfiSimpleNetworkInitialized);
    EFI_MAC_ADDRESS groups[] = {Group(1), Group(2)};
    ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST | EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0,
                                  FALSE, 2, groups),
              EFI_SUCCESS);
    const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;
    // With a cable reported, the probe could answer right after GetStatus and never reach the step
    // meant to fail.
    port.SetMediaPresent(false);

    // Members are replaced only in this copy; snp keeps its own table, so the checks and Stop
    // below speak to the device directly.
    TrippingDevice device{*snp, snp, row.trip, false};
    device.protocol.Start = TripStart;
    device.protocol.Stop = TripStop;
    device.protocol.Initialize = TripInitialize;
    device.protocol.Shutdown = TripShutdown;
    device.protocol.ReceiveFilters = TripFilters;
    device.protocol.GetStatus = TripGetStatus;
    gTripping = &device;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &device.protocol),
              EFI_SUCCESS);
    BOOLEAN present = TRUE;
    // The first failure is reported even though the recovery after it works.
    EXPECT_EQ(ProbeMediaPresence(handle, &present), EFI_NO_RESPONSE);
    EXPECT_TRUE(device.tripped);
    EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
    EXPECT_EQ(snp->Mode->ReceiveFilterSetting, before.ReceiveFilterSetting);
    // The count and the list prove that the filters were given back, since a restart alone would
    // not bring the groups with it.
    EXPECT_EQ(snp->Mode->MCastFilterCount, 2u);
    EXPECT_EQ(std::memcmp(snp->Mode->MCastFilter, before.MCastFilter, sizeof before.MCastFilter), 0);
    // Done while device is still in scope, because the handle database holds a pointer to its
    // protocol table.
    EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &device.protocol),
              EFI_SUCCESS);
    gTripping = nullptr;
    Stop(snp);
    DestroyPorts();
  }
}

TEST_F(MediaPresenceTest, AFailedProbeAnswersItsStatusAndLeavesTheStateAsFound) {
  struct Row {
    const char* name;
    UINT32 state;
    Trip trip;
    EFI_STATUS status;
  };
  // A failed Start is passed on as it is, but a failed Initialize on a device that was not up
  // becomes EFI_DEVICE_ERROR, whatever the device said. The last row ends at GetStatus: an
  // initialised device has no excuse for refusing it, so its status is final and no cycle begins.
  const Row rows[] = {
      {"stopped, start fails", EfiSimpleNetworkStopped, Trip::Start, EFI_NO_RESPONSE},
      {"stopped, initialize fails", EfiSimpleNetworkStopped, Trip::Initialize, EFI_DEVICE_ERROR},
      {"started, initialize fails", EfiSimpleNetworkStarted, Trip::Initialize, EFI_DEVICE_ERROR},
      {"initialised, status unreadable", EfiSimpleNetworkInitialized, Trip::GetStatus, EFI_NO_RESPONSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::NetworkPort& port = MakePort();
    EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, row.state);
    EFI_MAC_ADDRESS groups[] = {Group(4)};
    // Filters can be set only on an initialised device; the other rows compare the settings they
    // started with.
    if (row.state == EfiSimpleNetworkInitialized) {
      ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, groups), EFI_SUCCESS);
    }
    const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;
    port.SetMediaPresent(false);

    TrippingDevice device{*snp, snp, row.trip, false};
    device.protocol.Start = TripStart;
    device.protocol.Stop = TripStop;
    device.protocol.Initialize = TripInitialize;
    device.protocol.Shutdown = TripShutdown;
    device.protocol.ReceiveFilters = TripFilters;
    device.protocol.GetStatus = TripGetStatus;
    gTripping = &device;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &device.protocol),
              EFI_SUCCESS);
    // Neither TRUE nor FALSE, so a write of either value would be noticed.
    BOOLEAN present = 7;
    EXPECT_EQ(ProbeMediaPresence(handle, &present), row.status);
    EXPECT_TRUE(device.tripped);
    EXPECT_EQ(present, 7) << "no answer written";
    // In the stopped row whose Initialize fails, Start has already worked, so this also proves
    // that the probe stopped the device again.
    EXPECT_EQ(snp->Mode->State, row.state);
    EXPECT_EQ(snp->Mode->ReceiveFilterSetting, before.ReceiveFilterSetting);
    EXPECT_EQ(snp->Mode->MCastFilterCount, before.MCastFilterCount);
    EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &device.protocol),
              EFI_SUCCESS);
    gTripping = nullptr;
    Stop(snp);
    DestroyPorts();
  }
}

// A device in a state past initialised, which answers its status but must
// not be cycled.
int gUnknownStateCalls = 0;
// Serves as Start, Stop and Shutdown alike, which share one signature.
EFI_STATUS EFIAPI CountedCall(EFI_SIMPLE_NETWORK_PROTOCOL*) {
  ++gUnknownStateCalls;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CountedInitialize(EFI_SIMPLE_NETWORK_PROTOCOL*, UINTN, UINTN) {
  ++gUnknownStateCalls;
  return EFI_SUCCESS;
}
// Succeeds and leaves Mode alone, so the probe gets past its status check and has to decide on the
// state itself.
EFI_STATUS EFIAPI QuietStatus(EFI_SIMPLE_NETWORK_PROTOCOL*, UINT32* interrupts, VOID**) {
  if (interrupts != nullptr) *interrupts = 0;
  return EFI_SUCCESS;
}

TEST_F(MediaPresenceTest, ADeviceInAnUnknownStateIsADeviceErrorAndIsNotCycled) {
  EFI_SIMPLE_NETWORK_MODE mode{};
  mode.State = EfiSimpleNetworkInitialized + 1;
  mode.MediaPresentSupported = TRUE;
  // Must be FALSE: with media present the probe would return EFI_SUCCESS before it looks at the
  // state.
  mode.MediaPresent = FALSE;
  // Zeroed, so members not set below are null; the probe is expected to call GetStatus and nothing
  // else.
  EFI_SIMPLE_NETWORK_PROTOCOL device{};
  device.Start = CountedCall;
  device.Stop = CountedCall;
  device.Shutdown = CountedCall;
  device.Initialize = CountedInitialize;
  device.GetStatus = QuietStatus;
  device.Mode = &mode;
  // A global, so it is cleared here to make the count this test's own.
  gUnknownStateCalls = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(
      bs()->InstallProtocolInterface(&handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &device),
      EFI_SUCCESS);
  BOOLEAN present = 7;
  EXPECT_EQ(ProbeMediaPresence(handle, &present), EFI_DEVICE_ERROR);
  EXPECT_EQ(present, 7);
  EXPECT_EQ(gUnknownStateCalls, 0);
  EXPECT_EQ(mode.State, EfiSimpleNetworkInitialized + 1);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &device), EFI_SUCCESS);
}

TEST_F(MediaPresenceTest, ADeviceThatCannotReportMediaIsNotTouched) {
  hosted::NetworkPort& port = MakePort({.mediaPresentSupported = false});
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, EfiSimpleNetworkInitialized);
  EFI_MAC_ADDRESS groups[] = {Group(9)};
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, groups), EFI_SUCCESS);
  // The full record is kept, since a device without media reporting must come through with no byte
  // of it altered, filters and state included.
  const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;
  BOOLEAN present = 7;
  EXPECT_EQ(ProbeMediaPresence(port.Handle(), &present), EFI_UNSUPPORTED);
  EXPECT_EQ(present, 7) << "no answer written";
  EXPECT_EQ(std::memcmp(snp->Mode, &before, sizeof before), 0);
  Stop(snp);
}

TEST_F(MediaPresenceTest, AVlanDeviceWithoutItsOwnInstanceProbesThePort) {
  hosted::NetworkPort& port = MakePort();
  ASSERT_EQ(port.AddVlanDevice(5, 0, {.ownSimpleNetwork = false}), EFI_SUCCESS);
  port.SetMediaPresent(false);
  BOOLEAN present = TRUE;
  // The handle given is the VLAN device's, but the search ends at the port's simple network.
  // Nobody has started that one, so the probe starts and initialises it, reads the link and takes
  // it down to stopped again.
  EXPECT_EQ(ProbeMediaPresence(port.FindVlanDevice(5)->Handle(), &present), EFI_SUCCESS);
  EXPECT_FALSE(present);
  EXPECT_EQ(port.SimpleNetworkProtocol()->Mode->State, EfiSimpleNetworkStopped);
}

TEST_F(MediaPresenceTest, NoSimpleNetworkIsAnInvalidParameter) {
  BOOLEAN present = FALSE;
  // The image handle leads to no simple network, and unlike the address look-up the probe has no
  // managed-network route to fall back on.
  EXPECT_EQ(ProbeMediaPresence(Image(), &present), EFI_INVALID_PARAMETER);
}

TEST_F(MediaPresenceTest, NoRoomToRememberTheListLeavesTheDeviceAlone) {
  hosted::NetworkPort& port = MakePort();
  EFI_SIMPLE_NETWORK_PROTOCOL* snp = Bring(port, EfiSimpleNetworkInitialized);
  // The list must not be empty, for only then does the probe allocate a copy of it and meet the
  // injected failure.
  EFI_MAC_ADDRESS groups[] = {Group(1), Group(2)};
  ASSERT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, groups), EFI_SUCCESS);
  const EFI_SIMPLE_NETWORK_MODE before = *snp->Mode;
  port.SetMediaPresent(false);
  platform().pool().FailAllocation(1);
  BOOLEAN present = TRUE;
  EXPECT_EQ(ProbeMediaPresence(port.Handle(), &present), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  // The copy is made before Shutdown, so running out of memory returns while the device is still
  // up with its filters in place.
  EXPECT_EQ(snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(snp->Mode->MCastFilterCount, 2u);
  EXPECT_EQ(std::memcmp(snp->Mode->MCastFilter, before.MCastFilter, sizeof before.MCastFilter), 0);
  Stop(snp);
}

}  // namespace
