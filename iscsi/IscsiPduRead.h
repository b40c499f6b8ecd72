// Reading one iSCSI PDU from a connection's byte stream: the header, then
// the data segment it announces with its padding taken off. The payload of
// a SCSI Data-In is received straight into the caller's buffer.
#pragma once
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiSession.h"
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/Status.h"

// Where the payload of SCSI Data-In PDUs goes: the request's input buffer.
struct DATA_IN_BUFFER {
  UINT8* Buffer;
  UINT32 Length;
};

// Reads exactly one PDU from Connection's Transport. On success *Pdu is one
// buffer of the BHS followed by the data segment without its padding (the 48
// header bytes are contiguous in its first slice); the caller releases it
// with PacketBufferFree. The header stays in wire order.
//
// DataIn: where Data-In payload lands, at the PDU's Buffer Offset; null when
// no Data-In is expected (the login). With DataIn, a PDU without a data
// segment or a Data-In comes in the connection's own incoming buffer (made
// at its first use), so a command's PDUs cost no allocation; the caller
// must release each before it reads the next, or the next gets buffers of
// its own. Deadline: the connection's deadline,
// armed to bound the whole PDU, or null (or unarmed) to wait as long as the
// connection lasts.
//
// EFI_PROTOCOL_ERROR: the header announces AHS; a data segment on an
// initiator opcode or on a target PDU that carries none; Data-In without
// DataIn or beyond its Length; any other data segment longer than the
// initiator takes (ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH before full
// feature phase, ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH in it),
// refused before anything is allocated for it. EFI_OUT_OF_RESOURCES: memory ran out.
// EFI_TIMEOUT and TCP errors as the transport reports them. After any
// failure nothing is left allocated and the stream may be out of step: the
// connection is not read from again.
EFI_STATUS ReadIscsiPdu(ISCSI_CONNECTION_STATE* Connection, const DATA_IN_BUFFER* DataIn, ISCSI_TCP_DEADLINE* Deadline,
                        PACKET_BUFFER** Pdu);

// The header of a PDU that ReadIscsiPdu returned.
inline ISCSI_BASIC_HEADER* IscsiPduHeader(PACKET_BUFFER* Pdu) {
  return reinterpret_cast<ISCSI_BASIC_HEADER*>(Pdu->Slices[0].DataStart);
}
