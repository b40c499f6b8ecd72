// fwhost bench: queue-depth-1 sequential I/O through the pass-thru
// interface of a booted machine, as the firmware's SCSI stack issues it.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

// args[0] is the verb. The exit status: 0 measured, 1 failed (one line on
// err naming the EFI status), 2 a usage error.
int Bench(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace fwhost
