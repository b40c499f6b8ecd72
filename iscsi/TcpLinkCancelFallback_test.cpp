// A receive that times out on a TCP4 that answers Cancel with
// EFI_UNSUPPORTED, as some firmware TCP4 drivers do: the link resets the
// instance instead, so TCP keeps no token over the link's receive record or
// the caller's buffer once the receive has returned. Shown on the link
// itself and through a command whose target falls silent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "iscsi/IscsiEngineTestFixture.h"
#include "iscsi/TcpLink.h"

namespace {

using engine_test::EngineTest;
using engine_test::Request;
using hosted::testing::Ip;
using hosted::testing::kSecond;
using hosted::testing::PduEvent;
using Peer = hosted::testing::ScriptedPeer;
namespace op = hosted::testing::iscsi_op;

class TcpLinkCancelFallbackTest : public hosted::testing::IscsiTcpTest {
 protected:
  void SetUp() override {
    IscsiTcpTest::SetUp();
    service_->Faults().cancelUnsupported = true;
  }
  void TearDown() override {
    if (created_) DestroyTcpLink(&link_);
    IscsiTcpTest::TearDown();
  }
  void Connect(Peer& peer) {
    ISCSI_TCP_ENDPOINT e{};
    e.StationAddress = Ip(127, 0, 0, 1);
    e.SubnetMask = Ip(255, 0, 0, 0);
    e.RemoteAddress = Ip(127, 0, 0, 1);
    e.RemotePort = peer.Port();
    ASSERT_EQ(CreateTcpLink(image_, nic_, &e, &link_), EFI_SUCCESS);
    created_ = true;
    ASSERT_EQ(ConnectTcpLink(&link_, Deadline(10 * kSecond)), EFI_SUCCESS);
  }
  ISCSI_TCP_LINK link_{};
  bool created_ = false;
};

TEST_F(TcpLinkCancelFallbackTest, ATimedOutReceiveResetsTheInstanceAndLeavesNoTokenBehind) {
  Peer peer;
  std::atomic<bool> timedOut{false};
  std::string seen;
  peer.Serve([&](Peer& p) {
    // The first 20 bytes come at once; the rest only after the time-out,
    // by which time the link must have let go of the caller's buffer.
    p.Write(std::string(20, 'a'));
    for (int i = 0; i < 10000 && !timedOut; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = p.Next();
    (void)p.Write(std::string(28, 'b'));
  });
  Connect(peer);
  std::string in(48, '.');
  PACKET_FRAGMENT f{48, in.data()};
  PACKET_BUFFER* packet = PacketBufferFromFragments(&f, 1, 0, 0, nullptr, nullptr);
  ASSERT_NE(packet, nullptr);
  const UINT64 start = platform().clock().Now();
  EXPECT_EQ(ReceiveOnTcpLink(&link_, packet, Deadline(2 * kSecond)), EFI_TIMEOUT);
  EXPECT_GE(platform().clock().Now() - start, 2 * kSecond);
  EXPECT_LT(platform().clock().Now() - start, 3 * kSecond);
  PacketBufferFree(packet);
  timedOut = true;

  EXPECT_TRUE(link_.ReceiveFinished) << "the reset completed the receive";
  EXPECT_EQ(link_.ReceiveToken.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(link_.ReceiveToken.Packet.RxData, nullptr);
  EXPECT_EQ(link_.Tcp4->GetModeData(link_.Tcp4, nullptr, nullptr, nullptr, nullptr, nullptr), EFI_NOT_STARTED)
      << "the instance was reset";
  EXPECT_EQ(in, std::string(20, 'a') + std::string(28, '.'));

  // What the caller does after a time-out: abort and destroy. The abort
  // finds nothing to close and returns at once.
  AbortTcpLink(&link_, UnarmedDeadline());
  peer.Join();
  EXPECT_EQ(seen, "reset") << "the target sees the connection end";
  EXPECT_EQ(in, std::string(20, 'a') + std::string(28, '.')) << "nothing landed after the receive returned";
  DestroyTcpLink(&link_);
  created_ = false;
  EXPECT_EQ(service_->ChildCount(), 0u);
}

// The engine gives the link up after the time-out and logs in again over a
// new one; the next command works.
using TcpLinkCancelFallbackEngineTest = EngineTest;

TEST_F(TcpLinkCancelFallbackEngineTest, ACommandTimedOutOnATcpThatCannotCancelLogsInAgainOverANewLink) {
  service_->Faults().cancelUnsupported = true;
  auto& target = StartTarget();
  ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
  // Only the first connection falls silent.
  target.AddRule({.sent = true, .opcode = op::kDataIn, .nth = 1, .connection = 0, .apply = [](PduEvent& e) {
                    e.action = PduEvent::Action::Silence;
                  }});
  Request read = Request::Read(8, 4096, /* timeout= */ kSecond);
  EXPECT_EQ(Run(read), EFI_TIMEOUT);
  EXPECT_EQ(target.LoginsCompleted(), 2);
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
  EXPECT_EQ(service_->ChildCount(), 1u) << "the timed-out link is gone";

  Request again = Request::Read(8, 4096);
  ASSERT_EQ(Run(again), EFI_SUCCESS);
  std::vector<UINT8> disk = target.Disk(0);
  EXPECT_TRUE(std::equal(again.in.begin(), again.in.end(), disk.begin() + 8 * 512));
  EXPECT_TRUE(target.Violations().empty());
}

}  // namespace
