// Fuzzes the engine from the target's side of its connection: the target's
// bytes are the input, and the engine logs in over them (in the CHAP mode
// the input chooses), then runs a read and a write. Whatever the bytes, the
// engine must not crash, overrun a buffer or leave anything held; a login
// or command that fails must say so, and every status must be one the
// engine is documented to give.
//
// Input: the CHAP mode (a byte, modulo 3), the chunk size (a byte; 0: as
// much as asked), idle polls (a byte), then the stream.
#include <cstring>
#include <memory>
#include <vector>

#include "iscsi/IscsiLogin.h"
#include "iscsi/IscsiScsi.h"
#include "testing/FuzzTcpStream.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;
using fuzz_support::TcpStreamService;

// The names and secrets the seeds were recorded with.
constexpr char kInitiatorName[] = "iqn.2026-12.test.firmware:initiator";
constexpr char kTargetName[] = "iqn.2026-12.test.firmware:ramdisk";
constexpr char kChapName[] = "initiator-user";
constexpr char kChapSecret[] = "initiator-sec-16";
constexpr char kTargetChapName[] = "target-user";
constexpr char kTargetChapSecret[] = "target-secret-12";

bool KnownStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS:
    case EFI_BAD_BUFFER_SIZE:
    case EFI_NOT_READY:
    case EFI_DEVICE_ERROR:
    case EFI_OUT_OF_RESOURCES:
    case EFI_TIMEOUT:
    case EFI_PROTOCOL_ERROR:
    case EFI_SECURITY_VIOLATION:
    case EFI_MEDIA_CHANGED:
    case EFI_NOT_FOUND:
    case EFI_INVALID_PARAMETER:
    case EFI_CONNECTION_FIN:
    case EFI_CONNECTION_RESET:
    case EFI_ABORTED:
      return true;
    default:
      return false;
  }
}

void Check(EFI_STATUS status) {
  if (!KnownStatus(status)) FuzzPlatform::Fail("a status the engine never gives");
}

// A request over the caller's buffers; the guard bytes after each buffer
// show a write past its end.
struct Command {
  static constexpr UINT8 kGuard = 0xA5;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  UINT8 cdb[10] = {};
  std::vector<UINT8> in, out, sense;

  Command(bool write, UINT32 bytes) : in(write ? 16 : bytes + 16, kGuard), out(write ? bytes : 0, 0x3C),
                                      sense(18 + 16, kGuard) {
    cdb[0] = write ? 0x2A : 0x28;
    cdb[8] = UINT8(bytes / 512);
    packet.Timeout = 10 * hosted::kTicksPerSecond;
    packet.Cdb = cdb;
    packet.CdbLength = sizeof cdb;
    packet.DataDirection = write ? EFI_EXT_SCSI_DATA_DIRECTION_WRITE : EFI_EXT_SCSI_DATA_DIRECTION_READ;
    packet.InDataBuffer = write ? nullptr : in.data();
    packet.InTransferLength = write ? 0 : bytes;
    packet.OutDataBuffer = write ? out.data() : nullptr;
    packet.OutTransferLength = write ? bytes : 0;
    packet.SenseData = sense.data();
    packet.SenseDataLength = 18;
  }
  void CheckGuards(UINT32 bytes, bool write) const {
    if (!write) {
      for (std::size_t i = bytes; i < in.size(); ++i)
        if (in[i] != kGuard) FuzzPlatform::Fail("Data-In past the caller's buffer");
    }
    for (std::size_t i = 18; i < sense.size(); ++i)
      if (sense[i] != kGuard) FuzzPlatform::Fail("sense past the caller's buffer");
    if (packet.SenseDataLength > 18) FuzzPlatform::Fail("more sense than the buffer holds");
  }
};

void Run(ISCSI_PORT_CONTEXT* port, bool write, UINT32 bytes) {
  Command command(write, bytes);
  const UINT8 target = 0;
  const UINT8 lun[8] = {};
  const EFI_STATUS status = RunScsiRequest(port, &target, lun, &command.packet);
  Check(status);
  command.CheckGuards(bytes, write);
  // A success never claims more than the request could move.
  if (status == EFI_SUCCESS && (write ? command.packet.OutTransferLength : command.packet.InTransferLength) > bytes) {
    FuzzPlatform::Fail("a success that claims more than the buffer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  const UINT8 mode = UINT8(input.Byte() % 3);
  const UINT8 chunk = input.Byte();
  const UINT8 idlePolls = input.Byte();
  const std::vector<UINT8> stream = input.Rest();

  FuzzPlatform platform;
  TcpStreamService service(platform, stream.data(), stream.size(), {.chunk = chunk, .idlePolls = idlePolls % 8u});
  auto storage = std::make_unique<UINT8[]>(sizeof(ISCSI_PORT_CONTEXT));
  std::memset(storage.get(), 0, sizeof(ISCSI_PORT_CONTEXT));
  auto* port = reinterpret_cast<ISCSI_PORT_CONTEXT*>(storage.get());
  port->Signature = ISCSI_PORT_SIGNATURE;
  port->ImageHandle = platform.ImageHandle();
  port->NicHandle = service.Controller();
  ISCSI_SESSION_STATE& session = port->Session;
  InitSessionState(&session, /* ValuesOnly= */ FALSE);
  session.Settings.LocalAddress = {{10, 0, 0, 2}};
  session.Settings.LocalNetmask = {{255, 255, 255, 0}};
  session.Settings.TargetIpAddress = {{10, 0, 0, 1}};
  session.Settings.TargetTcpPort.Set(3260);
  const UINT8 isid[6] = {0x00, 0x02, 0x3D, 0x41, 0x42, 0x43};
  std::memcpy(session.Settings.SessionIsid, isid, sizeof isid);
  std::strcpy(session.Settings.TargetIqn, kTargetName);
  std::strcpy(session.InitiatorIqn, kInitiatorName);
  session.InitiatorIqnSize = sizeof kInitiatorName;
  session.ChapSettings.ChapMode = mode;
  std::strcpy(session.ChapSettings.InitiatorChapName, kChapName);
  std::strcpy(session.ChapSettings.InitiatorChapSecret, kChapSecret);
  std::strcpy(session.ChapSettings.TargetChapName, kTargetChapName);
  std::strcpy(session.ChapSettings.TargetChapSecret, kTargetChapSecret);

  EFI_STATUS status = LoginSession(port);
  Check(status);
  if (status == EFI_SUCCESS) {
    if (session.LoginState != ISCSI_SESSION_LOGGED_IN) FuzzPlatform::Fail("a login reported but not made");
    Run(port, /* write= */ false, 4096);
    Run(port, /* write= */ true, 16384);
  } else if (session.LoginState != ISCSI_SESSION_FRESH || session.Connection != nullptr) {
    FuzzPlatform::Fail("a failed login left its connection or its state");
  }
  TearDownSession(&session);
  if (session.Connection != nullptr || session.TaskActive) FuzzPlatform::Fail("a session left something");
  return 0;
}
