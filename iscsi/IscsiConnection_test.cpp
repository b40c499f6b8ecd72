// Connections made and released on the hosted TCP4 service of a port, with a
// real peer on loopback where one is needed. Every event the connection code
// creates or closes is watched through a copy of the boot services, so an
// event closed twice or never shows as well as a leak does.
#include "iscsi/IscsiConnection.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/core/Pool.h"
#include "testing/IscsiTcpTestFixture.h"

namespace {

using hosted::testing::Ip;
using hosted::testing::kSecond;
using hosted::testing::LoopbackPeer;
using hosted::testing::PeerConnection;

struct EventWatch {
  EFI_BOOT_SERVICES* real = nullptr;
  struct Created {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    int closes;
  };
  std::map<EFI_EVENT, Created> events;
  int unknownCloses = 0;
};
EventWatch* gWatch = nullptr;

EFI_STATUS EFIAPI WatchedCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                     EFI_EVENT* event) {
  EFI_STATUS status = gWatch->real->CreateEvent(type, tpl, notify, context, event);
  if (!EFI_ERROR(status)) gWatch->events[*event] = {type, tpl, notify, 0};
  return status;
}
EFI_STATUS EFIAPI WatchedCloseEvent(EFI_EVENT event) {
  auto it = gWatch->events.find(event);
  if (it == gWatch->events.end()) {
    ++gWatch->unknownCloses;
  } else if (++it->second.closes > 1) {
    return EFI_INVALID_PARAMETER;  // the real service must not see a stale handle
  }
  return gWatch->real->CloseEvent(event);
}

class ConnectionTest : public hosted::testing::IscsiTcpTest {
 protected:
  void SetUp() override {
    IscsiTcpTest::SetUp();
    watched_ = *bs();
    watched_.CreateEvent = WatchedCreateEvent;
    watched_.CloseEvent = WatchedCloseEvent;
    watch_.real = bs();
    gWatch = &watch_;
    LibBootServices = &watched_;

    std::memset(&session_, 0, sizeof session_);
    InitSessionState(&session_, /* ValuesOnly= */ FALSE);
    Target(LoopbackPeer::ClosedPort());
    before_ = SettledAccount();
  }
  void TearDown() override {
    ExpectEveryEventClosedOnce();
    IscsiTcpTest::TearDown();
    gWatch = nullptr;
  }
  void ExpectNothingLeft() {
    EXPECT_EQ(platform().TakeAccount(), before_) << hosted::Describe(platform().TakeAccount());
    EXPECT_EQ(service_->ChildCount(), 0u);
    ExpectEveryEventClosedOnce();
  }
  void ExpectEveryEventClosedOnce() {
    for (const auto& [event, created] : watch_.events) EXPECT_EQ(created.closes, 1) << "event " << event;
    EXPECT_EQ(watch_.unknownCloses, 0);
  }

  void Target(UINT16 port) {
    ISCSI_PORT_SETTINGS& s = session_.Settings;
    s.LocalAddress = Ip(127, 0, 0, 1);
    s.LocalNetmask = Ip(255, 0, 0, 0);
    s.LocalGateway = Ip(0, 0, 0, 0);
    s.TargetIpAddress = Ip(127, 0, 0, 1);
    s.TargetTcpPort.Set(port);
  }
  ISCSI_CONNECTION_STATE* Open() { return OpenConnection(image_, nic_, &session_); }


  EFI_BOOT_SERVICES watched_{};
  EventWatch watch_;
  ISCSI_SESSION_STATE session_;
  hosted::PlatformAccount before_;
};

TEST_F(ConnectionTest, ANewConnectionStartsAtTheSecurityStageWithItsOwnCid) {
  ISCSI_CONNECTION_STATE* first = Open();
  ASSERT_NE(first, nullptr);
  ISCSI_CONNECTION_STATE* second = Open();
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(std::memcmp(&first->Signature, "ISCN", 4), 0);
  EXPECT_EQ(first->Csg, 0);
  EXPECT_EQ(first->Nsg, 1);
  EXPECT_EQ(first->AuthStep, AUTH_STEP_START);
  EXPECT_EQ(first->ReplyContinues, FALSE);
  EXPECT_EQ(first->ExpStatSN, 0u);
  EXPECT_EQ(first->MaxRecvDataSegmentLength, 8192u);
  EXPECT_EQ(first->HeaderDigest, 0u);
  EXPECT_EQ(first->DataDigest, 0u);
  EXPECT_EQ(first->Session, nullptr);
  EXPECT_EQ(first->ReplyParts.Signature, PACKET_QUEUE_SIGNATURE);
  EXPECT_EQ(first->ReplyParts.BufferCount, 0u);
  EXPECT_EQ(first->CID, 1);
  EXPECT_EQ(second->CID, 2);
  EXPECT_EQ(session_.NextConnectionId, 3);
  EXPECT_EQ(session_.Connection, nullptr) << "opening does not link";

  // The timer: EVT_TIMER at TPL_CALLBACK, nothing to notify, only polled.
  ASSERT_EQ(watch_.events.count(first->Deadline.Timer), 1u);
  const EventWatch::Created& timer = watch_.events[first->Deadline.Timer];
  EXPECT_EQ(timer.type, EVT_TIMER);
  EXPECT_EQ(timer.tpl, TPL_CALLBACK);
  EXPECT_EQ(timer.notify, nullptr);
  EXPECT_NE(first->Deadline.Timer, second->Deadline.Timer);

  // The TCP4 child is configured for the settings' endpoint.
  EXPECT_EQ(service_->ChildCount(), 2u);
  EFI_TCP4_CONFIG_DATA config{};
  EFI_TCP4_PROTOCOL* tcp = first->Transport.Tcp4;
  ASSERT_NE(tcp, nullptr);
  ASSERT_EQ(tcp->GetModeData(tcp, nullptr, &config, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(config.AccessPoint.StationAddress.Addr, Ip(127, 0, 0, 1).Addr, 4), 0);
  EXPECT_EQ(std::memcmp(config.AccessPoint.SubnetMask.Addr, Ip(255, 0, 0, 0).Addr, 4), 0);
  EXPECT_EQ(std::memcmp(config.AccessPoint.RemoteAddress.Addr, Ip(127, 0, 0, 1).Addr, 4), 0);
  EXPECT_EQ(config.AccessPoint.RemotePort, session_.Settings.TargetTcpPort.Get());
  EXPECT_EQ(config.AccessPoint.ActiveFlag, TRUE);

  FreeConnection(first);
  FreeConnection(second);
  ExpectNothingLeft();
}

// The timer bounds the connect, the link reaches the target of the
// settings, and freeing drops text still queued from a partial reply.
TEST_F(ConnectionTest, ConnectsToTheConfiguredTargetAndFreesWhatItHeld) {
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  Target(peer.Port());
  ISCSI_CONNECTION_STATE* connection = Open();
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(ArmTcpDeadline(&connection->Deadline, 16 * kSecond), EFI_SUCCESS);
  EXPECT_EQ(ConnectTcpLink(&connection->Transport, &connection->Deadline), EFI_SUCCESS);
  EXPECT_FALSE(TcpDeadlinePassed(&connection->Deadline));
  DisarmTcpDeadline(&connection->Deadline);

  PACKET_BUFFER* part = PacketBufferAllocate(64);
  ASSERT_NE(part, nullptr);
  (void)PacketBufferReserve(part, 64, /* FromHead= */ FALSE);
  PacketQueueAppend(&connection->ReplyParts, part);

  LinkConnection(&session_, connection);
  AbortTcpLink(&connection->Transport, &connection->Deadline);
  UnlinkConnection(connection);
  FreeConnection(connection);
  peer.Join();
  EXPECT_TRUE(peer.Accepted());
  EXPECT_EQ(session_.Connection, nullptr);
  ExpectNothingLeft();
}

TEST_F(ConnectionTest, AnOpenThatFailsAtAnyAllocationLeavesNothingBehind) {
  bool succeeded = false;
  int injected = 0;
  for (std::size_t nth = 1; !succeeded && nth < 64; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    platform().pool().FailAllocation(nth);
    ISCSI_CONNECTION_STATE* connection = Open();
    bool fired = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    if (!fired) {
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(connection->CID, 1);
      EXPECT_EQ(session_.NextConnectionId, 2);
      succeeded = true;
      FreeConnection(connection);
    } else {
      ++injected;
      EXPECT_EQ(connection, nullptr);
      EXPECT_EQ(session_.NextConnectionId, 1) << "a failed open spends no CID";
    }
    ExpectNothingLeft();
  }
  EXPECT_TRUE(succeeded);
  // The record, the timer, the child and its instance, the four token
  // events at least.
  EXPECT_GE(injected, 7);
}

TEST_F(ConnectionTest, AnOpenThatTcpRefusesLeavesNothingBehind) {
  session_.Settings.LocalNetmask = Ip(255, 0, 255, 0);  // not a prefix mask
  EXPECT_EQ(Open(), nullptr);
  session_.Settings.LocalNetmask = Ip(255, 0, 0, 0);
  session_.Settings.LocalGateway = Ip(10, 9, 8, 7);  // not on the station's subnet
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(session_.NextConnectionId, 1);
  EXPECT_FALSE(watch_.events.empty()) << "the timer was made and closed again";
  ExpectNothingLeft();
}

TEST_F(ConnectionTest, LinkingAndUnlinkingTwiceKeepsBothSidesTrue) {
  ISCSI_CONNECTION_STATE* connection = Open();
  ASSERT_NE(connection, nullptr);

  LinkConnection(&session_, connection);
  LinkConnection(&session_, connection);
  EXPECT_EQ(session_.Connection, connection);
  EXPECT_EQ(connection->Session, &session_);

  // A connection of one session cannot be taken into another.
  ISCSI_SESSION_STATE other;
  std::memset(&other, 0, sizeof other);
  InitSessionState(&other, /* ValuesOnly= */ FALSE);
  LinkConnection(&other, connection);
  EXPECT_EQ(other.Connection, nullptr);
  EXPECT_EQ(connection->Session, &session_);

  UnlinkConnection(connection);
  UnlinkConnection(connection);
  EXPECT_EQ(session_.Connection, nullptr);
  EXPECT_EQ(connection->Session, nullptr);

  // Linked and released a second time, as a re-login's undo path after a
  // tear-down would: the record goes once, its events and link once.
  LinkConnection(&session_, connection);
  EXPECT_EQ(session_.Connection, connection);
  UnlinkConnection(connection);
  UnlinkConnection(connection);
  FreeConnection(connection);
  EXPECT_EQ(session_.Connection, nullptr);
  ExpectNothingLeft();
}

// A session carries one connection: a second is not linked while the first
// is. A connection freed while still linked takes itself off first, so the
// session never refers to freed memory.
TEST_F(ConnectionTest, FreeingALinkedConnectionUnlinksIt) {
  ISCSI_CONNECTION_STATE* first = Open();
  ISCSI_CONNECTION_STATE* second = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  LinkConnection(&session_, first);
  LinkConnection(&session_, second);
  EXPECT_EQ(session_.Connection, first);
  EXPECT_EQ(second->Session, nullptr);

  FreeConnection(first);
  EXPECT_EQ(session_.Connection, nullptr);
  LinkConnection(&session_, second);
  EXPECT_EQ(session_.Connection, second);
  FreeConnection(second);
  EXPECT_EQ(session_.Connection, nullptr);
  FreeConnection(nullptr);
  ExpectNothingLeft();
}

// Connections come and go on one session as logins fail and re-logins
// follow; each cycle leaves nothing.
TEST_F(ConnectionTest, RepeatedOpenLinkFreeCyclesLeaveNothing) {
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ISCSI_CONNECTION_STATE* connection = Open();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->CID, cycle + 1);
    LinkConnection(&session_, connection);
    AbortTcpLink(&connection->Transport, &connection->Deadline);  // never connected: nothing to reset
    UnlinkConnection(connection);
    FreeConnection(connection);
    ExpectNothingLeft();
  }
  InitSessionState(&session_, /* ValuesOnly= */ TRUE);
  ISCSI_CONNECTION_STATE* connection = Open();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->CID, 1) << "a re-login numbers its connections from 1 again";
  FreeConnection(connection);
  ExpectNothingLeft();
}

}  // namespace
