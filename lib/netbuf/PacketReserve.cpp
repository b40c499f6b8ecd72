#include "lib/netbuf/PacketBuffer.h"

namespace {

UINTN HeadRoom(const PACKET_SLICE& slice) { return UINTN(slice.DataStart - slice.ExtentStart); }
UINTN TailRoom(const PACKET_SLICE& slice) { return UINTN(slice.ExtentEnd - slice.DataEnd); }

}  // namespace

// The slice at the data's edge is used, or, when that slice lacks the room,
// its empty neighbour on the outside; new bytes therefore always join the
// data at the requested end.
UINT8* PacketBufferReserve(PACKET_BUFFER* Buffer, UINT32 Length, BOOLEAN FromHead) {
  if (Buffer == nullptr || Length > 0xFFFFFFFFu - Buffer->TotalLength) return nullptr;
  UINT32 index = 0;
  if (FromHead) {
    if (Buffer->TotalLength != 0) {
      (void)PacketBufferByteAt(Buffer, 0, &index);
      if (HeadRoom(Buffer->Slices[index]) < Length && index > 0) --index;
    }
    PACKET_SLICE& slice = Buffer->Slices[index];
    if (HeadRoom(slice) < Length) return nullptr;
    slice.DataStart -= Length;
    slice.Length += Length;
    Buffer->TotalLength += Length;
    return slice.DataStart;
  }

  if (Buffer->TotalLength != 0) {
    (void)PacketBufferByteAt(Buffer, Buffer->TotalLength - 1, &index);
    if (TailRoom(Buffer->Slices[index]) < Length && index + 1 < Buffer->SliceCount) ++index;
  }
  PACKET_SLICE& slice = Buffer->Slices[index];
  if (TailRoom(slice) < Length) return nullptr;
  UINT8* start = slice.DataEnd;
  slice.DataEnd += Length;
  slice.Length += Length;
  Buffer->TotalLength += Length;
  return start;
}
