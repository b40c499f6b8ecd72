// Injected faults and time-outs of the hosted TCP4 service, on the virtual
// clock: none of these tests waits for real time beyond the idle grace.
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

using Tcp4FaultTest = Tcp4Test;

// Real time elapsed, in contrast to Now(), which reads the virtual clock. Comparing the two shows
// that a long virtual wait costs little real time.
double RealSeconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// With the open never answered, the caller's own timer is the only thing that ends the wait; the
// token must stay pending until the child is closed.
TEST_F(Tcp4FaultTest, AConnectThatIsNeverAnsweredTimesOutOnTheVirtualClock) {
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor(tcp, open.done.Signals(), 16 * kSecond));
  // The bound is loose on purpose: 16 virtual seconds have to pass in under 5 real ones, which
  // fails if the wait really sleeps through the time-out.
  EXPECT_LT(RealSeconds(start), 5.0);
  // An exact match works because the virtual clock reads 0 until the wait, so setting up and
  // posting the open must not advance it.
  EXPECT_EQ(Now(), 16 * kSecond);
  EXPECT_EQ(open.done.Signals(), 0);

  // The transport then aborts the link: the open is abandoned.
  TokenEvent closed(bs());
  EFI_TCP4_CLOSE_TOKEN close{};
  close.CompletionToken.Event = closed.Event();
  // An aborting close does not wait for the peer. Both tokens are checked straight after the call
  // with no polling between: the open ends with EFI_ABORTED, while the close itself succeeds.
  close.AbortOnClose = TRUE;
  ASSERT_EQ(tcp->Close(tcp, &close), EFI_SUCCESS);
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(close.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(open.done.Signals(), 1);
  EXPECT_EQ(closed.Signals(), 1);
  DestroyChild(child);
}

// Data queued behind an open has no connection to go over once the open is
// cancelled: it ends with the open instead of waiting on a closed child.
TEST_F(Tcp4FaultTest, CancellingAnOpenEndsTheDataQueuedBehindIt) {
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  UINT8 buffer[8];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS) << "a receive may wait for the open";
  UINT8 data[4] = {1, 2, 3, 4};
  // In field order: push set, urgent clear, 4 bytes in total, one fragment, and that fragment's
  // length and address. The total and the fragment length have to agree.
  EFI_TCP4_TRANSMIT_DATA tx{TRUE, FALSE, 4, 1, {{4, data}}};
  TokenEvent sent(bs());
  EFI_TCP4_IO_TOKEN sendToken{};
  sendToken.CompletionToken.Event = sent.Event();
  sendToken.Packet.TxData = &tx;
  ASSERT_EQ(tcp->Transmit(tcp, &sendToken), EFI_SUCCESS) << "so may a transmit";

  // Only the open's token is named here, yet the receive and the transmit must end too, and within
  // this call, since nothing polls the child before the checks.
  ASSERT_EQ(tcp->Cancel(tcp, &open.token.CompletionToken), EFI_SUCCESS);
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(open.done.Signals(), 1);
  EXPECT_EQ(r.done.Signals(), 1);
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(sent.Signals(), 1);
  EXPECT_EQ(sendToken.CompletionToken.Status, EFI_ABORTED);
  EFI_TCP4_CONNECTION_STATE state;
  ASSERT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateClosed);
  EXPECT_EQ(tcp->Cancel(tcp, &r.token.CompletionToken), EFI_NOT_FOUND) << "nothing is left queued";
  DestroyChild(child);
  // Checked again after the child is gone, because tearing it down is another point at which a
  // token still on a queue would be completed a second time.
  EXPECT_EQ(r.done.Signals(), 1) << "completed once only";
}

// Some firmware TCP4 drivers answer every Cancel with EFI_UNSUPPORTED: the
// token stays queued, and only a reset of the instance gives it back.
TEST_F(Tcp4FaultTest, ATcpThatCannotCancelKeepsTheTokenUntilTheInstanceIsReset) {
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
  service_->Faults().cancelUnsupported = true;
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  UINT8 buffer[8];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
  EXPECT_EQ(tcp->Cancel(tcp, &r.token.CompletionToken), EFI_UNSUPPORTED);
  EXPECT_EQ(tcp->Cancel(tcp, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(r.done.Signals(), 0);
  EXPECT_EQ(tcp->Receive(tcp, &r.token), EFI_ACCESS_DENIED) << "still queued";
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(r.done.Signals(), 1);
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_ABORTED);
  DestroyChild(child);
}

// The limit here belongs to the service, not to the caller, so the token completes by itself and
// with EFI_TIMEOUT, unlike an open that is cancelled or closed, which ends with EFI_ABORTED.
TEST_F(Tcp4FaultTest, TheConnectionTimeoutOptionEndsAnUnansweredOpen) {
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Never;
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_OPTION option{};
  // The option counts whole seconds while the clock counts 100 ns units, so 3 here must show up as
  // 3 * kSecond on the clock. The 16 seconds given to WaitFor are only an outer bound.
  option.ConnectionTimeout = 3;
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort(), &option);
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, open.done.Signals(), 16 * kSecond));
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_TIMEOUT);
  EXPECT_EQ(Now(), 3 * kSecond);
  EXPECT_EQ(open.done.Signals(), 1);
  DestroyChild(child);
}

TEST_F(Tcp4FaultTest, ADelayedConnectSucceedsOnceItsVirtualDelayHasPassed) {
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  service_->Faults().connectMode = Tcp4Faults::ConnectMode::Delayed;
  // The delay is shorter than the 16 second wait, so the open succeeds, and the clock must stop at
  // exactly 5 seconds rather than run on to the caller's limit.
  service_->Faults().connectDelay = 5 * kSecond;
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(peer.Port());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, open.done.Signals(), 16 * kSecond));
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Now(), 5 * kSecond);
  // The child goes before the join: the peer's thread sits in NextEvent until something happens on
  // the connection, and destroying the child is what ends it.
  DestroyChild(child);
  peer.Join();
}

TEST_F(Tcp4FaultTest, ASlowRealPeerIsNotTimedOut) {
  // The peer takes real time to answer; the virtual clock must not run out
  // the caller's time-out meanwhile.
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) {
    // These 50 ms are real time, whereas the caller's limit of 1 second is virtual.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)c.Write(std::string(48, 'x'));
    (void)c.NextEvent();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[48];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, r.done.Signals(), 1 * kSecond));
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_SUCCESS);
  // Still 0: waiting for the host socket did not move the virtual clock at all. If idle polls had
  // advanced it, the caller's second could have run out before the peer wrote.
  EXPECT_EQ(Now(), 0u);
  DestroyChild(child);
  peer.Join();
}

TEST_F(Tcp4FaultTest, SplitDeliveriesFillTheSameFragmentInPieces) {
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) {
    (void)c.Write(std::string(48, 'p'));
    (void)c.NextEvent();
  });
  // Smaller than the 48 bytes sent, so no single token can take them all: the first two get 20
  // each and the third gets the remaining 8.
  service_->Faults().maxBytesPerReceive = 20;
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[48] = {};
  UINT32 filled = 0;
  std::vector<UINT32> pieces;
  while (filled < sizeof buffer) {
    // A new receiver for each piece, since a token completes once. It is posted at the first
    // unfilled byte with only the room that is left, so no piece can overrun the buffer.
    Receiver r(bs());
    ASSERT_EQ(r.Post(tcp, buffer + filled, sizeof buffer - filled), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, r.done.Signals()));
    ASSERT_EQ(r.token.CompletionToken.Status, EFI_SUCCESS);
    // After completion DataLength holds the bytes delivered, not the room offered, so it is what
    // moves the fill position on.
    pieces.push_back(r.rx.DataLength);
    filled += r.rx.DataLength;
  }
  EXPECT_EQ(pieces, (std::vector<UINT32>{20, 20, 8}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 48), std::string(48, 'p'));
  DestroyChild(child);
  peer.Join();
}

// Each row arms one direction only. The peer's thread fills peerSaw and peerGot by reference, so
// they are read only after the join.
TEST_F(Tcp4FaultTest, AResetAtAChosenPointOfEitherDirection) {
  struct Row {
    const char* name;
    bool onReceive;
  };
  for (const Row& row : {Row{"after 10 bytes received", true}, Row{"after 5 bytes sent", false}}) {
    SCOPED_TRACE(row.name);
    std::string peerSaw;
    std::vector<std::uint8_t> peerGot;
    LoopbackPeer peer;
    peer.Serve([&](PeerConnection& c) {
      if (row.onReceive) {
        (void)c.Write(std::string(48, 'r'));
      } else {
        peerGot = c.Read(5);
      }
      peerSaw = c.NextEvent();
    });
    EFI_HANDLE child = ConnectedChild(peer.Port());
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    if (row.onReceive) {
      // Armed after the connect. The first receive has room for all 48 bytes but succeeds with 10;
      // the reset is reported by the next token, so data delivered before it is not lost.
      service_->Faults().resetAfterBytesReceived = 10;
      UINT8 buffer[48];
      Receiver first(bs());
      ASSERT_EQ(first.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
      ASSERT_TRUE(WaitFor(tcp, first.done.Signals()));
      EXPECT_EQ(first.token.CompletionToken.Status, EFI_SUCCESS);
      EXPECT_EQ(first.rx.DataLength, 10u) << "delivery stops at the chosen point";
      Receiver second(bs());
      ASSERT_EQ(second.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
      ASSERT_TRUE(WaitFor(tcp, second.done.Signals()));
      EXPECT_EQ(second.token.CompletionToken.Status, EFI_CONNECTION_RESET);
    } else {
      // One token carries 10 bytes and the reset falls after 5. The token as a whole fails,
      // although the peer did get bytes 1 to 5: a failed transmit does not mean that nothing was
      // sent.
      service_->Faults().resetAfterBytesSent = 5;
      UINT8 data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
      EFI_TCP4_TRANSMIT_DATA tx{};
      tx.DataLength = 10;
      tx.FragmentCount = 1;
      tx.FragmentTable[0] = {10, data};
      TokenEvent sent(bs());
      EFI_TCP4_IO_TOKEN token{};
      token.CompletionToken.Event = sent.Event();
      token.Packet.TxData = &tx;
      ASSERT_EQ(tcp->Transmit(tcp, &token), EFI_SUCCESS);
      ASSERT_TRUE(WaitFor(tcp, sent.Signals()));
      EXPECT_EQ(token.CompletionToken.Status, EFI_CONNECTION_RESET);
      EXPECT_EQ(sent.Signals(), 1);
    }
    // The injected reset has already ended the connection, so the join can come before the child
    // is destroyed here.
    peer.Join();
    EXPECT_EQ(peerSaw, "reset");
    if (!row.onReceive) {
      EXPECT_EQ(peerGot, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    }
    // Both fields are checked in both rows: the armed one must have gone back to kNever, and the
    // other must not have been touched. The next row relies on that, as it does not clear the
    // faults itself.
    EXPECT_EQ(service_->Faults().resetAfterBytesReceived, Tcp4Faults::kNever) << "one-shot";
    EXPECT_EQ(service_->Faults().resetAfterBytesSent, Tcp4Faults::kNever) << "one-shot";
    DestroyChild(child);
  }
}

TEST_F(Tcp4FaultTest, ResetConnectionEndsPendingTokensAtOnce) {
  std::string peerSaw;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) { peerSaw = c.NextEvent(); });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[8];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
  // The pending receive is completed inside this call; no poll comes before the checks. The call
  // returns false for a handle that has no connection to reset, as with nic_ below.
  ASSERT_TRUE(service_->ResetConnection(child));
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(r.done.Signals(), 1);
  EXPECT_FALSE(service_->ResetConnection(nic_));
  peer.Join();
  EXPECT_EQ(peerSaw, "reset");
  DestroyChild(child);
}

TEST_F(Tcp4FaultTest, DataHeldUntilTheCallersTimerFiresStillCounts) {
  // Held for exactly the caller's time-out, the data arrives in the pass in
  // which the timer is seen to fire; held one tick longer, it is too late.
  struct Row {
    const char* name;
    UINT64 hold;
    bool arrives;
  };
  // The rows differ by a single clock unit of 100 ns, which pins down the boundary: a hold equal
  // to the time-out still delivers, and one unit more does not.
  for (const Row& row : {Row{"held as long as the timer", 5 * kSecond, true},
                         Row{"held one tick longer", 5 * kSecond + 1, false}}) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer;
    peer.Serve([](PeerConnection& c) {
      (void)c.Write(std::string(48, 'h'));
      (void)c.NextEvent();
    });
    EFI_HANDLE child = ConnectedChild(peer.Port());
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    // Only the next token is held. The count must be back at 0 at the end of either row, even when
    // the token was cancelled before it saw data.
    service_->Faults().receiveHoldCount = 1;
    service_->Faults().receiveHold = row.hold;
    // The clock is not reset between rows, so the second one starts 5 seconds in and the wait has
    // to be measured from here.
    UINT64 start = Now();
    UINT8 buffer[48];
    Receiver r(bs());
    ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
    EXPECT_EQ(WaitFor(tcp, r.done.Signals(), 5 * kSecond), row.arrives);
    EXPECT_EQ(Now() - start, 5 * kSecond);
    if (row.arrives) {
      EXPECT_EQ(r.token.CompletionToken.Status, EFI_SUCCESS);
      EXPECT_EQ(r.rx.DataLength, 48u);
    } else {
      // The transport cancels the late token; it completes once, aborted.
      ASSERT_EQ(tcp->Cancel(tcp, &r.token.CompletionToken), EFI_SUCCESS);
      EXPECT_EQ(r.token.CompletionToken.Status, EFI_ABORTED);
    }
    EXPECT_EQ(r.done.Signals(), 1);
    EXPECT_EQ(service_->Faults().receiveHoldCount, 0u);
    DestroyChild(child);
    peer.Join();
  }
}

TEST_F(Tcp4FaultTest, AGracefulCloseGivesUpOnAPeerThatNeverClosesItsSide) {
  PeerGate closed;
  std::string first;
  // Starts as true, so the test also fails if the gate's wait gives up and the write is never
  // tried.
  bool peerCouldStillSend = true;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    first = c.NextEvent();  // the FIN; the peer keeps its own side open
    // Once the firmware side has given up with a reset, sending fails.
    if (closed.Wait()) peerCouldStillSend = c.Write("late");
  });
  EFI_TCP4_OPTION option{};
  // Two seconds, far below the 16 that the caller waits, so the end of the close at exactly 2
  // seconds can only come from this option. The close still reports success, although the peer
  // never closed its side.
  option.FinTimeout = 2;
  EFI_HANDLE child = ConnectedChild(peer.Port(), &option);
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  TokenEvent done(bs());
  EFI_TCP4_CLOSE_TOKEN token{};
  token.CompletionToken.Event = done.Event();
  ASSERT_EQ(tcp->Close(tcp, &token), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, done.Signals(), 16 * kSecond));
  EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Now(), 2 * kSecond);
  // Opened only once the close has completed, so the peer's write is tried after the service gave
  // up, and before the join, because the peer's thread is waiting on this gate.
  closed.Open();
  peer.Join();
  EXPECT_EQ(first, "eof");
  EXPECT_FALSE(peerCouldStillSend);
  DestroyChild(child);
}

// A real stack completes a Receive inside the call when the data is
// already there; switched on, so does this one.
TEST_F(Tcp4FaultTest, AReceiveOfBufferedDataCompletesInsideTheCallWhenSwitchedOn) {
  for (bool inCall : {true, false}) {
    SCOPED_TRACE(inCall ? "completes in the call" : "completes in a later poll");
    LoopbackPeer peer;
    peer.Serve([](PeerConnection& c) {
      (void)c.Write(std::string(16, 'd'));
      (void)c.NextEvent();
    });
    EFI_HANDLE child = ConnectedChild(peer.Port());
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    // Polls the host socket directly until it is readable. Without this the data might still be on
    // its way when the receive is posted, and the row that completes in the call would depend on
    // timing.
    pollfd arrived{service_->InstanceOf(child)->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, kPeerPatienceMs), 1) << "the data is in the host's buffer";
    service_->Faults().receiveCompletesInCall = inCall;
    UINT8 buffer[32] = {};
    Receiver r(bs());
    ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
    // Read before anything polls the child, so a signal seen here can only have come from inside
    // Receive.
    EXPECT_EQ(r.done.Signals(), inCall ? 1 : 0);
    ASSERT_TRUE(WaitFor(tcp, r.done.Signals()));
    EXPECT_EQ(r.done.Signals(), 1);
    EXPECT_EQ(r.token.CompletionToken.Status, EFI_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), r.rx.DataLength), std::string(16, 'd'));
    // Configuring with null drops the connection, which lets the peer's NextEvent return and the
    // join finish while the child still exists.
    ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
    peer.Join();
    DestroyChild(child);
    // Puts all the faults back to their defaults, so the setting of one row does not carry over
    // into the next.
    service_->Faults() = {};
  }
}

// Peers that misbehave at the transport level: one that stops reading (its
// window closes and a large transmit stalls), one that goes silent after
// the connect (a receive gets nothing), and one that resets in the middle
// of a transfer. Only the caller's timer ends the first two; the third ends
// the transmit with the reset.
TEST_F(Tcp4FaultTest, MisbehavingPeersLeaveTheCallersTimerOrTheResetToEndAnOperation) {
  // Far more than the connection can absorb once the peer stops reading, so the transmit stays
  // pending; it also leaves plenty unsent when the resetting peer quits after 64 KiB.
  constexpr std::size_t kBig = 4 * 1024 * 1024;
  enum class Op { Transmit, Receive };
  struct Row {
    const char* name;
    Op op;
    enum { StopsReading, GoesSilent, Resets } peer;
    // Whether the token completes before the caller's 5 seconds are up. If not, the test cancels
    // it, which is why those rows expect EFI_ABORTED.
    bool finishes;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"stops reading", Op::Transmit, Row::StopsReading, false, EFI_ABORTED},
      {"goes silent", Op::Receive, Row::GoesSilent, false, EFI_ABORTED},
      {"resets mid-transfer", Op::Transmit, Row::Resets, true, EFI_CONNECTION_RESET},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer(4096);
    PeerGate release;
    std::string ending;
    switch (row.peer) {
      case Row::StopsReading:
        peer.Serve(StopsReadingAfter(48, release, &ending));
        break;
      case Row::GoesSilent:
        peer.Serve(GoesSilent(release, &ending));
        break;
      case Row::Resets:
        peer.Serve(ResetsAfterReading(64 * 1024));
        break;
    }
    EFI_HANDLE child = ConnectedChild(peer.Port());
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    std::vector<UINT8> data(kBig, 'x');
    EFI_TCP4_TRANSMIT_DATA tx{};
    tx.DataLength = UINT32(kBig);
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = {UINT32(kBig), data.data()};
    TokenEvent sent(bs());
    EFI_TCP4_IO_TOKEN transmit{};
    transmit.CompletionToken.Event = sent.Event();
    transmit.Packet.TxData = &tx;
    Receiver r(bs());
    // These two point at whichever token the row posts, so the checks below serve both operations.
    // The count is held by address because it changes while WaitFor polls.
    EFI_TCP4_COMPLETION_TOKEN* pending = nullptr;
    const int* signals = nullptr;
    if (row.op == Op::Transmit) {
      ASSERT_EQ(tcp->Transmit(tcp, &transmit), EFI_SUCCESS);
      pending = &transmit.CompletionToken;
      signals = &sent.Signals();
    } else {
      ASSERT_EQ(r.Post(tcp, data.data(), 48), EFI_SUCCESS);
      pending = &r.token.CompletionToken;
      signals = &r.done.Signals();
    }
    const UINT64 start = Now();
    EXPECT_EQ(WaitFor(tcp, *signals, 5 * kSecond), row.finishes);
    if (!row.finishes) {
      EXPECT_GE(Now() - start, 5 * kSecond) << "nothing but the timer ended the wait";
      // Success here shows that the token was still pending after the time-out. The cancel
      // completes it within the call, so the signal count and status can be checked at once.
      EXPECT_EQ(tcp->Cancel(tcp, pending), EFI_SUCCESS) << "still queued";
    }
    EXPECT_EQ(*signals, 1);
    EXPECT_EQ(pending->Status, row.status);
    // The stalled and silent peers are held at this gate until the operation has been judged. They
    // are let go before the child is reset, and what they then see is recorded as the ending.
    release.Open();
    ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
    peer.Join();
    // The peer that resets the connection itself is given no ending to fill, so there is nothing
    // to compare in that row.
    if (row.peer != Row::Resets) {
      EXPECT_EQ(ending, "reset");
    }
    DestroyChild(child);
  }
}

}  // namespace
}  // namespace hosted::testing
