// fwhost iscsi-boot: a hosted machine with one network port that boots
// from an iSCSI target as the firmware would, and says whether it could.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

// args[0] is the verb. The exit status: 0 booted, 1 failed (one line on
// err naming the EFI status), 2 a usage error.
int IscsiBoot(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fwhost
