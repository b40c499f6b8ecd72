// The driver under the hosted IPv4 consumer, which plays the firmware's
// IPv4 driver: static records and scripted leases read on DoneEvent,
// restarts on ReconfigEvent through the deferred-call queue, and DHCP
// against dnsmasq in network namespaces with the lease's address put on
// the port's host interface.
#include "platform/net/Ip4Consumer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ip4config/Ip4ConfigTestFixture.h"
#include "platform/core/Events.h"
#include "testing/DnsmasqNetwork.h"

namespace {

using ip4_test::Addr;
using ip4_test::Bytes4;
using ip4_test::Ip;
using ip4_test::kOneSecond;
using ip4_test::RecordFields;
using ip4_test::Route;

// Puts a consumer in the place of the base fixture's ConfigStart and counting events: it starts
// the interface itself, reads the result on DoneEvent and restarts on ReconfigEvent.
class Ip4ConsumerTest : public ip4_test::Ip4ConfigTest {
 protected:
  void TearDown() override {
    // The consumer goes first, while the driver and the port it was built on still exist.
    consumer_.reset();
    ip4_test::Ip4ConfigTest::TearDown();
  }
  hosted::Ip4Consumer& Consume(hosted::NetworkPort& port, hosted::Ip4ConsumerOptions options = {}) {
    consumer_ = std::make_unique<hosted::Ip4Consumer>(platform(), port, options);
    return *consumer_;
  }
  std::unique_ptr<hosted::Ip4Consumer> consumer_;
};

TEST_F(Ip4ConsumerTest, AStaticRecordIsInForceAsSoonAsTheInterfaceStarts) {
  Seed(RecordFields{});
  hosted::NetworkPort& port = AddPort();
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  ASSERT_TRUE(c.Done()) << "DoneEvent came before Start returned";
  const hosted::Ip4Configuration& got = c.Configuration();
  EXPECT_EQ(got.status, EFI_SUCCESS);
  EXPECT_EQ(Bytes4(got.station), (Ip{192, 168, 1, 10}));
  EXPECT_EQ(Bytes4(got.mask), (Ip{255, 255, 255, 0}));
  EXPECT_EQ(Bytes4(got.gateway), (Ip{192, 168, 1, 1}));
  EXPECT_EQ(got.routes.size(), 2u);
  // stationStatus is separate from status: the address could not be put on an interface, yet the
  // configuration itself was read with success.
  EXPECT_EQ(got.stationStatus, EFI_NOT_FOUND) << "the port has no host interface";
}

TEST_F(Ip4ConsumerTest, ANewRecordFromTheFormRestartsTheConsumerThroughTheQueue) {
  hosted::NetworkPort& port = AddPort();
  ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(port);
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  EXPECT_FALSE(c.Done());
  // Set after the acquisition began and before Finish, which is when the child reports them.
  dhcp.client = Addr({10, 1, 2, 3});
  dhcp.mask = Addr({255, 255, 0, 0});
  dhcp.router = Addr({10, 1, 0, 1});
  dhcp.Finish(true);
  ASSERT_TRUE(c.Done());
  EXPECT_EQ(Bytes4(c.Configuration().station), (Ip{10, 1, 2, 3}));
  EXPECT_EQ(Bytes4(c.Configuration().gateway), (Ip{10, 1, 0, 1}));

  // A static record arrives as the form stores it.
  IP4_CONFIG_PORT_CONTEXT* context = ContextOf(port);
  std::vector<UINT8> bytes = RecordFields{}.Bytes();
  SetNicRouteTable(reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data()));
  // The whole restart is nested in this call: the driver signals ReconfigEvent, the consumer
  // queues its restart as a deferred call, and the queue is dispatched before the driver returns.
  // That is why the checks below need no clock step.
  ASSERT_EQ(UpdateNicSettings(context, reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data()), TRUE), EFI_SUCCESS);
  EXPECT_EQ(c.ReconfigSignals(), 1);
  EXPECT_EQ(c.Restarts(), 1) << "restarted before the driver returned";
  EXPECT_EQ(dpc_->Pending(), 0u);
  ASSERT_TRUE(c.Done());
  EXPECT_EQ(Bytes4(c.Configuration().station), (Ip{192, 168, 1, 10}));

  // Deleted: the restart comes back without a configuration once.
  ASSERT_EQ(UpdateNicSettings(context, nullptr, TRUE), EFI_SUCCESS);
  // The first restart came from the static record, the second from the deletion. Its Start
  // succeeds but is the one that is skipped, so DoneEvent does not come and no DHCP child is
  // created.
  EXPECT_EQ(c.Restarts(), 2);
  EXPECT_EQ(c.LastStartStatus(), EFI_SUCCESS);
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(dhcp.ChildCount(), 0u);
}

TEST_F(Ip4ConsumerTest, AReturningLinkRestartsTheConsumerOnce) {
  hosted::NetworkPort& port = AddPort();
  ip4_test::ScriptedDhcp4& dhcp = AddScriptedDhcp(port);
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  dhcp.client = Addr({10, 1, 2, 3});
  dhcp.mask = Addr({255, 255, 0, 0});
  dhcp.Finish(true);
  port.SetMediaPresent(false);
  Elapse(2 * kOneSecond);
  // Losing the link is not announced: the polls during the outage cause no restart.
  EXPECT_EQ(c.Restarts(), 0);
  port.SetMediaPresent(true);
  Elapse(kOneSecond);
  // Signalled from the poll's notification: the restart still runs before
  // the poll returns, and starts a new acquisition from the stored lease.
  EXPECT_EQ(c.ReconfigSignals(), 1);
  EXPECT_EQ(c.Restarts(), 1);
  EXPECT_EQ(dpc_->Pending(), 0u);
  // The lease was stored with DHCP origin, so the restart acquires afresh instead of using the
  // stored address at once.
  EXPECT_EQ(dhcp.ChildCount(), 1u);
  dhcp.Finish(true);
  EXPECT_TRUE(c.Done());
  Elapse(3 * kOneSecond);
  EXPECT_EQ(c.Restarts(), 1);
}

// Runs the same consumer against a real dnsmasq. The ports carry the hosted DHCP4 service on the
// client link, so dhcp_ stays null and leases cannot be scripted here.
class Ip4ConsumerDnsmasqTest : public Ip4ConsumerTest {
 protected:
  void SetUp() override {
    Ip4ConsumerTest::SetUp();
    network_ = std::make_unique<testing_support::DhcpTestNetwork>();
    // A host that cannot provide the network skips the test. gtest still calls TearDown after a
    // skip, so the platform built by the base SetUp is taken down as usual.
    if (!network_->Ok()) GTEST_SKIP() << network_->Reason();
  }
  void TearDown() override {
    Ip4ConsumerTest::TearDown();
    network_.reset();  // after the ports: the station address goes first
  }
  hosted::NetworkPort& DhcpPort() {
    hosted::NetworkPortOptions o;
    o.dhcp4 = hosted::Dhcp4ServiceOptions{.link = network_->ClientLink()};
    return AddPort(o);
  }
  std::unique_ptr<testing_support::DhcpTestNetwork> network_;
};

TEST_F(Ip4ConsumerDnsmasqTest, ALeaseFromDnsmasqIsStoredReportedAndPutOnTheInterface) {
  // DHCP option 3 is the router, which becomes the gateway checked below.
  ASSERT_TRUE(network_->StartDnsmasq({"--dhcp-option=3,10.77.0.1"})) << network_->DnsmasqLog();
  hosted::NetworkPort& port = DhcpPort();
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  ASSERT_TRUE(c.WaitDone(120 * kOneSecond)) << network_->DnsmasqLog();
  const hosted::Ip4Configuration& got = c.Configuration();
  ASSERT_EQ(got.status, EFI_SUCCESS);
  const Ip station = Bytes4(got.station);
  // The server picks the last byte, so the prefix is compared alone and the host part against the
  // range 50 to 59.
  EXPECT_EQ((Ip{station[0], station[1], station[2], 0}), (Ip{10, 77, 0, 0}));
  EXPECT_TRUE(station[3] >= 50 && station[3] <= 59);
  EXPECT_EQ(Bytes4(got.mask), (Ip{255, 255, 255, 0}));
  EXPECT_EQ(Bytes4(got.gateway), (Ip{10, 77, 0, 1}));
  ASSERT_EQ(got.routes.size(), 2u);
  EXPECT_EQ(Bytes4(got.routes[0].SubnetAddress), (Ip{10, 77, 0, 0}));
  EXPECT_EQ(got.stationStatus, EFI_SUCCESS);

  char text[INET_ADDRSTRLEN];
  const std::string mine = std::string(inet_ntop(AF_INET, got.station.Addr, text, sizeof text)) + "/24";
  const auto addresses = network_->ClientAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), mine), addresses.end()) << mine;

  auto stored = Stored();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(AsRecord(*stored)->Origin.Get(), NIC_IP4_ORIGIN_DHCP);
  EXPECT_EQ(AsRecord(*stored)->Persistent, 0) << "no record before, so it lives until the next start";
  EXPECT_EQ(Bytes4(AsRecord(*stored)->IpConfig.StationAddress), station);

  // The next start of the driver on the port (the next boot) drops it.
  consumer_.reset();
  // Stopping and starting the port plays the reboot. The stored record has Persistent 0, so the
  // start deletes it.
  ASSERT_EQ(StopPort(port), EFI_SUCCESS);
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  EXPECT_FALSE(Stored().has_value());
}

TEST_F(Ip4ConsumerDnsmasqTest, NoServerOnTheLinkEndsInTimeout) {
  hosted::NetworkPort& port = DhcpPort();
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(200));
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  // dnsmasq is not started in this test, so the acquisition has to run out by itself; the limit is
  // longer than in the test with a server.
  ASSERT_TRUE(c.WaitDone(600 * kOneSecond));
  EXPECT_EQ(c.Configuration().status, EFI_TIMEOUT);
  EXPECT_FALSE(Stored().has_value());
}

TEST_F(Ip4ConsumerDnsmasqTest, AStaticRecordGoesOnTheInterfaceAsALeaseWould) {
  RecordFields r;
  r.station = {10, 77, 0, 42};
  r.routes = {Route({10, 77, 0, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}), Route({0, 0, 0, 0}, {0, 0, 0, 0}, {10, 77, 0, 1})};
  Seed(r);
  hosted::NetworkPort& port = DhcpPort();
  ASSERT_EQ(Start(port), EFI_SUCCESS);
  hosted::Ip4Consumer& c = Consume(port);
  ASSERT_EQ(c.Start(), EFI_SUCCESS);
  // No wait is needed: a static record completes inside Start.
  ASSERT_TRUE(c.Done());
  EXPECT_EQ(c.Configuration().stationStatus, EFI_SUCCESS);
  const auto addresses = network_->ClientAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "10.77.0.42/24"), addresses.end());
}

}  // namespace
