#include "iscsi/IscsiPduRead.h"

#include "iscsi/IscsiConnection.h"
#include "lib/base/List.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"

namespace {

// The buffers one PDU is received into, released together once the PDU
// joined from them is freed. The padding after Data-In payload goes to the
// scratch bytes, never into the caller's buffer.
struct PDU_PIECES {
  LIST_LINK Buffers;
  UINT8 PaddingScratch[3];
};

VOID FreePduPieces(VOID* Argument) {
  auto* pieces = static_cast<PDU_PIECES*>(Argument);
  PacketBufferFreeList(&pieces->Buffers);
  PoolFree(pieces);
}

// Target PDUs that may carry a data segment, other than Data-In.
BOOLEAN CarriesDataSegment(UINT8 Opcode) {
  switch (Opcode) {
    case ISCSI_OPCODE_NOP_IN:
    case ISCSI_OPCODE_SCSI_RESPONSE:
    case ISCSI_OPCODE_LOGIN_RESPONSE:
    case ISCSI_OPCODE_TEXT_RESPONSE:
    case ISCSI_OPCODE_ASYNC_MESSAGE:
    case ISCSI_OPCODE_REJECT:
      return TRUE;
    default:
      return Opcode >= ISCSI_OPCODE_FIRST_VENDOR && Opcode <= ISCSI_OPCODE_LAST_VENDOR ? TRUE : FALSE;
  }
}

// The longest data segment a target may send outside Data-In: during the
// login the protocol's default, afterwards what the login declared.
UINT32 ReceiveLimit(const ISCSI_CONNECTION_STATE* Connection) {
  return Connection->Csg == ISCSI_FULL_FEATURE_PHASE ? ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH
                                                     : ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
}

// A buffer of Length + Padding bytes of its own, all of it to be filled.
PACKET_BUFFER* SegmentBuffer(UINT32 Length, UINT32 Padding) {
  PACKET_BUFFER* segment = PacketBufferAllocate(Length + Padding);
  if (segment != nullptr) (void)PacketBufferReserve(segment, Length + Padding, /* FromHead= */ FALSE);
  return segment;
}

// A buffer over the caller's memory at the Data-In's Buffer Offset, then the
// scratch bytes for the padding; null when memory runs out.
PACKET_BUFFER* DataInSegment(const DATA_IN_BUFFER* DataIn, UINT32 Offset, UINT32 Length, UINT32 Padding,
                             PDU_PIECES* Pieces) {
  PACKET_FRAGMENT fragments[2] = {
      {Length, DataIn->Buffer + Offset},
      {Padding, Pieces->PaddingScratch},
  };
  // No free callback: the caller's buffer and the scratch are not the
  // segment's to release.
  return PacketBufferFromFragments(fragments, Padding == 0 ? 1 : 2, /* HeadSpace= */ 0, /* HeaderLength= */ 0,
                                   nullptr, nullptr);
}

}  // namespace

namespace {

// A PDU that the command path reads without an allocation: no data segment,
// or a Data-In's, which lands in the caller's buffer. The header is already
// in the connection's incoming header bytes.
EFI_STATUS ReadIntoConnectionPdu(ISCSI_CONNECTION_STATE* Connection, const DATA_IN_BUFFER* DataIn, UINT32 Offset,
                                 UINT32 Length, ISCSI_TCP_DEADLINE* Deadline, PACKET_BUFFER** Pdu) {
  if (Length != 0) {
    EFI_STATUS status = ReceiveBytesOnTcpLink(&Connection->Transport, DataIn->Buffer + Offset, Length, Deadline);
    if (!EFI_ERROR(status)) {
      status = ReceiveBytesOnTcpLink(&Connection->Transport, Connection->PaddingScratch, IscsiPaddingLength(Length),
                                     Deadline);
    }
    if (EFI_ERROR(status)) return status;
  }
  const PACKET_FRAGMENT fragments[2] = {
      {ISCSI_BHS_LENGTH, Connection->Incoming.Header},
      {Length, Length == 0 ? nullptr : DataIn->Buffer + Offset},
  };
  return TakeConnectionPdu(&Connection->Incoming, fragments, Length == 0 ? 1 : 2, Pdu);
}

// The other PDUs (the login's, and those whose data segment is not a
// Data-In's): buffers of their own, joined into one.
EFI_STATUS ReadIntoOwnPdu(ISCSI_CONNECTION_STATE* Connection, const DATA_IN_BUFFER* DataIn, const UINT8* HeaderBytes,
                          UINT32 Length, ISCSI_TCP_DEADLINE* Deadline, PACKET_BUFFER** Pdu) {
  auto* pieces = static_cast<PDU_PIECES*>(PoolAllocate(sizeof(PDU_PIECES)));
  if (pieces == nullptr) return EFI_OUT_OF_RESOURCES;
  ListInit(&pieces->Buffers);
  ScopeGuard releasePieces([&] { FreePduPieces(pieces); });

  // The header bytes are copied: 48 of them, never payload.
  PACKET_BUFFER* headerPiece = SegmentBuffer(ISCSI_BHS_LENGTH, 0);
  if (headerPiece == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)ListInsertTail(&pieces->Buffers, &headerPiece->Link);
  (void)CopyBytes(headerPiece->Slices[0].DataStart, HeaderBytes, ISCSI_BHS_LENGTH);
  const auto* header = reinterpret_cast<const ISCSI_BASIC_HEADER*>(headerPiece->Slices[0].DataStart);
  const UINT8 opcode = header->Opcode & ISCSI_OPCODE_MASK;

  if (Length != 0) {
    UINT32 padding = IscsiPaddingLength(Length);
    PACKET_BUFFER* segment = nullptr;
    if (opcode == ISCSI_OPCODE_SCSI_DATA_IN) {
      UINT32 offset = reinterpret_cast<const ISCSI_SCSI_DATA_IN*>(header)->BufferOffset.Get();
      segment = DataInSegment(DataIn, offset, Length, padding, pieces);
    } else {
      segment = SegmentBuffer(Length, padding);
    }
    if (segment == nullptr) return EFI_OUT_OF_RESOURCES;
    (void)ListInsertTail(&pieces->Buffers, &segment->Link);

    EFI_STATUS status = ReceiveOnTcpLink(&Connection->Transport, segment, Deadline);
    if (EFI_ERROR(status)) return status;
    (void)PacketBufferTrim(segment, padding, /* FromHead= */ FALSE);
  }

  PACKET_BUFFER* joined = PacketBufferFromList(&pieces->Buffers, /* HeadSpace= */ 0, /* HeaderLength= */ 0,
                                               FreePduPieces, pieces);
  if (joined == nullptr) return EFI_OUT_OF_RESOURCES;
  releasePieces.Dismiss();
  *Pdu = joined;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ReadIscsiPdu(ISCSI_CONNECTION_STATE* Connection, const DATA_IN_BUFFER* DataIn, ISCSI_TCP_DEADLINE* Deadline,
                        PACKET_BUFFER** Pdu) {
  if (Connection == nullptr || Pdu == nullptr) return EFI_INVALID_PARAMETER;
  *Pdu = nullptr;

  // The header and the data segment share the deadline: one seen to pass
  // while the header came in stays passed for the data segment. While a
  // PDU read earlier still holds the connection's buffer, its header
  // bytes are not overwritten.
  const BOOLEAN connectionPdu = ConnectionPduFree(&Connection->Incoming);
  UINT8 ownHeader[ISCSI_BHS_LENGTH];
  UINT8* headerBytes = connectionPdu ? Connection->Incoming.Header : ownHeader;
  EFI_STATUS status = ReceiveBytesOnTcpLink(&Connection->Transport, headerBytes, ISCSI_BHS_LENGTH, Deadline);
  if (EFI_ERROR(status)) return status;
  const auto* header = reinterpret_cast<const ISCSI_BASIC_HEADER*>(headerBytes);

  // Targets never send AHS; reading its bytes as the data segment would
  // take every later PDU apart at the wrong places.
  if (header->TotalAhsLength != 0) return EFI_PROTOCOL_ERROR;

  const UINT32 length = header->DataSegmentLength.Get();
  const UINT8 opcode = header->Opcode & ISCSI_OPCODE_MASK;
  UINT32 offset = 0;
  if (length != 0) {
    if (opcode < ISCSI_OPCODE_FIRST_TARGET) return EFI_PROTOCOL_ERROR;
    if (opcode == ISCSI_OPCODE_SCSI_DATA_IN) {
      if (DataIn == nullptr || DataIn->Buffer == nullptr) return EFI_PROTOCOL_ERROR;
      offset = reinterpret_cast<const ISCSI_SCSI_DATA_IN*>(header)->BufferOffset.Get();
      // Checked without a sum that could wrap around past the buffer.
      if (offset > DataIn->Length || length > DataIn->Length - offset) return EFI_PROTOCOL_ERROR;
    } else if (CarriesDataSegment(opcode)) {
      // Beyond what this side declared it can take, a 24-bit length would
      // have 16 MiB allocated on the target's word alone.
      if (length > ReceiveLimit(Connection)) return EFI_PROTOCOL_ERROR;
    } else {
      return EFI_PROTOCOL_ERROR;
    }
  }

  // The command path (DataIn given) reads its PDUs one at a time, each
  // released before the next is read, through the connection's buffer;
  // the login keeps the PDUs of a response sent in pieces together.
  if (connectionPdu && DataIn != nullptr && (length == 0 || opcode == ISCSI_OPCODE_SCSI_DATA_IN)) {
    return ReadIntoConnectionPdu(Connection, DataIn, offset, length, Deadline, Pdu);
  }
  return ReadIntoOwnPdu(Connection, DataIn, headerBytes, length, Deadline, Pdu);
}
