// Faults a test injects into the hosted TCP4 service. They model what a real
// network does to a connection and that loopback never does by itself:
// deliveries split at odd points, an open that is slow or never answered, a
// reset in mid-stream, data that turns up late. Times are in 100 ns units of
// the platform clock, so on the virtual clock none of them costs real time.
// The service consults its one record live, at the moment a fault applies.
#pragma once
#include <cstdint>

#include "uefi/Base.h"

namespace hosted {

struct Tcp4Faults {
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  // Each receive completion delivers at most this many bytes (0: whatever
  // the host has, up to the token's room).
  UINT32 maxBytesPerReceive = 0;

  enum class ConnectMode {
    Normal,
    Delayed,  // the open starts connectDelay after Connect
    Never,    // the open is never answered (a peer that drops the SYN)
  };
  ConnectMode connectMode = ConnectMode::Normal;
  UINT64 connectDelay = 0;

  // The next connection that has moved this many bytes in the given
  // direction is reset (the peer sees a reset, pending tokens complete with
  // EFI_CONNECTION_RESET). One-shot: the field returns to kNever once used.
  std::uint64_t resetAfterBytesReceived = kNever;
  std::uint64_t resetAfterBytesSent = kNever;

  // The next receiveHoldCount Receive tokens see no data until receiveHold
  // has passed since the token became the one being filled. A hold equal to
  // a caller's own timer makes the data arrive in the very pass in which
  // that timer fires.
  UINT32 receiveHoldCount = 0;
  UINT64 receiveHold = 0;

  // A Receive posted while the data is already buffered completes inside
  // the call (its event is signalled before Receive returns), as firmware
  // stacks do; a caller that clears its flag only after Receive returns
  // loses that completion. Off, it completes in a later Poll or wait.
  bool receiveCompletesInCall = true;

  // Cancel answers EFI_UNSUPPORTED and leaves the token queued, as some
  // firmware TCP4 drivers do: a caller must then get its token back some
  // other way (a reset of the instance).
  bool cancelUnsupported = false;
};

}  // namespace hosted
