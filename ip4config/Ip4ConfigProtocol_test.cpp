// The IPv4 configuration interface of a started port: static records,
// DHCP acquisitions over a scripted DHCP4 service, the stored lease, the
// reconfiguration announcements and the media poll.
#include <gtest/gtest.h>

#include "ip4config/Ip4ConfigTestFixture.h"
#include "ip4config/NicIp4Variable.h"

namespace {

using ip4_test::Addr;
using ip4_test::Bytes4;
using ip4_test::Ip;
using ip4_test::kOneSecond;
using ip4_test::RecordFields;
using ip4_test::Route;

// Adds one port to the fixture, with shortcuts for it. StartedPort binds the driver to the port
// but leaves the configuration interface stopped; a test moves it on with ConfigStart and ends an
// acquisition with dhcp_->Finish.
class Ip4ConfigProtocolTest : public ip4_test::Ip4ConfigTest {
 protected:
  // A port with the scripted DHCP4 service, started.
  EFI_IP4_CONFIG_PROTOCOL* StartedPort(bool withDhcp = true) {
    hosted::NetworkPort& port = AddPort();
    port_ = &port;
    if (withDhcp) AddScriptedDhcp(port);
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which does not
    // compile in a function that returns a pointer.
    EXPECT_EQ(Start(port), EFI_SUCCESS);
    return InterfaceOf(port);
  }
  IP4_CONFIG_PORT_CONTEXT* Context() { return ContextOf(*port_); }
  // Sets what a bound child will report. It may be called after the acquisition has begun, but
  // must come before Finish(true).
  void Lease(const Ip& client, const Ip& mask, const Ip& router) {
    dhcp_->client = Addr(client);
    dhcp_->mask = Addr(mask);
    dhcp_->router = Addr(router);
  }
  hosted::NetworkPort* port_ = nullptr;
};

RecordFields StaticRecord() {
  RecordFields r;
  r.station = {10, 0, 0, 5};
  r.mask = {255, 0, 0, 0};
  r.routes = {Route({10, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}), Route({0, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 1})};
  return r;
}

TEST_F(Ip4ConfigProtocolTest, StartRefusesMissingArgumentsAndASecondStart) {
  Seed(StaticRecord());
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  // Each of these calls passes one null argument. A refusal must leave the phase and the event
  // fields untouched, so that the good Start below still begins from a stopped interface.
  EXPECT_EQ(p->Start(nullptr, done_.event, reconfig_.event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Start(p, nullptr, reconfig_.event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Start(p, done_.event, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Context()->Phase, CONFIG_STOPPED);
  EXPECT_EQ(Context()->DoneEvent, nullptr);
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_EQ(ConfigStart(p), EFI_ALREADY_STARTED);
  EXPECT_EQ(done_.signals, 1);
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
  EXPECT_EQ(p->Stop(p), EFI_NOT_STARTED);
  EXPECT_EQ(p->Stop(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4ConfigProtocolTest, AStaticRecordIsReportedAtOnceWithItsRoutesInTheCallersBuffer) {
  Seed(StaticRecord());
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_EQ(done_.signals, 1) << "DoneEvent is signalled before Start returns";
  EXPECT_EQ(dhcp_->created, 0u);

  // With a size of 0 the fixture's GetData passes a null buffer, the usual way to ask for the
  // needed size. The answer is a 24-byte head plus two 12-byte routes.
  UINTN size = 0;
  EXPECT_EQ(GetData(p, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 48u);
  // A size that is large enough does not help when the buffer is null: the call still fails and
  // writes the true size over the 100.
  size = 100;
  EXPECT_EQ(p->GetData(p, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 48u);
  size = 47;
  EXPECT_EQ(GetData(p, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(p->GetData(p, nullptr, nullptr), EFI_INVALID_PARAMETER);

  size = 48;
  ASSERT_EQ(GetData(p, &size), EFI_SUCCESS);
  EFI_IP4_IPCONFIG_DATA* d = Data();
  EXPECT_EQ(Bytes4(d->StationAddress), (Ip{10, 0, 0, 5}));
  EXPECT_EQ(Bytes4(d->SubnetMask), (Ip{255, 0, 0, 0}));
  ASSERT_EQ(d->RouteTableSize, 2u);
  // The route table follows the head in the same buffer, and the pointer must lead into the
  // caller's copy at offset 24 rather than to storage of the driver.
  EXPECT_EQ(reinterpret_cast<UINT8*>(d->RouteTable), buffer_.data() + 24);
  EXPECT_EQ(Bytes4(d->RouteTable[0].SubnetAddress), (Ip{10, 0, 0, 0}));
  EXPECT_EQ(Bytes4(d->RouteTable[0].SubnetMask), (Ip{255, 0, 0, 0}));
  EXPECT_EQ(Bytes4(d->RouteTable[0].GatewayAddress), (Ip{0, 0, 0, 0}));
  EXPECT_EQ(Bytes4(d->RouteTable[1].SubnetAddress), (Ip{0, 0, 0, 0}));
  EXPECT_EQ(Bytes4(d->RouteTable[1].GatewayAddress), (Ip{10, 0, 0, 1}));

  ASSERT_EQ(p->Stop(p), EFI_SUCCESS);
  size = 48;
  EXPECT_EQ(GetData(p, &size), EFI_NOT_STARTED);
}

TEST_F(Ip4ConfigProtocolTest, AnInvalidStoredRecordIsDeletedAndDhcpRunsInstead) {
  RecordFields bad = StaticRecord();
  bad.mask = {255, 0, 255, 0};
  Seed(bad);
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_EQ(Context()->Phase, CONFIG_ACQUIRING);
  // The child is still acquiring here, so Stop itself has to destroy it.
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
  EXPECT_EQ(dhcp_->ChildCount(), 0u);
}

// Each lease as GetData reports it and as it is stored.
TEST_F(Ip4ConfigProtocolTest, ALeaseIsReportedAndStoredWithPersistentCarriedOver) {
  struct Case {
    const char* name;
    std::optional<UINT8> previousPersistent;  // a DHCP record before, or none
    Ip router;
    // What GetData needs: 24 + 12 = 36 bytes with the subnet route alone, 24 + 2 * 12 = 48 when a
    // router adds a default route.
    UINTN size;
  };
  const Case cases[] = {
      {"no record before, no router", std::nullopt, {0, 0, 0, 0}, 36},
      {"non-persistent record before, router", 0, {192, 168, 0, 1}, 48},
      {"persistent record before, router", 1, {192, 168, 0, 1}, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service goes before the port because its destructor uninstalls the binding from that
    // port's handle. The variable store is not cleared between cases, so a stored lease remains
    // until the driver starts on the next port.
    dhcp_.reset();
    ports_.clear();
    hosted::NetworkPort& port = AddPort();
    port_ = &port;
    AddScriptedDhcp(port);
    ASSERT_EQ(Start(port), EFI_SUCCESS);  // drops a non-persistent record
    // Seeded after the driver has started on the port; earlier, the start would drop the record
    // whose persistent flag is 0 and the second case would lose its previous record.
    if (c.previousPersistent) {
      RecordFields previous;
      previous.origin = NIC_IP4_ORIGIN_DHCP;
      previous.persistent = *c.previousPersistent;
      previous.routes.clear();
      Seed(previous);
    }
    EFI_IP4_CONFIG_PROTOCOL* p = InterfaceOf(port);
    done_.signals = 0;
    ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
    EXPECT_EQ(done_.signals, 0);
    ASSERT_EQ(dhcp_->ChildCount(), 1u);
    // One option was passed to Configure: code 55, the DHCP parameter request list, length 2,
    // asking for 1 (subnet mask) and 3 (router).
    EXPECT_EQ(dhcp_->Only()->options, (std::vector<std::vector<UINT8>>{{55, 2, 1, 3}}));
    EXPECT_EQ(dhcp_->Only()->config.DiscoverTryCount, 3u) << "the child's own tries are kept";
    // Compares addresses, not contents: the driver must hand back the timeout array it read from
    // the child's mode data.
    EXPECT_EQ(dhcp_->Only()->config.DiscoverTimeout, dhcp_->discoverTimeouts);
    // 64 bytes would hold either result, so the status comes from the unfinished acquisition and
    // not from the size.
    UINTN size = 64;
    EXPECT_EQ(GetData(p, &size), EFI_NOT_READY);

    Lease({192, 168, 0, 20}, {255, 255, 255, 0}, c.router);
    dhcp_->Finish(/* bound= */ true);
    EXPECT_EQ(done_.signals, 1);
    EXPECT_EQ(dhcp_->ChildCount(), 0u) << "the child is released once the lease is in";
    EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);

    size = 0;
    EXPECT_EQ(GetData(p, &size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, c.size);
    ASSERT_EQ(GetData(p, &size), EFI_SUCCESS);
    EFI_IP4_IPCONFIG_DATA* d = Data();
    EXPECT_EQ(Bytes4(d->StationAddress), (Ip{192, 168, 0, 20}));
    EXPECT_EQ(Bytes4(d->SubnetMask), (Ip{255, 255, 255, 0}));
    ASSERT_EQ(d->RouteTableSize, c.size == 36 ? 1u : 2u);
    EXPECT_EQ(Bytes4(d->RouteTable[0].SubnetAddress), (Ip{192, 168, 0, 0}));
    EXPECT_EQ(Bytes4(d->RouteTable[0].SubnetMask), (Ip{255, 255, 255, 0}));
    if (d->RouteTableSize == 2) {
      EXPECT_EQ(Bytes4(d->RouteTable[1].GatewayAddress), c.router);
    }

    auto stored = Stored();
    ASSERT_TRUE(stored.has_value());
    // The stored record is 48 bytes longer than the reported configuration: 84 bytes with one
    // route, 96 with two.
    ASSERT_EQ(stored->size(), c.size + 48);
    EXPECT_EQ(AsRecord(*stored)->Origin.Get(), NIC_IP4_ORIGIN_DHCP);
    EXPECT_EQ(AsRecord(*stored)->Persistent, c.previousPersistent.value_or(0));
    EXPECT_EQ(AsRecord(*stored)->Identity.AddressLength, 6);
    EXPECT_EQ(std::memcmp(AsRecord(*stored)->Identity.MacAddress.Addr, nic_ip4_test::kPortMac.data(), 6), 0);
    EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
    EXPECT_EQ(StopPort(port), EFI_SUCCESS);
  }
}

TEST_F(Ip4ConfigProtocolTest, ALeaseThatNeverBindsEndsInTimeoutAndStoresNothing) {
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  dhcp_->Finish(/* bound= */ false);
  EXPECT_EQ(done_.signals, 1);
  UINTN size = 64;
  EXPECT_EQ(GetData(p, &size), EFI_TIMEOUT);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_EQ(dhcp_->ChildCount(), 0u);
  // A failed acquisition still leaves the interface started; a retry needs Stop first.
  EXPECT_EQ(ConfigStart(p), EFI_ALREADY_STARTED);
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
}

TEST_F(Ip4ConfigProtocolTest, AChildBoundAlreadyIsTakenAtOnce) {
  hosted::NetworkPort& port = AddPort();
  port_ = &port;
  ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(port);
  // Must be set before ConfigStart creates the child. Start then finds the lease ready, and
  // DoneEvent comes without a call to Finish.
  dhcp.boundAtCreation = true;
  Lease({192, 168, 0, 20}, {255, 255, 255, 0}, {192, 168, 0, 1});
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  EFI_IP4_CONFIG_PROTOCOL* p = InterfaceOf(port);
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_EQ(done_.signals, 1);
  EXPECT_EQ(Context()->Phase, CONFIG_FINISHED);
  EXPECT_EQ(dhcp.ChildCount(), 0u);
  UINTN size = 48;
  EXPECT_EQ(GetData(p, &size), EFI_SUCCESS);
  EXPECT_TRUE(Stored().has_value());
}

TEST_F(Ip4ConfigProtocolTest, AFailedDhcpStartIsUndoneAndForgetsTheEvents) {
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  // The scripted child returns this status before it keeps the event, so no notification will
  // follow. Start itself has to destroy the child and clear the events it had taken.
  dhcp_->startResult = EFI_NO_MEDIA;
  EXPECT_EQ(ConfigStart(p), EFI_NO_MEDIA);
  EXPECT_EQ(Context()->Phase, CONFIG_STOPPED);
  EXPECT_EQ(Context()->DoneEvent, nullptr);
  EXPECT_EQ(Context()->ReconfigEvent, nullptr);
  EXPECT_EQ(Context()->DhcpDoneEvent, nullptr);
  EXPECT_EQ(dhcp_->ChildCount(), 0u);
  EXPECT_EQ(done_.signals, 0);
}

TEST_F(Ip4ConfigProtocolTest, WithoutADhcpServiceStartFailsAndLeavesNothing) {
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort(/* withDhcp= */ false);
  EXPECT_EQ(ConfigStart(p), EFI_UNSUPPORTED);
  EXPECT_EQ(Context()->Phase, CONFIG_STOPPED);
}

TEST_F(Ip4ConfigProtocolTest, NoChangeIsStoredWhileDhcpRunsNorARecordOfAnotherPort) {
  Seed(StaticRecord());
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  ASSERT_EQ(p->Stop(p), EFI_SUCCESS);
  // The static record in the store, then an acquisition.
  RecordFields dhcp;
  dhcp.origin = NIC_IP4_ORIGIN_DHCP;
  dhcp.routes.clear();
  // A DHCP record, unlike a static one, does not supply the configuration: the next Start acquires
  // again.
  Seed(dhcp);
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  ASSERT_EQ(Context()->Phase, CONFIG_ACQUIRING);
  const auto before = Stored();

  std::vector<UINT8> mine = StaticRecord().Bytes();
  auto* record = reinterpret_cast<NIC_IP4_SETTINGS*>(mine.data());
  SetNicRouteTable(record);
  EXPECT_EQ(UpdateNicSettings(Context(), record, TRUE), EFI_ALREADY_STARTED);
  EXPECT_EQ(UpdateNicSettings(Context(), nullptr, TRUE), EFI_ALREADY_STARTED);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(reconfig_.signals, 0);

  RecordFields other = StaticRecord();
  other.mac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF};
  std::vector<UINT8> theirs = other.Bytes();
  SetNicRouteTable(reinterpret_cast<NIC_IP4_SETTINGS*>(theirs.data()));
  // The acquisition is still running, yet the answer is EFI_INVALID_PARAMETER and not
  // EFI_ALREADY_STARTED: the record is checked before the phase.
  EXPECT_EQ(UpdateNicSettings(Context(), reinterpret_cast<NIC_IP4_SETTINGS*>(theirs.data()), TRUE),
            EFI_INVALID_PARAMETER);
  RecordFields invalid = StaticRecord();
  invalid.station = {10, 255, 255, 255};
  std::vector<UINT8> bad = invalid.Bytes();
  SetNicRouteTable(reinterpret_cast<NIC_IP4_SETTINGS*>(bad.data()));
  EXPECT_EQ(UpdateNicSettings(Context(), reinterpret_cast<NIC_IP4_SETTINGS*>(bad.data()), TRUE),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(UpdateNicSettings(nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
}

TEST_F(Ip4ConfigProtocolTest, ADeletedRecordSkipsOneStartAndTheStartAfterRunsDhcp) {
  Seed(StaticRecord());
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  ASSERT_EQ(UpdateNicSettings(Context(), nullptr, /* Reconfigure= */ TRUE), EFI_SUCCESS);
  EXPECT_EQ(reconfig_.signals, 1);
  EXPECT_FALSE(Stored().has_value());
  // Deleting the record sets this flag, and the next Start uses it up: it returns success but
  // neither acquires nor signals. The Start after that finds no record and runs DHCP.
  EXPECT_EQ(Context()->SkipNextStart, 1);

  // The consumer restarts the interface, as on every ReconfigEvent.
  ASSERT_EQ(p->Stop(p), EFI_SUCCESS);
  EXPECT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_EQ(Context()->Phase, CONFIG_STOPPED);
  EXPECT_EQ(dhcp_->created, 0u);
  EXPECT_EQ(done_.signals, 1);
  // The events stay held: a later announcement still reaches the consumer,
  // and a Stop in this state does not forget them.
  EXPECT_EQ(p->Stop(p), EFI_NOT_STARTED);
  EXPECT_EQ(Context()->ReconfigEvent, reconfig_.event);

  EXPECT_EQ(ConfigStart(p), EFI_SUCCESS);
  EXPECT_EQ(Context()->Phase, CONFIG_ACQUIRING);
  EXPECT_EQ(dhcp_->ChildCount(), 1u);
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
  EXPECT_EQ(dhcp_->ChildCount(), 0u);
}

TEST_F(Ip4ConfigProtocolTest, TheMediaPollAnnouncesAReturningLinkOnceAndKeepsRunningAcrossStop) {
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  // Not armed before a lease: a link change says nothing.
  port_->SetMediaPresent(false);
  Elapse(3 * kOneSecond);
  port_->SetMediaPresent(true);
  Elapse(3 * kOneSecond);
  EXPECT_EQ(reconfig_.signals, 0);

  Lease({192, 168, 0, 20}, {255, 255, 255, 0}, {0, 0, 0, 0});
  dhcp_->Finish(true);
  Elapse(5 * kOneSecond);
  EXPECT_EQ(reconfig_.signals, 0) << "a link that stays up is not news";

  port_->SetMediaPresent(false);
  Elapse(kOneSecond);
  Elapse(kOneSecond);
  EXPECT_EQ(reconfig_.signals, 0);
  // The poll has seen the link down. It records the loss without a signal; the announcement waits
  // for the change back to up.
  EXPECT_EQ(Context()->LinkUp, 0);
  port_->SetMediaPresent(true);
  Elapse(kOneSecond);
  EXPECT_EQ(reconfig_.signals, 1) << "the poll that first sees the link back";
  Elapse(3 * kOneSecond);
  EXPECT_EQ(reconfig_.signals, 1);

  // Stop forgets the consumer's events but does not cancel the poll.
  ASSERT_EQ(p->Stop(p), EFI_SUCCESS);
  port_->SetMediaPresent(false);
  Elapse(kOneSecond);
  EXPECT_EQ(Context()->LinkUp, 0) << "the poll still runs";
  port_->SetMediaPresent(true);
  Elapse(kOneSecond);
  EXPECT_EQ(reconfig_.signals, 1) << "nobody to tell";
}

TEST_F(Ip4ConfigProtocolTest, AStaticRecordStoredWithReconfigureCancelsThePoll) {
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  ASSERT_EQ(ConfigStart(p), EFI_SUCCESS);
  Lease({10, 0, 0, 7}, {255, 0, 0, 0}, {0, 0, 0, 0});
  dhcp_->Finish(true);
  std::vector<UINT8> bytes = StaticRecord().Bytes();
  SetNicRouteTable(reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data()));
  ASSERT_EQ(UpdateNicSettings(Context(), reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data()), TRUE), EFI_SUCCESS);
  EXPECT_EQ(reconfig_.signals, 1);
  EXPECT_EQ(Stored(), bytes);
  // The link stays down for two poll periods, so a running poll would have set LinkUp to 0 and
  // then announced the return.
  port_->SetMediaPresent(false);
  Elapse(2 * kOneSecond);
  port_->SetMediaPresent(true);
  Elapse(2 * kOneSecond);
  EXPECT_EQ(reconfig_.signals, 1);
  EXPECT_EQ(Context()->LinkUp, 1) << "no poll ran while the link was down";
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
}

// Work the consumer queued in answer to a signal runs before control comes
// back from the driver.
struct QueueingConsumer {
  // Static because the deferred call is queued with a null context. It outlives a test, so the
  // test sets it to 0 first.
  static inline int ran = 0;
  static VOID EFIAPI Deferred(VOID*) { ++ran; }
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* dpc = static_cast<DEFERRED_CALL_PROTOCOL*>(context);
    (void)dpc->QueueCall(dpc, TPL_CALLBACK, Deferred, nullptr);
  }
};

TEST_F(Ip4ConfigProtocolTest, DeferredCallsQueuedOnDoneEventRunBeforeStartReturns) {
  Seed(StaticRecord());
  EFI_IP4_CONFIG_PROTOCOL* p = StartedPort();
  EFI_EVENT done = nullptr;
  // The notification's context is the deferred-call protocol, on which it queues the call. One run
  // with nothing left pending shows that the queue was dispatched after DoneEvent was signalled
  // and before Start returned.
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, QueueingConsumer::Notify, dpc_->Protocol(), &done),
            EFI_SUCCESS);
  QueueingConsumer::ran = 0;
  ASSERT_EQ(p->Start(p, done, reconfig_.event), EFI_SUCCESS);
  EXPECT_EQ(QueueingConsumer::ran, 1);
  EXPECT_EQ(dpc_->Pending(), 0u);
  EXPECT_EQ(p->Stop(p), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseEvent(done), EFI_SUCCESS);
}

}  // namespace
