// A starting value for pseudo-random sequences (iSCSI ISIDs, CHAP
// challenges) taken from the real-time clock.
#pragma once
#include "uefi/Base.h"

// ((~Hour & 0xFF) << 24 | Day << 16 | Minute << 8 | Second) XOR Nanosecond
// XOR (Year << 7). A clock that cannot be read counts as all zeros.
UINT32 RandomSeedFromClock();
