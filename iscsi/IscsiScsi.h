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
  // How far the data goes without a hole, from offset 0: what a status may
  // call transferred. A PDU that starts beyond the end does not extend it,
  // and one that covers bytes again does not count them twice.
  UINT32 InReceivedEnd;  // Data-In payload placed in the input buffer
  UINT32 OutSentEnd;     // immediate data and Data-Out handed to the transport
  BOOLEAN LogoutRequested;  // an Asynchronous Message asked for a logout
};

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
// failure; what went out extends the task's OutSentEnd. Deadline: the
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
