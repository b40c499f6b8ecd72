// How a TCP4 child moves on: what its socket is waited for, and the steps
// that connect, send, receive and close without ever blocking.
#include <poll.h>

#include <algorithm>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/net/Tcp4Instance.h"
#include "platform/net/Tcp4Service.h"

namespace hosted {
namespace {

// Moves a child's connection on each time it is serviced. Service repeats Step while nested calls
// ask for another pass, and Step consumes fired timers before trying connect, transmit, receive
// and close. Each of those steps tests the state again, because an earlier one may have ended the
// connection. They share the token queues, the close token and the two half-close flags,
// peerClosed_ and shutdownSent_. Steps only complete tokens; the events go out in the Flush that
// ends Service.
constexpr UINT64 kDefaultFinTimeout = 60 * kTicksPerSecond;
// Vectors per sendmsg/readv; longer fragment tables take several calls.
constexpr int kMaxVectors = 64;

}  // namespace

short Tcp4Instance::Interest() const {
  if (!socket_.IsOpen()) return 0;
  // An open that is still held back has nothing on the socket to wait for; its hold timer starts
  // it.
  if (state_ == Tcp4StateSynSent) return connectStarted_ ? POLLOUT : 0;
  if (!IsConnectedState()) return 0;
  short events = 0;
  if (!tx_.empty() && !shutdownSent_) events |= POLLOUT;
  if (!peerClosed_) {
    // A held receive is left out, since data already buffered by the host would end every wait at
    // once without the receive being allowed to take it.
    if (!rx_.empty() && !rx_.front().held) events |= POLLIN;
    // With the FIN sent and no receive posted, StepClose itself reads the socket, so it needs
    // waking for the peer's data and FIN.
    if (closeToken_ != nullptr && shutdownSent_ && rx_.empty()) events |= POLLIN;
  }
  return events;
}

bool Tcp4Instance::PeerCanAnswer() const {
  if (!socket_.IsOpen()) return false;
  return IsConnectedState() || (state_ == Tcp4StateSynSent && connectStarted_);
}

bool Tcp4Instance::SendsWithoutWaiting() const {
  // This is an equality, not a bit test: a receive waiting for data adds POLLIN and makes the
  // answer false.
  return !sendBlocked_ && ConnectionOpen() && Interest() == POLLOUT;
}

bool Tcp4Instance::Service() {
  // A nested call must not run the steps, because the outer pass may hold references into tx_ or
  // rx_. It leaves a request for another pass, so its false does not mean that nothing will move.
  if (inService_) {
    rerun_ = true;
    return false;
  }
  inService_ = true;
  bool progressed = false;
  do {
    // Cleared before the pass, so a request raised during Step survives to the loop test.
    rerun_ = false;
    progressed = Step() || progressed;
  } while (rerun_);
  inService_ = false;
  if (progressed) service_.platform().events().NoteProgress();
  ArmWanted();
  // Comes last, with inService_ already false, so a notification can service the instance again.
  // Only the local result is used afterwards, because the instance may be gone.
  Flush();
  return progressed;
}

bool Tcp4Instance::Step() {
  bool progressed = false;
  // Each fired flag is consumed even if its state test then fails, so a late expiry cannot act on
  // a later connection.
  if (connectHold_.fired) {
    connectHold_.fired = false;
    if (state_ == Tcp4StateSynSent && !connectStarted_) {
      StartConnect();
      progressed = true;
    }
  }
  if (connectTimeout_.fired) {
    connectTimeout_.fired = false;
    if (state_ == Tcp4StateSynSent) {
      EndConnection(Ending::Failed, EFI_TIMEOUT);
      progressed = true;
    }
  }
  if (receiveHold_.fired) {
    receiveHold_.fired = false;
    // Lifting the hold is not progress in itself; StepReceive below makes the attempt and reports
    // it.
    if (!rx_.empty() && rx_.front().held) rx_.front().held = false;
  }
  if (finTimeout_.fired) {
    finTimeout_.fired = false;
    if (closeToken_ != nullptr && shutdownSent_) {
      // The peer never closed its side: give up on it with a reset.
      EndConnection(Ending::Closed);
      progressed = true;
    }
  }
  progressed = StepConnect() || progressed;
  // What a peer sent before its reset is delivered before a transmit runs
  // into that reset and ends the connection.
  if (resetPending_) progressed = StepReceive() || progressed;
  progressed = StepTransmit() || progressed;
  progressed = StepReceive() || progressed;
  progressed = StepClose() || progressed;
  return progressed;
}

bool Tcp4Instance::StepConnect() {
  if (state_ != Tcp4StateSynSent || !connectStarted_ || !socket_.IsOpen()) return false;
  short ready = socket_.Ready(POLLOUT);
  // A failed connect can show up as POLLERR or POLLHUP, so these also count as an answer, and
  // ConnectOutcome tells which it was.
  if ((ready & (POLLOUT | POLLERR | POLLHUP)) == 0) return false;
  FinishConnect(socket_.ConnectOutcome());
  return true;
}

bool Tcp4Instance::StepTransmit() {
  if (!ConnectionOpen() || shutdownSent_) return false;
  Tcp4Faults& faults = service_.Faults();
  bool progressed = false;
  while (!tx_.empty()) {
    TxEntry& e = tx_.front();
    const EFI_TCP4_TRANSMIT_DATA* tx = e.token->Packet.TxData;
    UINT64 limit = ~UINT64{0};
    // The fault cuts the stream at an exact byte. With a reset after 100 bytes and 60 already
    // sent, limit is 40, so a 64-byte fragment gives one 40-byte vector; the next turn finds 100
    // >= 100 and resets. The setting is cleared first so that it fires once.
    if (faults.resetAfterBytesSent != Tcp4Faults::kNever) {
      if (bytesSent_ >= faults.resetAfterBytesSent) {
        faults.resetAfterBytesSent = Tcp4Faults::kNever;
        EndConnection(Ending::Failed, EFI_CONNECTION_RESET);
        return true;
      }
      limit = static_cast<UINT64>(faults.resetAfterBytesSent - bytesSent_);
    }
    iovec vectors[kMaxVectors];
    int count = 0;
    UINT64 total = 0;
    for (UINT32 f = e.fragment; f < tx->FragmentCount && count < kMaxVectors && total < limit; ++f) {
      // Only the fragment where the last send stopped has bytes to skip.
      UINT32 skip = f == e.fragment ? e.offset : 0;
      UINT64 left = tx->FragmentTable[f].FragmentLength - skip;
      if (left == 0) continue;
      UINT64 take = std::min(left, limit - total);
      vectors[count].iov_base = static_cast<UINT8*>(tx->FragmentTable[f].FragmentBuffer) + skip;
      vectors[count].iov_len = take;
      ++count;
      total += take;
    }
    // limit is above zero here, so no vectors means that only empty fragments remain and the token
    // is finished without a send.
    if (count == 0) {
      Complete(&e.token->CompletionToken, EFI_SUCCESS);
      tx_.pop_front();
      progressed = true;
      continue;
    }
    Tcp4Socket::Io io = socket_.Send(vectors, count);
    sendBlocked_ = io.wouldBlock || io.bytes < total;
    if (io.wouldBlock) break;
    if (io.status != EFI_SUCCESS) {
      // Ending the connection completes the queued tokens, this one included, so e must not be
      // used afterwards.
      EndConnection(Ending::Failed, io.status);
      return true;
    }
    bytesSent_ += io.bytes;
    progressed = true;
    UINT64 left = io.bytes;
    // Walks the position past what was taken. With fragments of 10 and 20 bytes and 15 sent, the
    // first is used up and the second gets offset 5. The strict comparison below also steps over
    // empty trailing fragments, so the token completes in this turn.
    while (e.fragment < tx->FragmentCount) {
      UINT64 avail = tx->FragmentTable[e.fragment].FragmentLength - e.offset;
      if (left < avail) {
        e.offset += static_cast<UINT32>(left);
        break;
      }
      left -= avail;
      ++e.fragment;
      e.offset = 0;
    }
    if (e.fragment == tx->FragmentCount) {
      Complete(&e.token->CompletionToken, EFI_SUCCESS);
      tx_.pop_front();
    }
  }
  return progressed;
}

bool Tcp4Instance::StepReceive() {
  if (!ConnectionOpen() || peerClosed_) return false;
  Tcp4Faults& faults = service_.Faults();
  bool progressed = false;
  while (!rx_.empty()) {
    ExamineFront();
    RxEntry& e = rx_.front();
    if (e.held) break;
    EFI_TCP4_RECEIVE_DATA* rx = e.token->Packet.RxData;
    UINT64 cap = rx->DataLength;
    if (faults.maxBytesPerReceive != 0) cap = std::min<UINT64>(cap, faults.maxBytesPerReceive);
    if (faults.resetAfterBytesReceived != Tcp4Faults::kNever) {
      if (bytesReceived_ >= faults.resetAfterBytesReceived) {
        faults.resetAfterBytesReceived = Tcp4Faults::kNever;
        EndConnection(Ending::Failed, EFI_CONNECTION_RESET);
        return true;
      }
      // Reads stop exactly at the fault's byte count, so the bytes before it are delivered and the
      // reset comes with the next receive.
      cap = std::min<UINT64>(cap, faults.resetAfterBytesReceived - bytesReceived_);
    }
    iovec vectors[kMaxVectors];
    int count = 0;
    UINT64 total = 0;
    for (UINT32 f = 0; f < rx->FragmentCount && count < kMaxVectors && total < cap; ++f) {
      UINT64 room = rx->FragmentTable[f].FragmentLength;
      if (room == 0) continue;
      UINT64 take = std::min(room, cap - total);
      vectors[count].iov_base = rx->FragmentTable[f].FragmentBuffer;
      vectors[count].iov_len = take;
      ++count;
      total += take;
    }
    Tcp4Socket::Io io = socket_.Receive(vectors, count);
    // The token stays at the head of the queue and is tried again on a later pass.
    if (io.wouldBlock) break;
    if (io.status != EFI_SUCCESS) {
      EndConnection(Ending::Failed, io.status);
      return true;
    }
    if (io.endOfStream && resetPending_) {
      EndConnection(Ending::Failed, EFI_CONNECTION_RESET);
      return true;
    }
    if (io.endOfStream) {
      peerClosed_ = true;
      // No more data can come, so every queued receive ends here, not just the first.
      for (RxEntry& r : rx_) Complete(&r.token->CompletionToken, EFI_CONNECTION_FIN);
      rx_.clear();
      Disarm(receiveHold_);
      if (state_ == Tcp4StateEstablished) state_ = Tcp4StateCloseWait;
      return true;
    }
    // One successful read completes the token, however short: if 48 bytes were asked for and 20
    // had arrived, DataLength becomes 20.
    rx->DataLength = static_cast<UINT32>(io.bytes);
    rx->UrgentFlag = FALSE;
    bytesReceived_ += io.bytes;
    Complete(&e.token->CompletionToken, EFI_SUCCESS);
    rx_.pop_front();
    progressed = true;
  }
  return progressed;
}

bool Tcp4Instance::StepClose() {
  if (closeToken_ == nullptr || !ConnectionOpen()) return false;
  bool progressed = false;
  if (!shutdownSent_) {
    if (!tx_.empty()) return false;  // queued data goes out before the FIN
    socket_.ShutdownWrite();
    shutdownSent_ = true;
    // If the peer has already closed, LastAck lasts only for this pass, which falls through to
    // Closed below.
    state_ = peerClosed_ ? Tcp4StateLastAck : Tcp4StateFinWait1;
    // A FinTimeout of 5 gives five seconds; zero or no option gives the 60-second default.
    Arm(finTimeout_, hasOption_ && option_.FinTimeout != 0 ? option_.FinTimeout * kTicksPerSecond : kDefaultFinTimeout);
    progressed = true;
  }
  // With no receive posted, what the peer still sends is read and dropped
  // until its FIN arrives.
  while (!peerClosed_ && rx_.empty()) {
    // Dropped bytes are not added to bytesReceived_, so they do not count towards the receive
    // reset fault.
    UINT8 scratch[4096];
    iovec v{scratch, sizeof scratch};
    Tcp4Socket::Io io = socket_.Receive(&v, 1);
    if (io.wouldBlock) break;
    if (io.status != EFI_SUCCESS) {
      EndConnection(Ending::Failed, io.status);
      return true;
    }
    progressed = true;
    if (io.endOfStream && resetPending_) {
      EndConnection(Ending::Failed, EFI_CONNECTION_RESET);
      return true;
    }
    if (io.endOfStream) peerClosed_ = true;
  }
  if (!peerClosed_) return progressed;
  Disarm(finTimeout_);
  // StepReceive does nothing once peerClosed_ is set, so any receive still queued has to be
  // completed here.
  for (RxEntry& r : rx_) Complete(&r.token->CompletionToken, EFI_CONNECTION_FIN);
  rx_.clear();
  socket_.Close();
  state_ = Tcp4StateClosed;
  shutdownSent_ = false;
  Complete(&closeToken_->CompletionToken, EFI_SUCCESS);
  closeToken_ = nullptr;
  return true;
}

}  // namespace hosted
