// One TCP4 child of the hosted TCP4 service: the EFI_TCP4_PROTOCOL members'
// behaviour over one non-blocking host socket.
//
// Tokens complete in two steps. Completing sets the token's Status and
// queues its event; the events are signalled only when the instance's own
// bookkeeping is finished (Flush), because a notification may call straight
// back into the instance, or destroy the child. Every token is completed and
// signalled exactly once.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/net/Tcp4DevicePath.h"
#include "platform/net/Tcp4Faults.h"
#include "platform/net/Tcp4Socket.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Tcp4.h"

namespace hosted {

class Tcp4Service;
class Tcp4Instance;

// The interface installed on the child handle. `This` of every member points
// here; the service maps it back to its instance. A destroyed child's cell
// is retired rather than freed, and poisoned: a caller that still holds the
// interface reads a valid member table, and its call stops the test.
struct Tcp4ProtocolCell {
  EFI_TCP4_PROTOCOL protocol;
  Tcp4Instance* instance;
};

class Tcp4Instance {
 public:
  Tcp4Instance(Tcp4Service& service, const EFI_DEVICE_PATH_PROTOCOL* nicPath);
  // Aborts what is still pending (tokens complete with EFI_ABORTED).
  ~Tcp4Instance();
  Tcp4Instance(const Tcp4Instance&) = delete;
  Tcp4Instance& operator=(const Tcp4Instance&) = delete;
  // Creates the instance's timer events; a failure leaves nothing to undo
  // but the destructor's.
  EFI_STATUS Init();

  EFI_TCP4_PROTOCOL* Protocol() { return &cell_->protocol; }
  EFI_DEVICE_PATH_PROTOCOL* DevicePath() { return path_.Get(); }
  EFI_HANDLE Handle() const { return handle_; }
  void SetHandle(EFI_HANDLE handle, bool ownsPath) {
    handle_ = handle;
    pathInstalled_ = ownsPath;
  }
  bool PathInstalled() const { return pathInstalled_; }

  // The members, arguments already known to be non-null where the service
  // checks them.
  EFI_STATUS GetModeData(EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* config,
                         EFI_IP4_MODE_DATA* ip4Mode, EFI_MANAGED_NETWORK_CONFIG_DATA* mnpConfig,
                         EFI_SIMPLE_NETWORK_MODE* snpMode);
  EFI_STATUS Configure(const EFI_TCP4_CONFIG_DATA* config);
  EFI_STATUS Routes(bool deleteRoute, const EFI_IPv4_ADDRESS* subnet, const EFI_IPv4_ADDRESS* mask,
                    const EFI_IPv4_ADDRESS* gateway);
  EFI_STATUS Connect(EFI_TCP4_CONNECTION_TOKEN* token);
  EFI_STATUS Transmit(EFI_TCP4_IO_TOKEN* token);
  EFI_STATUS Receive(EFI_TCP4_IO_TOKEN* token);
  EFI_STATUS Close(EFI_TCP4_CLOSE_TOKEN* token);
  EFI_STATUS Cancel(EFI_TCP4_COMPLETION_TOKEN* token);
  EFI_STATUS Poll();

  // Moves the connection on as far as the socket allows without waiting and
  // signals what completed; true when anything moved. Do not touch the
  // instance after this returns if a notification might have destroyed it.
  bool Service();
  // poll(2) events worth waiting for, 0 when nothing is pending on the
  // socket (it is then left out of the wait, so a quiet instance never
  // makes the wait return early).
  short Interest() const;
  // Only data to send, on a socket whose last send was taken whole: the
  // send itself then tells whether the socket can take more, and nothing
  // needs to be waited for before trying it.
  bool SendsWithoutWaiting() const;
  // A peer may still be heard from: the socket is connected, or its open
  // has gone out (a host that is not reachable never answers).
  bool PeerCanAnswer() const;
  int Fd() const { return socket_.Fd(); }

  EFI_TCP4_CONNECTION_STATE State() const { return state_; }
  bool Configured() const { return configured_; }
  // Resets the connection as a peer's reset would: pending tokens complete
  // with EFI_CONNECTION_RESET and the peer sees a reset.
  void InjectReset();
  // Configure(NULL): every token is aborted, the socket closed brutally.
  void ResetInstance();

 private:
  struct TxEntry {
    EFI_TCP4_IO_TOKEN* token;
    UINT32 fragment = 0;  // next fragment to send from
    UINT32 offset = 0;    // bytes of that fragment already sent
  };
  struct RxEntry {
    EFI_TCP4_IO_TOKEN* token;
    bool examined = false;  // the hold fault has been decided for it
    bool held = false;
  };
  struct Timer {
    Tcp4Instance* owner = nullptr;
    EFI_EVENT event = nullptr;
    bool armed = false;
    bool fired = false;
  };

  static VOID EFIAPI OnTimer(EFI_EVENT event, VOID* context);
  void Arm(Timer& timer, UINT64 delay);
  void Disarm(Timer& timer);
  void CloseTimer(Timer& timer);

  bool Step();
  bool StepConnect();
  bool StepTransmit();
  bool StepReceive();
  bool StepClose();
  void FinishConnect(EFI_STATUS status);
  // Why a connection ends. Every way down completes the pending tokens,
  // ends the socket (with a reset while a connection exists or is being
  // opened, so the peer is not left waiting), returns to Closed and stops
  // the timers; the reason says what the tokens are told and what else goes.
  enum class Ending {
    Failed,        // the network ended it: every token, the close's too, gets the failure
    Closed,        // the caller's abortive close (or a FIN that was never answered):
                   // the rest is aborted, the close token succeeds
    Cancelled,     // the open was cancelled: what was queued to go over it is aborted
    Unconfigured,  // Configure(NULL) or destruction: everything is aborted and the
                   // configuration is dropped
  };
  void EndConnection(Ending reason, EFI_STATUS failure = EFI_ABORTED);
  void Complete(EFI_TCP4_COMPLETION_TOKEN* token, EFI_STATUS status);
  void Flush();
  bool TokenInUse(const void* token) const;
  EFI_STATUS PrepareSocket();
  void StartConnect();
  void UpdatePath();
  void RebuildRouteView();
  // Whether the next hop towards the remote would answer ARP: the remote
  // itself when it is on the station's subnet, otherwise the gateway of the
  // most specific route that covers it, which must be on the subnet. The
  // host cannot forward through a gateway on loopback, so a reachable
  // remote is still connected to directly, from the station address.
  bool RemoteReachable() const;
  // Decides the hold fault for the receive at the head of the queue.
  void ExamineFront();
  void ArmWanted();
  bool ConnectionOpen() const;
  // A connection exists (established or on its way down).
  bool IsConnectedState() const;

  Tcp4Service& service_;
  EFI_BOOT_SERVICES* bs_;
  Tcp4ProtocolCell* cell_;  // retired, never freed
  EFI_HANDLE handle_ = nullptr;
  bool pathInstalled_ = false;
  Tcp4DevicePath path_;

  bool configured_ = false;
  EFI_TCP4_CONFIG_DATA config_{};
  EFI_TCP4_OPTION option_{};
  bool hasOption_ = false;
  EFI_IPv4_ADDRESS station_{};  // the address in use (the default one when asked for)
  EFI_IPv4_ADDRESS mask_{};
  std::vector<EFI_IP4_ROUTE_TABLE> routes_;     // added through Routes, the default gateway's first
  std::vector<EFI_IP4_ROUTE_TABLE> routeView_;  // what GetModeData hands out

  EFI_TCP4_CONNECTION_STATE state_ = Tcp4StateClosed;
  Tcp4Socket socket_;
  EFI_TCP4_CONNECTION_TOKEN* connectToken_ = nullptr;
  bool connectStarted_ = false;
  std::deque<TxEntry> tx_;
  std::deque<RxEntry> rx_;
  EFI_TCP4_CLOSE_TOKEN* closeToken_ = nullptr;
  bool shutdownSent_ = false;
  bool peerClosed_ = false;
  // The host already reported the peer's reset (as the outcome of the
  // connect, which consumes the socket's error): the end of stream that
  // follows the data still buffered is that reset, not an orderly close.
  bool resetPending_ = false;
  std::uint64_t bytesSent_ = 0;
  // The host's send buffer refused the last send, or took only part of it.
  bool sendBlocked_ = false;
  std::uint64_t bytesReceived_ = 0;

  Timer connectTimeout_;
  Timer connectHold_;
  Timer receiveHold_;
  Timer finTimeout_;
  bool wantReceiveHold_ = false;

  std::vector<EFI_EVENT> toSignal_;
  bool inService_ = false;
  bool rerun_ = false;
};

// The member table every child's interface starts from.
extern const EFI_TCP4_PROTOCOL kTcp4ProtocolTemplate;

}  // namespace hosted
