// The hosted TCP4 service on the real clock, as interactive tools run it:
// data still flows and time-outs end in real time.
#include <chrono>
#include <string>

#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

// Checks on the real clock that a receive gets a peer's data, and that waiting on an open that is
// never answered lasts about as long as asked. The second child's connect stays pending through
// the wait and is aborted when the child is destroyed.
TEST_F(Tcp4RealClockTest, DataFlowsAndAnUnansweredOpenTimesOutInRealTime) {
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) {
    (void)c.Write(std::string(48, 'z'));
    (void)c.NextEvent();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[48];
  EFI_TCP4_RECEIVE_DATA rx{FALSE, 48, 1, {{48, buffer}}};
  TokenEvent done(bs());
  EFI_TCP4_IO_TOKEN token{};
  token.CompletionToken.Event = done.Event();
  token.Packet.RxData = &rx;
  ASSERT_EQ(tcp->Receive(tcp, &token), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, done.Signals(), 2 * kSecond));
  EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
  DestroyChild(child);
  peer.Join();

  // Set only after the first child is gone, because the faults belong to the service and not to
  // one child.
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
  child = CreateChild();
  tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  TokenEvent connected(bs());
  EFI_TCP4_CONNECTION_TOKEN connect{};
  connect.CompletionToken.Event = connected.Event();
  ASSERT_EQ(tcp->Connect(tcp, &connect), EFI_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor(tcp, connected.Signals(), kSecond / 5));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The wait asks for 0.2 seconds; the bounds allow 10 ms of early return and plenty of delay on a
  // busy machine.
  EXPECT_GE(seconds, 0.19);
  EXPECT_LT(seconds, 2.0);
  DestroyChild(child);
  // Destroying the child must complete the pending token and signal its event exactly once.
  EXPECT_EQ(connect.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(connected.Signals(), 1);
}

}  // namespace
}  // namespace hosted::testing
