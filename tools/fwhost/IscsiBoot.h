// fwhost iscsi-boot: a hosted machine with one network port that boots
// from an iSCSI target as the firmware would, and says whether it could.
#pragma once
#include <functional>
#include <memory>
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
class VerbCommandLine;
struct BootOptions;

// args[0] is the verb. The exit status: 0 booted, 1 failed (one line on
// err naming the EFI status), 2 a usage error.
int IscsiBoot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The machines iscsi-boot makes run on the host's clock. A test of a
// time-out that no peer takes part in runs them on the virtual clock,
// which jumps to the next deadline when nothing else can happen.
void UseVirtualClockForTests(bool on);

// For the fwhost program: a boot that reached ExitBootServices ends the
// process (status 0) once its report is written, rather than taking the
// machine down first.
void EndProcessAtHandOver();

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

// iscsi-boot's options on a verb's command line, registered once for the
// verbs that boot a machine: iscsi-boot takes them all, bench and soak the
// machine's (how it logs in, its port, its store) beside their own.
class BootCommandLine {
 public:
  enum Groups : unsigned {
    kLogin = 1,     // --target, --secret-from, --mutual, --mutual-secret-from, --initiator
    kAddress = 2,   // --local
    kHostLink = 4,  // --dhcp, --link
    kStore = 8,     // --vars, --images
    kOwn = 16,      // --vlan, --read, --out, --ibft, --save, --json: iscsi-boot's own
    kMachine = kLogin | kAddress | kHostLink | kStore,
    kAll = kMachine | kOwn,
  };

  // Adds the options of `groups` to the line, listed under
  // `helpGroup` in its help. Each value is checked once the line is read, with
  // iscsi-boot's words, under the line's verb.
  BootCommandLine(VerbCommandLine& line, unsigned groups, const std::string& helpGroup);
  ~BootCommandLine();
  BootCommandLine(const BootCommandLine&) = delete;
  BootCommandLine& operator=(const BootCommandLine&) = delete;

  // Once the line is read: the checks that span options (a usage error,
  // 2), then the machine booted. With `use`, it runs on the LUN once
  // INQUIRY and READ CAPACITY are done instead of the rest of the boot,
  // and what it returns is the exit status; a failure before that is one
  // line on err and 1.
  int Run(const std::function<int(BootedLun&)>& use, std::ostream& out, std::ostream& err);

  // The portal of --target's URL (its host as an IPv4 address); false
  // when no URL was given.
  bool TargetPortal(std::string& host, UINT16& port) const;
  // The URL's target reached at host:port instead (through a proxy).
  void RedirectTarget(const std::string& host, UINT16 port);

 private:
  VerbCommandLine& line_;
  std::unique_ptr<BootOptions> o_;
};

// The iscsi-boot machine made from `args` (the machine's options; args[0]
// is `verb`, which usage errors name), run as BootCommandLine::Run runs it.
int WithBootedLun(const std::vector<std::string>& args, const std::string& verb,
                  const std::function<int(BootedLun&)>& use, std::ostream& out, std::ostream& err);

}  // namespace fwhost
