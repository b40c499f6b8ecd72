// Fuzzes the PDU reader over a byte stream from a target. The stream comes
// from a stand-in TCP4 instance that completes each receive from a Poll,
// handing out at most a chosen number of bytes at a time (as a peer's
// segments arrive) after a chosen number of idle polls, one clock tick
// each; at the end of the stream the receive fails as a closed connection
// does. PDUs are read until one fails.
//
// Input: a chunk byte (0: as much as asked), an idle-polls byte, a flags
// byte (bit 0: a Data-In buffer, bit 1: an armed timer), the Data-In
// buffer's length (16 bits), the timer's ticks (16 bits), then the stream.
#include <cstring>
#include <vector>

#include "iscsi/IscsiPduRead.h"
#include "iscsi/TcpLink.h"
#include "platform/core/Clock.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

struct StreamTcp {
  EFI_TCP4_PROTOCOL Protocol;  // first: the instance is found from This
  EFI_BOOT_SERVICES* BootServices;
  hosted::Clock* Clock;
  const UINT8* Data;
  size_t Left;
  UINT32 Chunk;  // 0: no limit
  UINT32 IdlePolls;
  UINT32 Idled;
  EFI_TCP4_IO_TOKEN* Pending;
};

StreamTcp* Of(EFI_TCP4_PROTOCOL* This) { return reinterpret_cast<StreamTcp*>(This); }

EFI_STATUS EFIAPI StreamReceive(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  StreamTcp* tcp = Of(This);
  if (Token == nullptr || Token->Packet.RxData == nullptr) return EFI_INVALID_PARAMETER;
  if (tcp->Pending != nullptr) return EFI_ACCESS_DENIED;
  tcp->Pending = Token;
  tcp->Idled = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StreamPoll(EFI_TCP4_PROTOCOL* This) {
  StreamTcp* tcp = Of(This);
  tcp->Clock->Advance(1);
  EFI_TCP4_IO_TOKEN* token = tcp->Pending;
  if (token == nullptr || tcp->Idled++ < tcp->IdlePolls) return EFI_SUCCESS;
  tcp->Pending = nullptr;
  EFI_TCP4_RECEIVE_DATA* rx = token->Packet.RxData;
  if (tcp->Left == 0) {
    token->CompletionToken.Status = EFI_CONNECTION_FIN;
  } else {
    size_t room = rx->DataLength;
    if (tcp->Chunk != 0 && room > tcp->Chunk) room = tcp->Chunk;
    if (room > tcp->Left) room = tcp->Left;
    size_t given = 0;
    for (UINT32 i = 0; i < rx->FragmentCount && given < room; ++i) {
      size_t n = rx->FragmentTable[i].FragmentLength;
      if (n > room - given) n = room - given;
      std::memcpy(rx->FragmentTable[i].FragmentBuffer, tcp->Data + given, n);
      rx->FragmentTable[i].FragmentLength = UINT32(n);
      given += n;
    }
    tcp->Data += given;
    tcp->Left -= given;
    rx->DataLength = UINT32(given);
    token->CompletionToken.Status = EFI_SUCCESS;
  }
  (void)tcp->BootServices->SignalEvent(token->CompletionToken.Event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StreamCancel(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token) {
  StreamTcp* tcp = Of(This);
  if (tcp->Pending == nullptr || (Token != nullptr && Token != &tcp->Pending->CompletionToken)) return EFI_NOT_FOUND;
  tcp->Pending->CompletionToken.Status = EFI_ABORTED;
  (void)tcp->BootServices->SignalEvent(tcp->Pending->CompletionToken.Event);
  tcp->Pending = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StreamConfigure(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA*) {
  Of(This)->Pending = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

// Checks a PDU the reader accepted: the header whole in the first slice,
// exactly the data segment it announces behind it, and Data-In payload
// nowhere but in the caller's buffer.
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
  EFI_BOOT_SERVICES* bs = platform.bs();
  StreamTcp tcp = {};
  tcp.Protocol.GetModeData = reinterpret_cast<EFI_TCP4_GET_MODE_DATA>(Unsupported);
  tcp.Protocol.Configure = StreamConfigure;
  tcp.Protocol.Routes = reinterpret_cast<EFI_TCP4_ROUTES>(Unsupported);
  tcp.Protocol.Connect = reinterpret_cast<EFI_TCP4_CONNECT>(Unsupported);
  tcp.Protocol.Accept = reinterpret_cast<EFI_TCP4_ACCEPT>(Unsupported);
  tcp.Protocol.Transmit = reinterpret_cast<EFI_TCP4_TRANSMIT>(Unsupported);
  tcp.Protocol.Receive = StreamReceive;
  tcp.Protocol.Close = reinterpret_cast<EFI_TCP4_CLOSE>(Unsupported);
  tcp.Protocol.Cancel = StreamCancel;
  tcp.Protocol.Poll = StreamPoll;
  tcp.BootServices = bs;
  tcp.Clock = &platform.platform().clock();
  tcp.Data = stream.data();
  tcp.Left = stream.size();
  tcp.Chunk = chunk;
  tcp.IdlePolls = idlePolls % 8;

  ISCSI_CONNECTION_STATE connection = {};
  connection.Signature = ISCSI_CONNECTION_SIGNATURE;
  connection.Transport.Tcp4 = &tcp.Protocol;
  if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MarkTokenFinished, &connection.Transport.ReceiveFinished,
                      &connection.Transport.ReceiveToken.CompletionToken.Event) != EFI_SUCCESS) {
    FuzzPlatform::Fail("no token event");
  }
  EFI_EVENT timer = nullptr;
  if ((flags & 2) != 0) {
    if (bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer) != EFI_SUCCESS ||
        bs->SetTimer(timer, TimerRelative, timerTicks) != EFI_SUCCESS) {
      FuzzPlatform::Fail("no timer");
    }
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

  if (timer != nullptr) (void)bs->CloseEvent(timer);
  (void)bs->CloseEvent(connection.Transport.ReceiveToken.CompletionToken.Event);
  return 0;
}
