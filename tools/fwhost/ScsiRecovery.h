// The SCSI layer fwhost plays above the pass-thru interface, recovering as
// a firmware SCSI disk driver does: the driver below re-logs in after a
// failed command but hands the failure up, so this layer sends the command
// again through PassThru, a bounded number of times with a wait between on
// the platform's clock. Failures that will not change by asking again (a
// refused argument, ILLEGAL REQUEST) are not retried. Each failure that a
// retry recovered is kept and reported in one line.
#pragma once
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "uefi/protocol/ExtScsiPassThru.h"

namespace hosted {
class Platform;
}

namespace fwhost {

// A CHECK CONDITION's sense in words, as libiscsi's tools print it
// ("ILLEGAL_REQUEST / LOGICAL_UNIT_NOT_SUPPORTED"), then its codes.
std::string SenseText(UINT8 senseKey, UINT8 asc, UINT8 ascq);

// How a command ended, after any retries.
struct ScsiOutcome {
  EFI_STATUS status = EFI_SUCCESS;  // of PassThru; EFI_SUCCESS with a target status other than GOOD is a failure too
  UINT8 targetStatus = 0;
  UINT8 senseKey = 0, asc = 0, ascq = 0;  // when the target sent sense data
  UINT32 transferred = 0;                 // the packet's In/OutTransferLength
  unsigned retries = 0;

  bool Good() const { return status == EFI_SUCCESS && targetStatus == EFI_EXT_SCSI_STATUS_TARGET_GOOD; }
  // "EFI_DEVICE_ERROR", or for a target status "EFI_DEVICE_ERROR (target
  // status 0x02, sense key 0x5, ASC 0x24 ASCQ 0x00)".
  std::string StatusText() const;
  // Why, in plain words.
  std::string Cause() const;
};

// A failure that a retry recovered.
struct ScsiRecovered {
  std::string command;  // READ(10)
  UINT64 lba = 0;
  std::string status;   // of the first failed attempt, as ScsiOutcome::StatusText
  std::string cause;
  unsigned retries = 0;
  double seconds = 0;   // from the start of the first failed attempt to the good answer, on the platform's clock
};

class ScsiRecovery {
 public:
  // Retries after the first attempt, and the waits before them: 0.1 s,
  // doubled each time up to 1 s. Together they outlast a target that is
  // restarted (down for a second or two) and a re-login that waits the
  // target's DefaultTime2Wait first.
  static constexpr unsigned kMaxRetries = 10;
  static constexpr UINT64 kFirstWaitMicroseconds = 100000;
  static constexpr UINT64 kLongestWaitMicroseconds = 1000000;

  // `report` gets one line per recovered failure, led by "fwhost VERB: ".
  ScsiRecovery(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* passThru, UINT8* target, UINT64 lun, hosted::Platform& platform,
               std::ostream* report, std::string verb);

  // One command: `data` holds `length` bytes to write, or room for them to
  // be read. `name` and `lba` only name the command in reports.
  ScsiOutcome Run(const UINT8* cdb, UINT8 cdbLength, bool write, void* data, UINT32 length, const std::string& name,
                  UINT64 lba, UINT64 timeout = 300000000);

  const std::vector<ScsiRecovered>& Recovered() const { return recovered_; }
  // "recovered": N and "recoveries": [{...}] in a verb's JSON object.
  void AddJson(nlohmann::ordered_json& j) const;
  // The same as the text of those two fields: ,"recovered":N,"recoveries":[...]
  std::string JsonFields() const;

 private:
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* passThru_;
  UINT8* target_;
  UINT64 lun_;
  hosted::Platform& platform_;
  std::ostream* report_;
  std::string verb_;
  std::vector<ScsiRecovered> recovered_;
};

// READ(10)/WRITE(10) or their 16-byte forms for `blocks` blocks at `lba`;
// returns the CDB's length and names it.
UINT8 BuildReadWrite(bool write, bool sixteen, UINT64 lba, UINT32 blocks, UINT8 cdb[16], std::string& name);

// "1 failed command", "3 failed commands": how many recoveries a report
// counts.
inline std::string CommandsText(std::size_t failed) {
  return std::to_string(failed) + (failed == 1 ? " failed command" : " failed commands");
}

}  // namespace fwhost
