/*
 * Points an existing buffer and its block at new fragments without allocating or copying; all
 * checks come before the first write, so a refusal leaves both unchanged.
 */
#include "lib/netbuf/PacketBuffer.h"
#include "lib/netbuf/PacketBufferCreate.h"

EFI_STATUS PacketBufferRewrap(PACKET_BUFFER* Buffer, const PACKET_FRAGMENT* Fragments, UINT32 FragmentCount) {
  if (Buffer == nullptr || (Fragments == nullptr && FragmentCount != 0)) return EFI_INVALID_PARAMETER;
  PACKET_BLOCK* block = Buffer->Block;
  // A second holder would see its data change, and replacing an owned first extent would lose the
  // pointer to its pool memory.
  if (Buffer->RefCount != 1 || block->RefCount != 1 || (block->Flags & PACKET_BLOCK::OwnsFirstExtent) != 0) {
    return EFI_ACCESS_DENIED;
  }
  if (FragmentCount > Buffer->SliceCount || FragmentCount > block->ExtentCount) return EFI_BUFFER_TOO_SMALL;
  UINT64 total = 0;
  for (UINT32 i = 0; i < FragmentCount; ++i) {
    if (Fragments[i].Data == nullptr && Fragments[i].Length != 0) return EFI_INVALID_PARAMETER;
    total += Fragments[i].Length;
  }
  if (total > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;
  // Covers all slices, so those past the last fragment stop viewing the previous memory.
  for (UINT32 i = 0; i < Buffer->SliceCount; ++i) {
    if (i < FragmentCount) {
      PacketBufferSetExtent(Buffer, static_cast<UINT8*>(Fragments[i].Data), Fragments[i].Length, i);
    } else {
      PacketBufferSetExtent(Buffer, nullptr, 0, i);
    }
  }
  block->Length = UINT32(total);
  Buffer->TotalLength = UINT32(total);
  return EFI_SUCCESS;
}
