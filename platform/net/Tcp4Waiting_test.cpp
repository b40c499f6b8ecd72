// Hosted TCP4 connections and the waiting caller: a close moved on by
// waiting alone (no Poll), and a busy exchange that must never let the
// virtual clock jump past a caller's timer.
#include <poll.h>

#include <chrono>
#include <string>

#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

using Tcp4WaitingTest = Tcp4Test;

// A graceful close must move while its caller only waits on the token's
// event, as it does on firmware whose stack runs off its own timers.
TEST_F(Tcp4WaitingTest, AGracefulCloseFinishesWhileTheCallerOnlyWaits) {
  std::string seen;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    seen = c.NextEvent();
    c.CloseWrite();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EFI_TCP4_CLOSE_TOKEN token{};
  token.CompletionToken.Event = event;
  ASSERT_EQ(tcp->Close(tcp, &token), EFI_SUCCESS);
  UINTN index = 99;
  EXPECT_EQ(bs()->WaitForEvent(1, &event, &index), EFI_SUCCESS);
  EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
  peer.Join();
  EXPECT_EQ(seen, "eof");
  (void)bs()->CloseEvent(event);
  DestroyChild(child);
}

// Requests answered at once, each one finished by a Poll: the peer never
// keeps the caller waiting, so the caller's timer must not be jumped to
// however long (in real time) the exchange goes on.
TEST_F(Tcp4WaitingTest, APeerThatAnswersEveryRequestIsNeverTimedOut) {
  platform().events().SetIdleGracePeriod(std::chrono::milliseconds(100));
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) {
    std::uint8_t byte;
    while (c.ReadExactly(&byte, 1) && c.Write(&byte, 1)) {
    }
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  int fd = service_->InstanceOf(child)->Fd();
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 5 * kSecond), EFI_SUCCESS);
  UINT64 start = Now();
  auto realStart = std::chrono::steady_clock::now();
  int rounds = 0;
  bool fired = false;
  while (!fired && std::chrono::steady_clock::now() - realStart < std::chrono::milliseconds(400)) {
    UINT8 out = static_cast<UINT8>(rounds), in = 0;
    Receiver r(bs());
    ASSERT_EQ(r.Post(tcp, &in, 1), EFI_SUCCESS);
    EFI_TCP4_TRANSMIT_DATA tx{TRUE, FALSE, 1, 1, {{1, &out}}};
    TokenEvent sent(bs());
    EFI_TCP4_IO_TOKEN token{};
    token.CompletionToken.Event = sent.Event();
    token.Packet.TxData = &tx;
    ASSERT_EQ(tcp->Transmit(tcp, &token), EFI_SUCCESS);
    ASSERT_EQ(tcp->Poll(tcp), EFI_SUCCESS);
    ASSERT_EQ(sent.Signals(), 1);
    // The answer is in before the caller looks for it: a Poll takes it
    // (the one that sent the request may already have).
    if (r.done.Signals() == 0) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, kPeerPatienceMs), 1);
      ASSERT_EQ(tcp->Poll(tcp), EFI_SUCCESS);
    }
    ASSERT_EQ(r.done.Signals(), 1);
    ASSERT_EQ(in, out);
    fired = bs()->CheckEvent(timer) == EFI_SUCCESS;
    ++rounds;
  }
  EXPECT_FALSE(fired) << "after " << rounds << " answered rounds";
  EXPECT_EQ(Now(), start);
  EXPECT_GT(rounds, 16);
  (void)bs()->CloseEvent(timer);
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  peer.Join();
  DestroyChild(child);
}

}  // namespace
}  // namespace hosted::testing
