#include "lib/net/RandomSeed.h"

#include "lib/driver/LibGlobals.h"

UINT32 RandomSeedFromClock() {
  // The status is not looked at; a failed read leaves the zeros here rather
  // than whatever the stack held.
  EFI_TIME time{};
  (void)LibRuntimeServices->GetTime(&time, nullptr);
  UINT32 seed = ((~UINT32(time.Hour) & 0xFF) << 24) | (UINT32(time.Day) << 16) | (UINT32(time.Minute) << 8) |
                UINT32(time.Second);
  seed ^= time.Nanosecond ^ (UINT32(time.Year) << 7);
  return seed;
}
