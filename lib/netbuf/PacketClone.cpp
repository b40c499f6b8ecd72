/*
 * Makes a second PACKET_BUFFER from an existing one, either sharing its block or copying its
 * bytes. A clone gets its own slice table over the same memory and adds a reference to the block.
 * A duplicate gets one contiguous slice in newly allocated memory, filled through
 * PacketBufferCopyOut.
 */
#include "lib/base/Memory.h"
#include "lib/netbuf/PacketBuffer.h"
#include "lib/netbuf/PacketBufferCreate.h"

PACKET_BUFFER* PacketBufferClone(PACKET_BUFFER* Buffer) {
  if (Buffer == nullptr || Buffer->Block == nullptr) return nullptr;
  PACKET_BUFFER* clone = PacketBufferCreate(Buffer->SliceCount, 0);
  if (clone == nullptr) return nullptr;
  (void)CopyBytes(clone->Slices, Buffer->Slices, UINTN(Buffer->SliceCount) * sizeof(PACKET_SLICE));
  clone->TotalLength = Buffer->TotalLength;
  clone->Block = Buffer->Block;
  ++clone->Block->RefCount;
  return clone;
}

PACKET_BUFFER* PacketBufferDuplicate(PACKET_BUFFER* Buffer, UINT32 HeadSpace) {
  if (Buffer == nullptr) return nullptr;
  // Compared by subtraction so the sum below cannot wrap: with a TotalLength of 0x20, a HeadSpace
  // of 0xFFFFFFE0 is refused.
  if (HeadSpace > 0xFFFFFFFFu - Buffer->TotalLength) return nullptr;
  PACKET_BUFFER* copy = PacketBufferAllocate(HeadSpace + Buffer->TotalLength);
  if (copy == nullptr) return nullptr;
  PACKET_SLICE& slice = copy->Slices[0];
  slice.DataStart += HeadSpace;
  slice.DataEnd = slice.DataStart + PacketBufferCopyOut(Buffer, 0, Buffer->TotalLength, slice.DataStart);
  slice.Length = UINT32(slice.DataEnd - slice.DataStart);
  copy->TotalLength = slice.Length;
  return copy;
}
