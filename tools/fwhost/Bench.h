// fwhost bench: queue-depth-1 sequential I/O through the pass-thru
// interface of a booted machine, as the firmware's SCSI stack issues it.
#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace fwhost {

// args[0] is the verb. The exit status: 0 measured, 1 failed (one line on
// err naming the EFI status), 2 a usage error.
int Bench(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The stamp bench --write --verify gives the block at `lba` (blockSize a
// multiple of 8), and whether a block read back holds it.
void FillVerifyPattern(UINT64 lba, UINT32 blockSize, UINT8* block);
bool HoldsVerifyPattern(UINT64 lba, UINT32 blockSize, const UINT8* block);

}  // namespace fwhost
