/*
 * Sends SCSI commands through the pass-through protocol and repeats those whose failure may pass.
 * Run sends the command, Judge sorts the answer, and the loop then stops, sends again at once or
 * waits first. A command that succeeds after at least one wait is kept in recovered_, written as a
 * line to the report stream if there is one, and later put out by AddJson or JsonFields.
 * BuildReadWrite makes the read and write commands, and the names it gives them decide whether
 * Run's line mentions an LBA.
 */
#include "tools/fwhost/ScsiRecovery.h"

#include <cstdio>
#include <cstring>

#include "platform/Platform.h"
#include "platform/core/Clock.h"
#include "tools/fwhost/IscsiBoot.h"
#include "tools/fwhost/JsonReport.h"

namespace fwhost {
namespace {

constexpr UINT8 kSenseNotReady = 0x2;
constexpr UINT8 kSenseUnitAttention = 0x6;
constexpr UINT8 kSenseAbortedCommand = 0xB;
constexpr UINT8 kStatusBusy = 0x08;
constexpr UINT8 kStatusTaskSetFull = 0x28;
constexpr UINT8 kAscMediumNotPresent = 0x3A;

// Done means that sending again would not help; it covers final failures as well as success, so
// the caller still has to look at the outcome.
enum class Next { Done, RetryAtOnce, RetryAfterWait };

// What a firmware disk driver does with an answer.
Next Judge(const ScsiOutcome& o) {
  if (o.Good()) return Next::Done;
  if (o.status != EFI_SUCCESS) {
    // The caller's own mistakes and a buffer that does not fit stay what
    // they are however often they are sent.
    if (o.status == EFI_INVALID_PARAMETER || o.status == EFI_UNSUPPORTED || o.status == EFI_BAD_BUFFER_SIZE) {
      return Next::Done;
    }
    return Next::RetryAfterWait;
  }
  if (o.targetStatus == kStatusBusy || o.targetStatus == kStatusTaskSetFull) return Next::RetryAfterWait;
  // Only CHECK CONDITION comes with sense data worth judging; other target statuses, apart from
  // the two above, are final.
  if (o.targetStatus != EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) return Next::Done;
  switch (o.senseKey) {
    case kSenseUnitAttention:
      // The target says something changed (a power-on, a reset, a new
      // nexus after a re-login); the command itself was not run.
      return Next::RetryAtOnce;
    case kSenseNotReady:
      // Waiting does not bring a missing medium back, but a unit that is still becoming ready (ASC
      // 0x04, ASCQ 0x01) may answer on a later try.
      return o.asc == kAscMediumNotPresent ? Next::Done : Next::RetryAfterWait;
    case kSenseAbortedCommand:
      return Next::RetryAfterWait;
    default:
      return Next::Done;
  }
}

const char* SenseKeyName(UINT8 key) {
  static const char* const kNames[16] = {
      "NO_SENSE",        "RECOVERED_ERROR", "NOT_READY",       "MEDIUM_ERROR",  "HARDWARE_ERROR",  "ILLEGAL_REQUEST",
      "UNIT_ATTENTION",  "DATA_PROTECT",    "BLANK_CHECK",     "VENDOR_SPECIFIC", "COPY_ABORTED",  "ABORTED_COMMAND",
      "RESERVED_0xC",    "VOLUME_OVERFLOW", "MISCOMPARE",      "COMPLETED"};
  // The mask keeps the index within the 16 names whatever the upper bits hold.
  return kNames[key & 0xF];
}

// The additional sense codes a disk read meets, by ASC and ASCQ.
const char* AdditionalSenseName(UINT8 asc, UINT8 ascq) {
  struct Name {
    UINT16 code;
    const char* name;
  };
  static const Name kNames[] = {
      {0x0000, "NO_ADDITIONAL_SENSE_INFORMATION"},
      {0x0400, "LOGICAL_UNIT_NOT_READY_CAUSE_NOT_REPORTABLE"},
      {0x0401, "LOGICAL_UNIT_IS_IN_PROCESS_OF_BECOMING_READY"},
      {0x0402, "LOGICAL_UNIT_NOT_READY_INITIALIZING_COMMAND_REQUIRED"},
      {0x0403, "LOGICAL_UNIT_NOT_READY_MANUAL_INTERVENTION_REQUIRED"},
      {0x0C00, "WRITE_ERROR"},
      {0x1100, "UNRECOVERED_READ_ERROR"},
      {0x1A00, "PARAMETER_LIST_LENGTH_ERROR"},
      {0x2000, "INVALID_OPERATION_CODE"},
      {0x2100, "LBA_OUT_OF_RANGE"},
      {0x2400, "INVALID_FIELD_IN_CDB"},
      {0x2500, "LOGICAL_UNIT_NOT_SUPPORTED"},
      {0x2600, "INVALID_FIELD_IN_PARAMETER_LIST"},
      {0x2700, "WRITE_PROTECTED"},
      {0x2800, "NOT_READY_TO_READY_CHANGE"},
      {0x2900, "POWER_ON_RESET_OR_BUS_DEVICE_RESET_OCCURRED"},
      {0x2A01, "MODE_PARAMETERS_CHANGED"},
      {0x2A09, "CAPACITY_DATA_HAS_CHANGED"},
      {0x3A00, "MEDIUM_NOT_PRESENT"},
      {0x3F0E, "REPORTED_LUNS_DATA_HAS_CHANGED"},
  };
  const UINT16 code = UINT16((asc << 8) | ascq);
  for (const Name& n : kNames) {
    if (n.code == code) return n.name;
  }
  return nullptr;
}

std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", s);
  return b;
}

}  // namespace

// Key 0x6 with ASC 0x29 and ASCQ 0x00 gives "UNIT_ATTENTION /
// POWER_ON_RESET_OR_BUS_DEVICE_RESET_OCCURRED (sense key 0x6, ASC 0x29 ASCQ 0x00)". A pair without
// a name shows "ASC/ASCQ" in its place, and the numbers still identify it.
std::string SenseText(UINT8 senseKey, UINT8 asc, UINT8 ascq) {
  char codes[64];
  std::snprintf(codes, sizeof codes, "sense key 0x%X, ASC 0x%02X ASCQ 0x%02X", senseKey & 0xF, asc, ascq);
  const char* additional = AdditionalSenseName(asc, ascq);
  return std::string(SenseKeyName(senseKey)) + " / " + (additional != nullptr ? additional : "ASC/ASCQ") + " (" +
         codes + ")";
}

// A command that was delivered but refused by the target has status EFI_SUCCESS, so it is named
// EFI_DEVICE_ERROR here. That puts an EFI_ name in the text, which is what WithJsonReport searches
// a message for. Meant for failures: a good outcome would read as target status 0x00.
std::string ScsiOutcome::StatusText() const {
  if (status != EFI_SUCCESS) return EfiStatusName(status);
  char detail[96];
  if (targetStatus == EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) {
    return "EFI_DEVICE_ERROR (CHECK CONDITION: " + SenseText(senseKey, asc, ascq) + ")";
  } else {
    std::snprintf(detail, sizeof detail, "EFI_DEVICE_ERROR (target status 0x%02X)", targetStatus);
  }
  return detail;
}

// The tests follow Judge's order, protocol status before target status, because targetStatus is
// set to 0 when the command did not get through. The last line is reached only with EFI_SUCCESS
// and a target status not named above.
std::string ScsiOutcome::Cause() const {
  if (status == EFI_DEVICE_ERROR) return "no session: the driver could not log in again";
  if (status == EFI_CONNECTION_FIN) return "the target closed the connection";
  if (status == EFI_CONNECTION_RESET) return "the connection was reset";
  if (status == EFI_CONNECTION_REFUSED) return "the target refused the connection";
  if (status == EFI_ABORTED) return "the connection was aborted";
  if (status == EFI_TIMEOUT) return "no answer in time";
  if (status == EFI_PROTOCOL_ERROR) return "the target broke the iSCSI protocol";
  if (status == EFI_NOT_READY) return "the target's command window was closed";
  if (status != EFI_SUCCESS) return "the command failed";
  if (targetStatus == kStatusBusy) return "the target was busy";
  if (targetStatus == kStatusTaskSetFull) return "the target's task set was full";
  if (targetStatus == EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION) return "the target reported a CHECK CONDITION";
  return "the target did not complete the command";
}

ScsiRecovery::ScsiRecovery(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* passThru, UINT8* target, UINT64 lun,
                           hosted::Platform& platform, std::ostream* report, std::string verb)
    : passThru_(passThru), target_(target), lun_(lun), platform_(platform), report_(report), verb_(std::move(verb)) {}

ScsiOutcome ScsiRecovery::Run(const UINT8* cdb, UINT8 cdbLength, bool write, void* data, UINT32 length,
                              const std::string& name, UINT64 lba, UINT64 timeout) {
  UINT8 command[16] = {};
  // The packet takes a non-const pointer, so the caller's bytes are copied once and the same copy
  // serves every attempt.
  std::memcpy(command, cdb, cdbLength < sizeof command ? cdbLength : sizeof command);
  UINT8 sense[96];
  ScsiOutcome first;  // the first failure that needed a wait
  bool failed = false;
  UINT64 failedAt = 0;
  UINT64 wait = kFirstWaitMicroseconds;
  ScsiOutcome o;
  // attempt counts the retries, not the sends: the first send is 0, and the loop ends after
  // kMaxRetries further ones.
  for (unsigned attempt = 0;; ++attempt) {
    std::memset(sense, 0, sizeof sense);
    // The packet is built anew each time because PassThru writes the actual lengths back into it.
    // Reusing it would offer the next attempt a shortened sense buffer or transfer.
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet = {};
    packet.Timeout = timeout;
    packet.Cdb = command;
    packet.CdbLength = cdbLength;
    packet.SenseData = sense;
    packet.SenseDataLength = sizeof sense;
    if (write) {
      packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
      packet.OutDataBuffer = length != 0 ? data : nullptr;
      packet.OutTransferLength = length;
    } else {
      packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
      packet.InDataBuffer = length != 0 ? data : nullptr;
      packet.InTransferLength = length;
    }
    o = {};
    o.retries = attempt;
    const UINT64 sentAt = platform_.clock().Now();
    o.status = passThru_->PassThru(passThru_, target_, lun_, &packet, nullptr);
    // The target status has a meaning only when the protocol call succeeded; otherwise 0 replaces
    // whatever the packet holds.
    o.targetStatus = o.status == EFI_SUCCESS ? packet.TargetStatus : 0;
    // In fixed-format sense data the key is the low half of byte 2, with ASC in byte 12 and ASCQ
    // in byte 13. Reading all three therefore needs 14 bytes, and the key alone needs 3; with
    // less, they stay at their defaults.
    if (o.status == EFI_SUCCESS && packet.SenseDataLength >= 14) {
      o.senseKey = sense[2] & 0x0F;
      o.asc = sense[12];
      o.ascq = sense[13];
    } else if (o.status == EFI_SUCCESS && packet.SenseDataLength >= 3) {
      o.senseKey = sense[2] & 0x0F;
    }
    o.transferred = write ? packet.OutTransferLength : packet.InTransferLength;

    const Next next = Judge(o);
    // On the last attempt the loop ends even if Judge asks for more, and o keeps that final
    // failure for the caller.
    if (next == Next::Done || attempt == kMaxRetries) break;
    // A unit attention on its own is the target's news, not a failure
    // (every fresh login meets one); it counts as part of a recovery that
    // is already under way.
    if (next == Next::RetryAfterWait) {
      if (!failed) {
        failed = true;
        first = o;
        // The failed attempt's own time counts: the driver's re-login
        // inside it may have waited for the target.
        failedAt = sentAt;
      }
      (void)platform_.BootServices()->Stall(UINTN(wait));
      // The wait doubles after each failure up to the cap. An immediate retry for a unit attention
      // neither waits nor lengthens the next wait.
      wait = wait * 2 > kLongestWaitMicroseconds ? kLongestWaitMicroseconds : wait * 2;
    }
  }
  // A command that never succeeds is not listed as recovered; its failure reaches the caller
  // through the returned outcome alone.
  if (failed && o.Good()) {
    ScsiRecovered r;
    r.command = name;
    r.lba = lba;
    r.status = first.StatusText();
    r.cause = first.Cause();
    // This counts all repeats of the command, including those sent at once for a unit attention,
    // while status and cause describe the first failure that needed a wait.
    r.retries = o.retries;
    // The clock counts in units of 100 ns, so a difference of 25000000 becomes 2.5 seconds.
    r.seconds = double(platform_.clock().Now() - failedAt) / 1e7;
    recovered_.push_back(r);
    if (report_ != nullptr) {
      // Only reads and writes have an LBA worth naming.
      const bool blocks = r.command.rfind("READ(", 0) == 0 || r.command.rfind("WRITE(", 0) == 0;
      *report_ << "fwhost " << verb_ << ": " << r.command << (blocks ? " of LBA " + std::to_string(r.lba) : "")
               << " failed: " << r.status << " ("
               << r.cause << "); recovered after " << r.retries << (r.retries == 1 ? " retry" : " retries") << " in "
               << Seconds(r.seconds) << " s\n";
    }
  }
  return o;
}

// Both fields are written even when nothing was recovered, as 0 and an empty array, so a reader
// need not test for them.
void ScsiRecovery::AddJson(nlohmann::ordered_json& j) const {
  j["recovered"] = recovered_.size();
  j["recoveries"] = nlohmann::ordered_json::array();
  for (const ScsiRecovered& r : recovered_) {
    j["recoveries"].push_back({{"command", r.command},
                               {"lba", r.lba},
                               {"status", r.status},
                               {"cause", r.cause},
                               {"retries", r.retries},
                               {"seconds", Rounded(r.seconds, 1)}});
  }
}

std::string ScsiRecovery::JsonFields() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  AddJson(j);
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Cutting off the braces and putting a comma in front makes the fields fit into an object
  // written by hand: {"recovered":0,"recoveries":[]} becomes ,"recovered":0,"recoveries":[]. The
  // caller's object must already hold a field before them.
  return "," + text.substr(1, text.size() - 2);
}

// The buffer must have 16 bytes even for the ten-byte form, since all of them are cleared; the
// return value is the length to send. The ten-byte form keeps only 32 bits of lba and 16 bits of
// blocks, so the caller has to choose sixteen for anything larger.
UINT8 BuildReadWrite(bool write, bool sixteen, UINT64 lba, UINT32 blocks, UINT8 cdb[16], std::string& name) {
  std::memset(cdb, 0, 16);
  if (sixteen) {
    cdb[0] = write ? 0x8A : 0x88;
    // SCSI fields are big-endian, so the highest byte goes first: the shift runs from 56 at cdb[2]
    // down to 0 at cdb[9].
    for (int i = 0; i < 8; ++i) cdb[2 + i] = UINT8(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) cdb[10 + i] = UINT8(blocks >> (24 - 8 * i));
  } else {
    cdb[0] = write ? 0x2A : 0x28;
    for (int i = 0; i < 4; ++i) cdb[2 + i] = UINT8(lba >> (24 - 8 * i));
    // The ten-byte form has just two bytes for the count: 264 blocks, 0x0108, are stored as 0x01
    // and 0x08.
    cdb[7] = UINT8(blocks >> 8);
    cdb[8] = UINT8(blocks);
  }
  // Run looks for the prefix "READ(" or "WRITE(" to decide whether to print the LBA, so a change
  // of wording here has to be made there too.
  name = std::string(write ? "WRITE" : "READ") + (sixteen ? "(16)" : "(10)");
  return sixteen ? 16 : 10;
}

}  // namespace fwhost
