// fwhost iscsi-boot: a hosted machine with one network port that boots
// from an iSCSI target as the firmware would, and says whether it could.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "uefi/protocol/ExtScsiPassThru.h"

namespace hosted {
class Platform;
}

namespace fwhost {

class ScsiRecovery;

// args[0] is the verb. The exit status: 0 booted, 1 failed (one line on
// err naming the EFI status), 2 a usage error.
int IscsiBoot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The machines iscsi-boot makes run on the host's clock. A test of a
// time-out that no peer takes part in runs them on the virtual clock,
// which jumps to the next deadline when nothing else can happen.
void UseVirtualClockForTests(bool on);

// A status's name, the network ones a session meets included.
std::string EfiStatusName(EFI_STATUS status);

// The LUN of a booted machine, for verbs that drive it themselves: the
// pass-thru interface with the target and LUN the SCSI stack found, the
// LUN's capacity, the negotiated values, the platform (its pool, its
// clock) and the SCSI layer that sends commands with the firmware's retries.
struct BootedLun {
  hosted::Platform* platform = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* passThru = nullptr;
  const UINT8* target = nullptr;  // TARGET_MAX_BYTES
  UINT64 lun = 0;
  UINT64 blocks = 0;
  UINT32 blockSize = 0;
  std::vector<std::pair<std::string, std::string>> negotiated;
  ScsiRecovery* scsi = nullptr;
};

// The iscsi-boot machine made from `args` (iscsi-boot's own options; args[0]
// is `verb`, which usage errors name) and booted as far as INQUIRY and READ
// CAPACITY; then `use` runs on the LUN instead of the rest of the boot, and
// what it returns is the exit status. A failure before that is one line on
// err and 1, a usage error 2.
int WithBootedLun(const std::vector<std::string>& args, const std::string& verb,
                  const std::function<int(BootedLun&)>& use, std::ostream& out, std::ostream& err);

}  // namespace fwhost
