#include "iscsi/IscsiLogin.h"

#include "iscsi/IscsiChapStage.h"
#include "iscsi/Md5.h"
#include "iscsi/IscsiConnection.h"
#include "iscsi/IscsiLoginKeys.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiPduOutgoing.h"
#include "iscsi/IscsiPduRead.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/MediaPresence.h"

namespace {

// A redirection: the first usable TargetAddress of its text becomes the
// session's target.
EFI_STATUS Redirect(ISCSI_SESSION_STATE* Session, PACKET_BUFFER* Pdu) {
  // A bare header carries no address. The test also keeps the subtraction below from giving zero
  // or wrapping.
  if (Pdu->TotalLength <= ISCSI_BHS_LENGTH) return EFI_PROTOCOL_ERROR;
  UINT32 length = Pdu->TotalLength - ISCSI_BHS_LENGTH;
  // A copy, since the text is split in place and the PDU may be shared.
  auto* text = static_cast<CHAR8*>(PoolAllocate(length));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeText([&] { PoolFree(text); });
  if (PacketBufferCopyOut(Pdu, ISCSI_BHS_LENGTH, length, reinterpret_cast<UINT8*>(text)) != length) {
    return EFI_PROTOCOL_ERROR;
  }
  EFI_STATUS status = ApplyTargetAddress(Session, text, length);
  // A redirect that worked still returns an error status, which ends this login and makes
  // LoginSession drop the connection. EFI_MEDIA_CHANGED tells the caller that the session now has
  // a new target to try.
  return EFI_ERROR(status) ? status : EFI_MEDIA_CHANGED;
}

}  // namespace

EFI_STATUS LoginSession(ISCSI_PORT_CONTEXT* Port) {
  ISCSI_SESSION_STATE* session = &Port->Session;
  BOOLEAN present = TRUE;
  // A probe that cannot tell is no reason not to try.
  if (ProbeMediaPresence(Port->NicHandle, &present) == EFI_SUCCESS && !present) return EFI_NO_MEDIA;

  (void)CopyBytes(session->ISID, session->Settings.SessionIsid, sizeof session->ISID);
  ISCSI_CONNECTION_STATE* connection = OpenConnection(Port->ImageHandle, Port->NicHandle, session);
  if (connection == nullptr) return EFI_OUT_OF_RESOURCES;
  LinkConnection(session, connection);
  EFI_STATUS status = LoginConnection(connection);
  if (EFI_ERROR(status)) {
    AbortTcpLink(&connection->Transport, &connection->Deadline);
    UnlinkConnection(connection);
    FreeConnection(connection);
    return status;
  }

  session->LoginState = ISCSI_SESSION_LOGGED_IN;
  // Records the pass-thru child as a child of the TCP4 child, so the
  // driver model sees what it hangs on. Nothing depends on it succeeding.
  VOID* tcp4 = nullptr;
  (void)LibBootServices->OpenProtocol(connection->Transport.ChildHandle, &EFI_TCP4_PROTOCOL_GUID, &tcp4,
                                      Port->ImageHandle, Port->PassThruHandle,
                                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  return EFI_SUCCESS;
}

namespace {

// Lets go of one connection: its pass-thru child's open, then the link
// (reset first unless the connection was left to the operating system) and
// the record.
VOID ReleaseConnection(ISCSI_PORT_CONTEXT* Port, ISCSI_CONNECTION_STATE* Connection, BOOLEAN Reset) {
  // A pass-thru child already gone took its open with it.
  if (Port->PassThruHandle != nullptr) {
    (void)LibBootServices->CloseProtocol(Connection->Transport.ChildHandle, &EFI_TCP4_PROTOCOL_GUID,
                                         Port->ImageHandle, Port->PassThruHandle);
  }
  if (Reset) AbortTcpLink(&Connection->Transport, &Connection->Deadline);
  UnlinkConnection(Connection);
  FreeConnection(Connection);
}

}  // namespace

VOID TearDownSession(ISCSI_SESSION_STATE* Session) {
  ISCSI_PORT_CONTEXT* port = PortContextFromSession(Session);
  // Connections left on a session that is not logged in were handed over
  // at ExitBootServices: the operating system's login reinstates the
  // session on a connection of its own, so these are only released.
  const BOOLEAN reset = Session->LoginState == ISCSI_SESSION_LOGGED_IN ? TRUE : FALSE;
  if (!reset && Session->Connection == nullptr) return;
  if (Session->Connection != nullptr) ReleaseConnection(port, Session->Connection, reset);
  Session->LoginState = ISCSI_SESSION_ABORTED;
}

VOID HandOffSession(ISCSI_SESSION_STATE* Session) {
  if (Session->LoginState == ISCSI_SESSION_LOGGED_IN) Session->LoginState = ISCSI_SESSION_ABORTED;
}

UINT32 RecoveryWaitSeconds(const ISCSI_SESSION_STATE* Session) {
  return Session->DefaultTime2Wait < ISCSI_MAX_RECOVERY_WAIT_SECONDS ? Session->DefaultTime2Wait
                                                                       : ISCSI_MAX_RECOVERY_WAIT_SECONDS;
}

EFI_STATUS ReloginSession(ISCSI_PORT_CONTEXT* Port) {
  ISCSI_SESSION_STATE* session = &Port->Session;
  // Only the end of a connection that was carrying the session calls for
  // the wait; the value is the one this session negotiated, before the
  // start values replace it.
  const UINT32 wait = session->LoginState == ISCSI_SESSION_LOGGED_IN ? RecoveryWaitSeconds(session) : 0;
  TearDownSession(session);
  InitSessionState(session, /* ValuesOnly= */ TRUE);
  // A target that lost the connection (a restart, say) may not take a new
  // one yet: the protocol asks for DefaultTime2Wait before the initiator
  // comes back. No connection exists meanwhile, so nothing needs polling.
  if (wait != 0) (void)LibBootServices->Stall(UINTN(wait) * 1000000);
  return LoginSession(Port);
}

EFI_STATUS LoginConnection(ISCSI_CONNECTION_STATE* Connection) {
  ISCSI_TCP_DEADLINE* deadline = &Connection->Deadline;
  EFI_STATUS status = ArmTcpDeadline(deadline, ISCSI_CONNECT_TIMEOUT);
  if (EFI_ERROR(status)) return status;
  status = ConnectTcpLink(&Connection->Transport, deadline);
  DisarmTcpDeadline(deadline);
  if (EFI_ERROR(status)) return status;

  for (UINT32 round = 0; round < ISCSI_LOGIN_MAX_ROUNDS; ++round) {
    status = ArmTcpDeadline(deadline, ISCSI_LOGIN_ROUND_TIMEOUT);
    if (EFI_ERROR(status)) return status;
    status = SendLoginStep(Connection);
    if (!EFI_ERROR(status)) status = ReadLoginReply(Connection);
    DisarmTcpDeadline(deadline);
    if (EFI_ERROR(status)) return status;
    if (Connection->Csg == ISCSI_FULL_FEATURE_PHASE) return EFI_SUCCESS;
  }
  // A target that keeps the login going without ever finishing it.
  return EFI_TIMEOUT;
}

EFI_STATUS SendLoginStep(ISCSI_CONNECTION_STATE* Connection) {
  const BOOLEAN security = Connection->Csg == ISCSI_SECURITY_NEGOTIATION ? TRUE : FALSE;
  PACKET_BUFFER* pdu = BuildLoginStep(Connection);
  if (pdu == nullptr) return EFI_DEVICE_ERROR;
  EFI_STATUS status = SendOnTcpLink(&Connection->Transport, pdu, &Connection->Deadline);
  // The CHAP response was made from the secret: it does not stay behind in
  // freed pool. The request is built in one extent of its own.
  if (security) WipeSecretBytes(pdu->Slices[0].DataStart, pdu->Slices[0].Length);
  PacketBufferFree(pdu);
  return status;
}

EFI_STATUS ReadLoginReply(ISCSI_CONNECTION_STATE* Connection) {
  PACKET_BUFFER* pdu = nullptr;
  EFI_STATUS status = ReadIscsiPdu(Connection, nullptr, &Connection->Deadline, &pdu);
  if (EFI_ERROR(status)) return status;
  status = HandleLoginReply(Connection, pdu);
  PacketBufferFree(pdu);
  return status;
}

PACKET_BUFFER* BuildLoginStep(ISCSI_CONNECTION_STATE* Connection) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  PACKET_BUFFER* pdu = PacketBufferAllocate(ISCSI_LOGIN_REQUEST_CAPACITY);
  if (pdu == nullptr) return nullptr;
  // Frees the PDU on each failure below; the two successful returns dismiss it and pass ownership
  // to the caller.
  ScopeGuard freePdu([&] { PacketBufferFree(pdu); });
  auto* header = reinterpret_cast<ISCSI_LOGIN_REQUEST*>(PacketBufferReserve(pdu, ISCSI_BHS_LENGTH, FALSE));
  if (header == nullptr) return nullptr;
  (void)ZeroBytes(header, ISCSI_BHS_LENGTH);
  header->Opcode = ISCSI_LOGIN_REQUEST_BYTE0;
  header->Flags = IscsiLoginStages(Connection->Csg, Connection->Nsg);
  (void)CopyBytes(header->ISID, session->ISID, sizeof header->ISID);
  header->TSIH.Set(session->TSIH);
  // The task tag and CmdSN are copied, not advanced here. The reply has to echo this tag, which
  // HandleLoginReply compares with the same session field.
  header->InitiatorTaskTag.Set(session->NextTaskTag);
  header->CID.Set(Connection->CID);
  header->CmdSN.Set(session->CmdSN);
  header->ExpStatSN.Set(Connection->ExpStatSN);

  // An empty request with T clear asks for the rest of a response sent in
  // pieces.
  if (Connection->ReplyContinues) {
    // TransitRequested keeps the value of the request that carried the keys, so the last piece of
    // the response is judged against that one and not against this empty request.
    freePdu.Dismiss();
    return pdu;
  }

  EFI_STATUS status = EFI_SUCCESS;
  switch (Connection->Csg) {
    case ISCSI_SECURITY_NEGOTIATION:
      status = PutSecurityKeys(Connection, pdu);
      break;
    case ISCSI_LOGIN_OPERATIONAL_NEGOTIATION:
      status = PutOperationalKeys(Connection, pdu);
      // Each operational request offers to leave the stage; the target decides with its own T bit
      // whether that happens.
      header->Flags |= ISCSI_LOGIN_FLAG_TRANSIT;
      break;
    default:
      return nullptr;
  }
  if (EFI_ERROR(status)) return nullptr;
  // Padding brings the data segment to iSCSI's four-byte boundary and is not counted in
  // DataSegmentLength, so the keys must be complete by now.
  if (EFI_ERROR(AlignDataSegment(pdu, header->DataSegmentLength.Get()))) return nullptr;
  // Read back from the header and not inferred from the stage, so a T bit set while the keys were
  // written counts as well.
  Connection->TransitRequested = (header->Flags & ISCSI_LOGIN_FLAG_TRANSIT) != 0 ? TRUE : FALSE;
  freePdu.Dismiss();
  return pdu;
}

EFI_STATUS HandleLoginReply(ISCSI_CONNECTION_STATE* Connection, PACKET_BUFFER* Pdu) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  // The header is read through a cast pointer below, so it must lie whole in the first slice; a
  // sufficient total length is not enough.
  if (Pdu == nullptr || Pdu->TotalLength < ISCSI_BHS_LENGTH ||
      Pdu->Slices[0].Length < ISCSI_BHS_LENGTH) {
    return EFI_PROTOCOL_ERROR;
  }
  const auto* response = reinterpret_cast<const ISCSI_LOGIN_RESPONSE*>(Pdu->Slices[0].DataStart);
  if ((response->Opcode & ISCSI_OPCODE_MASK) != ISCSI_OPCODE_LOGIN_RESPONSE) return EFI_PROTOCOL_ERROR;

  if (response->StatusClass == ISCSI_LOGIN_STATUS_REDIRECTION) return Redirect(session, Pdu);
  if (response->StatusClass != ISCSI_LOGIN_STATUS_SUCCESS) return EFI_PROTOCOL_ERROR;

  const UINT8 flags = response->Flags;
  const BOOLEAN transit = (flags & ISCSI_LOGIN_FLAG_TRANSIT) != 0 ? TRUE : FALSE;
  const BOOLEAN continues = (flags & ISCSI_LOGIN_FLAG_CONTINUE) != 0 ? TRUE : FALSE;
  // A piece with more to follow cannot also close the stage.
  if (transit && continues) return EFI_PROTOCOL_ERROR;
  if (IscsiLoginCsg(flags) != Connection->Csg) return EFI_PROTOCOL_ERROR;
  // T clear after a request with T set is the target staying in the stage.
  if (!Connection->TransitRequested && transit) return EFI_PROTOCOL_ERROR;
  // The target may decline the move but not choose another one: from the operational stage a reply
  // with T set has to name full feature phase.
  if (Connection->TransitRequested && transit && IscsiLoginNsg(flags) != Connection->Nsg) return EFI_PROTOCOL_ERROR;
  if (CompareBytes(response->ISID, session->ISID, sizeof session->ISID) != 0 ||
      response->InitiatorTaskTag.Get() != session->NextTaskTag) {
    return EFI_PROTOCOL_ERROR;
  }

  // At the start of authentication there is no expected StatSN to hold the reply to, so the
  // numbering is taken from it: a StatSN of 7 makes 8 the next expected. Later replies go through
  // AcceptStatSN, and the command window moves only once that has passed.
  if (Connection->Csg == ISCSI_SECURITY_NEGOTIATION && Connection->AuthStep == AUTH_STEP_START) {
    // A re-login takes over whatever window the target states.
    if (session->LoginState == ISCSI_SESSION_FRESH && response->ExpCmdSN.Get() != session->CmdSN) {
      return EFI_PROTOCOL_ERROR;
    }
    Connection->ExpStatSN = response->StatSN.Get() + 1;
    session->MaxCmdSN = response->MaxCmdSN.Get();
    session->ExpCmdSN = response->ExpCmdSN.Get();
  } else {
    EFI_STATUS status = AcceptStatSN(&Connection->ExpStatSN, response->StatSN.Get());
    if (EFI_ERROR(status)) return status;
    AdvanceCommandWindow(session, response->MaxCmdSN.Get(), response->ExpCmdSN.Get());
  }

  (void)PacketBufferTrim(Pdu, ISCSI_BHS_LENGTH, /* FromHead= */ TRUE);
  // The queue needs a reference of its own, because ReadLoginReply frees the PDU on return. The
  // header was trimmed first, so the queued parts join into plain key text.
  ++Pdu->RefCount;
  PacketQueueAppend(&Connection->ReplyParts, Pdu);
  Connection->ReplyContinues = continues;
  // The keys are not judged until the last piece is in, since a key may be split between two. The
  // next request is then the empty one.
  if (continues) return EFI_SUCCESS;

  EFI_STATUS status = EFI_PROTOCOL_ERROR;
  switch (Connection->Csg) {
    case ISCSI_SECURITY_NEGOTIATION:
      status = HandleSecurityReply(Connection);
      break;
    case ISCSI_LOGIN_OPERATIONAL_NEGOTIATION:
      status = CheckOperationalReply(Connection);
      break;
    default:
      break;
  }
  if (!EFI_ERROR(status) && transit) {
    // The stage moves only if the keys were accepted and the target set T. From security with Nsg
    // at operational, Csg becomes operational and Nsg full feature; the next such reply completes
    // the login.
    Connection->Csg = Connection->Nsg;
    if (Connection->Csg == ISCSI_LOGIN_OPERATIONAL_NEGOTIATION) {
      Connection->Nsg = ISCSI_FULL_FEATURE_PHASE;
    } else if (Connection->Csg == ISCSI_FULL_FEATURE_PHASE) {
      // The target's handle for the session is taken over on completion. The response pointer
      // still refers to the PDU, which the caller's reference keeps alive.
      session->TSIH = response->TSIH.Get();
    }
  }
  // Done after a refusal as well, so the text of one response never runs into the next.
  PacketQueueFlush(&Connection->ReplyParts);
  return status;
}
