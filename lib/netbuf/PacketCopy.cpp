/*
 * Reaches a buffer's bytes by logical offset, whatever slices they lie in. PacketBufferByteAt
 * turns an offset into an address and a slice index; PacketBufferCopyOut starts from that pair and
 * walks on through the later slices.
 */
#include "lib/base/Memory.h"
#include "lib/netbuf/PacketBuffer.h"

UINT8* PacketBufferByteAt(PACKET_BUFFER* Buffer, UINT32 Offset, UINT32* SliceIndex) {
  if (Buffer == nullptr || Offset >= Buffer->TotalLength) return nullptr;
  UINT32 sum = 0;
  for (UINT32 i = 0; i < Buffer->SliceCount; ++i) {
    const PACKET_SLICE& slice = Buffer->Slices[i];
    // Offset - sum, not sum + Length, so a sum near 4 GiB cannot wrap.
    if (Offset - sum < slice.Length) {
      if (SliceIndex != nullptr) *SliceIndex = i;
      return slice.DataStart + (Offset - sum);
    }
    sum += slice.Length;
  }
  return nullptr;
}

UINT32 PacketBufferCopyOut(PACKET_BUFFER* Buffer, UINT32 Offset, UINT32 Length, UINT8* Destination) {
  if (Buffer == nullptr || Length == 0 || Offset >= Buffer->TotalLength) return 0;
  // A request past the end is cut short, so the returned count can be less than the caller asked
  // for.
  if (Length > Buffer->TotalLength - Offset) Length = Buffer->TotalLength - Offset;

  UINT32 index = 0;
  const UINT8* from = PacketBufferByteAt(Buffer, Offset, &index);
  if (from == nullptr) return 0;
  UINT32 copied = 0;
  for (; index < Buffer->SliceCount && copied < Length; ++index) {
    const PACKET_SLICE& slice = Buffer->Slices[index];
    // Only the first slice is entered midway: with slices of 48 and 62 bytes, offset 50 starts 2
    // bytes into the second, and later slices start at DataStart.
    if (from == nullptr) from = slice.DataStart;
    UINT32 available = UINT32(slice.DataEnd - from);
    UINT32 take = available < Length - copied ? available : Length - copied;
    (void)CopyBytes(Destination + copied, from, take);
    copied += take;
    from = nullptr;
  }
  return copied;
}
