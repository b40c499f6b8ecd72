// Connections of the hosted TCP4 service against a real loopback peer:
// connect, fragment-table transmits, partial receives, orderly and abortive
// closes, resets, cancellation and Configure(NULL).
#include <cstring>
#include <numeric>
#include <string>

#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

using Tcp4ConnectionTest = Tcp4Test;

// Follows one connection from established to closed. The peer reads the request, answers in two
// parts with a gate between them, closes its sending side and then notes how the firmware side
// ends.
TEST_F(Tcp4ConnectionTest, FragmentsGoOutInOrderAndReceivesDeliverWhatHasArrived) {
  // The serving lambda uses these by reference. Declared before the peer, they are destroyed after
  // it.
  PeerGate secondHalf;
  std::string fromFirmware;
  std::string peerSawAtEnd;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    std::vector<std::uint8_t> got = c.Read(22);
    fromFirmware.assign(got.begin(), got.end());
    (void)c.Write(std::string(20, 'a'));
    // The gate keeps the second part back, so the first receive can find no more than 20 bytes. If
    // the wait fails the peer gives up instead of sending on.
    if (!secondHalf.Wait()) return;
    (void)c.Write(std::string(28, 'b'));
    c.CloseWrite();
    // Only the peer's sending side is closed by now, so it can still observe how the firmware side
    // closes.
    peerSawAtEnd = c.NextEvent();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONNECTION_STATE state;
  ASSERT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateEstablished);

  char part1[] = "hello ", part2[] = "fragmented ", part3[] = "world";
  // EFI_TCP4_TRANSMIT_DATA ends in a table with room for one fragment, so three fragments need
  // space for two more behind it. The alignment is given because a plain byte array does not
  // guarantee what the structure needs.
  alignas(EFI_TCP4_TRANSMIT_DATA) UINT8 storage[sizeof(EFI_TCP4_TRANSMIT_DATA) + 2 * sizeof(EFI_TCP4_FRAGMENT_DATA)];
  auto* tx = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA*>(storage);
  *tx = {};
  tx->Push = TRUE;
  // The length must equal the sum of the fragments, 6 + 11 + 5 = 22, which is also the number of
  // bytes the peer reads.
  tx->DataLength = 22;
  tx->FragmentCount = 3;
  tx->FragmentTable[0] = {6, part1};
  EFI_TCP4_FRAGMENT_DATA* more = tx->FragmentTable + 1;
  more[0] = {11, part2};
  more[1] = {5, part3};
  TokenEvent sent(bs());
  EFI_TCP4_IO_TOKEN sendToken{};
  sendToken.CompletionToken.Event = sent.Event();
  sendToken.Packet.TxData = tx;
  ASSERT_EQ(tcp->Transmit(tcp, &sendToken), EFI_SUCCESS);
  // Nothing has polled since the first Transmit, so the token is still in the queue and its reuse
  // is refused without disturbing the first submission.
  EXPECT_EQ(tcp->Transmit(tcp, &sendToken), EFI_ACCESS_DENIED) << "a token already queued";
  ASSERT_TRUE(WaitFor(tcp, sent.Signals()));
  EXPECT_EQ(sendToken.CompletionToken.Status, EFI_SUCCESS);

  // 48 bytes asked for, 20 there: the receive completes with what arrived.
  UINT8 buffer[48] = {};
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, 48), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, r.done.Signals()));
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_SUCCESS);
  ASSERT_EQ(r.rx.DataLength, 20u);
  // Opened only once the short receive has completed; any earlier and the second part could have
  // been delivered along with the first.
  secondHalf.Open();
  Receiver rest(bs());
  // Continues right behind the first delivery: 20 bytes are in, and 48 - 20 = 28 remain, so the
  // buffer ends up holding both parts in order.
  ASSERT_EQ(rest.Post(tcp, buffer + 20, 28), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, rest.done.Signals()));
  EXPECT_EQ(rest.token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(rest.rx.DataLength, 28u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 48), std::string(20, 'a') + std::string(28, 'b'));

  // The peer's FIN ends a pending receive, and later receives at once.
  Receiver fin(bs());
  ASSERT_EQ(fin.Post(tcp, buffer, 48), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, fin.done.Signals()));
  EXPECT_EQ(fin.token.CompletionToken.Status, EFI_CONNECTION_FIN);
  Receiver after(bs());
  // Once the FIN has been reported, the call itself returns it and the token is not queued. That
  // is why this event is expected to stay unsignalled at the end.
  EXPECT_EQ(after.Post(tcp, buffer, 48), EFI_CONNECTION_FIN);
  ASSERT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // CloseWait means the peer has finished sending while this side is still open, so the connection
  // needs its own Close.
  EXPECT_EQ(state, Tcp4StateCloseWait);

  TokenEvent closed(bs());
  EFI_TCP4_CLOSE_TOKEN closeToken{};
  closeToken.CompletionToken.Event = closed.Event();
  ASSERT_EQ(tcp->Close(tcp, &closeToken), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, closed.Signals()));
  EXPECT_EQ(closeToken.CompletionToken.Status, EFI_SUCCESS);
  // The peer's lambda fills both strings while the test runs, so they may be read only after the
  // join.
  peer.Join();
  EXPECT_EQ(fromFirmware, "hello fragmented world");
  EXPECT_EQ(peerSawAtEnd, "eof");
  // Each accepted token completes exactly once; a second signal would mean that a finished token
  // was still queued.
  for (const TokenEvent* e : {&sent, &r.done, &rest.done, &fin.done, &closed}) EXPECT_EQ(e->Signals(), 1);
  EXPECT_EQ(after.done.Signals(), 0);
  DestroyChild(child);
}

// The refusal does not come from the Connect call, which succeeds in queueing the token. It
// arrives later as the token's status, and the child is then back in the closed state.
TEST_F(Tcp4ConnectionTest, ConnectingToAClosedPortIsRefused) {
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, open.done.Signals()));
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_CONNECTION_REFUSED);
  EXPECT_EQ(open.done.Signals(), 1);
  EFI_TCP4_CONNECTION_STATE state;
  EXPECT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateClosed);
  DestroyChild(child);
}

// A peer may accept, send and reset before the first poll looks at the
// open. The host then reports the open's outcome as a reset: the connection
// was established, so the connect succeeds, what the peer sent is
// delivered, and only then is the reset reported.
TEST_F(Tcp4ConnectionTest, AnOpenResetBeforeItsFirstPollStillDeliversWhatThePeerSent) {
  struct Row {
    const char* name;
    std::string sent;
  };
  // The first row sends 16 bytes, fewer than the 32-byte buffer, so one receive can take them all.
  // The second sends nothing, so its first receive must report the reset.
  const Row rows[] = {{"data, then the reset", "sixteen bytes..."}, {"only the reset", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer;
    peer.Serve([&](PeerConnection& c) {
      if (!row.sent.empty()) (void)c.Write(row.sent);
      c.Reset();
    });
    EFI_HANDLE child = CreateChild();
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    EFI_TCP4_CONFIG_DATA config = ActiveConfig(peer.Port());
    ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    Connector open(bs());
    ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
    peer.Join();  // the reset is on its way before anything polls
    ASSERT_TRUE(WaitFor(tcp, open.done.Signals()));
    EXPECT_EQ(open.token.CompletionToken.Status, EFI_SUCCESS);

    UINT8 buffer[32] = {};
    if (!row.sent.empty()) {
      Receiver data(bs());
      ASSERT_EQ(data.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
      ASSERT_TRUE(WaitFor(tcp, data.done.Signals()));
      EXPECT_EQ(data.token.CompletionToken.Status, EFI_SUCCESS);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), data.rx.DataLength), row.sent);
    }
    Receiver reset(bs());
    // The child still accepts this receive, because the reset has not yet been reported to the
    // caller. The token carries the news, and the state becomes closed with it.
    ASSERT_EQ(reset.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, reset.done.Signals()));
    EXPECT_EQ(reset.token.CompletionToken.Status, EFI_CONNECTION_RESET) << "not an orderly close";
    EFI_TCP4_CONNECTION_STATE state;
    EXPECT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(state, Tcp4StateClosed);
    DestroyChild(child);
  }
}

TEST_F(Tcp4ConnectionTest, ALargeTransmitContinuesAcrossPartialSends) {
  // Three odd-sized fragments, several megabytes, through a small send
  // buffer: the kernel takes them in many pieces.
  std::vector<UINT8> a(1000003), b(2500001), c(777);
  // The bytes count upwards and wrap at 256. Each fragment starts from a different value, so bytes
  // that are lost, repeated or swapped at a boundary change the pattern.
  std::iota(a.begin(), a.end(), UINT8{1});
  std::iota(b.begin(), b.end(), UINT8{7});
  std::iota(c.begin(), c.end(), UINT8{3});
  std::vector<UINT8> expected;
  for (auto* v : {&a, &b, &c}) expected.insert(expected.end(), v->begin(), v->end());
  std::vector<std::uint8_t> received;
  LoopbackPeer peer;
  // The peer reads the full 1000003 + 2500001 + 777 = 3500781 bytes before it finishes.
  peer.Serve([&](PeerConnection& conn) { received = conn.Read(expected.size()); });
  EFI_TCP4_OPTION option{};
  // The transmit is about 53 times this size, so the service has to remember its place within and
  // across fragments between sends.
  option.SendBufferSize = 65536;
  EFI_HANDLE child = ConnectedChild(peer.Port(), &option);
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);

  alignas(EFI_TCP4_TRANSMIT_DATA) UINT8 storage[sizeof(EFI_TCP4_TRANSMIT_DATA) + 2 * sizeof(EFI_TCP4_FRAGMENT_DATA)];
  auto* tx = reinterpret_cast<EFI_TCP4_TRANSMIT_DATA*>(storage);
  *tx = {};
  tx->DataLength = static_cast<UINT32>(expected.size());
  tx->FragmentCount = 3;
  EFI_TCP4_FRAGMENT_DATA* table = tx->FragmentTable;
  table[0] = {static_cast<UINT32>(a.size()), a.data()};
  table[1] = {static_cast<UINT32>(b.size()), b.data()};
  table[2] = {static_cast<UINT32>(c.size()), c.data()};
  TokenEvent sent(bs());
  EFI_TCP4_IO_TOKEN token{};
  token.CompletionToken.Event = sent.Event();
  token.Packet.TxData = tx;
  ASSERT_EQ(tcp->Transmit(tcp, &token), EFI_SUCCESS);
  // The wait is given a limit of its own, 60 seconds, because the data goes out over many polls.
  ASSERT_TRUE(WaitFor(tcp, sent.Signals(), 60 * kSecond));
  EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(sent.Signals(), 1);
  // The peer fills the received vector during the transmit; it may be compared only after the
  // join.
  peer.Join();
  EXPECT_TRUE(received == expected);
  DestroyChild(child);
}

// Runs the same steps with a graceful and an abortive close. A receive is left pending each time,
// to show what the close does to it as well as what the peer sees.
TEST_F(Tcp4ConnectionTest, CloseEndsTheConnectionOneWayOrTheOther) {
  struct Row {
    const char* name;
    bool abortOnClose;
    const char* peerSees;
  };
  const Row rows[] = {{"graceful", false, "eof"}, {"abort", true, "reset"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string seen;
    LoopbackPeer peer;
    peer.Serve([&](PeerConnection& c) {
      // Waits for the firmware side to end the connection and records how: "eof" for an orderly
      // close, "reset" for an abort.
      seen = c.NextEvent();
      c.CloseWrite();  // lets a graceful close finish
    });
    EFI_HANDLE child = ConnectedChild(peer.Port());
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    UINT8 buffer[16];
    Receiver pending(bs());
    ASSERT_EQ(pending.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
    TokenEvent closed(bs());
    EFI_TCP4_CLOSE_TOKEN token{};
    token.CompletionToken.Event = closed.Event();
    token.AbortOnClose = row.abortOnClose ? TRUE : FALSE;
    ASSERT_EQ(tcp->Close(tcp, &token), EFI_SUCCESS);
    // The copy is a different token with the same event. A graceful close is still in progress
    // here, so a second one is refused; an abort has nothing left to wait for, so another is
    // accepted.
    EFI_TCP4_CLOSE_TOKEN second = token;
    EXPECT_EQ(tcp->Close(tcp, &second), row.abortOnClose ? EFI_SUCCESS : EFI_ACCESS_DENIED)
        << "a second close while the first is pending";
    if (row.abortOnClose) {
      // No poll has run yet, so both abortive closes have signalled the shared event from within
      // their calls.
      EXPECT_EQ(closed.Signals(), 2) << "each accepted close completes";
    }
    ASSERT_TRUE(WaitFor(tcp, closed.Signals()));
    EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, pending.done.Signals()));
    // An abort cancels the waiting receive. A graceful close leaves it queued until the peer
    // closes its own side, and it then ends with the FIN.
    EXPECT_EQ(pending.token.CompletionToken.Status, row.abortOnClose ? EFI_ABORTED : EFI_CONNECTION_FIN);
    EXPECT_EQ(pending.done.Signals(), 1);
    peer.Join();
    EXPECT_EQ(seen, row.peerSees);
    DestroyChild(child);
  }
}

TEST_F(Tcp4ConnectionTest, APeersResetEndsPendingReceives) {
  PeerGate go;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    // The gate makes sure that the receive is already queued when the reset is sent.
    if (go.Wait()) c.Reset();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[16];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
  go.Open();
  ASSERT_TRUE(WaitFor(tcp, r.done.Signals()));
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_CONNECTION_RESET);
  Receiver later(bs());
  // A reset, once reported, leaves no connection, so a later receive is refused with
  // EFI_ACCESS_DENIED. After an orderly FIN the same call returns EFI_CONNECTION_FIN instead.
  EXPECT_EQ(later.Post(tcp, buffer, sizeof buffer), EFI_ACCESS_DENIED) << "the connection is gone";
  peer.Join();
  DestroyChild(child);
}

TEST_F(Tcp4ConnectionTest, CancelAbortsTheGivenTokenOrAll) {
  LoopbackPeer peer;
  // The peer sends nothing and only waits for the connection to end, so the receives stay pending
  // until they are cancelled.
  peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 one[8], two[8];
  Receiver first(bs()), second(bs());
  ASSERT_EQ(first.Post(tcp, one, sizeof one), EFI_SUCCESS);
  ASSERT_EQ(second.Post(tcp, two, sizeof two), EFI_SUCCESS);
  // Cancel completes the token before it returns: status and signal are checked without any wait
  // in between.
  ASSERT_EQ(tcp->Cancel(tcp, &first.token.CompletionToken), EFI_SUCCESS);
  EXPECT_EQ(first.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(first.done.Signals(), 1);
  EXPECT_EQ(second.done.Signals(), 0) << "only the given token";
  EXPECT_EQ(tcp->Cancel(tcp, &first.token.CompletionToken), EFI_NOT_FOUND) << "already completed";
  // A null token cancels whatever is still queued. Only the second receive is left, and the first
  // must not be signalled again.
  ASSERT_EQ(tcp->Cancel(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(second.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(first.done.Signals(), 1);
  EXPECT_EQ(second.done.Signals(), 1);
  // Ends the connection, which is what the peer is waiting for; joining it first would wait on a
  // connection that is still open.
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  peer.Join();
  DestroyChild(child);
}

// Firmware tells queued tokens apart by their events: a second token whose
// event is already queued in the same direction is refused, so a caller
// that shares one event between tokens fails here as it would there.
TEST_F(Tcp4ConnectionTest, ATokenWhoseEventIsAlreadyQueuedIsRefused) {
  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  TokenEvent shared(bs()), other(bs());

  UINT8 one[8], two[8];
  EFI_TCP4_RECEIVE_DATA rx1{FALSE, 8, 1, {{8, one}}}, rx2{FALSE, 8, 1, {{8, two}}};
  EFI_TCP4_IO_TOKEN firstRx{}, secondRx{};
  // Two separate tokens with separate packets and buffers; the event is the only thing they have
  // in common.
  firstRx.CompletionToken.Event = secondRx.CompletionToken.Event = shared.Event();
  firstRx.Packet.RxData = &rx1;
  secondRx.Packet.RxData = &rx2;
  ASSERT_EQ(tcp->Receive(tcp, &firstRx), EFI_SUCCESS);
  EXPECT_EQ(tcp->Receive(tcp, &secondRx), EFI_ACCESS_DENIED);
  // Nothing but the event changes, and the same token is now accepted, which pins the earlier
  // refusal on the event.
  secondRx.CompletionToken.Event = other.Event();
  EXPECT_EQ(tcp->Receive(tcp, &secondRx), EFI_SUCCESS) << "an event of its own";

  UINT8 data[4] = {1, 2, 3, 4};
  EFI_TCP4_TRANSMIT_DATA tx1{TRUE, FALSE, 4, 1, {{4, data}}}, tx2 = tx1;
  EFI_TCP4_IO_TOKEN firstTx{}, secondTx{};
  firstTx.CompletionToken.Event = secondTx.CompletionToken.Event = shared.Event();
  firstTx.Packet.TxData = &tx1;
  secondTx.Packet.TxData = &tx2;
  // The shared event is still queued with a receive, yet the transmit is accepted: duplicates are
  // looked for within one direction only.
  ASSERT_EQ(tcp->Transmit(tcp, &firstTx), EFI_SUCCESS) << "the receive queue is another queue";
  EXPECT_EQ(tcp->Transmit(tcp, &secondTx), EFI_ACCESS_DENIED);
  // Nothing has polled, so no token has completed, and the refused calls did not signal their
  // event either.
  EXPECT_EQ(shared.Signals(), 0);
  EXPECT_EQ(other.Signals(), 0);

  // Clearing the configuration ends both queued receives before it returns and lets the waiting
  // peer finish.
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(firstRx.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(secondRx.CompletionToken.Status, EFI_ABORTED);
  peer.Join();
  DestroyChild(child);
}

// Configure with a null pointer takes the child back to its unconfigured state: the pending
// receive is aborted within the call, the peer sees a reset rather than an end of stream, and the
// child can then be used again.
TEST_F(Tcp4ConnectionTest, ConfigureNullAbortsEverythingAndResetsTheConnection) {
  std::string seen;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) { seen = c.NextEvent(); });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  UINT8 buffer[8];
  Receiver r(bs());
  ASSERT_EQ(r.Post(tcp, buffer, sizeof buffer), EFI_SUCCESS);
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(r.token.CompletionToken.Status, EFI_ABORTED);
  EXPECT_EQ(r.done.Signals(), 1);
  EFI_TCP4_CONNECTION_STATE state;
  // The call reports that the child is not configured, yet still fills in the state, so a caller
  // can read closed from it.
  EXPECT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(state, Tcp4StateClosed);
  peer.Join();
  EXPECT_EQ(seen, "reset");
  // The reset child can be configured and connected afresh.
  LoopbackPeer again;
  again.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(again.Port());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(tcp, open.done.Signals()));
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_SUCCESS);
  // This has to come before the join, since the peer waits for the connection to end and
  // destroying the child is what ends it.
  DestroyChild(child);  // a connected child goes away with its connection
  again.Join();
}

// The child is configured but never connected. A well-formed token is therefore refused for the
// missing connection, and a malformed one must be refused for its own fault.
TEST_F(Tcp4ConnectionTest, TransmitAndReceiveCheckTheirTokens) {
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(LoopbackPeer::ClosedPort());
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  TokenEvent event(bs());
  UINT8 data[8] = {};
  EFI_TCP4_TRANSMIT_DATA tx{};
  EFI_TCP4_IO_TOKEN token{};
  EFI_TCP4_RECEIVE_DATA rx{};
  EFI_TCP4_IO_TOKEN rxToken{};
  // A well-formed transmit and receive of the eight bytes in one fragment.
  auto wellFormed = [&] {
    // Rebuilds both packets and both tokens from scratch, because each row damages them and must
    // not affect the next.
    tx = {};
    tx.DataLength = 8;
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = {8, data};
    token = {};
    token.CompletionToken.Event = event.Event();
    token.Packet.TxData = &tx;
    rx = {};
    rx.DataLength = 8;
    rx.FragmentCount = 1;
    rx.FragmentTable[0] = {8, data};
    rxToken = {};
    rxToken.CompletionToken.Event = event.Event();
    rxToken.Packet.RxData = &rx;
  };
  wellFormed();
  EXPECT_EQ(tcp->Transmit(tcp, &token), EFI_ACCESS_DENIED) << "not connected";
  EXPECT_EQ(tcp->Receive(tcp, &rxToken), EFI_ACCESS_DENIED) << "not connected";
  ASSERT_EQ(service_->InstanceOf(child)->State(), Tcp4StateClosed);

  struct Row {
    const char* name;
    // Takes the parts that transmit and receive packets have in common, so one mutation can be
    // applied to both directions.
    void (*mutate)(EFI_TCP4_IO_TOKEN&, EFI_TCP4_FRAGMENT_DATA&, UINT32& length, UINT32& count);
  };
  // Each row breaks one rule. The stated length of 9 disagrees with the single 8-byte fragment,
  // while the zero-length row sets both to 0, so the sums agree and the zero itself is refused.
  // Clearing TxData serves receives too, as the packet pointers share a union.
  const Row rows[] = {
      {"no event", [](EFI_TCP4_IO_TOKEN& t, EFI_TCP4_FRAGMENT_DATA&, UINT32&, UINT32&) { t.CompletionToken.Event = nullptr; }},
      {"no packet", [](EFI_TCP4_IO_TOKEN& t, EFI_TCP4_FRAGMENT_DATA&, UINT32&, UINT32&) { t.Packet.TxData = nullptr; }},
      {"no fragments", [](EFI_TCP4_IO_TOKEN&, EFI_TCP4_FRAGMENT_DATA&, UINT32&, UINT32& n) { n = 0; }},
      {"length is not the fragments' sum", [](EFI_TCP4_IO_TOKEN&, EFI_TCP4_FRAGMENT_DATA&, UINT32& l, UINT32&) { l = 9; }},
      {"zero length", [](EFI_TCP4_IO_TOKEN&, EFI_TCP4_FRAGMENT_DATA& f, UINT32& l, UINT32&) { l = f.FragmentLength = 0; }},
      {"fragment without a buffer", [](EFI_TCP4_IO_TOKEN&, EFI_TCP4_FRAGMENT_DATA& f, UINT32&, UINT32&) { f.FragmentBuffer = nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    wellFormed();
    row.mutate(token, tx.FragmentTable[0], tx.DataLength, tx.FragmentCount);
    // Still not connected, but the answer is EFI_INVALID_PARAMETER and not EFI_ACCESS_DENIED, so
    // the token is checked before the connection state.
    EXPECT_EQ(tcp->Transmit(tcp, &token), EFI_INVALID_PARAMETER);
    row.mutate(rxToken, rx.FragmentTable[0], rx.DataLength, rx.FragmentCount);
    EXPECT_EQ(tcp->Receive(tcp, &rxToken), EFI_INVALID_PARAMETER);
  }
  wellFormed();
  tx.Urgent = TRUE;
  // This too is answered ahead of the missing connection, for a token that is otherwise well
  // formed.
  EXPECT_EQ(tcp->Transmit(tcp, &token), EFI_UNSUPPORTED) << "urgent data has no host counterpart";
  // A refused call reports through its return value alone; the event is never signalled for it.
  EXPECT_EQ(event.Signals(), 0);
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  DestroyChild(child);
}

}  // namespace
}  // namespace hosted::testing

namespace hosted::testing {
namespace {

// A completion notification that destroys its own child, as a caller
// tearing down on the first error would.
struct DestroyOnSignal {
  EFI_SERVICE_BINDING_PROTOCOL* binding;
  EFI_HANDLE child;
  // Starts as a failure code, so a notification that never ran cannot pass for a successful
  // destroy.
  EFI_STATUS status = EFI_NOT_READY;
  // Destroys the child on the first call and clears the handle, which makes later calls return at
  // once and tells the waiting test that the work is done.
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* self = static_cast<DestroyOnSignal*>(context);
    if (self->child == nullptr) return;
    self->status = self->binding->DestroyChild(self->binding, self->child);
    self->child = nullptr;
  }
};

// The service is still completing the receives of a reset connection when the first notification
// destroys their child. The second token must be completed all the same, and the service must not
// depend on the child afterwards.
TEST_F(Tcp4ConnectionTest, ANotificationMayDestroyTheChildThatSignalledIt) {
  PeerGate go;
  LoopbackPeer peer;
  peer.Serve([&](PeerConnection& c) {
    if (go.Wait()) c.Reset();
  });
  EFI_HANDLE child = ConnectedChild(peer.Port());
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  DestroyOnSignal destroyer{Binding(), child};
  // Two events, one destroyer: the second notification finds the child gone.
  EFI_EVENT event = nullptr, secondEvent = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &DestroyOnSignal::Notify, &destroyer, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &DestroyOnSignal::Notify, &destroyer, &secondEvent),
            EFI_SUCCESS);
  UINT8 one[8], two[8];
  EFI_TCP4_RECEIVE_DATA rx1{FALSE, 8, 1, {{8, one}}}, rx2{FALSE, 8, 1, {{8, two}}};
  EFI_TCP4_IO_TOKEN first{}, second{};
  first.CompletionToken.Event = event;
  second.CompletionToken.Event = secondEvent;
  first.Packet.RxData = &rx1;
  second.Packet.RxData = &rx2;
  ASSERT_EQ(tcp->Receive(tcp, &first), EFI_SUCCESS);
  ASSERT_EQ(tcp->Receive(tcp, &second), EFI_SUCCESS);
  // Both receives are queued by now, so the one reset has two tokens to complete.
  go.Open();
  // Only the waiting loop's own timer: the child vanishes under it.
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 16 * kSecond), EFI_SUCCESS);
  // The loop watches the destroyer and the timer and makes no call through tcp, because that
  // interface goes away with the child. The timer ends the loop after 16 seconds if no
  // notification comes.
  while (destroyer.child != nullptr && bs()->CheckEvent(timer) != EFI_SUCCESS) {
  }
  EXPECT_EQ(destroyer.status, EFI_SUCCESS);
  // The tokens live on the test's stack, so they can still be read after the child is gone. Both
  // carry the reset as their status, not an abort from the destroy.
  EXPECT_EQ(first.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(second.CompletionToken.Status, EFI_CONNECTION_RESET);
  EXPECT_EQ(service_->ChildCount(), 0u);
  (void)bs()->CloseEvent(timer);
  (void)bs()->CloseEvent(event);
  (void)bs()->CloseEvent(secondEvent);
  peer.Join();
}

}  // namespace
}  // namespace hosted::testing
