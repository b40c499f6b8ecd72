// The PDUs a SCSI request sends: the command with its AHS and immediate
// data, and the Data-Out of its bursts. Payload is never copied: it goes
// out as fragments over the caller's buffer.
#include "iscsi/IscsiConnection.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiPduOutgoing.h"
#include "iscsi/IscsiScsi.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"

namespace {

// The two buffers of one outgoing PDU, released together once the PDU
// joined from them is freed.
struct PDU_PARTS {
  // The order on this list is the order on the wire: JoinPdu puts the header in first and the
  // data, if there is any, behind it.
  LIST_LINK Buffers;
};

// Serves two callers: the guard in JoinPdu while the PDU is still being put together, and the
// joined PDU's own release afterwards. The buffers go before the struct, because the struct holds
// the head of their list.
VOID FreePduParts(VOID* Argument) {
  auto* parts = static_cast<PDU_PARTS*>(Argument);
  PacketBufferFreeList(&parts->Buffers);
  PoolFree(parts);
}

// A header buffer of HeaderLength zeroed bytes.
PACKET_BUFFER* HeaderBuffer(UINT32 HeaderLength) {
  PACKET_BUFFER* header = PacketBufferAllocate(HeaderLength);
  if (header == nullptr) return nullptr;
  UINT8* bytes = PacketBufferReserve(header, HeaderLength, /* FromHead= */ FALSE);
  if (bytes == nullptr) {
    PacketBufferFree(header);
    return nullptr;
  }
  (void)ZeroBytes(bytes, HeaderLength);
  return header;
}

// One buffer over the header and, when Length is not 0, the caller's bytes
// with their padding. Takes the header over: on failure it is freed.
PACKET_BUFFER* JoinPdu(PACKET_BUFFER* Header, const VOID* Data, UINT32 Length) {
  // The header is on no list yet, so a failure here has to free it by hand; further down the guard
  // covers it.
  auto* parts = static_cast<PDU_PARTS*>(PoolAllocate(sizeof(PDU_PARTS)));
  if (parts == nullptr) {
    PacketBufferFree(Header);
    return nullptr;
  }
  (void)ListInit(&parts->Buffers);
  (void)ListInsertTail(&parts->Buffers, &Header->Link);
  // From here on an early return releases the header, the data buffer if one was linked, and the
  // struct itself.
  ScopeGuard releaseParts([&] { FreePduParts(parts); });
  if (Length != 0) {
    // Skipped for length 0, so Data may be null for a command that sends nothing.
    PACKET_BUFFER* data = WrapOutgoingData(Data, Length);
    if (data == nullptr) return nullptr;
    (void)ListInsertTail(&parts->Buffers, &data->Link);
  }
  // The joined buffer is given FreePduParts and the parts to release with it, so the caller frees
  // just the one buffer it gets. The data fragment still points into the caller's memory, which
  // must outlive the PDU.
  PACKET_BUFFER* joined =
      PacketBufferFromList(&parts->Buffers, /* HeadSpace= */ 0, /* HeaderLength= */ 0, FreePduParts, parts);
  if (joined == nullptr) return nullptr;
  // Ownership has passed to the joined buffer; without this the guard would free the parts under
  // it.
  releaseParts.Dismiss();
  return joined;
}

// Where an outgoing PDU's header of HeaderLength bytes is written, zeroed:
// the connection's own bytes while its outgoing buffer is free (*Own
// null), else a new buffer's (*Own); null when that cannot be made.
UINT8* OutgoingHeader(ISCSI_CONNECTION_STATE* Connection, UINT32 HeaderLength, PACKET_BUFFER** Own) {
  *Own = nullptr;
  if (ConnectionPduFree(&Connection->Outgoing)) {
    (void)ZeroBytes(Connection->Outgoing.Header, HeaderLength);
    return Connection->Outgoing.Header;
  }
  *Own = HeaderBuffer(HeaderLength);
  return *Own == nullptr ? nullptr : (*Own)->Slices[0].DataStart;
}

// The PDU over the header OutgoingHeader gave and Length caller bytes at
// Data with their padding; null when out of memory.
PACKET_BUFFER* FinishOutgoing(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Own, UINT32 HeaderLength,
                              const VOID* Data, UINT32 Length) {
  if (Own != nullptr) return JoinPdu(Own, Data, Length);
  const UINT32 padding = IscsiPaddingLength(Length);
  const PACKET_FRAGMENT fragments[3] = {
      {HeaderLength, Connection->Outgoing.Header},
      {Length, const_cast<VOID*>(Data)},
      {padding, const_cast<UINT8*>(ISCSI_ZERO_PADDING)},
  };
  PACKET_BUFFER* pdu = nullptr;
  const UINT32 count = Length == 0 ? 1 : padding == 0 ? 2 : 3;
  return EFI_ERROR(TakeConnectionPdu(&Connection->Outgoing, fragments, count, &pdu)) ? nullptr : pdu;
}

BOOLEAN Writes(UINT8 Direction) {
  return Direction == EFI_EXT_SCSI_DATA_DIRECTION_WRITE || Direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL
             ? TRUE
             : FALSE;
}

UINT32 Smallest(UINT32 A, UINT32 B) { return A < B ? A : B; }

}  // namespace

// What a request sends: only a write or bidirectional command carries data
// out, whatever a read left in OutTransferLength.
UINT32 ScsiOutLength(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  return Writes(Packet->DataDirection) ? Packet->OutTransferLength : 0;
}

PACKET_BUFFER* BuildScsiCommandPdu(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, const UINT8 Lun[8],
                                   ISCSI_TASK* Task) {
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  ISCSI_SESSION_STATE* session = connection->Session;
  const UINT8 direction = Packet->DataDirection;
  const UINT32 cdbLength = Packet->CdbLength;
  const BOOLEAN bidirectional = direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ? TRUE : FALSE;
  const UINT32 bidiSize = bidirectional ? UINT32(sizeof(ISCSI_BIDIRECTIONAL_READ_AHS)) : 0;
  const UINT32 cdbAhsSize = cdbLength > ISCSI_HEADER_CDB_LENGTH ? IscsiExtendedCdbAhsSize(cdbLength) : 0;
  const UINT32 ahsSize = bidiSize + cdbAhsSize;

  const UINT32 headerLength = ISCSI_BHS_LENGTH + ahsSize;
  PACKET_BUFFER* own = nullptr;
  UINT8* bytes = OutgoingHeader(connection, headerLength, &own);
  if (bytes == nullptr) return nullptr;
  auto* command = reinterpret_cast<ISCSI_SCSI_COMMAND*>(bytes);
  command->Opcode = ISCSI_OPCODE_SCSI_COMMAND;
  UINT8 flags = ISCSI_COMMAND_ATTR_SIMPLE;
  UINT32 expected = 0;
  switch (direction) {
    case EFI_EXT_SCSI_DATA_DIRECTION_READ:
      flags |= ISCSI_COMMAND_FLAG_READ;
      expected = Packet->InTransferLength;
      break;
    case EFI_EXT_SCSI_DATA_DIRECTION_WRITE:
      flags |= ISCSI_COMMAND_FLAG_WRITE;
      expected = Packet->OutTransferLength;
      break;
    case EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL:
      flags |= ISCSI_COMMAND_FLAG_READ | ISCSI_COMMAND_FLAG_WRITE;
      expected = Packet->OutTransferLength;
      break;
    default:
      break;
  }
  command->TotalAhsLength = UINT8(ahsSize / 4);
  (void)CopyBytes(command->Lun, Lun, sizeof command->Lun);
  command->InitiatorTaskTag.Set(Task->ITT);
  command->ExpectedDataTransferLength.Set(expected);
  command->CmdSN.Set(Task->CmdSN);
  command->ExpStatSN.Set(connection->ExpStatSN);
  const auto* cdb = static_cast<const UINT8*>(Packet->Cdb);
  (void)CopyBytes(command->Cdb, cdb, Smallest(cdbLength, ISCSI_HEADER_CDB_LENGTH));

  UINT8* ahs = bytes + ISCSI_BHS_LENGTH;
  if (bidirectional) {
    auto* read = reinterpret_cast<ISCSI_BIDIRECTIONAL_READ_AHS*>(ahs);
    read->Header.AhsLength.Set(ISCSI_BIDIRECTIONAL_READ_AHS_LENGTH);
    read->Header.AhsType = ISCSI_AHS_TYPE_BIDIRECTIONAL_READ_LENGTH;
    read->ExpectedReadDataLength.Set(Packet->InTransferLength);
    ahs += bidiSize;
  }
  if (cdbAhsSize != 0) {
    auto* extended = reinterpret_cast<ISCSI_EXTENDED_CDB_AHS*>(ahs);
    extended->Header.AhsLength.Set(IscsiExtendedCdbAhsLength(cdbLength));
    extended->Header.AhsType = ISCSI_AHS_TYPE_EXTENDED_CDB;
    (void)CopyBytes(extended->ExtendedCdb, cdb + ISCSI_HEADER_CDB_LENGTH, cdbLength - ISCSI_HEADER_CDB_LENGTH);
  }

  const UINT32 outLength = ScsiOutLength(Packet);
  UINT32 immediate = 0;
  if (session->ImmediateData && outLength != 0) {
    immediate = Smallest(Smallest(session->FirstBurstLength, outLength), connection->MaxRecvDataSegmentLength);
  }
  command->DataSegmentLength.Set(immediate);
  // Clear exactly when unsolicited Data-Out follows.
  if (session->InitialR2T || immediate == session->FirstBurstLength || immediate == outLength) {
    flags |= ISCSI_COMMAND_FLAG_FINAL;
  }
  command->Flags = flags;
  return FinishOutgoing(connection, own, headerLength, Packet->OutDataBuffer, immediate);
}

PACKET_BUFFER* BuildDataOutPdu(const UINT8* Data, UINT32 Length, UINT32 DataSN, ISCSI_TASK* Task,
                               const UINT8 Lun[8]) {
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  PACKET_BUFFER* own = nullptr;
  UINT8* bytes = OutgoingHeader(connection, ISCSI_BHS_LENGTH, &own);
  if (bytes == nullptr) return nullptr;
  auto* dataOut = reinterpret_cast<ISCSI_SCSI_DATA_OUT*>(bytes);
  dataOut->Opcode = ISCSI_OPCODE_SCSI_DATA_OUT;
  dataOut->DataSegmentLength.Set(Length);
  // Unsolicited data carries no LUN.
  if (Task->TTT != ISCSI_RESERVED_TARGET_TRANSFER_TAG) (void)CopyBytes(dataOut->Lun, Lun, sizeof dataOut->Lun);
  dataOut->InitiatorTaskTag.Set(Task->ITT);
  dataOut->TargetTransferTag.Set(Task->TTT);
  dataOut->ExpStatSN.Set(Task->Connection->ExpStatSN);
  dataOut->DataSN.Set(DataSN);
  dataOut->BufferOffset.Set(Task->DataOffset);
  return FinishOutgoing(connection, own, ISCSI_BHS_LENGTH, Data, Length);
}

namespace {

// The next Data-Out of the task's burst, its data at *Position: at most
// Limit bytes, F on the last of the burst. DataOffset, BurstLength, the
// position and the DataSN move past it. Null when out of memory.
PACKET_BUFFER* NextDataOutPdu(const UINT8** Position, UINT32 Limit, UINT32* DataSN, ISCSI_TASK* Task,
                              const UINT8 Lun[8]) {
  const UINT32 n = Smallest(Task->BurstLength, Limit);
  PACKET_BUFFER* pdu = BuildDataOutPdu(*Position, n, *DataSN, Task, Lun);
  if (pdu == nullptr) return nullptr;
  if (n == Task->BurstLength) {
    reinterpret_cast<ISCSI_SCSI_DATA_OUT*>(pdu->Slices[0].DataStart)->Flags |= ISCSI_DATA_FLAG_FINAL;
  }
  *Position += n;
  Task->DataOffset += n;
  Task->BurstLength -= n;
  ++*DataSN;
  return pdu;
}

}  // namespace

EFI_STATUS BuildDataOutBurst(const UINT8* Data, ISCSI_TASK* Task, const UINT8 Lun[8], LIST_LINK* Pdus) {
  const UINT32 limit = Task->Connection->MaxRecvDataSegmentLength;
  if (limit == 0) return EFI_PROTOCOL_ERROR;
  const UINT8* position = Data;
  UINT32 dataSN = 0;
  while (Task->BurstLength != 0) {
    PACKET_BUFFER* pdu = NextDataOutPdu(&position, limit, &dataSN, Task, Lun);
    if (pdu == nullptr) {
      PacketBufferFreeList(Pdus);
      return EFI_OUT_OF_RESOURCES;
    }
    (void)ListInsertTail(Pdus, &pdu->Link);
  }
  return EFI_SUCCESS;
}

// Each PDU is sent before the next is built, so the whole burst goes
// through the connection's one outgoing buffer.
EFI_STATUS SendDataOutBurst(const UINT8* Data, const UINT8 Lun[8], ISCSI_TASK* Task, ISCSI_TCP_DEADLINE* Deadline) {
  const UINT32 limit = Task->Connection->MaxRecvDataSegmentLength;
  if (limit == 0) return EFI_PROTOCOL_ERROR;
  const UINT8* position = Data;
  UINT32 dataSN = 0;
  while (Task->BurstLength != 0) {
    const UINT32 offset = Task->DataOffset;
    PACKET_BUFFER* pdu = NextDataOutPdu(&position, limit, &dataSN, Task, Lun);
    if (pdu == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = SendOnTcpLink(&Task->Connection->Transport, pdu, Deadline);
    PacketBufferFree(pdu);
    if (EFI_ERROR(status)) return status;
    const UINT32 end = Task->DataOffset;
    if (offset <= Task->OutSentEnd && end > Task->OutSentEnd) Task->OutSentEnd = end;
  }
  return EFI_SUCCESS;
}

PACKET_BUFFER* BuildNopOutPdu(PACKET_BUFFER* NopIn, ISCSI_CONNECTION_STATE* Connection) {
  const auto* ping = reinterpret_cast<const ISCSI_NOP_IN*>(NopIn->Slices[0].DataStart);
  const UINT32 pingData = NopIn->TotalLength - ISCSI_BHS_LENGTH;
  // The echo stays within what the target said it can take.
  const UINT32 echo = Smallest(pingData, Connection->MaxRecvDataSegmentLength);
  const UINT32 padding = IscsiPaddingLength(echo);
  PACKET_BUFFER* header = HeaderBuffer(ISCSI_BHS_LENGTH + echo + padding);
  if (header == nullptr) return nullptr;
  UINT8* bytes = header->Slices[0].DataStart;
  auto* nopOut = reinterpret_cast<ISCSI_NOP_OUT*>(bytes);
  nopOut->Opcode = ISCSI_IMMEDIATE_FLAG | ISCSI_OPCODE_NOP_OUT;
  nopOut->Flags = ISCSI_NOP_OUT_FLAGS;
  nopOut->DataSegmentLength.Set(echo);
  (void)CopyBytes(nopOut->Lun, ping->Lun, sizeof nopOut->Lun);
  nopOut->InitiatorTaskTag.Set(ISCSI_RESERVED_TASK_TAG);
  nopOut->TargetTransferTag.Set(ping->TargetTransferTag.Get());
  nopOut->CmdSN.Set(Connection->Session->CmdSN);
  nopOut->ExpStatSN.Set(Connection->ExpStatSN);
  // A ping is rare and its data small: copied rather than kept alive.
  (void)PacketBufferCopyOut(NopIn, ISCSI_BHS_LENGTH, echo, bytes + ISCSI_BHS_LENGTH);
  return header;
}
