// Making, linking and releasing the connections of a session.
//
// A connection is made for one login by OpenConnection, linked into its
// session for that login and the full feature phase after it, and freed by
// FreeConnection; it is never reused. Linking and unlinking are idempotent,
// so an undo path that runs after a tear-down has already unlinked the
// connection changes nothing.
#pragma once
#include "iscsi/IscsiSession.h"

// A new, unlinked connection of Session towards the target of its settings:
// stages at security negotiation with operational negotiation requested,
// CID the session's NextConnectionId (advanced only when the connection is
// made), its timer, an empty reply queue and an unconnected TCP link, a
// child of the TCP4 service on NicHandle opened with ImageHandle as agent
// (the port's own handles). Null when the record, the timer or the link
// cannot be made; nothing of it is left then and the session is unchanged.
ISCSI_CONNECTION_STATE* OpenConnection(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle, ISCSI_SESSION_STATE* Session);

// Destroys the TCP link (without a graceful close: abort it first to reset
// the peer), drops the queued reply text, closes the timer and frees the
// record. A connection still linked is unlinked first, so its session never
// refers to freed memory. Null is ignored.
VOID FreeConnection(ISCSI_CONNECTION_STATE* Connection);

// The connection's PDU buffer Pdu (Outgoing or Incoming) over the
// fragments in *Taken, with a reference for the caller, who drops it with
// PacketBufferFree. EFI_OUT_OF_RESOURCES when it cannot be made;
// EFI_ACCESS_DENIED when someone still holds it, for the caller to make a
// buffer of its own.
EFI_STATUS TakeConnectionPdu(ISCSI_CONNECTION_PDU* Pdu, const PACKET_FRAGMENT* Fragments, UINT32 Count,
                             PACKET_BUFFER** Taken);
// Whether TakeConnectionPdu would hand Pdu out now: no one else holds it.
inline BOOLEAN ConnectionPduFree(const ISCSI_CONNECTION_PDU* Pdu) {
  return Pdu->Buffer == nullptr || Pdu->Buffer->RefCount == 1 ? TRUE : FALSE;
}
// Frees the connection's PDU buffers; FreeConnection does, and so does a
// user of a connection record that FreeConnection never sees.
VOID ReleaseConnectionPdus(ISCSI_CONNECTION_STATE* Connection);

// Makes Connection the one Session is carried on. A connection already
// linked (to this session or another), or a session that already carries
// another, stays as it is.
VOID LinkConnection(ISCSI_SESSION_STATE* Session, ISCSI_CONNECTION_STATE* Connection);
// Takes Connection off its session; nothing when it is not linked.
VOID UnlinkConnection(ISCSI_CONNECTION_STATE* Connection);
