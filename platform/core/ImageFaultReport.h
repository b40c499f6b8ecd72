// A fault inside a driver image reported as the firmware developer needs it:
// the signal, the image's file name, the offset in the image and the nearest
// symbol from its map file, instead of a bare "Segmentation fault". The
// process still ends by the signal, so its exit status says what happened.
#pragma once

namespace hosted {

// Installs the report for SIGSEGV, SIGBUS, SIGILL and SIGFPE, on a stack of
// its own so that a driver that ran out of stack is reported too. For
// programs (fwhost), not for tests under a sanitizer, which has its own.
void ReportFaultsInImages();

}  // namespace hosted
