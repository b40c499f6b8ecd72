#include "iscsi/TcpLink.h"

#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/ServiceChild.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

BOOLEAN IsZeroAddress(const EFI_IPv4_ADDRESS& Address) {
  return (Address.Addr[0] | Address.Addr[1] | Address.Addr[2] | Address.Addr[3]) == 0 ? TRUE : FALSE;
}

VOID CloseTokenEvent(EFI_EVENT* Event) {
  if (*Event == nullptr) return;
  (void)LibBootServices->CloseEvent(*Event);
  *Event = nullptr;
}

EFI_STATUS CreateTokenEvent(EFI_EVENT* Event, BOOLEAN* Flag) {
  return LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MarkTokenFinished, Flag, Event);
}

EFI_STATUS ConfigureActiveOpen(EFI_TCP4_PROTOCOL* Tcp4, const ISCSI_TCP_ENDPOINT* Endpoint) {
  EFI_TCP4_OPTION option{};
  option.ReceiveBufferSize = ISCSI_TCP_BUFFER_SIZE;
  option.SendBufferSize = ISCSI_TCP_BUFFER_SIZE;
  option.MaxSynBackLog = 0;
  option.ConnectionTimeout = 0;
  option.DataRetries = ISCSI_TCP_DATA_RETRIES;
  option.FinTimeout = 0;
  option.TimeWaitTimeout = 0;
  option.KeepAliveProbes = ISCSI_TCP_KEEP_ALIVE_PROBES;
  option.KeepAliveTime = 0;
  option.KeepAliveInterval = 0;
  option.EnableNagle = FALSE;
  option.EnableTimeStamp = FALSE;
  option.EnableWindowScaling = TRUE;
  option.EnableSelectiveAck = FALSE;
  option.EnablePathMtuDiscovery = FALSE;

  EFI_TCP4_CONFIG_DATA config{};
  config.TypeOfService = ISCSI_TCP_TYPE_OF_SERVICE;
  config.TimeToLive = ISCSI_TCP_TIME_TO_LIVE;
  config.AccessPoint.UseDefaultAddress = FALSE;
  config.AccessPoint.StationAddress = Endpoint->StationAddress;
  config.AccessPoint.SubnetMask = Endpoint->SubnetMask;
  config.AccessPoint.StationPort = 0;
  config.AccessPoint.RemoteAddress = Endpoint->RemoteAddress;
  config.AccessPoint.RemotePort = Endpoint->RemotePort;
  config.AccessPoint.ActiveFlag = TRUE;
  config.ControlOption = &option;
  return Tcp4->Configure(Tcp4, &config);
}

// Polls until the token's flag is raised or the deadline passes; whether
// the token finished (a completion that came in the pass in which the
// deadline was seen to pass still counts).
BOOLEAN WaitForToken(EFI_TCP4_PROTOCOL* Tcp, const BOOLEAN* Finished, ISCSI_TCP_DEADLINE* Deadline) {
  while (!*Finished) {
    if (TcpDeadlinePassed(Deadline)) return *Finished;
    (void)Tcp->Poll(Tcp);
  }
  return TRUE;
}

}  // namespace

EFI_STATUS CreateTcpDeadline(ISCSI_TCP_DEADLINE* Deadline) {
  Deadline->Armed = FALSE;
  Deadline->Passed = FALSE;
  Deadline->Timer = nullptr;
  EFI_STATUS status = LibBootServices->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &Deadline->Timer);
  if (EFI_ERROR(status)) Deadline->Timer = nullptr;
  return status;
}

VOID CloseTcpDeadline(ISCSI_TCP_DEADLINE* Deadline) {
  if (Deadline->Timer != nullptr) (void)LibBootServices->CloseEvent(Deadline->Timer);
  Deadline->Timer = nullptr;
  Deadline->Armed = FALSE;
  Deadline->Passed = FALSE;
}

namespace {

// SetTimer neither cancels nor clears a signal the timer already gave: one
// that fell due after the last look would end the next wait at once.
VOID DrainLateSignal(ISCSI_TCP_DEADLINE* Deadline) {
  if (Deadline->Armed && !Deadline->Passed) (void)LibBootServices->CheckEvent(Deadline->Timer);
}

}  // namespace

EFI_STATUS ArmTcpDeadline(ISCSI_TCP_DEADLINE* Deadline, UINT64 Timeout) {
  if (Deadline->Timer == nullptr) return EFI_INVALID_PARAMETER;
  DrainLateSignal(Deadline);
  Deadline->Passed = FALSE;
  Deadline->Armed = FALSE;
  EFI_STATUS status = LibBootServices->SetTimer(Deadline->Timer, TimerRelative, Timeout);
  Deadline->Armed = EFI_ERROR(status) ? FALSE : TRUE;
  return status;
}

VOID DisarmTcpDeadline(ISCSI_TCP_DEADLINE* Deadline) {
  if (Deadline->Armed) (void)LibBootServices->SetTimer(Deadline->Timer, TimerCancel, 0);
  DrainLateSignal(Deadline);
  Deadline->Armed = FALSE;
  Deadline->Passed = FALSE;
}

BOOLEAN TcpDeadlinePassed(ISCSI_TCP_DEADLINE* Deadline) {
  if (Deadline == nullptr || !Deadline->Armed) return FALSE;
  if (!Deadline->Passed && LibBootServices->CheckEvent(Deadline->Timer) == EFI_SUCCESS) Deadline->Passed = TRUE;
  return Deadline->Passed;
}

VOID EFIAPI MarkTokenFinished(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  *static_cast<BOOLEAN*>(Context) = TRUE;
}

EFI_STATUS CreateTcpLink(EFI_HANDLE ImageHandle, EFI_HANDLE ControllerHandle, const ISCSI_TCP_ENDPOINT* Endpoint,
                         ISCSI_TCP_LINK* Link) {
  if (Endpoint == nullptr || Link == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing of an earlier use may look like something this call created.
  Link->ConnectToken.CompletionToken.Event = nullptr;
  Link->SendToken.CompletionToken.Event = nullptr;
  Link->ReceiveToken.CompletionToken.Event = nullptr;
  Link->AbortToken.CompletionToken.Event = nullptr;
  Link->SendToken.Packet.TxData = nullptr;
  Link->ReceiveToken.Packet.RxData = nullptr;
  Link->Tcp4 = nullptr;
  Link->ChildHandle = nullptr;

  EFI_STATUS status =
      MakeServiceChild(ControllerHandle, ImageHandle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID, &Link->ChildHandle);
  if (EFI_ERROR(status)) {
    Link->ChildHandle = nullptr;
    return status;
  }
  ScopeGuard dropChild([&] {
    (void)DropServiceChild(ControllerHandle, ImageHandle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                           Link->ChildHandle);
    Link->ChildHandle = nullptr;
  });

  VOID* tcp = nullptr;
  status = LibBootServices->OpenProtocol(Link->ChildHandle, &EFI_TCP4_PROTOCOL_GUID, &tcp, ImageHandle,
                                         ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  Link->Tcp4 = static_cast<EFI_TCP4_PROTOCOL*>(tcp);
  Link->ImageHandle = ImageHandle;
  Link->ControllerHandle = ControllerHandle;
  ScopeGuard closeTcp([&] {
    (void)Link->Tcp4->Configure(Link->Tcp4, nullptr);
    (void)LibBootServices->CloseProtocol(Link->ChildHandle, &EFI_TCP4_PROTOCOL_GUID, ImageHandle,
                                         ControllerHandle);
    Link->Tcp4 = nullptr;
  });

  status = ConfigureActiveOpen(Link->Tcp4, Endpoint);
  if (EFI_ERROR(status)) return status;

  if (!IsZeroAddress(Endpoint->Gateway)) {
    EFI_IPv4_ADDRESS anySubnet{};
    EFI_IPv4_ADDRESS anyMask{};
    EFI_IPv4_ADDRESS gateway = Endpoint->Gateway;
    status = Link->Tcp4->Routes(Link->Tcp4, /* DeleteRoute= */ FALSE, &anySubnet, &anyMask, &gateway);
    if (EFI_ERROR(status)) return status;
  }

  ScopeGuard closeEvents([&] {
    CloseTokenEvent(&Link->ConnectToken.CompletionToken.Event);
    CloseTokenEvent(&Link->SendToken.CompletionToken.Event);
    CloseTokenEvent(&Link->ReceiveToken.CompletionToken.Event);
    CloseTokenEvent(&Link->AbortToken.CompletionToken.Event);
  });
  status = CreateTokenEvent(&Link->ConnectToken.CompletionToken.Event, &Link->ConnectFinished);
  if (!EFI_ERROR(status))
    status = CreateTokenEvent(&Link->SendToken.CompletionToken.Event, &Link->SendFinished);
  if (!EFI_ERROR(status))
    status = CreateTokenEvent(&Link->ReceiveToken.CompletionToken.Event, &Link->ReceiveFinished);
  if (!EFI_ERROR(status))
    status = CreateTokenEvent(&Link->AbortToken.CompletionToken.Event, &Link->AbortFinished);
  if (EFI_ERROR(status)) return status;
  Link->SendFinished = FALSE;
  Link->ReceiveFinished = FALSE;

  closeEvents.Dismiss();
  closeTcp.Dismiss();
  dropChild.Dismiss();
  return EFI_SUCCESS;
}

EFI_STATUS ConnectTcpLink(ISCSI_TCP_LINK* Link, ISCSI_TCP_DEADLINE* Deadline) {
  EFI_TCP4_PROTOCOL* tcp = Link->Tcp4;
  Link->ConnectFinished = FALSE;
  EFI_STATUS status = tcp->Connect(tcp, &Link->ConnectToken);
  if (EFI_ERROR(status)) return status;
  return WaitForToken(tcp, &Link->ConnectFinished, Deadline) ? Link->ConnectToken.CompletionToken.Status
                                                              : EFI_TIMEOUT;
}

EFI_STATUS SendOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, ISCSI_TCP_DEADLINE* Deadline) {
  EFI_TCP4_PROTOCOL* tcp = Link->Tcp4;
  EFI_TCP4_TRANSMIT_DATA* tx = &Link->Transmit.Data;
  EFI_TCP4_TRANSMIT_DATA* allocated = nullptr;
  ScopeGuard freeTx([&] {
    Link->SendToken.Packet.TxData = nullptr;
    PoolFree(allocated);
  });
  // Empty slices are left out of the table, so the count is what was
  // written rather than the slice count. The link's own table takes a
  // PDU's pieces; only a buffer of more slices gets one of its size.
  UINT32 count = ISCSI_TCP_LINK_FRAGMENTS;
  EFI_STATUS status = PacketBufferToFragments(Packet, tx->FragmentTable, &count);
  if (status == EFI_BUFFER_TOO_SMALL) {
    count = Packet->SliceCount;
    allocated = static_cast<EFI_TCP4_TRANSMIT_DATA*>(
        PoolAllocateZeroed(sizeof(EFI_TCP4_TRANSMIT_DATA) + (count - 1) * sizeof(EFI_TCP4_FRAGMENT_DATA)));
    if (allocated == nullptr) return EFI_OUT_OF_RESOURCES;
    tx = allocated;
    status = PacketBufferToFragments(Packet, tx->FragmentTable, &count);
  }
  if (EFI_ERROR(status)) return status;
  tx->Push = TRUE;
  tx->Urgent = FALSE;
  tx->DataLength = Packet->TotalLength;
  tx->FragmentCount = count;

  Link->SendToken.Packet.TxData = tx;
  Link->SendFinished = FALSE;
  status = tcp->Transmit(tcp, &Link->SendToken);
  if (EFI_ERROR(status)) return status;
  if (!WaitForToken(tcp, &Link->SendFinished, Deadline)) {
    // The reset completes the token (EFI_ABORTED), so TCP keeps neither
    // the transmit data nor the caller's buffer.
    (void)tcp->Configure(tcp, nullptr);
    Link->SendFinished = FALSE;
    return EFI_TIMEOUT;
  }
  Link->SendFinished = FALSE;
  return Link->SendToken.CompletionToken.Status;
}

EFI_STATUS ReceiveBytesOnTcpLink(ISCSI_TCP_LINK* Link, UINT8* Bytes, UINT32 Length, ISCSI_TCP_DEADLINE* Deadline) {
  EFI_TCP4_PROTOCOL* tcp = Link->Tcp4;
  EFI_TCP4_RECEIVE_DATA rx{};
  ScopeGuard cleanUp([&] { Link->ReceiveToken.Packet.RxData = nullptr; });
  Link->ReceiveToken.Packet.RxData = &rx;
  UINT32 filled = 0;
  while (filled < Length) {
    UINT32 wanted = Length - filled;
    rx.UrgentFlag = FALSE;
    rx.DataLength = wanted;
    rx.FragmentCount = 1;
    rx.FragmentTable[0].FragmentLength = wanted;
    rx.FragmentTable[0].FragmentBuffer = Bytes + filled;
    // A token cancelled by an earlier time-out has signalled; that signal
    // must not pass for this receive's completion.
    Link->ReceiveFinished = FALSE;
    EFI_STATUS status = tcp->Receive(tcp, &Link->ReceiveToken);
    if (EFI_ERROR(status)) return status;

    // A deadline that passed while data was still coming in stays
    // passed: the rest of the receive is not waited for.
    if (!WaitForToken(tcp, &Link->ReceiveFinished, Deadline)) {
      // A TCP4 that cannot cancel keeps the token, and with it the
      // receive record here and the caller's memory, after both are
      // gone; a reset makes it let go. The caller gives the link up
      // after a time-out anyway.
      EFI_STATUS cancelled = tcp->Cancel(tcp, &Link->ReceiveToken.CompletionToken);
      if (cancelled != EFI_SUCCESS && cancelled != EFI_NOT_FOUND) (void)tcp->Configure(tcp, nullptr);
      return EFI_TIMEOUT;
    }
    Link->ReceiveFinished = FALSE;
    status = Link->ReceiveToken.CompletionToken.Status;
    if (EFI_ERROR(status)) return status;
    // More than was asked for would put the next receive past the end of
    // the fragment.
    if (rx.DataLength > wanted) return EFI_DEVICE_ERROR;
    filled += rx.DataLength;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReceiveOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, ISCSI_TCP_DEADLINE* Deadline) {
  for (UINT32 i = 0; i < Packet->SliceCount; ++i) {
    PACKET_SLICE& slice = Packet->Slices[i];
    if (slice.Length == 0) continue;
    EFI_STATUS status = ReceiveBytesOnTcpLink(Link, slice.DataStart, slice.Length, Deadline);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

VOID AbortTcpLink(ISCSI_TCP_LINK* Link, ISCSI_TCP_DEADLINE* Deadline) {
  EFI_TCP4_PROTOCOL* tcp = Link->Tcp4;
  Link->AbortToken.AbortOnClose = TRUE;
  Link->AbortFinished = FALSE;
  if (EFI_ERROR(tcp->Close(tcp, &Link->AbortToken))) return;
  // A close that never completes must not hold up Stop. Without the timer
  // there is no wait at all: the reset of the instance in DestroyTcpLink,
  // which always follows, takes the token back either way.
  if (!EFI_ERROR(ArmTcpDeadline(Deadline, ISCSI_TCP_ABORT_TIMEOUT))) {
    (void)WaitForToken(tcp, &Link->AbortFinished, Deadline);
  }
  DisarmTcpDeadline(Deadline);
}

VOID DestroyTcpLink(ISCSI_TCP_LINK* Link) {
  // The reset completes whatever token is still pending, so the events must
  // still exist while it runs.
  if (Link->Tcp4 != nullptr) (void)Link->Tcp4->Configure(Link->Tcp4, nullptr);
  CloseTokenEvent(&Link->SendToken.CompletionToken.Event);
  CloseTokenEvent(&Link->ReceiveToken.CompletionToken.Event);
  CloseTokenEvent(&Link->ConnectToken.CompletionToken.Event);
  CloseTokenEvent(&Link->AbortToken.CompletionToken.Event);
  if (Link->Tcp4 != nullptr) {
    (void)LibBootServices->CloseProtocol(Link->ChildHandle, &EFI_TCP4_PROTOCOL_GUID, Link->ImageHandle,
                                         Link->ControllerHandle);
    Link->Tcp4 = nullptr;
  }
  if (Link->ChildHandle != nullptr) {
    (void)DropServiceChild(Link->ControllerHandle, Link->ImageHandle, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                           Link->ChildHandle);
    Link->ChildHandle = nullptr;
  }
}
