// SCSI command execution over a logged-in session: one request of the
// firmware's SCSI stack turned into a SCSI Command with optional immediate
// data, unsolicited and R2T-solicited Data-Out sent from the caller's
// buffer, Data-In received straight into the caller's buffer, and the
// status, residuals and sense mapped back into the request packet. Any
// failure but EFI_NOT_READY logs the session in again before it is
// returned; the request itself is never retried.
#pragma once
#include "iscsi/IscsiPortContext.h"
#include "iscsi/IscsiSession.h"
#include "lib/base/List.h"
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/protocol/ExtScsiPassThru.h"

// One request, from CreateTask to the end of RunScsiRequest (requests run
// one after the other, so a session has at most one).
struct ISCSI_TASK {
  LIST_LINK Link;            // on the session's Tasks
  UINT32 ExpectedSN;         // next DataSN of Data-In and R2TSN of R2T: one counter for both
  BOOLEAN StatusReceived;    // a SCSI Response, or a Data-In with S, arrived
  UINT32 ITT;
  UINT32 CmdSN;
  UINT32 TTT;                // of the burst being sent; ISCSI_RESERVED_TARGET_TRANSFER_TAG unsolicited
  UINT32 DataOffset;         // of the next Data-Out byte in the output buffer
  UINT32 BurstLength;        // bytes still to send in the current burst
  ISCSI_CONNECTION_STATE* Connection;
};

// Results as the caller sees them: EFI_SUCCESS with the status received
// (HostAdapterStatus carries a non-zero iSCSI Response byte unchanged);
// EFI_BAD_BUFFER_SIZE for an overflow residual, the transfer length then
// holding the larger amount; EFI_NOT_READY, without a re-login, for a
// closed command window (nothing sent) or a repeated StatSN, DataSN or
// R2TSN; EFI_TIMEOUT when no PDU came within twice the packet's Timeout
// (0: no time-out); EFI_PROTOCOL_ERROR for whatever the target broke;
// EFI_DEVICE_ERROR when the session is not logged in or the re-login after
// a failure failed; EFI_INVALID_PARAMETER, without a re-login, for a data
// buffer missing where its length is not 0.
EFI_STATUS RunScsiRequest(ISCSI_PORT_CONTEXT* Port, const UINT8* Target, const UINT8 Lun[8],
                          EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);

// EFI_NOT_READY while the command window is closed; EFI_OUT_OF_RESOURCES.
// The task takes the session's NextTaskTag and CmdSN, which advance.
EFI_STATUS CreateTask(ISCSI_CONNECTION_STATE* Connection, ISCSI_TASK** Task);
VOID DeleteTask(ISCSI_TASK* Task);

// The bytes a request sends: OutTransferLength for a write or a
// bidirectional command, 0 for anything else whatever the field holds.
UINT32 ScsiOutLength(const EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);

// The SCSI Command with its AHS and immediate data (a fragment over the
// caller's OutDataBuffer); null when out of memory.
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
// Builds the burst and sends its PDUs in order, stopping at the first
// failure. Timeout: an armed timer bounding the sends, or null.
EFI_STATUS SendDataOutBurst(const UINT8* Data, const UINT8 Lun[8], ISCSI_TASK* Task, EFI_EVENT Timeout);

EFI_STATUS HandleDataIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);
EFI_STATUS HandleScsiResponse(PACKET_BUFFER* Pdu, ISCSI_TASK* Task,
                              EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet);
// Answers an R2T with its burst. Timeout as for SendDataOutBurst.
EFI_STATUS HandleR2T(PACKET_BUFFER* Pdu, ISCSI_TASK* Task, const UINT8 Lun[8],
                     EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Timeout);
EFI_STATUS HandleNopIn(PACKET_BUFFER* Pdu, ISCSI_TASK* Task);
