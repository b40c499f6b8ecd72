#include "lib/netbuf/PacketBuffer.h"

#include "lib/base/Pool.h"
#include "lib/netbuf/PacketBufferCreate.h"

namespace {

constexpr UINTN BufferSize(UINT32 sliceCount) {
  return __builtin_offsetof(PACKET_BUFFER, Slices) + UINTN(sliceCount) * sizeof(PACKET_SLICE);
}

constexpr UINTN BlockSize(UINT32 extentCount) {
  return __builtin_offsetof(PACKET_BLOCK, Extents) + UINTN(extentCount) * sizeof(PACKET_FRAGMENT);
}

// The library's own first extent goes back to the pool before the callback
// runs, so the callback sees only memory that is its own to release.
VOID ReleaseBlock(PACKET_BLOCK* block) {
  if ((block->Flags & PACKET_BLOCK::OwnsFirstExtent) != 0 && block->ExtentCount != 0) {
    PoolFree(block->Extents[0].Data);
  }
  if (block->FreeCallback != nullptr) block->FreeCallback(block->FreeArgument);
  block->Signature = 0;
  PoolFree(block);
}

}  // namespace

PACKET_BUFFER* PacketBufferCreate(UINT32 SliceCount, UINT32 ExtentCount) {
  if (SliceCount == 0) SliceCount = 1;
  auto* buffer = static_cast<PACKET_BUFFER*>(PoolAllocateZeroed(BufferSize(SliceCount)));
  if (buffer == nullptr) return nullptr;
  buffer->Signature = PACKET_BUFFER_SIGNATURE;
  buffer->RefCount = 1;
  (void)ListInit(&buffer->Link);
  buffer->SliceCount = SliceCount;
  if (ExtentCount == 0) return buffer;

  auto* block = static_cast<PACKET_BLOCK*>(PoolAllocateZeroed(BlockSize(ExtentCount)));
  if (block == nullptr) {
    PoolFree(buffer);
    return nullptr;
  }
  block->Signature = PACKET_BLOCK_SIGNATURE;
  block->RefCount = 1;
  block->ExtentCount = ExtentCount;
  buffer->Block = block;
  return buffer;
}

VOID PacketBufferSetExtent(PACKET_BUFFER* Buffer, UINT8* Memory, UINT32 Length, UINT32 Index) {
  Buffer->Block->Extents[Index].Length = Length;
  Buffer->Block->Extents[Index].Data = Memory;
  PACKET_SLICE& slice = Buffer->Slices[Index];
  slice.ExtentStart = slice.DataStart = Memory;
  slice.ExtentEnd = slice.DataEnd = Memory + Length;
  slice.Length = Length;
}

PACKET_BUFFER* PacketBufferAllocate(UINT32 Length) {
  PACKET_BUFFER* buffer = PacketBufferCreate(1, 1);
  if (buffer == nullptr) return nullptr;
  // A zero-length request still gets a live pool block, so that extent 0
  // always names memory the block owns.
  auto* memory = static_cast<UINT8*>(PoolAllocate(Length != 0 ? Length : 1));
  if (memory == nullptr) {
    PacketBufferFree(buffer);
    return nullptr;
  }
  PacketBufferSetExtent(buffer, memory, Length, 0);
  buffer->Block->Flags = PACKET_BLOCK::OwnsFirstExtent;
  buffer->Block->Length = Length;
  PACKET_SLICE& slice = buffer->Slices[0];
  slice.DataEnd = slice.DataStart;
  slice.Length = 0;
  buffer->TotalLength = 0;
  return buffer;
}

VOID PacketBufferFree(PACKET_BUFFER* Buffer) {
  // A stale or foreign pointer is refused rather than corrupting the pool.
  if (Buffer == nullptr || Buffer->Signature != PACKET_BUFFER_SIGNATURE || Buffer->RefCount <= 0) return;
  if (--Buffer->RefCount > 0) return;
  PACKET_BLOCK* block = Buffer->Block;
  if (block != nullptr && --block->RefCount == 0) ReleaseBlock(block);
  Buffer->Signature = 0;
  PoolFree(Buffer);
}

VOID PacketBufferFreeList(LIST_LINK* Head) {
  LIST_FOR_EACH_SAFE(link, next, Head) {
    (void)ListRemove(link);
    // Another holder may keep the buffer; it must not see a stale link.
    (void)ListInit(link);
    PacketBufferFree(LIST_CONTAINER(link, PACKET_BUFFER, Link));
  }
  (void)ListInit(Head);
}
