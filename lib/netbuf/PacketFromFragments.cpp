#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/netbuf/PacketBuffer.h"
#include "lib/netbuf/PacketBufferCreate.h"

// The caller's array is only read: where the header copy takes part of a
// fragment, the rest of it is tracked here rather than by advancing the
// caller's entry, so the array never changes.
PACKET_BUFFER* PacketBufferFromFragments(const PACKET_FRAGMENT* Fragments, UINT32 FragmentCount, UINT32 HeadSpace,
                                         UINT32 HeaderLength, PACKET_FREE_CALLBACK Callback, VOID* Argument) {
  if (Fragments == nullptr && FragmentCount != 0) return nullptr;
  UINT64 dataBytes = 0;
  for (UINT32 i = 0; i < FragmentCount; ++i) {
    if (Fragments[i].Data == nullptr && Fragments[i].Length != 0) return nullptr;
    dataBytes += Fragments[i].Length;
  }
  // Block and buffer lengths are 32-bit: data that cannot be counted in
  // them is refused instead of wrapping.
  if (UINT64(HeadSpace) + dataBytes > 0xFFFFFFFFu) return nullptr;

  UINT32 copySize = 0;
  if (FragmentCount > 1 && Fragments[0].Length < HeaderLength) {
    copySize = UINT64(HeaderLength) < dataBytes ? HeaderLength : UINT32(dataBytes);
  }

  UINT8* first = nullptr;
  UINT32 copied = 0;
  UINT32 next = 0;        // first fragment not wholly copied
  UINT32 nextOffset = 0;  // bytes of it already copied
  if (HeadSpace != 0 || copySize != 0) {
    first = static_cast<UINT8*>(PoolAllocate(HeadSpace + copySize));
    if (first == nullptr) return nullptr;
    while (copied < copySize && next < FragmentCount) {
      const PACKET_FRAGMENT& fragment = Fragments[next];
      UINT32 left = fragment.Length - nextOffset;
      UINT32 take = left < copySize - copied ? left : copySize - copied;
      (void)CopyBytes(first + HeadSpace + copied, static_cast<const UINT8*>(fragment.Data) + nextOffset, take);
      copied += take;
      nextOffset += take;
      if (nextOffset == fragment.Length) {
        ++next;
        nextOffset = 0;
      }
    }
  }

  // With no fragments and no first extent the buffer still has its one
  // (empty) slice and a block, so the callback runs when it goes.
  UINT32 sliceCount = (first != nullptr ? 1 : 0) + (FragmentCount - next);
  if (sliceCount == 0) sliceCount = 1;
  PACKET_BUFFER* buffer = PacketBufferCreate(sliceCount, sliceCount);
  if (buffer == nullptr) {
    PoolFree(first);
    return nullptr;
  }
  PACKET_BLOCK* block = buffer->Block;
  block->FreeCallback = Callback;
  block->FreeArgument = Argument;

  UINT32 index = 0;
  if (first != nullptr) {
    block->Flags |= PACKET_BLOCK::OwnsFirstExtent;
    PacketBufferSetExtent(buffer, first, HeadSpace + copied, 0);
    buffer->Slices[0].DataStart += HeadSpace;
    buffer->Slices[0].Length = copied;
    index = 1;
  }
  for (UINT32 i = next; i < FragmentCount; ++i, ++index) {
    UINT32 skip = i == next ? nextOffset : 0;
    PacketBufferSetExtent(buffer, static_cast<UINT8*>(Fragments[i].Data) + skip, Fragments[i].Length - skip, index);
  }
  block->Length = HeadSpace + UINT32(dataBytes);
  buffer->TotalLength = UINT32(dataBytes);
  return buffer;
}

namespace {

template <typename Fragment>
EFI_STATUS WriteFragments(const PACKET_BUFFER* buffer, Fragment* fragments, UINT32* count,
                          UINT32 Fragment::*lengthField, VOID* Fragment::*dataField) {
  if (buffer == nullptr || count == nullptr || (fragments == nullptr && *count != 0)) return EFI_INVALID_PARAMETER;
  UINT32 written = 0;
  for (UINT32 i = 0; i < buffer->SliceCount; ++i) {
    const PACKET_SLICE& slice = buffer->Slices[i];
    if (slice.Length == 0) continue;
    if (written == *count) return EFI_BUFFER_TOO_SMALL;
    fragments[written].*lengthField = slice.Length;
    fragments[written].*dataField = slice.DataStart;
    ++written;
  }
  *count = written;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PacketBufferToFragments(const PACKET_BUFFER* Buffer, PACKET_FRAGMENT* Fragments, UINT32* FragmentCount) {
  return WriteFragments(Buffer, Fragments, FragmentCount, &PACKET_FRAGMENT::Length, &PACKET_FRAGMENT::Data);
}

EFI_STATUS PacketBufferToFragments(const PACKET_BUFFER* Buffer, EFI_TCP4_FRAGMENT_DATA* Fragments,
                                   UINT32* FragmentCount) {
  return WriteFragments(Buffer, Fragments, FragmentCount, &EFI_TCP4_FRAGMENT_DATA::FragmentLength,
                        &EFI_TCP4_FRAGMENT_DATA::FragmentBuffer);
}
