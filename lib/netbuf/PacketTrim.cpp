/*
 * Drops bytes from either end of a buffer by moving slice edges inward, slice by slice from that
 * end, without copying data.
 */
#include "lib/netbuf/PacketBuffer.h"

// Emptied slices keep their extent and become room at the trimmed end.
UINT32 PacketBufferTrim(PACKET_BUFFER* Buffer, UINT32 Length, BOOLEAN FromHead) {
  if (Buffer == nullptr || Length == 0 || Buffer->TotalLength == 0) return 0;
  if (Length > Buffer->TotalLength) Length = Buffer->TotalLength;
  Buffer->TotalLength -= Length;

  UINT32 remaining = Length;
  for (UINT32 step = 0; step < Buffer->SliceCount && remaining != 0; ++step) {
    PACKET_SLICE& slice = Buffer->Slices[FromHead ? step : Buffer->SliceCount - 1 - step];
    if (slice.Length == 0) continue;
    // Trimming 6 bytes from the head of slices 5, 0 and 7 leaves 0, 0 and 6.
    UINT32 take = remaining < slice.Length ? remaining : slice.Length;
    if (FromHead) {
      slice.DataStart += take;
    } else {
      slice.DataEnd -= take;
    }
    slice.Length -= take;
    remaining -= take;
  }
  return Length;
}
