// The TCP transport of one iSCSI connection: a TCP4 child of the port's
// TCP4 service, opened actively towards the target, carrying PACKET_BUFFERs
// in both directions without copying their payload. Every wait polls the
// instance; the token events only raise the matching flag.
//
// A link is created unconnected, connected once, used for any number of
// sends and receives, optionally aborted and always destroyed. After a
// failed receive the link is not received on again: its cancelled token may
// still signal.
#pragma once
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Tcp4.h"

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
};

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
// The active open, waited for until Timeout (armed by the caller) fires:
// EFI_TIMEOUT then; otherwise the token's status. A refusal of Connect
// itself is returned at once.
EFI_STATUS ConnectTcpLink(ISCSI_TCP_LINK* Link, EFI_EVENT Timeout);
// Hands the buffer's slices to TCP as its fragment table and waits for the
// transmission to complete; the buffer stays the caller's.
// Timeout null: wait until TCP completes or fails the transmission;
// otherwise EFI_TIMEOUT once it fires with the transmission unfinished. A
// target that stops reading closes the window and TCP's retries never end
// the connection, so only the caller's timer can. Part of the data may be
// on the wire by then and the stream is out of step: the instance is reset,
// which also takes back the token and with it the buffer's memory.
EFI_STATUS SendOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, EFI_EVENT Timeout);
// Fills the buffer's whole data area, straight into its own memory.
// Timeout null: wait until the data arrives or TCP reports an error;
// otherwise EFI_TIMEOUT once it fires with data still missing (the pending
// Receive is cancelled, or the instance reset where TCP cannot cancel it).
EFI_STATUS ReceiveOnTcpLink(ISCSI_TCP_LINK* Link, PACKET_BUFFER* Packet, EFI_EVENT Timeout);
// Resets the connection (no graceful close), waiting at most
// ISCSI_TCP_ABORT_TIMEOUT for TCP to report it done. A close still pending
// then is taken back by DestroyTcpLink, which must follow.
VOID AbortTcpLink(ISCSI_TCP_LINK* Link);
// Resets the instance, closes the events and the protocol, destroys the
// child.
VOID DestroyTcpLink(ISCSI_TCP_LINK* Link);

// Token-event notification: sets the BOOLEAN at Context.
VOID EFIAPI MarkTokenFinished(EFI_EVENT Event, VOID* Context);
