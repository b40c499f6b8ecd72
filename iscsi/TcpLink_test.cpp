// The iSCSI TCP link over the hosted TCP4 service, against a real peer on
// loopback. Waits run on the virtual clock; the peer's own waits are bounded
// in real time so a fault here fails the test instead of hanging it.
#include "iscsi/TcpLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/NicHandles.h"
#include "platform/core/Pool.h"
#include "testing/IscsiTcpTestFixture.h"

namespace {

using hosted::testing::Ip;
using hosted::testing::kSecond;

// One accepted connection served by the test's script, byte by byte.
using Peer = hosted::testing::ScriptedPeer;

// Sits between the link and the TCP4 instance and notes what the link hands
// over: the fragments of every Transmit and Receive.
struct Tap {
  EFI_TCP4_PROTOCOL protocol;
  EFI_TCP4_PROTOCOL* real = nullptr;
  std::vector<std::vector<EFI_TCP4_FRAGMENT_DATA>> transmits;
  std::vector<EFI_TCP4_FRAGMENT_DATA> receives;
  std::function<void(std::size_t)> beforeReceive;  // with the Receive call's number, from 1
  bool cannotCancel = false;  // Cancel answers EFI_UNSUPPORTED, as the interface allows
  bool closeNeverEnds = false;  // Close takes the token and never completes it
};
Tap* gTap = nullptr;

EFI_STATUS EFIAPI TapGetModeData(EFI_TCP4_PROTOCOL*, EFI_TCP4_CONNECTION_STATE* s, EFI_TCP4_CONFIG_DATA* c,
                                 EFI_IP4_MODE_DATA* i, EFI_MANAGED_NETWORK_CONFIG_DATA* m,
                                 EFI_SIMPLE_NETWORK_MODE* n) {
  return gTap->real->GetModeData(gTap->real, s, c, i, m, n);
}
EFI_STATUS EFIAPI TapConfigure(EFI_TCP4_PROTOCOL*, EFI_TCP4_CONFIG_DATA* c) {
  return gTap->real->Configure(gTap->real, c);
}
EFI_STATUS EFIAPI TapRoutes(EFI_TCP4_PROTOCOL*, BOOLEAN d, EFI_IPv4_ADDRESS* s, EFI_IPv4_ADDRESS* m,
                            EFI_IPv4_ADDRESS* g) {
  return gTap->real->Routes(gTap->real, d, s, m, g);
}
EFI_STATUS EFIAPI TapConnect(EFI_TCP4_PROTOCOL*, EFI_TCP4_CONNECTION_TOKEN* t) {
  return gTap->real->Connect(gTap->real, t);
}
EFI_STATUS EFIAPI TapAccept(EFI_TCP4_PROTOCOL*, EFI_TCP4_LISTEN_TOKEN* t) { return gTap->real->Accept(gTap->real, t); }
EFI_STATUS EFIAPI TapTransmit(EFI_TCP4_PROTOCOL*, EFI_TCP4_IO_TOKEN* t) {
  const EFI_TCP4_TRANSMIT_DATA* tx = t->Packet.TxData;
  gTap->transmits.emplace_back(tx->FragmentTable, tx->FragmentTable + tx->FragmentCount);
  return gTap->real->Transmit(gTap->real, t);
}
EFI_STATUS EFIAPI TapReceive(EFI_TCP4_PROTOCOL*, EFI_TCP4_IO_TOKEN* t) {
  gTap->receives.push_back(t->Packet.RxData->FragmentTable[0]);
  if (gTap->beforeReceive) gTap->beforeReceive(gTap->receives.size());
  return gTap->real->Receive(gTap->real, t);
}
EFI_STATUS EFIAPI TapClose(EFI_TCP4_PROTOCOL*, EFI_TCP4_CLOSE_TOKEN* t) {
  if (gTap->closeNeverEnds) return EFI_SUCCESS;
  return gTap->real->Close(gTap->real, t);
}
EFI_STATUS EFIAPI TapCancel(EFI_TCP4_PROTOCOL*, EFI_TCP4_COMPLETION_TOKEN* t) {
  if (gTap->cannotCancel) return EFI_UNSUPPORTED;
  return gTap->real->Cancel(gTap->real, t);
}
EFI_STATUS EFIAPI TapPoll(EFI_TCP4_PROTOCOL*) { return gTap->real->Poll(gTap->real); }

class TcpLinkTest : public hosted::testing::IscsiTcpTest {
 protected:
  void TearDown() override {
    if (created_) Destroy();
    gTap = nullptr;
    IscsiTcpTest::TearDown();
  }

  static ISCSI_TCP_ENDPOINT Endpoint(UINT16 port, EFI_IPv4_ADDRESS gateway = {}) {
    ISCSI_TCP_ENDPOINT e{};
    e.StationAddress = Ip(127, 0, 0, 1);
    e.SubnetMask = Ip(255, 0, 0, 0);
    e.Gateway = gateway;
    e.RemoteAddress = Ip(127, 0, 0, 1);
    e.RemotePort = port;
    return e;
  }

  EFI_STATUS Create(const ISCSI_TCP_ENDPOINT& endpoint) {
    EFI_STATUS status = CreateTcpLink(image_, nic_, &endpoint, &link_);
    created_ = !EFI_ERROR(status);
    return status;
  }
  void Destroy() {
    if (gTap != nullptr) link_.Tcp4 = gTap->real;
    DestroyTcpLink(&link_);
    created_ = false;
  }
  // Puts the tap between the link and its instance.
  void Tapped() {
    tap_.real = link_.Tcp4;
    tap_.protocol = {TapGetModeData, TapConfigure, TapRoutes, TapConnect, TapAccept,
                     TapTransmit,    TapReceive,   TapClose,  TapCancel,  TapPoll};
    gTap = &tap_;
    link_.Tcp4 = &tap_.protocol;
  }

  // Connected to a peer that runs the script.
  void Connect(Peer& peer, std::function<void(Peer&)> script) {
    peer.Serve(std::move(script));
    ASSERT_EQ(Create(Endpoint(peer.Port())), EFI_SUCCESS);
    ASSERT_EQ(ConnectTcpLink(&link_, Deadline(10 * kSecond)), EFI_SUCCESS);
  }

  ISCSI_TCP_LINK link_{};
  bool created_ = false;
  Tap tap_{};
};

std::vector<UINT32> SliceLengthsOf(const PACKET_BUFFER* buffer) {
  std::vector<UINT32> lengths;
  for (UINT32 i = 0; i < buffer->SliceCount; ++i) lengths.push_back(buffer->Slices[i].Length);
  return lengths;
}

// A buffer over the caller's own pieces of memory.
PACKET_BUFFER* OverPieces(std::vector<std::string>& pieces) {
  std::vector<PACKET_FRAGMENT> fragments;
  for (std::string& p : pieces) fragments.push_back({UINT32(p.size()), p.data()});
  return PacketBufferFromFragments(fragments.data(), UINT32(fragments.size()), 0, 0, nullptr, nullptr);
}

TEST_F(TcpLinkTest, CreateConfiguresAnActiveOpenWithTheLinksOptions) {
  Peer peer;
  ASSERT_EQ(Create(Endpoint(peer.Port())), EFI_SUCCESS);
  EFI_TCP4_OPTION option{};
  EFI_TCP4_CONFIG_DATA config{};
  config.ControlOption = &option;
  EFI_TCP4_CONNECTION_STATE state{};
  ASSERT_EQ(link_.Tcp4->GetModeData(link_.Tcp4, &state, &config, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateClosed);
  EXPECT_EQ(config.TypeOfService, 8);
  EXPECT_EQ(config.TimeToLive, 255);
  EXPECT_FALSE(config.AccessPoint.UseDefaultAddress);
  EXPECT_EQ(std::memcmp(config.AccessPoint.StationAddress.Addr, Ip(127, 0, 0, 1).Addr, 4), 0);
  EXPECT_EQ(std::memcmp(config.AccessPoint.SubnetMask.Addr, Ip(255, 0, 0, 0).Addr, 4), 0);
  EXPECT_EQ(config.AccessPoint.StationPort, 0);
  EXPECT_EQ(config.AccessPoint.RemotePort, peer.Port());
  EXPECT_TRUE(config.AccessPoint.ActiveFlag);
  EXPECT_EQ(option.ReceiveBufferSize, 2097152u);
  EXPECT_EQ(option.SendBufferSize, 2097152u);
  EXPECT_EQ(option.DataRetries, 6u);
  EXPECT_EQ(option.KeepAliveProbes, 4u);
  EXPECT_EQ(option.ConnectionTimeout, 0u);
  EXPECT_FALSE(option.EnableNagle);
  EXPECT_TRUE(option.EnableWindowScaling);
  EXPECT_FALSE(option.EnableSelectiveAck);
  // The child is held BY_DRIVER for the controller, with the image as agent.
  EXPECT_EQ(FindNicController(link_.ChildHandle, &EFI_TCP4_PROTOCOL_GUID), nic_);
  EXPECT_EQ(link_.ImageHandle, image_);
  EXPECT_EQ(link_.ControllerHandle, nic_);
  EXPECT_EQ(service_->ChildCount(), 1u);
  Destroy();
  EXPECT_EQ(service_->ChildCount(), 0u);
}

TEST_F(TcpLinkTest, OnlyANonZeroGatewayAddsExactlyOneDefaultRoute) {
  struct Row {
    const char* name;
    EFI_IPv4_ADDRESS gateway;
    bool route;
  };
  const Row rows[] = {
      {"no gateway", Ip(0, 0, 0, 0), false},
      {"gateway", Ip(127, 0, 0, 254), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Create(Endpoint(Peer::ClosedPort(), row.gateway)), EFI_SUCCESS);
    EFI_IP4_MODE_DATA ip4{};
    ASSERT_EQ(link_.Tcp4->GetModeData(link_.Tcp4, nullptr, nullptr, &ip4, nullptr, nullptr), EFI_SUCCESS);
    std::vector<EFI_IP4_ROUTE_TABLE> defaults;
    for (UINT32 i = 0; i < ip4.RouteCount; ++i) {
      const EFI_IP4_ROUTE_TABLE& r = ip4.RouteTable[i];
      if (std::memcmp(r.SubnetMask.Addr, Ip(0, 0, 0, 0).Addr, 4) == 0) defaults.push_back(r);
    }
    ASSERT_EQ(defaults.size(), row.route ? 1u : 0u);
    if (row.route) {
      EXPECT_EQ(std::memcmp(defaults[0].SubnetAddress.Addr, Ip(0, 0, 0, 0).Addr, 4), 0);
      EXPECT_EQ(std::memcmp(defaults[0].GatewayAddress.Addr, row.gateway.Addr, 4), 0);
    }
    EXPECT_EQ(ip4.RouteCount, row.route ? 2u : 1u) << "the subnet's own route and at most the default";
    Destroy();
  }
}

TEST_F(TcpLinkTest, ACreateThatFailsAnywhereLeavesNothingBehind) {
  const hosted::PlatformAccount before = SettledAccount();
  bool succeeded = false;
  int injected = 0;
  for (std::size_t nth = 1; !succeeded && nth < 64; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    platform().pool().FailAllocation(nth);
    EFI_STATUS status = Create(Endpoint(Peer::ClosedPort(), Ip(127, 0, 0, 254)));
    bool fired = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    if (!fired) {
      EXPECT_EQ(status, EFI_SUCCESS);
      succeeded = true;
      Destroy();
    } else {
      ++injected;
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(service_->ChildCount(), 0u);
      EXPECT_EQ(link_.Tcp4, nullptr);
      EXPECT_EQ(link_.ChildHandle, nullptr);
    }
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
  }
  EXPECT_TRUE(succeeded);
  // The child's own allocations and the four events at least.
  EXPECT_GE(injected, 4);
}

TEST_F(TcpLinkTest, ARefusedConfigurationUndoesTheChild) {
  const hosted::PlatformAccount before = SettledAccount();
  ISCSI_TCP_ENDPOINT endpoint = Endpoint(Peer::ClosedPort());
  endpoint.SubnetMask = Ip(255, 0, 255, 0);  // not a prefix mask
  EXPECT_EQ(Create(endpoint), EFI_INVALID_PARAMETER);
  endpoint = Endpoint(Peer::ClosedPort(), Ip(10, 9, 8, 7));  // gateway off the station's subnet
  EXPECT_TRUE(EFI_ERROR(Create(endpoint)));
  EXPECT_EQ(service_->ChildCount(), 0u);
  EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
}

TEST_F(TcpLinkTest, SendHandsTheBuffersOwnMemoryToTcp) {
  std::string received;
  Peer peer;
  Connect(peer, [&](Peer& p) { received = p.Read(3 + 40 + 1200); });
  Tapped();
  std::vector<std::string> pieces = {"BHS", std::string(40, 'h'), std::string(1200, 'd')};
  PACKET_BUFFER* packet = OverPieces(pieces);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(SendOnTcpLink(&link_, packet, nullptr), EFI_SUCCESS);
  peer.Join();
  EXPECT_EQ(received, pieces[0] + pieces[1] + pieces[2]);
  ASSERT_EQ(tap_.transmits.size(), 1u);
  ASSERT_EQ(tap_.transmits[0].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tap_.transmits[0][i].FragmentBuffer, pieces[i].data()) << "no copy";
    EXPECT_EQ(tap_.transmits[0][i].FragmentLength, pieces[i].size());
  }
  EXPECT_EQ(link_.SendToken.Packet.TxData, nullptr);
  PacketBufferFree(packet);
}

TEST_F(TcpLinkTest, ReceiveFillsTheBuffersFragmentsInPlace) {
  const std::string reply = std::string(48, 'R') + std::string(100, 'S');
  Peer peer;
  Connect(peer, [&](Peer& p) {
    p.Write(reply);
    (void)p.Next();  // until the link goes
  });
  Tapped();
  std::vector<std::string> pieces = {std::string(48, '.'), std::string(100, '.')};
  PACKET_BUFFER* packet = OverPieces(pieces);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(pieces[0] + pieces[1], reply);
  ASSERT_GE(tap_.receives.size(), 2u);
  EXPECT_EQ(tap_.receives[0].FragmentBuffer, pieces[0].data());
  EXPECT_EQ(tap_.receives.back().FragmentBuffer, pieces[1].data() + pieces[1].size() - tap_.receives.back().FragmentLength);
  EXPECT_EQ(link_.ReceiveToken.Packet.RxData, nullptr);
  PacketBufferFree(packet);
  Destroy();
}

TEST_F(TcpLinkTest, ASplitDeliveryNeedsTwoReceivesIntoTheSameFragment) {
  const std::string pdu = std::string(20, 'a') + std::string(28, 'b');
  Peer peer;
  Connect(peer, [&](Peer& p) {
    p.Write(pdu);
    (void)p.Next();
  });
  Tapped();
  // The first delivery stops at 20 bytes; from the second Receive on TCP
  // delivers what it has.
  service_->Faults().maxBytesPerReceive = 20;
  tap_.beforeReceive = [&](std::size_t call) {
    if (call == 2) service_->Faults().maxBytesPerReceive = 0;
  };
  std::string header(48, '.');
  PACKET_FRAGMENT fragment{48, header.data()};
  PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(5 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(header, pdu);
  ASSERT_EQ(tap_.receives.size(), 2u);
  EXPECT_EQ(tap_.receives[0].FragmentBuffer, header.data());
  EXPECT_EQ(tap_.receives[0].FragmentLength, 48u);
  EXPECT_EQ(tap_.receives[1].FragmentBuffer, header.data() + 20);
  EXPECT_EQ(tap_.receives[1].FragmentLength, 28u);
  PacketBufferFree(packet);
  Destroy();
}

TEST_F(TcpLinkTest, APeerWritingInSmallPiecesFillsEveryFragmentBeforeTheTimer) {
  // A header and a data segment, written by a real peer a few bytes at a
  // time with pauses in between, so the link sees many short deliveries
  // that straddle the fragment boundary.
  const std::string pdu = std::string(48, 'H') + std::string(52, 'D');
  Peer peer;
  Connect(peer, [&](Peer& p) {
    for (std::size_t at = 0; at < pdu.size(); at += 7) {
      p.Write(pdu.substr(at, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    (void)p.Next();
  });
  Tapped();
  std::vector<std::string> pieces = {std::string(48, '.'), std::string(52, '.')};
  PACKET_BUFFER* packet = OverPieces(pieces);
  ASSERT_NE(packet, nullptr);
  const UINT64 before = platform().clock().Now();
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(5 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(pieces[0] + pieces[1], pdu);
  EXPECT_GT(tap_.receives.size(), 2u);  // more Receive calls than fragments
  EXPECT_LT(platform().clock().Now() - before, 5 * kSecond);  // the timer never ran out
  PacketBufferFree(packet);
  Destroy();
}

TEST_F(TcpLinkTest, AReceiveTimesOutOnTheVirtualClockUnlessTheDataMakesItInTheLastPass) {
  struct Row {
    const char* name;
    UINT64 hold;  // how long TCP holds back data that is already there
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"arrives in the pass in which the timer fires", 3 * kSecond, EFI_SUCCESS},
      {"arrives after the timer", 60 * kSecond, EFI_TIMEOUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    Connect(peer, [&](Peer& p) {
      p.Write(std::string(16, 'x'));
      (void)p.Next();
    });
    service_->Faults().receiveHoldCount = 1;
    service_->Faults().receiveHold = row.hold;
    std::string data(16, '.');
    PACKET_FRAGMENT fragment{16, data.data()};
    PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(packet, nullptr);
    UINT64 start = Now();
    EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(3 * kSecond)), row.status);
    EXPECT_GE(Now() - start, 3 * kSecond) << "waited for the timer";
    EXPECT_LT(Now() - start, row.hold + kSecond);
    EXPECT_EQ(link_.ReceiveToken.Packet.RxData, nullptr);
    PacketBufferFree(packet);
    AbortTcpLink(&link_, UnarmedDeadline());
    Destroy();
    peer.Join();
    service_->Faults() = {};
  }
}

// CheckEvent takes a timer's signal as it reports it. The scripted check
// below reports the timer fired exactly once, and lets TCP deliver the first
// 20 bytes while it does: those still count, but the rest of the receive is
// past the caller's deadline and must not wait for it.
struct ScriptedCheck {
  EFI_BOOT_SERVICES table;
  EFI_CHECK_EVENT real = nullptr;
  ISCSI_TCP_LINK* link = nullptr;
  bool reported = false;
};
ScriptedCheck* gCheck = nullptr;

EFI_STATUS EFIAPI FireOnceWhileDataArrives(EFI_EVENT event) {
  if (gCheck->reported) return gCheck->real(event);
  gCheck->reported = true;
  for (int i = 0; i < 100000 && !gCheck->link->ReceiveFinished; ++i) (void)gTap->real->Poll(gTap->real);
  return EFI_SUCCESS;
}

TEST_F(TcpLinkTest, OnceTheTimerHasBeenSeenToFireTheRestOfAReceiveDoesNotWait) {
  Peer peer;
  Connect(peer, [&](Peer& p) {
    p.Write(std::string(20, 'x'));
    (void)p.Next();  // the rest never comes; the link's abort ends this
  });
  Tapped();
  service_->Faults().maxBytesPerReceive = 20;
  // Far off: only the scripted check says it has passed.
  ISCSI_TCP_DEADLINE* deadline = Deadline(600 * kSecond);

  std::string data(48, '.');
  PACKET_FRAGMENT fragment{48, data.data()};
  PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(packet, nullptr);
  ScriptedCheck check{*bs(), bs()->CheckEvent, &link_};
  check.table.CheckEvent = FireOnceWhileDataArrives;
  gCheck = &check;
  LibBootServices = &check.table;
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, deadline), EFI_TIMEOUT);
  LibBootServices = bs();
  gCheck = nullptr;
  EXPECT_TRUE(check.reported);
  EXPECT_EQ(data, std::string(20, 'x') + std::string(28, '.')) << "the data that came with the timer was kept";
  EXPECT_EQ(tap_.receives.size(), 2u);
  EXPECT_EQ(link_.ReceiveToken.Packet.RxData, nullptr);
  PacketBufferFree(packet);
  AbortTcpLink(&link_, UnarmedDeadline());
  Destroy();
  peer.Join();
}

TEST_F(TcpLinkTest, WithoutATimerAReceiveEndsWithTheConnection) {
  struct Row {
    const char* name;
    bool reset;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"peer closes", false, EFI_CONNECTION_FIN},
      {"peer resets", true, EFI_CONNECTION_RESET},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    Connect(peer, [&](Peer& p) {
      p.Write("part");
      if (row.reset) p.Reset();
    });
    std::string data(48, '.');
    PACKET_FRAGMENT fragment{48, data.data()};
    PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, nullptr), row.status);
    EXPECT_EQ(data.substr(0, 4), "part");
    PacketBufferFree(packet);
    peer.Join();
    Destroy();
  }
}

// The target is reached only through addresses that would work on a real
// network: on the initiator's subnet, or through a gateway on that subnet.
// A wrong mask or a missing gateway shows as a connect that times out.
TEST_F(TcpLinkTest, OnlyAConsistentEndpointReachesATargetOffTheSubnet) {
  struct Row {
    const char* name;
    EFI_IPv4_ADDRESS station, mask, gateway;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"target on the subnet", Ip(127, 0, 0, 2), Ip(255, 255, 255, 0), Ip(0, 0, 0, 0), EFI_SUCCESS},
      {"through the gateway", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0), Ip(127, 0, 1, 1), EFI_SUCCESS},
      {"no gateway", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0), Ip(0, 0, 0, 0), EFI_TIMEOUT},
      {"a mask that leaves the target off the subnet", Ip(127, 0, 0, 9), Ip(255, 255, 255, 248), Ip(0, 0, 0, 0),
       EFI_TIMEOUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    if (row.status == EFI_SUCCESS) peer.Serve([](Peer& p) { (void)p.Next(); });
    ISCSI_TCP_ENDPOINT endpoint = Endpoint(peer.Port(), row.gateway);
    endpoint.StationAddress = row.station;
    endpoint.SubnetMask = row.mask;
    ASSERT_EQ(Create(endpoint), EFI_SUCCESS);
    EXPECT_EQ(ConnectTcpLink(&link_, Deadline(5 * kSecond)), row.status);
    AbortTcpLink(&link_, UnarmedDeadline());
    Destroy();
    peer.Join();
    CloseTimers();
  }
}

TEST_F(TcpLinkTest, AConnectNeverAnsweredTimesOutAndARefusedOneGivesTheTcpStatus) {
  service_->Faults().connectMode = hosted::Tcp4Faults::ConnectMode::Never;
  ASSERT_EQ(Create(Endpoint(Peer::ClosedPort())), EFI_SUCCESS);
  UINT64 start = Now();
  EXPECT_EQ(ConnectTcpLink(&link_, Deadline(8 * kSecond)), EFI_TIMEOUT);
  EXPECT_GE(Now() - start, 8 * kSecond);
  AbortTcpLink(&link_, UnarmedDeadline());
  Destroy();

  service_->Faults() = {};
  ASSERT_EQ(Create(Endpoint(Peer::ClosedPort())), EFI_SUCCESS);
  EXPECT_EQ(ConnectTcpLink(&link_, Deadline(8 * kSecond)), EFI_CONNECTION_REFUSED);
  Destroy();
}

TEST_F(TcpLinkTest, AbortResetsTheConnection) {
  std::string seen;
  Peer peer;
  Connect(peer, [&](Peer& p) { seen = p.Next(); });
  AbortTcpLink(&link_, UnarmedDeadline());
  EXPECT_TRUE(link_.AbortFinished);
  EXPECT_TRUE(link_.AbortToken.AbortOnClose);
  EXPECT_EQ(link_.AbortToken.CompletionToken.Status, EFI_SUCCESS);
  peer.Join();
  EXPECT_EQ(seen, "reset");
  Destroy();
}

// A TCP that accepts the close and never reports it done holds up the
// abort for its bound only; the destruction that follows still resets the
// connection and leaves nothing behind.
TEST_F(TcpLinkTest, AnAbortThatNeverCompletesEndsAtItsDeadline) {
  const hosted::PlatformAccount before = SettledAccount();
  std::string seen;
  Peer peer;
  Connect(peer, [&](Peer& p) { seen = p.Next(); });
  Tapped();
  tap_.closeNeverEnds = true;
  const UINT64 start = Now();
  AbortTcpLink(&link_, UnarmedDeadline());
  EXPECT_FALSE(link_.AbortFinished);
  EXPECT_GE(Now() - start, ISCSI_TCP_ABORT_TIMEOUT);
  EXPECT_LT(Now() - start, ISCSI_TCP_ABORT_TIMEOUT + kSecond);
  Destroy();
  peer.Join();
  EXPECT_EQ(seen, "reset");
  CloseTimers();
  EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
}

TEST_F(TcpLinkTest, DestroyClosesAllFourEventsAndTheChild) {
  const hosted::PlatformAccount before = SettledAccount();
  ASSERT_EQ(Create(Endpoint(Peer::ClosedPort())), EFI_SUCCESS);
  const hosted::PlatformAccount created = platform().TakeAccount();
  EFI_EVENT events[] = {link_.ConnectToken.CompletionToken.Event, link_.SendToken.CompletionToken.Event,
                        link_.ReceiveToken.CompletionToken.Event, link_.AbortToken.CompletionToken.Event};
  for (EFI_EVENT e : events) EXPECT_NE(e, nullptr);
  Destroy();
  const hosted::PlatformAccount after = platform().TakeAccount();
  EXPECT_GE(created.events - after.events, 4u);
  EXPECT_EQ(after, before) << hosted::Describe(after);
  for (EFI_EVENT e : events) EXPECT_EQ(bs()->SignalEvent(e), EFI_INVALID_PARAMETER);
}

// Bytes whose value depends on their position, with a period no fragment
// boundary lines up with, so a misplaced or repeated piece shows.
std::string Stream(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::uint32_t x = 0x9E3779B9u * (seed + 1);
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

VOID FreeJoinedList(VOID* argument) {
  auto* head = static_cast<LIST_LINK*>(argument);
  PacketBufferFreeList(head);
}

// A PDU-shaped exchange of megabytes each way. Outgoing: a header buffer
// with head room, joined with caller data and padding under an empty
// head-room slice of its own, written while the peer reads in small
// pieces. Incoming: a header, then a data segment landing straight in a
// caller's buffer at an offset with its padding in a scratch area, written
// by the peer in pieces, then the next header, which must still be in step.
TEST_F(TcpLinkTest, MegabytesTravelIntactThroughPartialWritesAndReads) {
  const std::string outHeader = Stream(48, 1), outData = Stream(6 * 1024 * 1024 + 1, 2), outPad(3, '\0');
  const std::string inHeader = Stream(48, 3), inData = Stream(5 * 1024 * 1024 + 2, 4), inPad = "pp",
                    nextHeader = Stream(48, 5);
  std::string received;
  Peer peer;
  Connect(peer, [&](Peer& p) {
    received = p.ReadInPieces(outHeader.size() + outData.size() + outPad.size(), 64 * 1024);
    (void)p.WriteInPieces(inHeader + inData + inPad + nextHeader, 100 * 1000);
    (void)p.Next();
  });

  PACKET_BUFFER* header = PacketBufferAllocate(64);
  ASSERT_NE(header, nullptr);
  ASSERT_NE(PacketBufferReserve(header, 64, FALSE), nullptr);
  EXPECT_EQ(PacketBufferTrim(header, 16, TRUE), 16u);
  std::memcpy(PacketBufferByteAt(header, 0, nullptr), outHeader.data(), 48);
  std::string dataCopy = outData, padCopy = outPad;
  PACKET_FRAGMENT dataFragments[] = {{UINT32(dataCopy.size()), dataCopy.data()}, {3, padCopy.data()}};
  PACKET_BUFFER* data = PacketBufferFromFragments(dataFragments, 2, 0, 0, nullptr, nullptr);
  ASSERT_NE(data, nullptr);
  LIST_LINK pieces;
  (void)ListInit(&pieces);
  (void)ListInsertTail(&pieces, &header->Link);
  (void)ListInsertTail(&pieces, &data->Link);
  PACKET_BUFFER* pdu = PacketBufferFromList(&pieces, 8, 48, FreeJoinedList, &pieces);
  ASSERT_NE(pdu, nullptr);
  ASSERT_EQ(SliceLengthsOf(pdu), (std::vector<UINT32>{0, 48, UINT32(outData.size()), 3}));
  EXPECT_EQ(SendOnTcpLink(&link_, pdu, nullptr), EFI_SUCCESS);
  PacketBufferFree(pdu);

  PACKET_BUFFER* bhs = PacketBufferAllocate(48);
  ASSERT_NE(bhs, nullptr);
  ASSERT_NE(PacketBufferReserve(bhs, 48, FALSE), nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, bhs, Deadline(30 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(PacketBufferByteAt(bhs, 0, nullptr)), 48), inHeader);

  constexpr std::size_t kOffset = 4096, kGuard = 16;
  std::string caller(kOffset + inData.size() + kGuard, 'g');
  std::string scratch(4, 's');
  PACKET_FRAGMENT inFragments[] = {{UINT32(inData.size()), caller.data() + kOffset}, {2, scratch.data()}};
  PACKET_BUFFER* dataIn = PacketBufferFromFragments(inFragments, 2, 0, 0, nullptr, nullptr);
  ASSERT_NE(dataIn, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, dataIn, Deadline(30 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(PacketBufferTrim(dataIn, 2, FALSE), 2u);
  PacketBufferFree(dataIn);
  EXPECT_EQ(caller.substr(0, kOffset), std::string(kOffset, 'g'));
  EXPECT_TRUE(caller.compare(kOffset, inData.size(), inData) == 0) << "Data-In landed in place";
  EXPECT_EQ(caller.substr(kOffset + inData.size()), std::string(kGuard, 'g'));
  EXPECT_EQ(scratch, "pp" + std::string(2, 's'));

  EXPECT_EQ(ReceiveOnTcpLink(&link_, bhs, Deadline(30 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(PacketBufferByteAt(bhs, 0, nullptr)), 48), nextHeader);
  PacketBufferFree(bhs);
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  EXPECT_TRUE(received == outHeader + outData + outPad) << "sent " << received.size() << " bytes";
  Destroy();
}

// The engine's steady state: one request out, one reply in, over and over
// on the same connection. Once warmed up, nothing may grow per exchange.
TEST_F(TcpLinkTest, ThousandsOfExchangesOnOneConnectionHoldNothingBack) {
  constexpr int kRounds = 3000, kWarmUp = 10;
  Peer peer;
  Connect(peer, [&](Peer& p) {
    for (int i = 0; i < kRounds; ++i) {
      std::string pdu = p.Read(48);
      if (pdu.size() != 48) return;
      p.Write(pdu);
    }
    (void)p.Next();
  });
  hosted::PlatformAccount settled{};
  for (int i = 0; i < kRounds; ++i) {
    if (i == kWarmUp) settled = platform().TakeAccount();
    const std::string request = Stream(48, unsigned(i));
    std::string out = request, in(48, '.');
    PACKET_FRAGMENT o{48, out.data()}, r{48, in.data()};
    PACKET_BUFFER* send = PacketBufferFromFragments(&o, 1, 0, 0, nullptr, nullptr);
    PACKET_BUFFER* reply = PacketBufferFromFragments(&r, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(send, nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(SendOnTcpLink(&link_, send, nullptr), EFI_SUCCESS);
    EXPECT_EQ(ReceiveOnTcpLink(&link_, reply, Deadline(5 * kSecond)), EFI_SUCCESS);
    CloseTimers();
    PacketBufferFree(send);
    PacketBufferFree(reply);
    ASSERT_EQ(in, request) << "round " << i;
  }
  EXPECT_EQ(platform().TakeAccount(), settled) << hosted::Describe(platform().TakeAccount());
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  Destroy();
}

// A connection that breaks in the middle of a multi-megabyte transfer ends
// the operation with the TCP status, at once, and leaves the link in a state
// where the next operation fails at once too instead of waiting or
// reporting success.
TEST_F(TcpLinkTest, AConnectionBrokenInMidTransferFailsThatAndTheNextOperation) {
  // More than the kernel's send and receive buffers together hold, so a
  // transmit cannot be complete before the break.
  constexpr std::size_t kBig = 16 * 1024 * 1024, kSome = 1024 * 1024;
  enum class Op { Send, Receive };
  struct Row {
    const char* name;
    Op op;
    std::function<void(Peer&)> script;
    std::uint64_t resetAfterSent, resetAfterReceived;
    EFI_STATUS status;
  };
  const std::uint64_t never = hosted::Tcp4Faults::kNever;
  const Row rows[] = {
      {"TCP resets while sending", Op::Send, [](Peer& p) { (void)p.ReadInPieces(kBig, 64 * 1024); }, kSome, never,
       EFI_CONNECTION_RESET},
      {"peer resets while sending", Op::Send,
       [](Peer& p) {
         (void)p.ReadInPieces(kSome, 64 * 1024);
         p.Reset();
       },
       never, never, EFI_CONNECTION_RESET},
      {"TCP resets while receiving", Op::Receive, [](Peer& p) { (void)p.WriteInPieces(Stream(kBig, 7), 100000); },
       never, kSome, EFI_CONNECTION_RESET},
      {"peer resets while receiving", Op::Receive,
       [](Peer& p) {
         (void)p.WriteInPieces(Stream(kSome, 7), 100000);
         p.Reset();
       },
       never, never, EFI_CONNECTION_RESET},
      {"peer closes while receiving", Op::Receive, [](Peer& p) { (void)p.WriteInPieces(Stream(kSome, 7), 100000); },
       never, never, EFI_CONNECTION_FIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    Connect(peer, row.script);
    service_->Faults().resetAfterBytesSent = row.resetAfterSent;
    service_->Faults().resetAfterBytesReceived = row.resetAfterReceived;
    std::string memory(kBig, '.');
    PACKET_FRAGMENT fragment{UINT32(kBig), memory.data()};
    PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(packet, nullptr);
    if (row.op == Op::Send) {
      EXPECT_EQ(SendOnTcpLink(&link_, packet, nullptr), row.status);
    } else {
      EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, nullptr), row.status);
      EXPECT_TRUE(memory.compare(0, kSome, Stream(kSome, 7)) == 0) << "what came before the break is kept";
    }
    peer.Join();
    // The next operation: no data will ever come, so only an error is right,
    // and it must come before the connect timer (still armed) would. The
    // clock is read only now: while the peer, slowed by a busy machine,
    // was still at work, the clock may have jumped to that timer.
    const UINT64 start = Now();
    std::string small(48, '.');
    PACKET_FRAGMENT s{48, small.data()};
    PACKET_BUFFER* next = PacketBufferFromFragments(&s, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(EFI_ERROR(ReceiveOnTcpLink(&link_, next, nullptr)));
    if (row.status == EFI_CONNECTION_RESET) {
      EXPECT_TRUE(EFI_ERROR(SendOnTcpLink(&link_, next, nullptr)));
    }
    EXPECT_LT(Now() - start, kSecond) << "nothing waited on the clock";
    EXPECT_EQ(link_.SendToken.Packet.TxData, nullptr);
    EXPECT_EQ(link_.ReceiveToken.Packet.RxData, nullptr);
    PacketBufferFree(next);
    PacketBufferFree(packet);
    AbortTcpLink(&link_, UnarmedDeadline());
    Destroy();
    service_->Faults() = {};
  }
}

// A target that stops reading closes its window, and TCP's retries never
// end such a connection: only the caller's timer ends the send. Part of the
// PDU may be on the wire by then, so the link is reset, and the next
// operation fails at once.
TEST_F(TcpLinkTest, ASendThatCannotFinishInTimeFailsWithTimeoutAndResetsTheLink) {
  // Far more than the host's send buffer and the peer's small window hold.
  constexpr std::size_t kBig = 4 * 1024 * 1024;
  constexpr int kSmallWindow = 4096;
  struct Row {
    const char* name;
    bool reads;            // the peer reads the whole transfer
    std::size_t readFirst;  // otherwise, what it reads before it stops
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"the peer stops reading after a header", false, 48, EFI_TIMEOUT},
      {"the peer goes silent after the connect", false, 0, EFI_TIMEOUT},
      {"the peer reads everything", true, 0, EFI_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hosted::testing::LoopbackPeer peer(kSmallWindow);
    hosted::testing::PeerGate release;
    std::string ending;
    hosted::testing::PeerGate readAll;
    std::size_t read = 0;
    if (row.reads) {
      peer.Serve([&](hosted::testing::PeerConnection& c) {
        read = c.Read(kBig).size();
        readAll.Open();
        ending = c.DrainToEnd();
      });
    } else {
      peer.Serve(hosted::testing::StopsReadingAfter(row.readFirst, release, &ending));
    }
    ASSERT_EQ(Create(Endpoint(peer.Port())), EFI_SUCCESS);
    ASSERT_EQ(ConnectTcpLink(&link_, Deadline(10 * kSecond)), EFI_SUCCESS);
    std::string memory = Stream(kBig, 21);
    PACKET_FRAGMENT fragment{UINT32(kBig), memory.data()};
    PACKET_BUFFER* packet = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(packet, nullptr);

    const UINT64 start = Now();
    EXPECT_EQ(SendOnTcpLink(&link_, packet, Deadline(3 * kSecond)), row.status);
    EXPECT_EQ(link_.SendToken.Packet.TxData, nullptr);
    if (row.status == EFI_TIMEOUT) {
      EXPECT_GE(Now() - start, 3 * kSecond) << "waited for the timer";
      EXPECT_LT(Now() - start, 4 * kSecond);
      EFI_TCP4_CONNECTION_STATE state{};
      EXPECT_EQ(link_.Tcp4->GetModeData(link_.Tcp4, &state, nullptr, nullptr, nullptr, nullptr), EFI_NOT_STARTED)
          << "the instance was reset";
      EXPECT_EQ(link_.Tcp4->Cancel(link_.Tcp4, &link_.SendToken.CompletionToken), EFI_NOT_STARTED)
          << "no transmit left over the caller's memory";
      const UINT64 again = Now();
      EXPECT_TRUE(EFI_ERROR(SendOnTcpLink(&link_, packet, nullptr)));
      EXPECT_LT(Now() - again, kSecond) << "the next send fails at once";
    } else {
      // The send is done once TCP has the data; the peer reads it before
      // the link is reset.
      EXPECT_TRUE(readAll.Wait());
      AbortTcpLink(&link_, UnarmedDeadline());
    }
    release.Open();
    peer.Join();
    EXPECT_EQ(ending, "reset") << "the peer sees the link reset";
    if (row.reads) {
      EXPECT_EQ(read, kBig);
    }
    PacketBufferFree(packet);
    Destroy();
    CloseTimers();
  }
}

// Running out of memory for a send of more fragments than the link's own
// transmit data holds costs that send only: the stream stays in step and
// the link serves the next one. A receive, and a send of a PDU's header,
// data and padding, allocate nothing.
TEST_F(TcpLinkTest, AnAllocationFailureCostsOnlyTheOperationItHits) {
  Peer peer;
  std::string first;
  Connect(peer, [&](Peer& p) {
    first = p.Read(48);
    p.Write(first);
    (void)p.Next();
  });
  CloseTimers();
  const hosted::PlatformAccount before = platform().TakeAccount();
  const std::string request = Stream(48, 9);
  std::vector<std::string> pieces = {request.substr(0, 8),   request.substr(8, 8),   request.substr(16, 8),
                                     request.substr(24, 8), request.substr(32, 8), request.substr(40)};
  PACKET_BUFFER* packet = OverPieces(pieces);
  ASSERT_NE(packet, nullptr);

  platform().pool().FailAllocation(1);
  EXPECT_EQ(SendOnTcpLink(&link_, packet, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(platform().pool().InjectedFailureFired());
  platform().pool().FailAllocation(0);
  EXPECT_EQ(SendOnTcpLink(&link_, packet, nullptr), EFI_SUCCESS);

  pieces = {std::string(20, '.'), std::string(28, '.')};
  PACKET_BUFFER* reply = OverPieces(pieces);
  ASSERT_NE(reply, nullptr);
  ISCSI_TCP_DEADLINE* timer = Deadline(5 * kSecond);
  platform().pool().FailAllocation(1);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, reply, timer), EFI_SUCCESS);
  EXPECT_FALSE(platform().pool().InjectedFailureFired());
  platform().pool().FailAllocation(0);
  EXPECT_EQ(pieces[0] + pieces[1], request);
  PacketBufferFree(reply);
  PacketBufferFree(packet);
  CloseTimers();
  EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  EXPECT_EQ(first, request) << "the failed send put nothing on the wire";
  Destroy();
}

// Re-login makes a new link each time on the same port; whichever way the
// previous one ended, nothing of it stays behind.
TEST_F(TcpLinkTest, RepeatedLinkLifetimesLeaveNothingBehind) {
  const hosted::PlatformAccount before = SettledAccount();
  // Two of each ending: growth shows as a difference after any cycle.
  for (int cycle = 0; cycle < 6; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    switch (cycle % 3) {
      case 0: {  // used, then aborted
        Peer peer;
        Connect(peer, [](Peer& p) {
          p.Write(std::string(48, 'r'));
          (void)p.Next();
        });
        std::string in(48, '.');
        PACKET_FRAGMENT f{48, in.data()};
        PACKET_BUFFER* packet = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(5 * kSecond)), EFI_SUCCESS);
        EXPECT_EQ(SendOnTcpLink(&link_, packet, nullptr), EFI_SUCCESS);
        PacketBufferFree(packet);
        AbortTcpLink(&link_, UnarmedDeadline());
        Destroy();
        peer.Join();
        break;
      }
      case 1: {  // a receive that timed out, then aborted
        Peer peer;
        Connect(peer, [](Peer& p) { (void)p.Next(); });
        std::string in(48, '.');
        PACKET_FRAGMENT f{48, in.data()};
        PACKET_BUFFER* packet = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(2 * kSecond)), EFI_TIMEOUT);
        PacketBufferFree(packet);
        AbortTcpLink(&link_, UnarmedDeadline());
        Destroy();
        peer.Join();
        break;
      }
      case 2:  // an open that never completes, destroyed without an abort
        service_->Faults().connectMode = hosted::Tcp4Faults::ConnectMode::Never;
        ASSERT_EQ(Create(Endpoint(Peer::ClosedPort())), EFI_SUCCESS);
        EXPECT_EQ(ConnectTcpLink(&link_, Deadline(3 * kSecond)), EFI_TIMEOUT);
        Destroy();
        service_->Faults() = {};
        break;
    }
    CloseTimers();
    EXPECT_EQ(service_->ChildCount(), 0u);
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
  }
}

// The link is not meant to be received on after a time-out; if a caller
// does anyway, the signal of the cancelled token must not pass for the new
// receive's completion: that would report data that never came, and leave
// a token queued in TCP over memory the caller is about to free.
TEST_F(TcpLinkTest, AReceiveAfterATimeOutWaitsForItsOwnData) {
  Peer peer;
  std::atomic<bool> sendNow{false};
  Connect(peer, [&](Peer& p) {
    for (int i = 0; i < 10000 && !sendNow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.Write(Stream(48, 11));
    (void)p.Next();
  });
  std::string in(48, '.');
  PACKET_FRAGMENT f{48, in.data()};
  PACKET_BUFFER* packet = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(2 * kSecond)), EFI_TIMEOUT);
  sendNow = true;
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(5 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(in, Stream(48, 11));
  EXPECT_EQ(link_.Tcp4->Cancel(link_.Tcp4, &link_.ReceiveToken.CompletionToken), EFI_NOT_FOUND)
      << "no receive left queued over the caller's memory";
  PacketBufferFree(packet);
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  Destroy();
}

// A TCP4 without Cancel would keep a timed-out receive queued over the
// link's receive record and the caller's buffer, both gone once the receive
// returns, and write the next data that arrives through them. The link must
// leave TCP holding nothing, and still abort and destroy cleanly.
TEST_F(TcpLinkTest, ATimedOutReceiveLeavesNoTokenWithATcpThatCannotCancel) {
  Peer peer;
  Connect(peer, [](Peer& p) { (void)p.Next(); });
  Tapped();
  tap_.cannotCancel = true;
  std::string in(48, '.');
  PACKET_FRAGMENT f{48, in.data()};
  PACKET_BUFFER* packet = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(2 * kSecond)), EFI_TIMEOUT);
  PacketBufferFree(packet);
  EXPECT_NE(tap_.real->Cancel(tap_.real, &link_.ReceiveToken.CompletionToken), EFI_SUCCESS)
      << "the receive is still queued in TCP";
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  Destroy();
}

// The engine runs its requests at TPL_CALLBACK as often as not; the token
// events at TPL_NOTIFY must still get through while the link polls, and a
// caller's timer must still end a wait.
TEST_F(TcpLinkTest, TheLinkWorksFromACallerAtCallbackLevel) {
  Peer peer;
  Connect(peer, [](Peer& p) {
    std::string pdu = p.Read(48);
    p.Write(pdu);
    (void)p.Next();
  });
  const std::string request = Stream(48, 13);
  std::string out = request, in(48, '.');
  PACKET_FRAGMENT o{48, out.data()}, r{48, in.data()};
  PACKET_BUFFER* send = PacketBufferFromFragments(&o, 1, 0, 0, nullptr, nullptr);
  PACKET_BUFFER* reply = PacketBufferFromFragments(&r, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(send, nullptr);
  ASSERT_NE(reply, nullptr);
  ISCSI_TCP_DEADLINE *first = Deadline(5 * kSecond), *second = Deadline(2 * kSecond);
  EFI_TPL old = bs()->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS sent = SendOnTcpLink(&link_, send, nullptr);
  EFI_STATUS received = ReceiveOnTcpLink(&link_, reply, first);
  EFI_STATUS timedOut = ReceiveOnTcpLink(&link_, reply, second);
  bs()->RestoreTPL(old);
  EXPECT_EQ(sent, EFI_SUCCESS);
  EXPECT_EQ(received, EFI_SUCCESS);
  EXPECT_EQ(in, request);
  EXPECT_EQ(timedOut, EFI_TIMEOUT);
  PacketBufferFree(send);
  PacketBufferFree(reply);
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  Destroy();
}

// Buffers as the engine shapes them: a joined PDU whose head-room slice and
// a trimmed piece are empty, and a Data-In buffer with head room before the
// caller's memory. Only data travels; room is never sent from nor written
// into, and a buffer with no data needs no TCP call at all.
TEST_F(TcpLinkTest, EmptySlicesAndRoomNeverReachTheWire) {
  std::string received;
  const std::string pdu = Stream(48 + 13, 15);
  Peer peer;
  Connect(peer, [&](Peer& p) {
    received = p.Read(48 + 13);
    p.Write(pdu);
    (void)p.Next();
  });
  Tapped();

  PACKET_BUFFER* header = PacketBufferAllocate(48);
  ASSERT_NE(header, nullptr);
  std::memcpy(PacketBufferReserve(header, 48, FALSE), pdu.data(), 48);
  PACKET_BUFFER* emptied = PacketBufferAllocate(32);
  ASSERT_NE(emptied, nullptr);
  ASSERT_NE(PacketBufferReserve(emptied, 32, FALSE), nullptr);
  EXPECT_EQ(PacketBufferTrim(emptied, 32, TRUE), 32u);
  std::string data = pdu.substr(48);
  PACKET_FRAGMENT f{13, data.data()};
  PACKET_BUFFER* segment = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(segment, nullptr);
  LIST_LINK pieces;
  (void)ListInit(&pieces);
  for (PACKET_BUFFER* b : {header, emptied, segment}) (void)ListInsertTail(&pieces, &b->Link);
  PACKET_BUFFER* joined = PacketBufferFromList(&pieces, 16, 0, FreeJoinedList, &pieces);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(SendOnTcpLink(&link_, joined, nullptr), EFI_SUCCESS);
  PacketBufferFree(joined);
  ASSERT_EQ(tap_.transmits.size(), 1u);
  EXPECT_EQ(tap_.transmits[0].size(), 2u) << "only the two pieces with data";

  PACKET_BUFFER* nothing = PacketBufferAllocate(16);
  ASSERT_NE(nothing, nullptr);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, nothing, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(tap_.receives.empty());
  PacketBufferFree(nothing);

  std::string caller(8 + 48 + 13 + 8, 'g');
  PACKET_FRAGMENT into[] = {{48, caller.data() + 8}, {0, nullptr}, {13, caller.data() + 8 + 48}};
  PACKET_BUFFER* reply = PacketBufferFromFragments(into, 3, 24, 0, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  std::string room(reinterpret_cast<char*>(reply->Slices[0].ExtentStart), 24);
  EXPECT_EQ(ReceiveOnTcpLink(&link_, reply, Deadline(5 * kSecond)), EFI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply->Slices[0].ExtentStart), 24), room);
  PacketBufferFree(reply);
  EXPECT_EQ(caller, std::string(8, 'g') + pdu + std::string(8, 'g'));
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  EXPECT_EQ(received, pdu);
  Destroy();
}

// A controller that carries no TCP4 service (the port went away between
// the binding's Supported and Start, say) gives the look-up's status and
// leaves nothing behind; a link left as such a failure leaves it is safe to
// destroy, as the engine's undo path does.
TEST_F(TcpLinkTest, ACreateOnAControllerWithoutTheServiceFailsCleanly) {
  const hosted::PlatformAccount before = platform().TakeAccount();
  ISCSI_TCP_ENDPOINT endpoint = Endpoint(Peer::ClosedPort());
  EXPECT_EQ(CreateTcpLink(image_, image_, &endpoint, &link_), EFI_UNSUPPORTED);
  EXPECT_EQ(link_.ChildHandle, nullptr);
  EXPECT_EQ(link_.Tcp4, nullptr);
  DestroyTcpLink(&link_);
  EXPECT_EQ(service_->ChildCount(), 0u);
  EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
}

}  // namespace
