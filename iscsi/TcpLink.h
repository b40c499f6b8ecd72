// The TCP transport of one iSCSI connection: a TCP4 child of the port's
// TCP4 service, opened actively towards the target, carrying PACKET_BUFFERs
// in both directions without copying their payload. Every wait polls the
// instance until its token's flag is raised (the token events do nothing
// else) or the connection's deadline passes.
//
// A link is created unconnected, connected once, used for any number of
// sends and receives, optionally aborted and always destroyed. After a
// failed receive the link is not received on again: its cancelled token may
// still signal.
#pragma once
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Tcp4.h"

// Fragments a send takes without an allocation: an iSCSI PDU's header, its
// data segment and the segment's padding.
inline constexpr UINT32 ISCSI_TCP_LINK_FRAGMENTS = 4;

// The transmit data of the link's sends, the fragment table continued past
// the one entry the UEFI record declares.
struct ISCSI_TCP_TRANSMIT {
  EFI_TCP4_TRANSMIT_DATA Data;
  EFI_TCP4_FRAGMENT_DATA MoreFragments[ISCSI_TCP_LINK_FRAGMENTS - 1];
};
static_assert(__builtin_offsetof(ISCSI_TCP_TRANSMIT, MoreFragments) ==
              __builtin_offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_TCP4_FRAGMENT_DATA));

struct ISCSI_TCP_LINK {
  EFI_HANDLE ImageHandle;       // agent of the protocol open
  EFI_HANDLE ControllerHandle;  // carries EFI_TCP4_SERVICE_BINDING_PROTOCOL
  EFI_HANDLE ChildHandle;
  EFI_TCP4_PROTOCOL* Tcp4;
  EFI_TCP4_CONNECTION_TOKEN ConnectToken;
  EFI_TCP4_IO_TOKEN SendToken;
  EFI_TCP4_IO_TOKEN ReceiveToken;
  EFI_TCP4_CLOSE_TOKEN AbortToken;
  BOOLEAN ConnectFinished;
  BOOLEAN SendFinished;
  BOOLEAN ReceiveFinished;
  BOOLEAN AbortFinished;
  // What SendToken carries while a send of at most ISCSI_TCP_LINK_FRAGMENTS
  // fragments is in flight; reused by every such send.
  ISCSI_TCP_TRANSMIT Transmit;
};

// The deadline of a connection's waits: one timer that every wait of its
// link (connect, send, receive, abort) runs against, armed by the caller
// for the time the next waits may take together. Unarmed, a wait lasts as
// long as TCP does. Once the timer has been seen to fire the deadline stays
// passed until it is armed again: CheckEvent takes the timer's signal as it
// reports it, and a wait that follows one that saw it (the data segment
// after a header that came in the very pass in which the timer fired) must
// not wait without a bound.
struct ISCSI_TCP_DEADLINE {
  EFI_EVENT Timer;  // EVT_TIMER without a notification function, only checked
  BOOLEAN Armed;
  BOOLEAN Passed;
};

// The timer, unarmed; on failure Timer stays null.
EFI_STATUS CreateTcpDeadline(ISCSI_TCP_DEADLINE* Deadline);
// Closes the timer; a deadline never created is ignored.
VOID CloseTcpDeadline(ISCSI_TCP_DEADLINE* Deadline);
// Timeout from now, in 100 ns units. A failure of the timer leaves the
// deadline unarmed.
EFI_STATUS ArmTcpDeadline(ISCSI_TCP_DEADLINE* Deadline, UINT64 Timeout);
VOID DisarmTcpDeadline(ISCSI_TCP_DEADLINE* Deadline);
// Whether an armed deadline has passed; null or unarmed never does.
BOOLEAN TcpDeadlinePassed(ISCSI_TCP_DEADLINE* Deadline);

// IPv4 addresses in network order.
struct ISCSI_TCP_ENDPOINT {
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS Gateway;  // 0.0.0.0: none
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};

// Sizes and behaviour of the connection.
inline constexpr UINT8 ISCSI_TCP_TYPE_OF_SERVICE = 8;
inline constexpr UINT8 ISCSI_TCP_TIME_TO_LIVE = 255;
inline constexpr UINT32 ISCSI_TCP_BUFFER_SIZE = 2097152;
inline constexpr UINT32 ISCSI_TCP_DATA_RETRIES = 6;
inline constexpr UINT32 ISCSI_TCP_KEEP_ALIVE_PROBES = 4;
// An abortive close sends one reset and waits for nothing from the peer;
// a second is ample for any TCP to say it is done.
inline constexpr UINT64 ISCSI_TCP_ABORT_TIMEOUT = 10000000;  // 1 s in 100 ns units

// Creates and configures the child (with a default route through a non-zero
// gateway) and the four token events. On failure nothing created is left.
EFI_STATUS CreateTcpLink(EFI_HANDLE ImageHandle, EFI_HANDLE ControllerHandle, const ISCSI_TCP_ENDPOINT* Endpoint,
                         ISCSI_TCP_LINK* Link);
// The active open, waited for until Deadline (armed by the caller) passes:
// EFI_TIMEOUT then; otherwise the token's status. A refusal of Connect
// itself is returned at once.
EFI_STATUS ConnectTcpLink(ISCSI_TCP_LINK* Link, ISCSI_TCP_DEADLINE* Deadline);
// Hands the buffer's slices to TCP as its fragment table and waits for the
// transmission to complete; the buffer stays the caller's. Up to
// ISCSI_TCP_LINK_FRAGMENTS non-empty slices go in the link's own transmit
// data; only a buffer of more allocates a table (EFI_OUT_OF_RESOURCES).
// Deadline null or unarmed: wait until TCP completes or fails the
// transmission; otherwise EFI_TIMEOUT once it passes with the transmission
// unfinished. A target that stops reading closes the window and TCP's
// retries never end the connection, so only the caller's deadline can.
// Part of the data may be on the wire by then and the stream is out of
// step: the instance is reset, which also takes back the token and with it
// the buffer's memory.
EFI_STATUS SendOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, ISCSI_TCP_DEADLINE* Deadline);
// Fills the buffer's whole data area, straight into its own memory; nothing
// is allocated.
// Deadline null or unarmed: wait until the data arrives or TCP reports an
// error; otherwise EFI_TIMEOUT once it passes with data still missing (the
// pending Receive is cancelled, or the instance reset where TCP cannot
// cancel it).
EFI_STATUS ReceiveOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, ISCSI_TCP_DEADLINE* Deadline);
// The same for Length bytes at Bytes.
EFI_STATUS ReceiveBytesOnTcpLink(ISCSI_TCP_LINK* Link, UINT8* Bytes, UINT32 Length, ISCSI_TCP_DEADLINE* Deadline);
// Resets the connection (no graceful close), waiting at most
// ISCSI_TCP_ABORT_TIMEOUT for TCP to report it done; Deadline is armed for
// that and left unarmed. A close still pending then is taken back by
// DestroyTcpLink, which must follow.
VOID AbortTcpLink(ISCSI_TCP_LINK* Link, ISCSI_TCP_DEADLINE* Deadline);
// Resets the instance, closes the events and the protocol, destroys the
// child.
VOID DestroyTcpLink(ISCSI_TCP_LINK* Link);

// Token-event notification: sets the BOOLEAN at Context.
VOID EFIAPI MarkTokenFinished(EFI_EVENT Event, VOID* Context);
