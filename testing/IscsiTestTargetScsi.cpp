// The test target in full feature phase: SCSI commands on a RAM disk per
// LUN, Data-In in bursts of MaxBurstLength, writes through immediate data,
// unsolicited Data-Out and R2Ts, and the checks of what the initiator sends.
#include <algorithm>
#include <cstring>

#include "testing/IscsiTestTargetConnection.h"

namespace hosted::testing {
namespace {

constexpr std::uint8_t kGood = 0x00;
constexpr std::uint8_t kCheckCondition = 0x02;
// A sense key, not a status: it goes into byte 2 of the sense data that travels with
// kCheckCondition.
constexpr std::uint8_t kIllegalRequest = 0x05;

// Fixed-format sense for a current error (0x70). Byte 7 counts the bytes after it, so the 8 bytes
// up to there plus 10 give the 18 allocated; a change of size has to change both.
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  std::vector<std::uint8_t> sense(18, 0);
  sense[0] = 0x70;
  sense[2] = key;
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

std::uint32_t Be32(const std::uint8_t* p) {
  // Each byte is widened before its shift: a plain byte is promoted to signed int, and 0x80 or
  // more shifted by 24 would not fit in it.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint64_t Be64(const std::uint8_t* p) { return std::uint64_t(Be32(p)) << 32 | Be32(p + 4); }
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  // Shifts by 24, 16, 8 and 0, so 999 (0x3e7) is stored as 00 00 03 e7.
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}
void PutBe64(std::uint8_t* p, std::uint64_t v) {
  PutBe32(p, std::uint32_t(v >> 32));
  PutBe32(p + 4, std::uint32_t(v));
}

// Single-level LUNs: peripheral (0x00) and flat (0x40) addressing.
std::optional<std::uint64_t> LunOf(const TargetPdu& pdu) {
  std::uint8_t method = pdu.header[8] >> 6;
  // A nonzero byte from 10 to 15 would address a deeper level, so such a LUN has no value here and
  // the caller treats it as unknown.
  for (int i = 10; i < 16; ++i) {
    if (pdu.header[i] != 0) return std::nullopt;
  }
  if (method == 0 && pdu.header[8] == 0) return pdu.header[9];
  // Six bits of byte 8 over all of byte 9 make a 14-bit number: 0x41 0x2c gives 0x12c, LUN 300.
  if (method == 1) return std::uint64_t(pdu.header[8] & 0x3f) << 8 | pdu.header[9];
  return std::nullopt;
}
// The inverse of LunOf, on the 8-byte field: LUNs under 256 take the peripheral form, larger ones
// the flat form. Only 14 bits fit, so a LUN has to stay under 16384 to come back unchanged from
// LunOf.
void PutLun(std::uint8_t* p, std::uint64_t lun) {
  std::memset(p, 0, 8);
  if (lun < 256) {
    p[1] = std::uint8_t(lun);
  } else {
    p[0] = std::uint8_t(0x40 | ((lun >> 8) & 0x3f));
    p[1] = std::uint8_t(lun);
  }
}

// Cuts or fills with spaces to exactly n characters, as the fixed-width INQUIRY text fields need;
// a longer text would push the next field out of place.
std::string Padded(const std::string& text, std::size_t n) {
  std::string out = text.substr(0, n);
  out.resize(n, ' ');
  return out;
}

}  // namespace

void IscsiTestTarget::Connection::RefreshWindow() {
  std::uint32_t window = Config().cmdWindow;
  // A window of 0 puts MaxCmdSN one below ExpCmdSN, which is how iSCSI says that no new command
  // may be sent. The arithmetic is unsigned, so it wraps at the end of the 32-bit range as serial
  // numbers do.
  maxCmdSN = expCmdSN + window - 1;
}

// StatSN, ExpCmdSN and MaxCmdSN of a PDU the target sends.
void IscsiTestTarget::Connection::Stamp(TargetPdu& pdu, bool carriesStatus) {
  RefreshWindow();
  // A PDU with status uses up a StatSN; one without shows the next number and leaves it for the
  // status to come. Callers that take a command number do so before stamping, so the ExpCmdSN sent
  // out already acknowledges it.
  pdu.Set32(iscsi_field::kStatSN, carriesStatus ? statSN++ : statSN);
  pdu.Set32(iscsi_field::kExpCmdSN, expCmdSN);
  pdu.Set32(iscsi_field::kMaxCmdSN, maxCmdSN);
}

void IscsiTestTarget::Connection::AdvanceCmdSN(const TargetPdu& command) {
  bool immediate = (command.header[0] & 0x40) != 0;
  std::uint32_t cmdSN = command.Get32(24);
  // An immediate command carries a CmdSN but does not use it up, so neither the order nor the
  // window is checked.
  if (immediate) return;
  if (cmdSN != expCmdSN) {
    Violation("CmdSN " + std::to_string(cmdSN) + " where " + std::to_string(expCmdSN) + " was due");
  }
  // The signed difference keeps the comparison right across the wrap: CmdSN 1 against a MaxCmdSN
  // of 0xffffffff gives 2, which is beyond the window, though 1 is the smaller number.
  if (std::int32_t(cmdSN - maxCmdSN) > 0) Violation("CmdSN " + std::to_string(cmdSN) + " beyond MaxCmdSN");
  // Counting goes on from the number received rather than the one due, so a single jump is noted
  // once and not again for each command after it.
  expCmdSN = cmdSN + 1;
}

// Dispatches one PDU by opcode. A write stays inside HandleCommand until its data is in, because
// RunWrite reads the Data-Out PDUs itself; this switch therefore sees only PDUs that arrive
// between commands.
void IscsiTestTarget::Connection::HandleFullFeature(const TargetPdu& pdu) {
  switch (pdu.Opcode()) {
    case iscsi_op::kScsiCommand:
      HandleCommand(pdu);
      return;
    case iscsi_op::kNopOut: {
      CheckExpStatSN(pdu);
      // The reserved tag marks a NOP-Out that answers a ping from the target. Replying to it would
      // start an endless exchange, so it is only handed on.
      if (pdu.Get32(iscsi_field::kInitiatorTaskTag) == 0xffffffff) {
        TakeNopOutAnswer(pdu);
        return;
      }
      TargetPdu nop;
      nop.header[0] = iscsi_op::kNopIn;
      nop.header[1] = 0x80;
      // Bytes 8 to 19 are the LUN and the Initiator Task Tag, by which the initiator matches the
      // answer to its ping.
      std::copy(pdu.header.begin() + 8, pdu.header.begin() + 20, nop.header.begin() + 8);
      // The reserved Target Transfer Tag says that this NOP-In wants no answer in turn.
      nop.Set32(iscsi_field::kTargetTransferTag, 0xffffffff);
      nop.data = pdu.data;
      Stamp(nop, true);
      (void)Emit(std::move(nop));
      return;
    }
    case iscsi_op::kLogoutRequest: {
      TargetPdu response;
      response.header[0] = iscsi_op::kLogoutResponse;
      response.header[1] = 0x80;
      response.Set32(iscsi_field::kInitiatorTaskTag, pdu.Get32(iscsi_field::kInitiatorTaskTag));
      // Has to come before Stamp, so that the response acknowledges the logout request's own
      // CmdSN.
      AdvanceCmdSN(pdu);
      Stamp(response, true);
      if (Emit(std::move(response))) Finish(PduEvent::Action::Close);
      return;
    }
    // Data-Out that belongs to a write is consumed by takeBurst in RunWrite, so one that gets here
    // has no write waiting for it.
    case iscsi_op::kDataOut:
      Violation("Data-Out for no write in progress");
      return;
    default: {
      Violation("unexpected opcode " + std::to_string(pdu.Opcode()));
      TargetPdu reject;
      reject.header[0] = iscsi_op::kReject;
      reject.header[1] = 0x80;
      reject.header[2] = 0x04;  // command not supported
      reject.Set32(iscsi_field::kInitiatorTaskTag, 0xffffffff);
      // A Reject returns the whole header of the PDU it refuses. That copy identifies the PDU,
      // since the task tag of the Reject itself is the reserved value.
      reject.data.assign(pdu.header.begin(), pdu.header.end());
      Stamp(reject, true);
      (void)Emit(std::move(reject));
    }
  }
}

// Takes one SCSI command from numbering to answer. The order decides who answers: first the test's
// hook, then a pending unit attention, then INQUIRY and REPORT LUNS, which work without a valid
// LUN, and last the commands that need a known unit. Data goes out through RunRead and comes in
// through RunWrite, and both send the status themselves.
void IscsiTestTarget::Connection::HandleCommand(const TargetPdu& command) {
  IscsiTargetConfig config = Config();
  CheckExpStatSN(command);
  AdvanceCmdSN(command);
  const std::uint8_t* cdb = command.header.data() + 32;
  std::uint8_t flags = command.Flags();
  bool reading = (flags & 0x40) != 0;
  bool writing = (flags & 0x20) != 0;
  // The Expected Data Transfer Length: how many bytes the initiator is ready to move, whatever the
  // CDB asks for. Residuals are counted against it.
  std::uint32_t expected = command.Get32(20);
  std::optional<std::uint64_t> lun = LunOf(command);
  bool known = lun && std::find(config.luns.begin(), config.luns.end(), *lun) != config.luns.end();
  if (!command.data.empty() && !writing) Violation("immediate data on a command that does not write");

  auto fail = [&](std::vector<std::uint8_t> sense) {
    if (writing) {
      // The write's data still has to be taken off the wire: nothing is
      // solicited, and the unsolicited part is read and dropped.
      ScsiVerdict verdict{0, kCheckCondition, sense, std::nullopt, {}};
      // The offset and length are placeholders: with a verdict given, RunWrite answers and returns
      // before it reaches the disk, so the substituted LUN 0 is not touched either.
      RunWrite(command, lun.value_or(0), ~std::uint64_t(0), 0, &verdict);
      return;
    }
    SendResponse(command, kCheckCondition, sense, expected, 0, 0);
  };
  auto reply = [&](std::vector<std::uint8_t> data) {
    // Without the R bit nothing can be sent. Emptying the data makes produced and expected both 0,
    // so no overflow is reported for it.
    if (!reading && !data.empty()) data.clear();
    RunRead(command, data, kGood, {});
  };

  std::uint8_t op = cdb[0];
  if (config.scsiHook) {
    // The hook sees the command before the LUN check and gets all ones for a LUN that could not be
    // decoded. An empty result lets the command run as usual; a verdict leaves a pending unit
    // attention pending.
    std::optional<ScsiVerdict> verdict = config.scsiHook(std::vector<std::uint8_t>(cdb, cdb + 16), lun.value_or(~0ull));
    if (verdict) {
      if (writing) {
        // The data is taken as for a failed write; the verdict answers it.
        RunWrite(command, lun.value_or(0), ~std::uint64_t(0), 0, &*verdict);
        return;
      }
      RunRead(command, reading ? verdict->data : std::vector<std::uint8_t>{}, verdict->status, verdict->sense,
              verdict->senseLength, verdict->response);
      return;
    }
  }
  bool attention = unitAttentionDue && config.unitAttentionAtLogin && op != 0x12 && op != 0xa0;
  // Cleared after `attention` has read it, so the condition is reported once, to the first command
  // other than INQUIRY or REPORT LUNS.
  if (op != 0x12 && op != 0xa0) unitAttentionDue = false;
  if (attention) {
    fail(FixedSense(0x06, 0x29, 0));  // power on, reset or bus device reset occurred
    return;
  }
  if (op == 0x12) {  // INQUIRY
    std::uint16_t allocation = std::uint16_t(cdb[3] << 8 | cdb[4]);
    std::vector<std::uint8_t> data;
    if ((cdb[1] & 1) != 0) {
      std::uint8_t page = cdb[2];
      std::string serial = "FWTEST" + std::to_string(lun.value_or(0));
      if (page == 0x00) {
        data = {0, 0x00, 0, 3, 0x00, 0x80, 0x83};
      } else if (page == 0x80) {
        data = {0, 0x80, 0, std::uint8_t(serial.size())};
        data.insert(data.end(), serial.begin(), serial.end());
      } else if (page == 0x83) {
        // One T10 vendor identification descriptor.
        std::string id = Padded("FWTEST", 8) + serial;
        // The designator is text (0x02) of the T10 vendor type (0x01). For LUN 0 the serial has 7
        // characters and the id 8 + 7 = 15, so the descriptor length is 15 and the page length 4 +
        // 15 = 19.
        data = {0, 0x83, 0, std::uint8_t(4 + id.size()), 0x02, 0x01, 0x00, std::uint8_t(id.size())};
        data.insert(data.end(), id.begin(), id.end());
      } else {
        SendResponse(command, kCheckCondition, FixedSense(kIllegalRequest, 0x24, 0), expected, 0, 0);
        return;
      }
      // 0x7f says that no unit is present. INQUIRY succeeds even then, and the byte is set before
      // the cut to the allocation length, while data[0] surely exists.
      if (!known) data[0] = 0x7f;
    } else {
      data.assign(36, 0);
      data[0] = known ? 0x00 : 0x7f;  // direct access, or no unit here
      data[2] = 0x05;                 // SPC-3
      data[3] = 0x02;
      // Counts the bytes after this one: 36 - 5 = 31. It keeps that value when a short allocation
      // length cuts the answer.
      data[4] = 31;
      data[7] = 0x02;  // command queuing
      std::string text = Padded("FWTEST", 8) + Padded("RAM DISK", 16) + Padded("0001", 4);
      std::memcpy(data.data() + 8, text.data(), text.size());
    }
    if (data.size() > allocation) data.resize(allocation);
    reply(data);
    return;
  }
  if (op == 0xa0) {  // REPORT LUNS
    std::uint32_t allocation = Be32(cdb + 6);
    std::vector<std::uint8_t> data(8 + 8 * config.luns.size(), 0);
    // The full list length is stored before the cut, so an initiator with a small buffer learns
    // how much to ask for. Two LUNs give 16 here and 24 bytes in all.
    PutBe32(data.data(), std::uint32_t(8 * config.luns.size()));
    for (std::size_t i = 0; i < config.luns.size(); ++i) PutLun(data.data() + 8 + 8 * i, config.luns[i]);
    if (data.size() > allocation) data.resize(allocation);
    reply(data);
    return;
  }
  // Placed after INQUIRY and REPORT LUNS, because an initiator uses those two to find out which
  // units exist.
  if (!known) {
    fail(FixedSense(kIllegalRequest, 0x25, 0));  // logical unit not supported
    return;
  }
  std::uint64_t blocks = config.blockCount;
  std::uint32_t blockSize = config.blockSize;
  switch (op) {
    case 0x00:  // TEST UNIT READY
      reply({});
      return;
    case 0x03: {  // REQUEST SENSE
      std::vector<std::uint8_t> data = FixedSense(0, 0, 0);
      if (data.size() > cdb[4]) data.resize(cdb[4]);
      reply(data);
      return;
    }
    case 0x25: {  // READ CAPACITY (10)
      std::vector<std::uint8_t> data(8);
      std::uint64_t last = blocks - 1;
      // The address of the last block, not the count: 1000 blocks give 999. A larger address than
      // 32 bits hold is reported as 0xffffffff, which tells the initiator to use READ CAPACITY
      // (16).
      PutBe32(data.data(), last > 0xffffffff ? 0xffffffff : std::uint32_t(last));
      PutBe32(data.data() + 4, blockSize);
      reply(data);
      return;
    }
    case 0x9e: {  // SERVICE ACTION IN (16)
      // Only the service action for READ CAPACITY (16) is served; another one leaves the switch
      // and is refused like an unknown opcode.
      if ((cdb[1] & 0x1f) != 0x10) break;
      std::vector<std::uint8_t> data(32, 0);
      PutBe64(data.data(), blocks - 1);
      PutBe32(data.data() + 8, blockSize);
      std::uint32_t allocation = Be32(cdb + 10);
      if (data.size() > allocation) data.resize(allocation);
      reply(data);
      return;
    }
    case 0x28:
    case 0x88:
    case 0x2a:
    case 0x8a: {
      bool ten = op == 0x28 || op == 0x2a;
      std::uint64_t lba = ten ? Be32(cdb + 2) : Be64(cdb + 2);
      std::uint32_t count = ten ? std::uint32_t(cdb[7] << 8 | cdb[8]) : Be32(cdb + 10);
      bool isRead = op == 0x28 || op == 0x88;
      // Written as a subtraction because lba + count could wrap with a 64-bit LBA. With 1000
      // blocks, LBA 999 and count 2 fail since 2 > 1, while LBA 1000 with count 0 passes.
      if (lba > blocks || count > blocks - lba) {
        fail(FixedSense(kIllegalRequest, 0x21, 0));  // LBA out of range
        return;
      }
      std::uint64_t bytes = std::uint64_t(count) * blockSize;
      // RunRead and RunWrite count bytes in 32 bits, so a longer transfer is refused before the
      // value is narrowed.
      if (bytes > 0xffffffffu) {
        fail(FixedSense(kIllegalRequest, 0x24, 0));
        return;
      }
      std::uint64_t offset = lba * blockSize;
      if (isRead) {
        if (!reading && count > 0) Violation("READ without the R bit");
        std::vector<std::uint8_t> data;
        {
          // The blocks are copied out under the lock and sent after it is released, so a slow
          // initiator does not hold up others that need the mutex.
          std::lock_guard<std::mutex> lock(target.mutex_);
          const auto& disk = target.disks_[*lun];
          data.assign(disk.begin() + std::ptrdiff_t(offset), disk.begin() + std::ptrdiff_t(offset + bytes));
        }
        RunRead(command, data, kGood, {});
      } else {
        if (!writing && count > 0) Violation("WRITE without the W bit");
        RunWrite(command, *lun, offset, std::uint32_t(bytes), nullptr);
      }
      return;
    }
    default:
      break;
  }
  fail(FixedSense(kIllegalRequest, 0x20, 0));  // invalid command operation code
}

void IscsiTestTarget::Connection::SendResponse(const TargetPdu& command, std::uint8_t status,
                                               const std::vector<std::uint8_t>& sense, std::uint32_t expected,
                                               std::uint32_t transferred, std::uint32_t dataSN,
                                               std::optional<std::uint16_t> senseLength, std::uint8_t responseCode) {
  TargetPdu response;
  response.header[0] = iscsi_op::kScsiResponse;
  std::uint8_t flags = 0x80;
  // `transferred` is what the command had to move, not what went over the wire. With 512 expected
  // and 100 produced the U bit and a residual of 412 are set; with more produced than expected it
  // is the O bit and the excess.
  if (transferred > expected) {
    flags |= 0x04;
    response.Set32(iscsi_field::kResidualCount, transferred - expected);
  } else if (transferred < expected) {
    flags |= 0x02;
    response.Set32(iscsi_field::kResidualCount, expected - transferred);
  }
  response.header[1] = flags;
  response.Set32(iscsi_field::kInitiatorTaskTag, command.Get32(iscsi_field::kInitiatorTaskTag));
  response.Set32(iscsi_field::kDataSN, dataSN);  // ExpDataSN
  response.SetSense(status, sense, senseLength);
  response.header[2] = responseCode;
  Stamp(response, true);
  (void)Emit(std::move(response));
}

// Data-In of `data` (what the command produced; the initiator asked for
// `expected` bytes): PDUs of at most the initiator's receive limit, bursts of
// at most MaxBurstLength, the status in the last PDU when it is good.
void IscsiTestTarget::Connection::RunRead(const TargetPdu& command, const std::vector<std::uint8_t>& data,
                                          std::uint8_t status, const std::vector<std::uint8_t>& sense,
                                          std::optional<std::uint16_t> senseLength, std::uint8_t response) {
  IscsiTargetConfig config = Config();
  std::uint32_t expected = command.Get32(20);
  if ((command.Flags() & 0x40) == 0) expected = 0;
  std::uint32_t produced = std::uint32_t(data.size());
  std::uint32_t sending = std::min(produced, expected);
  std::uint32_t dataSN = 0;
  // At least 1 here and for the burst, so that the loop below advances even if a limit is zero.
  std::uint32_t segment = std::max<std::uint32_t>(initiatorMaxRecv, 1);
  std::uint32_t burst = std::max<std::uint32_t>(maxBurstLength, 1);
  // A Data-In PDU has room for a status but not for sense data or a response code, so anything
  // beyond a plain good status needs a SCSI Response of its own.
  bool collapse = config.statusInDataIn && status == kGood && sense.empty() && !senseLength && response == 0;
  std::uint32_t offset = 0;
  std::uint32_t burstUsed = 0;
  while (offset < sending) {
    // The smallest of three limits. 614400 bytes in segments of 65536 and bursts of 262144 make
    // ten PDUs, with F on the fourth, the eighth and the tenth.
    std::uint32_t n = std::min({segment, sending - offset, burst - burstUsed});
    bool lastOfAll = offset + n == sending;
    bool lastOfBurst = lastOfAll || burstUsed + n == burst;
    TargetPdu in;
    in.header[0] = iscsi_op::kDataIn;
    std::uint8_t flags = lastOfBurst ? 0x80 : 0;
    std::copy(command.header.begin() + 8, command.header.begin() + 16, in.header.begin() + 8);
    in.Set32(iscsi_field::kInitiatorTaskTag, command.Get32(iscsi_field::kInitiatorTaskTag));
    in.Set32(iscsi_field::kTargetTransferTag, 0xffffffff);
    in.Set32(iscsi_field::kDataSN, dataSN++);
    in.Set32(iscsi_field::kBufferOffset, offset);
    in.data.assign(data.begin() + offset, data.begin() + offset + n);
    bool withStatus = lastOfAll && collapse;
    if (withStatus) {
      flags |= 0x01;
      in.header[3] = status;
      if (produced > expected) {
        flags |= 0x04;
        in.Set32(iscsi_field::kResidualCount, produced - expected);
      } else if (produced < expected) {
        flags |= 0x02;
        in.Set32(iscsi_field::kResidualCount, expected - produced);
      }
    }
    in.header[1] = flags;
    // StatSN moves on only with the PDU that carries the status.
    Stamp(in, withStatus);
    if (!Emit(std::move(in))) return;
    offset += n;
    burstUsed = lastOfBurst ? 0 : burstUsed + n;
    if (withStatus) return;
  }
  // Reached when the status could not travel with the data, or when there was no data to carry it.
  // dataSN now equals the number of Data-In PDUs sent, which lets the initiator notice a lost one.
  SendResponse(command, status, sense, expected, produced, dataSN, senseLength, response);
}

// Takes a write's data: the immediate part, the unsolicited burst, then
// R2Ts one at a time for the rest. `needed` bytes go to the disk at
// `offset`; with a `failure` the data already on its way is taken and
// dropped, nothing is solicited and the failure answers the command.
void IscsiTestTarget::Connection::RunWrite(const TargetPdu& command, std::uint64_t lun, std::uint64_t offset,
                                           std::uint32_t needed, const ScsiVerdict* failure) {
  bool failed = failure != nullptr;
  std::uint32_t expected = (command.Flags() & 0x20) != 0 ? command.Get32(20) : 0;
  std::uint32_t itt = command.Get32(iscsi_field::kInitiatorTaskTag);
  // The write is collected here and copied to the disk only once complete; `filled` records byte
  // by byte what has arrived.
  std::vector<std::uint8_t> buffer(expected, 0);
  std::vector<bool> filled(expected, false);
  std::uint32_t received = 0;

  auto place = [&](std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
    // Added in 64 bits, since a Buffer Offset near the top of the 32-bit range could wrap past the
    // check. Data outside the buffer is dropped and not counted in `received`.
    if (std::uint64_t(at) + bytes.size() > expected) {
      Violation("data beyond the Expected Data Transfer Length");
      return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (filled[at + i]) Violation("a byte of data sent twice");
      filled[at + i] = true;
      buffer[at + i] = bytes[i];
    }
    received += std::uint32_t(bytes.size());
  };

  std::uint32_t immediate = std::uint32_t(command.data.size());
  if (immediate > 0) {
    if (!immediateData) Violation("immediate data when ImmediateData is No");
    if (immediate > firstBurstLength) Violation("immediate data beyond FirstBurstLength");
    place(0, command.data);
  }
  // The unsolicited burst, when the command says one follows.
  std::uint32_t unsolicitedEnd = std::min(firstBurstLength, expected);
  // A clear F bit on the command announces Data-Out that follows without an R2T.
  bool unsolicited = (command.Flags() & 0x80) == 0;
  if (unsolicited && initialR2T) Violation("F clear on a write while InitialR2T is Yes");
  if (unsolicited && immediate >= unsolicitedEnd) {
    // Nothing more may come unasked: waiting for it would wait forever.
    Violation("F clear on a write whose first burst is already complete");
    unsolicited = false;
  }

  // Reads Data-Out of one burst (TTT `ttt`, from `start`, up to `length`
  // bytes) until F; false when the connection is over.
  auto takeBurst = [&](std::uint32_t ttt, std::uint32_t start, std::uint32_t length) {
    // DataSN starts at 0 in each burst, while the offset goes on from where the burst begins.
    std::uint32_t nextSN = 0;
    std::uint32_t nextOffset = start;
    std::uint32_t got = 0;
    for (;;) {
      TargetPdu pdu;
      bool handle = true;
      if (!Next(pdu, handle)) return false;
      if (!handle || silent) continue;
      if (pdu.Opcode() != iscsi_op::kDataOut) {
        Violation("opcode " + std::to_string(pdu.Opcode()) + " while a write's data was due");
        // A login request cannot belong to a running write, so the wait for data ends here; other
        // unexpected PDUs are noted and skipped.
        if (pdu.Opcode() == iscsi_op::kLoginRequest) return false;
        continue;
      }
      CheckExpStatSN(pdu);
      if (pdu.Get32(iscsi_field::kInitiatorTaskTag) != itt) Violation("Data-Out with another task's tag");
      if (pdu.Get32(iscsi_field::kTargetTransferTag) != ttt) Violation("Data-Out with the wrong Target Transfer Tag");
      if (pdu.Get32(iscsi_field::kDataSN) != nextSN) Violation("Data-Out DataSN out of order");
      std::uint32_t at = pdu.Get32(iscsi_field::kBufferOffset);
      if (at != nextOffset) Violation("Data-Out Buffer Offset out of order");
      if (pdu.data.empty() && (pdu.Flags() & 0x80) == 0) Violation("empty Data-Out");
      got += std::uint32_t(pdu.data.size());
      if (got > length) Violation("a burst longer than asked for");
      place(at, pdu.data);
      ++nextSN;
      // Follows the offset actually used, so one jump is noted once and not for each later PDU.
      nextOffset = at + std::uint32_t(pdu.data.size());
      if ((pdu.Flags() & 0x80) != 0) {
        // Only a solicited burst is held to its length here. For the unsolicited one the caller
        // compares the total with unsolicitedEnd.
        if (ttt != 0xffffffff && got != length) Violation("a burst shorter than asked for");
        return true;
      }
    }
  };

  if (unsolicited) {
    if (!takeBurst(0xffffffff, immediate, unsolicitedEnd > immediate ? unsolicitedEnd - immediate : 0)) return;
    if (received != unsolicitedEnd) Violation("unsolicited data that ends short of FirstBurstLength");
  }

  // For a failure this is just what has arrived, so data received in order leaves no gap and the
  // loop ends before its first R2T.
  std::uint32_t wanted = failed ? received : std::min(needed, expected);
  std::uint32_t r2tSN = 0;
  int emptyR2Ts = 0;
  while (!broken) {
    // The first byte still missing below `wanted`.
    std::uint32_t start = 0;
    while (start < wanted && filled[start]) ++start;
    if (start >= wanted) break;
    std::uint32_t length = std::min(maxBurstLength, wanted - start);
    TargetPdu r2t;
    r2t.header[0] = iscsi_op::kR2T;
    r2t.header[1] = 0x80;
    std::copy(command.header.begin() + 8, command.header.begin() + 16, r2t.header.begin() + 8);
    r2t.Set32(iscsi_field::kInitiatorTaskTag, itt);
    std::uint32_t ttt;
    {
      std::lock_guard<std::mutex> lock(target.mutex_);
      // The tag counter is shared by the target's connections, hence the lock.
      ttt = target.nextTransferTag_++;
    }
    r2t.Set32(iscsi_field::kTargetTransferTag, ttt);
    // An R2T carries its R2TSN in this field. It counts through the whole command, and its final
    // value goes into the response as the number of R2Ts sent.
    r2t.Set32(iscsi_field::kDataSN, r2tSN++);
    r2t.Set32(iscsi_field::kBufferOffset, start);
    r2t.Set32(iscsi_field::kDesiredLength, length);
    Stamp(r2t, false);
    // A rule may have moved the R2T: the burst is taken as it went out.
    TargetPdu sent = r2t;
    std::uint32_t before = received;
    if (!Emit(std::move(r2t), &sent)) return;
    if (silent) return;
    // An R2T a rule emptied solicits nothing: ask again, a bounded number of
    // times, for an initiator that lets it pass.
    if (sent.Get32(iscsi_field::kDesiredLength) == 0) {
      if (++emptyR2Ts > 64) {
        Violation("64 empty R2Ts in a row let pass");
        Finish(PduEvent::Action::Close);
        return;
      }
      continue;
    }
    emptyR2Ts = 0;
    // Uses the tag, offset and length from `sent`, because the initiator can only obey the R2T
    // that went out.
    if (!takeBurst(sent.Get32(iscsi_field::kTargetTransferTag), sent.Get32(iscsi_field::kBufferOffset),
                   sent.Get32(iscsi_field::kDesiredLength))) {
      return;
    }
    if (received == before) break;  // nothing came: asking again would loop
  }
  if (broken) return;
  if (failed) {
    SendResponse(command, failure->status, failure->sense, expected, 0, r2tSN, failure->senseLength,
                 failure->response);
    return;
  }
  // A write whose data did not all arrive changes nothing and says so,
  // rather than putting zeros where the missing bytes belong.
  std::uint32_t n = std::min(needed, expected);
  if (std::find(filled.begin(), filled.begin() + n, false) != filled.begin() + n) {
    Violation("a write whose data never all arrived");
    SendResponse(command, kCheckCondition, FixedSense(0x0b, 0x0c, 0x00), expected, 0, r2tSN);  // write error
    return;
  }
  {
    std::lock_guard<std::mutex> lock(target.mutex_);
    auto& disk = target.disks_[lun];
    // Only n bytes exist when the initiator offers less than the CDB asks for. A CDB for 4096
    // bytes with 2048 expected stores 2048, and the response reports an overflow of 2048.
    if (offset + n <= disk.size()) std::memcpy(disk.data() + offset, buffer.data(), n);
  }
  SendResponse(command, kGood, {}, expected, needed, r2tSN);
}

}  // namespace hosted::testing
