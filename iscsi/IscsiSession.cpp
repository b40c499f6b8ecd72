/*
 * Gives a session its start values and moves expected sequence numbers and the command window
 * forward only, comparing serially so that the wrap past 0xFFFFFFFF is no step back.
 */
#include "iscsi/IscsiSession.h"

VOID InitSessionState(ISCSI_SESSION_STATE* Session, BOOLEAN ValuesOnly) {
  if (!ValuesOnly) {
    Session->Signature = ISCSI_SESSION_SIGNATURE;
    Session->LoginState = ISCSI_SESSION_FRESH;
    // Forgotten here, not freed: a session that still carries a connection must be torn down
    // first.
    Session->Connection = nullptr;
    Session->TaskActive = FALSE;
  }
  Session->TSIH = 0;
  Session->CmdSN = 1;
  Session->NextTaskTag = 1;
  Session->NextConnectionId = 1;
  Session->TargetPortalGroupTag = 0;

  Session->MaxConnections = ISCSI_START_MAX_CONNECTIONS;
  Session->InitialR2T = ISCSI_START_INITIAL_R2T;
  Session->ImmediateData = ISCSI_START_IMMEDIATE_DATA;
  Session->MaxBurstLength = ISCSI_START_MAX_BURST_LENGTH;
  Session->FirstBurstLength = ISCSI_START_FIRST_BURST_LENGTH;
  Session->DefaultTime2Wait = ISCSI_START_DEFAULT_TIME2WAIT;
  Session->DefaultTime2Retain = ISCSI_START_DEFAULT_TIME2RETAIN;
  Session->MaxOutstandingR2T = ISCSI_START_MAX_OUTSTANDING_R2T;
  Session->DataPDUInOrder = ISCSI_START_DATA_PDU_IN_ORDER;
  Session->DataSequenceInOrder = ISCSI_START_DATA_SEQUENCE_IN_ORDER;
  Session->ErrorRecoveryLevel = ISCSI_START_ERROR_RECOVERY_LEVEL;
}

EFI_STATUS AcceptStatSN(UINT32* ExpStatSN, UINT32 StatSN) {
  if (StatSN == *ExpStatSN) {
    *ExpStatSN = StatSN + 1;
    return EFI_SUCCESS;
  }
  // With 7 expected, 6 is a repeat and 9 a gap. A number exactly 2^31 away is neither less nor
  // greater and counts as a gap.
  return SeriallyLess(StatSN, *ExpStatSN) ? EFI_NOT_READY : EFI_PROTOCOL_ERROR;
}

VOID AdvanceCommandWindow(ISCSI_SESSION_STATE* Session, UINT32 MaxCmdSN, UINT32 ExpCmdSN) {
  // MaxCmdSN = ExpCmdSN - 1 is a closed window, not a broken one.
  if (SeriallyLess(MaxCmdSN, ExpCmdSN - 1)) return;
  // The two are judged apart: with 10 and 5 held, a PDU with MaxCmdSN 9 and ExpCmdSN 6 raises just
  // ExpCmdSN.
  if (SeriallyGreater(MaxCmdSN, Session->MaxCmdSN)) Session->MaxCmdSN = MaxCmdSN;
  if (SeriallyGreater(ExpCmdSN, Session->ExpCmdSN)) Session->ExpCmdSN = ExpCmdSN;
}
