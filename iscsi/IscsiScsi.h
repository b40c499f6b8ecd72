// SCSI command execution over a logged-in session: one request of the
// firmware's SCSI stack turned into a SCSI Command with optional immediate
// data, unsolicited and R2T-solicited Data-Out sent from the caller's
// buffer, Data-In received straight into the caller's buffer, and the
// status, residuals and sense mapped back into the request packet. A
// target's ping (a NOP-In with a Target Transfer Tag) met during a command
// is answered with a NOP-Out. Any failure but a closed command window logs
// the session in again before it is returned, as does a target's request to
// log out; the request itself is never retried.
#pragma once
#include "iscsi/IscsiPortContext.h"
#include "iscsi/IscsiSession.h"
#include "lib/base/List.h"
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/protocol/ExtScsiPassThru.h"

// Results as the caller sees them: EFI_SUCCESS with the status received
// (HostAdapterStatus carries a non-zero iSCSI Response byte unchanged);
// EFI_BAD_BUFFER_SIZE for an overflow residual, the transfer length then
// holding the larger amount; EFI_NOT_READY for a closed command window
// (nothing sent, no re-login) or a repeated StatSN, DataSN or R2TSN (the
// rest of the task's PDUs are still in the stream: the session is logged
// in again so none reaches a later request); EFI_TIMEOUT when no PDU came
// within twice the packet's Timeout (0: no time-out); EFI_ABORTED when the
// target announced that it drops the connection or the session;
// EFI_PROTOCOL_ERROR for whatever else the target broke, a GOOD status for
// data that did not all arrive or leave among it; EFI_DEVICE_ERROR when the
// session is not logged in or the re-login after a failure failed;
// EFI_INVALID_PARAMETER, without a re-login, for a data buffer missing where
// its length is not 0.
//
// A target's request to log out (AsyncEvent 1) lets the command finish as
// it would have; the session is then logged in again before the call
// returns, with no Logout sent (the new login reinstates the session by its
// ISID). A failure of that login does not change the command's result: the
// next request finds the session not logged in.
EFI_STATUS RunScsiRequest(ISCSI_PORT_CONTEXT* Port, const UINT8* Target, const UINT8 Lun[8],
                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);

// The session's one task, afresh; EFI_NOT_READY while the command window is
// closed. The task takes the session's NextTaskTag and CmdSN, which
// advance.
EFI_STATUS CreateTask(ISCSI_CONNECTION_STATE* Connection, ISCSI_TASK** Task);
VOID DeleteTask(ISCSI_TASK* Task);

// The bytes a request sends: OutTransferLength for a write or a
// bidirectional command, 0 for anything else whatever the field holds.
UINT32 ScsiOutLength(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);

// The SCSI Command with its AHS and immediate data (a fragment over the
// caller's OutDataBuffer); null when out of memory. The header is written
// into the connection's outgoing buffer while no one holds it (no
// allocation but the buffer's first making), else into buffers of its
// own; the same goes for BuildDataOutPdu.
PACKET_BUFFER* BuildScsiCommandPdu(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, const UINT8 Lun[8],
                                   ISCSI_TASK* Task);
// One Data-Out of Length bytes at Data, Buffer Offset the task's DataOffset.
PACKET_BUFFER* BuildDataOutPdu(const UINT8* Data, UINT32 Length, UINT32 DataSN, ISCSI_TASK* Task,
                               const UINT8 Lun[8]);
// The task's current burst (BurstLength bytes from DataOffset, Data the
// output buffer at DataOffset) as Data-Out PDUs of at most the target's
// MaxRecvDataSegmentLength, linked on Pdus; the task's DataOffset and
// BurstLength are moved past them. EFI_OUT_OF_RESOURCES, or
// EFI_PROTOCOL_ERROR for a target limit of 0 that no burst could be cut by.
EFI_STATUS BuildDataOutBurst(const UINT8* Data, ISCSI_TASK* Task, const UINT8 Lun[8], LIST_LINK* Pdus);
// Sends the burst's PDUs in order, each built once the one before has gone
// (so all of them pass through the connection's one outgoing buffer),
// stopping at the first failure; what went out extends the task's
// OutSentEnd. Deadline: the
// connection's deadline bounding the sends, or null.
EFI_STATUS SendDataOutBurst(const UINT8* Data, const UINT8 Lun[8], ISCSI_TASK* Task, ISCSI_TCP_DEADLINE* Deadline);
// The answer to a ping (a NOP-In, header in wire order, whose Target
// Transfer Tag is not reserved): its tag and LUN, its data up to the
// target's MaxRecvDataSegmentLength, the session's CmdSN as it stands.
// Null when out of memory.
PACKET_BUFFER* BuildNopOutPdu(PACKET_BUFFER* NopIn, ISCSI_CONNECTION_STATE* Connection);

EFI_STATUS HandleDataIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);
EFI_STATUS HandleScsiResponse(PACKET_BUFFER* Pdu, ISCSI_TASK* Task,
                              EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);
// Answers an R2T with its burst. Deadline as for SendDataOutBurst.
EFI_STATUS HandleR2T(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, const UINT8 Lun[8],
                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, ISCSI_TCP_DEADLINE* Deadline);
// Checks the NOP-In's numbers and answers a ping with a NOP-Out. Deadline
// as for SendDataOutBurst.
EFI_STATUS HandleNopIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, ISCSI_TCP_DEADLINE* Deadline);
// AsyncEvent 1 marks the task (the command goes on); 2 and 3, the target
// dropping the connection or the session, give EFI_ABORTED; any other
// event EFI_PROTOCOL_ERROR.
EFI_STATUS HandleAsyncMessage(PACKET_BUFFER* Pdu, ISCSI_TASK* Task);
