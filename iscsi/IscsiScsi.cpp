#include "iscsi/IscsiScsi.h"

#include "iscsi/IscsiLogin.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiPduRead.h"
#include "lib/driver/LibGlobals.h"

namespace {

template <typename Header>
const Header* HeaderOf(PACKET_BUFFER* Pdu) {
  // A received header may start at any address, so only types with no alignment need may be laid
  // over it. The pointer refers to the PDU's own memory and ends with it.
  static_assert(alignof(Header) == 1);
  return reinterpret_cast<const Header*>(IscsiPduHeader(Pdu));
}

// Adds a residual without wrapping: an overflow past 32 bits reads as the
// largest length.
UINT32 AddResidual(UINT32 Length, UINT32 Residual) {
  // The test subtracts first so that it cannot wrap itself: a length of 0xFFFFFFF0 has 0xF left,
  // so a residual of 0x20 gives 0xFFFFFFFF.
  return Residual > 0xFFFFFFFFu - Length ? 0xFFFFFFFFu : Length + Residual;
}

// An underflow residual takes back what did not arrive; one larger than the
// length itself is the target's fault, not a length near 4 GiB.
EFI_STATUS TakeResidual(UINT32* Length, UINT32 Residual) {
  // A length of 512 with a residual of 100 becomes 412; a residual of 600 is refused and leaves
  // the length as it was.
  if (Residual > *Length) return EFI_PROTOCOL_ERROR;
  *Length -= Residual;
  return EFI_SUCCESS;
}

// Extends a contiguous end by a piece of Length bytes at Offset, when the
// piece starts within what is already covered.
VOID ExtendEnd(UINT32* End, UINT32 Offset, UINT32 Length) {
  if (Offset > *End || Length == 0) return;
  const UINT32 end = Length > 0xFFFFFFFFu - Offset ? 0xFFFFFFFFu : Offset + Length;
  if (end > *End) *End = end;
}

// The length a status leaves for one direction, against what actually
// arrived or left (Moved, contiguous from offset 0). A GOOD status must
// cover every byte it calls transferred: data that did not all arrive or
// leave is the target's fault, unless its residual accounts for it. Any
// other status reports a failure of its own, and the length is only kept
// from claiming bytes that never moved.
EFI_STATUS SettleLength(UINT32* Length, UINT32 Moved, UINT8 TargetStatus) {
  if (Moved >= *Length) return EFI_SUCCESS;
  if (TargetStatus == EFI_EXT_SCSI_STATUS_TARGET_GOOD) return EFI_PROTOCOL_ERROR;
  *Length = Moved;
  return EFI_SUCCESS;
}

// The request's own part, between CreateTask and DeleteTask.
EFI_STATUS ExecuteTask(ISCSI_TASK* Task, const UINT8 Lun[8], EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet,
                       UINT64 Timeout) {
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  ISCSI_SESSION_STATE* session = connection->Session;
  ISCSI_TCP_DEADLINE* deadline = Timeout != 0 ? &connection->Deadline : nullptr;
  auto arm = [&]() -> EFI_STATUS { return deadline == nullptr ? EFI_SUCCESS : ArmTcpDeadline(deadline, Timeout); };
  // The input buffer as it was given: residuals change InTransferLength
  // before the last Data-In may have arrived.
  const DATA_IN_BUFFER dataIn = {static_cast<UINT8*>(Packet->InDataBuffer), Packet->InTransferLength};
  const auto* out = static_cast<const UINT8*>(Packet->OutDataBuffer);
  const UINT32 outLength = ScsiOutLength(Packet);

  EFI_STATUS status = arm();
  if (EFI_ERROR(status)) return status;
  PACKET_BUFFER* command = BuildScsiCommandPdu(Packet, Lun, Task);
  if (command == nullptr) return EFI_OUT_OF_RESOURCES;
  Task->DataOffset = IscsiPduHeader(command)->DataSegmentLength.Get();
  status = SendOnTcpLink(&connection->Transport, command, deadline);
  PacketBufferFree(command);
  if (EFI_ERROR(status)) return status;
  Task->OutSentEnd = Task->DataOffset;

  // Unsolicited data, which with the immediate data never exceeds
  // FirstBurstLength.
  if (!session->InitialR2T && Task->DataOffset < session->FirstBurstLength && Task->DataOffset < outLength) {
    Task->TTT = ISCSI_RESERVED_TARGET_TRANSFER_TAG;
    UINT32 toEnd = outLength - Task->DataOffset;
    UINT32 toBurstEnd = session->FirstBurstLength - Task->DataOffset;
    Task->BurstLength = toEnd < toBurstEnd ? toEnd : toBurstEnd;
    status = SendDataOutBurst(out + Task->DataOffset, Lun, Task, deadline);
    if (EFI_ERROR(status)) return status;
  }

  while (!Task->StatusReceived) {
    status = arm();
    if (EFI_ERROR(status)) return status;
    PACKET_BUFFER* pdu = nullptr;
    status = ReadIscsiPdu(connection, &dataIn, deadline, &pdu);
    if (EFI_ERROR(status)) return status;
    const UINT8 opcode = IscsiPduHeader(pdu)->Opcode & ISCSI_OPCODE_MASK;
    switch (opcode) {
      case ISCSI_OPCODE_SCSI_DATA_IN:
        status = HandleDataIn(pdu, Task, Packet);
        break;
      case ISCSI_OPCODE_SCSI_RESPONSE:
        status = HandleScsiResponse(pdu, Task, Packet);
        break;
      case ISCSI_OPCODE_NOP_IN:
        status = HandleNopIn(pdu, Task, deadline);
        break;
      case ISCSI_OPCODE_R2T:
        status = HandleR2T(pdu, Task, Lun, Packet, deadline);
        break;
      case ISCSI_OPCODE_ASYNC_MESSAGE:
        status = HandleAsyncMessage(pdu, Task);
        break;
      default:
        // Vendor PDUs are the target's own business; a Reject or a Text
        // Response ends the command.
        status = opcode >= ISCSI_OPCODE_FIRST_VENDOR && opcode <= ISCSI_OPCODE_LAST_VENDOR ? EFI_SUCCESS
                                                                                            : EFI_PROTOCOL_ERROR;
        break;
    }
    PacketBufferFree(pdu);
    // EFI_BAD_BUFFER_SIZE comes with the status: the command is over.
    if (EFI_ERROR(status)) return status;
  }
  return status;
}

}  // namespace

EFI_STATUS RunScsiRequest(ISCSI_PORT_CONTEXT* Port, const UINT8* Target, const UINT8 Lun[8],
                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  (void)Target;  // one target per port: the pass-thru checked it
  ISCSI_SESSION_STATE* session = &Port->Session;
  if ((Packet->InTransferLength != 0 && Packet->InDataBuffer == nullptr) ||
      (ScsiOutLength(Packet) != 0 && Packet->OutDataBuffer == nullptr) ||
      (Packet->CdbLength != 0 && Packet->Cdb == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS status = EFI_DEVICE_ERROR;
  ISCSI_TASK* task = nullptr;
  BOOLEAN windowClosed = FALSE;
  BOOLEAN logoutRequested = FALSE;
  if (session->LoginState == ISCSI_SESSION_LOGGED_IN && session->Connection != nullptr) {
    ISCSI_CONNECTION_STATE* connection = session->Connection;
    // Twice the caller's time-out for each PDU; one too large to double is
    // as good as none.
    UINT64 timeout = Packet->Timeout > (~UINT64(0)) / 2 ? ~UINT64(0) : Packet->Timeout * 2;
    status = CreateTask(connection, &task);
    windowClosed = status == EFI_NOT_READY ? TRUE : FALSE;
    if (!EFI_ERROR(status)) {
      status = ExecuteTask(task, Lun, Packet, timeout);
      if (timeout != 0) DisarmTcpDeadline(&connection->Deadline);
      logoutRequested = task->LogoutRequested;
    }
  }
  if (task != nullptr) DeleteTask(task);
  // Only a closed window leaves the connection as it was: after anything
  // else the stream may still hold PDUs of this task, which a later
  // request would take for its own (a stale Data-In lands in its buffer
  // before its tag is looked at).
  if (status != EFI_SUCCESS && !windowClosed) {
    if (EFI_ERROR(ReloginSession(Port))) status = EFI_DEVICE_ERROR;
  } else if (logoutRequested) {
    // The command is complete and its result stands; a failed login shows
    // in the next request, which finds the session not logged in.
    (void)ReloginSession(Port);
  }
  return status;
}

EFI_STATUS CreateTask(ISCSI_CONNECTION_STATE* Connection, ISCSI_TASK** Task) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  *Task = nullptr;
  if (SeriallyGreater(session->CmdSN, session->MaxCmdSN)) return EFI_NOT_READY;
  ISCSI_TASK* task = &session->Task;
  *task = {};
  task->ITT = session->NextTaskTag;
  task->CmdSN = session->CmdSN;
  task->TTT = ISCSI_RESERVED_TARGET_TRANSFER_TAG;
  task->Connection = Connection;
  session->TaskActive = TRUE;
  ++session->NextTaskTag;
  ++session->CmdSN;
  *Task = task;
  return EFI_SUCCESS;
}

VOID DeleteTask(ISCSI_TASK* Task) {
  if (Task == nullptr) return;
  if (Task->Connection != nullptr && Task->Connection->Session != nullptr) Task->Connection->Session->TaskActive = FALSE;
}

EFI_STATUS HandleDataIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  const auto* dataIn = HeaderOf<ISCSI_SCSI_DATA_IN>(Pdu);
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  if (dataIn->InitiatorTaskTag.Get() != Task->ITT) return EFI_PROTOCOL_ERROR;
  EFI_STATUS status = AcceptStatSN(&Task->ExpectedSN, dataIn->DataSN.Get());
  if (EFI_ERROR(status)) return status;
  AdvanceCommandWindow(connection->Session, dataIn->MaxCmdSN.Get(), dataIn->ExpCmdSN.Get());
  ExtendEnd(&Task->InReceivedEnd, dataIn->BufferOffset.Get(), Pdu->TotalLength - ISCSI_BHS_LENGTH);

  const UINT8 flags = dataIn->Flags;
  if ((flags & ISCSI_DATA_IN_FLAG_STATUS) == 0) return EFI_SUCCESS;
  if ((flags & ISCSI_DATA_FLAG_FINAL) == 0) return EFI_PROTOCOL_ERROR;
  Task->StatusReceived = TRUE;
  const BOOLEAN overflow = (flags & ISCSI_DATA_IN_FLAG_OVERFLOW) != 0 ? TRUE : FALSE;
  const BOOLEAN underflow = (flags & ISCSI_DATA_IN_FLAG_UNDERFLOW) != 0 ? TRUE : FALSE;
  if (overflow && underflow) return EFI_PROTOCOL_ERROR;
  status = AcceptStatSN(&connection->ExpStatSN, dataIn->StatSN.Get());
  if (EFI_ERROR(status)) return status;
  Packet->HostAdapterStatus = 0;
  Packet->TargetStatus = dataIn->Status;
  // Status in a Data-In comes without sense data; the caller's length must
  // not announce bytes nobody wrote.
  Packet->SenseDataLength = 0;
  const UINT32 residual = dataIn->ResidualCount.Get();
  if (overflow) {
    Packet->InTransferLength = AddResidual(Packet->InTransferLength, residual);
    return EFI_BAD_BUFFER_SIZE;
  }
  if (underflow) {
    status = TakeResidual(&Packet->InTransferLength, residual);
    if (EFI_ERROR(status)) return status;
  }
  return SettleLength(&Packet->InTransferLength, Task->InReceivedEnd, Packet->TargetStatus);
}

EFI_STATUS HandleScsiResponse(PACKET_BUFFER* Pdu, ISCSI_TASK* Task,
                              EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet) {
  const auto* response = HeaderOf<ISCSI_SCSI_RESPONSE>(Pdu);
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  if (response->InitiatorTaskTag.Get() != Task->ITT) return EFI_PROTOCOL_ERROR;
  EFI_STATUS status = AcceptStatSN(&connection->ExpStatSN, response->StatSN.Get());
  if (EFI_ERROR(status)) return status;
  AdvanceCommandWindow(connection->Session, response->MaxCmdSN.Get(), response->ExpCmdSN.Get());
  Task->StatusReceived = TRUE;

  Packet->HostAdapterStatus = response->Response;
  if (response->Response != 0) return EFI_SUCCESS;
  Packet->TargetStatus = response->Status;

  const UINT8 flags = response->Flags;
  const BOOLEAN bidiOverflow = (flags & ISCSI_RESPONSE_FLAG_BIDI_OVERFLOW) != 0 ? TRUE : FALSE;
  const BOOLEAN bidiUnderflow = (flags & ISCSI_RESPONSE_FLAG_BIDI_UNDERFLOW) != 0 ? TRUE : FALSE;
  const BOOLEAN overflow = (flags & ISCSI_RESPONSE_FLAG_OVERFLOW) != 0 ? TRUE : FALSE;
  const BOOLEAN underflow = (flags & ISCSI_RESPONSE_FLAG_UNDERFLOW) != 0 ? TRUE : FALSE;
  // Residual bits only for the directions the command has: the
  // bidirectional read residual of a plain read or write describes nothing
  // the caller asked for, and taking it would move InTransferLength past
  // the caller's buffer (or set it on a write). It is ignored rather than
  // refused: the byte counts below still hold the target to what actually
  // moved.
  const UINT8 direction = Packet->DataDirection;
  const BOOLEAN bidirectional = direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL ? TRUE : FALSE;
  if ((bidirectional && bidiOverflow && bidiUnderflow) || (overflow && underflow)) return EFI_PROTOCOL_ERROR;

  EFI_STATUS result = EFI_SUCCESS;
  BOOLEAN inOverflow = FALSE;
  BOOLEAN outOverflow = FALSE;
  if (bidirectional) {
    const UINT32 bidiResidual = response->BidirectionalReadResidualCount.Get();
    if (bidiOverflow) {
      Packet->InTransferLength = AddResidual(Packet->InTransferLength, bidiResidual);
      inOverflow = TRUE;
      result = EFI_BAD_BUFFER_SIZE;
    } else if (bidiUnderflow) {
      status = TakeResidual(&Packet->InTransferLength, bidiResidual);
      if (EFI_ERROR(status)) return status;
    }
  }
  const BOOLEAN reads = direction == EFI_EXT_SCSI_DATA_DIRECTION_READ ? TRUE : FALSE;
  UINT32* length = reads ? &Packet->InTransferLength : &Packet->OutTransferLength;
  const UINT32 residual = response->ResidualCount.Get();
  if (overflow) {
    *length = AddResidual(*length, residual);
    (reads ? inOverflow : outOverflow) = TRUE;
    result = EFI_BAD_BUFFER_SIZE;
  } else if (underflow) {
    status = TakeResidual(length, residual);
    if (EFI_ERROR(status)) return status;
  }
  // What the status calls transferred must have moved. An overflow already
  // says the buffer was too small and holds the larger amount.
  if ((reads || bidirectional) && !inOverflow) {
    status = SettleLength(&Packet->InTransferLength, Task->InReceivedEnd, Packet->TargetStatus);
    if (EFI_ERROR(status)) return status;
  }
  if (ScsiOutLength(Packet) != 0 && !outOverflow) {
    status = SettleLength(&Packet->OutTransferLength, Task->OutSentEnd, Packet->TargetStatus);
    if (EFI_ERROR(status)) return status;
  }

  // Sense: SenseLength, then the bytes, never more than the segment holds
  // or the caller's buffer takes.
  const UINT32 segment = Pdu->TotalLength - ISCSI_BHS_LENGTH;
  UINT8 senseLength[2] = {};
  if (segment < sizeof senseLength || Packet->SenseData == nullptr ||
      PacketBufferCopyOut(Pdu, ISCSI_BHS_LENGTH, sizeof senseLength, senseLength) != sizeof senseLength) {
    Packet->SenseDataLength = 0;
    return result;
  }
  UINT32 count = (UINT32(senseLength[0]) << 8) | senseLength[1];
  if (count > segment - sizeof senseLength) count = segment - sizeof senseLength;
  if (count > Packet->SenseDataLength) count = Packet->SenseDataLength;
  Packet->SenseDataLength = UINT8(PacketBufferCopyOut(Pdu, ISCSI_BHS_LENGTH + sizeof senseLength, count,
                                                      static_cast<UINT8*>(Packet->SenseData)));
  return result;
}

EFI_STATUS HandleR2T(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, const UINT8 Lun[8],
                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, ISCSI_TCP_DEADLINE* Deadline) {
  const auto* r2t = HeaderOf<ISCSI_R2T>(Pdu);
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  if (r2t->InitiatorTaskTag.Get() != Task->ITT || r2t->StatSN.Get() != connection->ExpStatSN) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS status = AcceptStatSN(&Task->ExpectedSN, r2t->R2TSN.Get());
  if (EFI_ERROR(status)) return status;
  const UINT32 offset = r2t->BufferOffset.Get();
  const UINT32 desired = r2t->DesiredDataTransferLength.Get();
  const UINT32 outLength = ScsiOutLength(Packet);
  // A burst of 0 bytes is not one the protocol allows; checked without a
  // sum that could wrap past the buffer.
  if (desired == 0 || offset > outLength || desired > outLength - offset ||
      desired > connection->Session->MaxBurstLength) {
    return EFI_PROTOCOL_ERROR;
  }
  Task->TTT = r2t->TargetTransferTag.Get();
  Task->DataOffset = offset;
  Task->BurstLength = desired;
  return SendDataOutBurst(static_cast<const UINT8*>(Packet->OutDataBuffer) + offset, Lun, Task, Deadline);
}

EFI_STATUS HandleNopIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, ISCSI_TCP_DEADLINE* Deadline) {
  const auto* nopIn = HeaderOf<ISCSI_NOP_IN>(Pdu);
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  if (nopIn->InitiatorTaskTag.Get() != ISCSI_RESERVED_TASK_TAG) {
    EFI_STATUS status = AcceptStatSN(&connection->ExpStatSN, nopIn->StatSN.Get());
    if (EFI_ERROR(status)) return status;
    AdvanceCommandWindow(connection->Session, nopIn->MaxCmdSN.Get(), nopIn->ExpCmdSN.Get());
    return EFI_SUCCESS;
  }
  // The target's own NOP-In carries the next StatSN without using it.
  if (nopIn->StatSN.Get() != connection->ExpStatSN) return EFI_PROTOCOL_ERROR;
  AdvanceCommandWindow(connection->Session, nopIn->MaxCmdSN.Get(), nopIn->ExpCmdSN.Get());
  if (nopIn->TargetTransferTag.Get() == ISCSI_RESERVED_TARGET_TRANSFER_TAG) return EFI_SUCCESS;
  // A ping: the target counts the ones left unanswered and drops a
  // connection that leaves too many, busy or not (RFC 7143 requires the
  // answer).
  PACKET_BUFFER* nopOut = BuildNopOutPdu(Pdu, connection);
  if (nopOut == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = SendOnTcpLink(&connection->Transport, nopOut, Deadline);
  PacketBufferFree(nopOut);
  return status;
}

EFI_STATUS HandleAsyncMessage(PACKET_BUFFER* Pdu, ISCSI_TASK* Task) {
  const auto* message = HeaderOf<ISCSI_ASYNC_MESSAGE>(Pdu);
  ISCSI_CONNECTION_STATE* connection = Task->Connection;
  EFI_STATUS status = AcceptStatSN(&connection->ExpStatSN, message->StatSN.Get());
  if (EFI_ERROR(status)) return status;
  AdvanceCommandWindow(connection->Session, message->MaxCmdSN.Get(), message->ExpCmdSN.Get());
  switch (message->AsyncEvent) {
    case ISCSI_ASYNC_LOGOUT_REQUESTED:
      // The target lets what is in flight finish before it drops the
      // connection; the next login replaces this one.
      Task->LogoutRequested = TRUE;
      return EFI_SUCCESS;
    case ISCSI_ASYNC_CONNECTION_DROPPED:
    case ISCSI_ASYNC_SESSION_DROPPED:
      // What is in flight is lost with the connection, as after a reset.
      return EFI_ABORTED;
    default:
      return EFI_PROTOCOL_ERROR;
  }
}
