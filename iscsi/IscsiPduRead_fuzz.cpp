// Fuzzes the PDU reader over a target's byte stream on a TCP link of the
// stand-in TCP4 service: the stream arrives in pieces of a chosen size after
// chosen idle polls, and PDUs are read until one fails (at the latest when
// the stream ends, as a closed connection). Every PDU taken must be framed
// as its header says, with Data-In payload only inside the caller's buffer.
//
// Input: the chunk size (a byte; 0: as much as asked), idle polls (a byte),
// flags (bit 0: a Data-In buffer, bit 1: an armed timer), the Data-In
// buffer's length and the timer's ticks (16 bits each), then the stream.
#include <vector>

#include "iscsi/IscsiConnection.h"
#include "iscsi/IscsiPduRead.h"
#include "iscsi/TcpLink.h"
#include "testing/FuzzTcpStream.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;
using fuzz_support::TcpStreamService;

void CheckPdu(PACKET_BUFFER* pdu, const DATA_IN_BUFFER* dataIn) {
  if (pdu->SliceCount == 0 || pdu->Slices[0].Length < ISCSI_BHS_LENGTH) FuzzPlatform::Fail("header in pieces");
  const ISCSI_BASIC_HEADER* header = IscsiPduHeader(pdu);
  const UINT32 length = header->DataSegmentLength.Get();
  if (pdu->TotalLength != ISCSI_BHS_LENGTH + length) FuzzPlatform::Fail("PDU length differs from its header");
  if ((header->Opcode & ISCSI_OPCODE_MASK) == ISCSI_OPCODE_SCSI_DATA_IN && length != 0) {
    const UINT32 offset = reinterpret_cast<const ISCSI_SCSI_DATA_IN*>(header)->BufferOffset.Get();
    if (dataIn == nullptr || UINT64(offset) + length > dataIn->Length) FuzzPlatform::Fail("Data-In past its buffer");
  }
}

VOID Arm(ISCSI_TCP_DEADLINE* Deadline, UINT64 ticks) {
  if (ArmTcpDeadline(Deadline, ticks) != EFI_SUCCESS) FuzzPlatform::Fail("no timer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  const UINT8 chunk = input.Byte();
  const UINT8 idlePolls = input.Byte();
  const UINT8 flags = input.Byte();
  const UINT16 dataInLength = input.Word();
  const UINT16 timerTicks = input.Word();
  const std::vector<UINT8> stream = input.Rest();

  FuzzPlatform platform;
  TcpStreamService service(platform, stream.data(), stream.size(), {.chunk = chunk, .idlePolls = idlePolls % 8u});
  ISCSI_CONNECTION_STATE connection = {};
  connection.Signature = ISCSI_CONNECTION_SIGNATURE;
  const ISCSI_TCP_ENDPOINT endpoint = {{{10, 0, 0, 2}}, {{255, 255, 255, 0}}, {}, {{10, 0, 0, 1}}, 3260};
  if (CreateTcpLink(platform.ImageHandle(), service.Controller(), &endpoint, &connection.Transport) != EFI_SUCCESS)
    FuzzPlatform::Fail("no TCP link");
  if (CreateTcpDeadline(&connection.Deadline) != EFI_SUCCESS) FuzzPlatform::Fail("no timer");
  Arm(&connection.Deadline, 10 * hosted::kTicksPerSecond);
  if (ConnectTcpLink(&connection.Transport, &connection.Deadline) != EFI_SUCCESS) FuzzPlatform::Fail("no connection");
  DisarmTcpDeadline(&connection.Deadline);

  ISCSI_TCP_DEADLINE* timer = nullptr;
  if ((flags & 2) != 0) {
    Arm(&connection.Deadline, timerTicks);
    timer = &connection.Deadline;
  }
  std::vector<UINT8> buffer(dataInLength);
  DATA_IN_BUFFER dataIn = {buffer.data(), UINT32(buffer.size())};
  const DATA_IN_BUFFER* target = (flags & 1) != 0 ? &dataIn : nullptr;
  for (int i = 0; i < 64; ++i) {
    PACKET_BUFFER* pdu = nullptr;
    if (ReadIscsiPdu(&connection, target, timer, &pdu) != EFI_SUCCESS) {
      if (pdu != nullptr) FuzzPlatform::Fail("a failed read handed out a PDU");
      break;
    }
    CheckPdu(pdu, target);
    PacketBufferFree(pdu);
  }
  AbortTcpLink(&connection.Transport, &connection.Deadline);
  DestroyTcpLink(&connection.Transport);
  CloseTcpDeadline(&connection.Deadline);
  ReleaseConnectionPdus(&connection);
  return 0;
}
