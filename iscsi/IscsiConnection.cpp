#include "iscsi/IscsiConnection.h"

#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"

ISCSI_CONNECTION_STATE* OpenConnection(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle, ISCSI_SESSION_STATE* Session) {
  auto* connection = static_cast<ISCSI_CONNECTION_STATE*>(PoolAllocateZeroed(sizeof(ISCSI_CONNECTION_STATE)));
  if (connection == nullptr) return nullptr;
  ScopeGuard freeRecord([&] { PoolFree(connection); });
  connection->Signature = ISCSI_CONNECTION_SIGNATURE;
  connection->Session = nullptr;
  connection->Csg = ISCSI_SECURITY_NEGOTIATION;
  connection->Nsg = ISCSI_LOGIN_OPERATIONAL_NEGOTIATION;
  connection->AuthStep = AUTH_STEP_START;
  connection->ReplyContinues = FALSE;
  connection->TransitRequested = FALSE;
  connection->CID = Session->NextConnectionId;
  connection->ExpStatSN = 0;

  EFI_STATUS status = CreateTcpDeadline(&connection->Deadline);
  if (EFI_ERROR(status)) return nullptr;
  ScopeGuard closeTimer([&] { CloseTcpDeadline(&connection->Deadline); });
  PacketQueueInit(&connection->ReplyParts);
  connection->MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
  connection->HeaderDigest = ISCSI_DIGEST_NONE;
  connection->DataDigest = ISCSI_DIGEST_NONE;

  const ISCSI_PORT_SETTINGS& settings = Session->Settings;
  ISCSI_TCP_ENDPOINT endpoint = {};
  endpoint.StationAddress = settings.LocalAddress;
  endpoint.SubnetMask = settings.LocalNetmask;
  endpoint.Gateway = settings.LocalGateway;
  endpoint.RemoteAddress = settings.TargetIpAddress;
  endpoint.RemotePort = settings.TargetTcpPort.Get();
  status = CreateTcpLink(ImageHandle, NicHandle, &endpoint, &connection->Transport);
  if (EFI_ERROR(status)) return nullptr;

  // A failed open spends no connection ID.
  ++Session->NextConnectionId;
  closeTimer.Dismiss();
  freeRecord.Dismiss();
  return connection;
}

VOID FreeConnection(ISCSI_CONNECTION_STATE* Connection) {
  if (Connection == nullptr) return;
  UnlinkConnection(Connection);
  DestroyTcpLink(&Connection->Transport);
  PacketQueueFlush(&Connection->ReplyParts);
  CloseTcpDeadline(&Connection->Deadline);
  ReleaseConnectionPdus(Connection);
  PoolFree(Connection);
}

namespace {

// Header, data segment and padding.
constexpr UINT32 kPduSlices = 3;

}  // namespace

EFI_STATUS TakeConnectionPdu(ISCSI_CONNECTION_PDU* Pdu, const PACKET_FRAGMENT* Fragments, UINT32 Count,
                             PACKET_BUFFER** Taken) {
  *Taken = nullptr;
  if (Pdu->Buffer == nullptr) {
    const PACKET_FRAGMENT none[kPduSlices] = {};
    Pdu->Buffer = PacketBufferFromFragments(none, kPduSlices, /* HeadSpace= */ 0, /* HeaderLength= */ 0, nullptr,
                                            nullptr);
    if (Pdu->Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = PacketBufferRewrap(Pdu->Buffer, Fragments, Count);
  if (EFI_ERROR(status)) return status == EFI_ACCESS_DENIED ? status : EFI_INVALID_PARAMETER;
  ++Pdu->Buffer->RefCount;
  *Taken = Pdu->Buffer;
  return EFI_SUCCESS;
}

VOID ReleaseConnectionPdus(ISCSI_CONNECTION_STATE* Connection) {
  PacketBufferFree(Connection->Outgoing.Buffer);
  Connection->Outgoing.Buffer = nullptr;
  PacketBufferFree(Connection->Incoming.Buffer);
  Connection->Incoming.Buffer = nullptr;
}

VOID LinkConnection(ISCSI_SESSION_STATE* Session, ISCSI_CONNECTION_STATE* Connection) {
  if (Connection->Session != nullptr || Session->Connection != nullptr) return;
  Session->Connection = Connection;
  Connection->Session = Session;
}

VOID UnlinkConnection(ISCSI_CONNECTION_STATE* Connection) {
  ISCSI_SESSION_STATE* session = Connection->Session;
  if (session == nullptr) return;
  if (session->Connection == Connection) session->Connection = nullptr;
  Connection->Session = nullptr;
}
