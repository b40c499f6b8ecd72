/*
 * Every allocation here goes through PoolAllocate, so its null check on LibBootServices and its
 * memory type also hold for the zeroing, copying and reallocating routines.
 */
#include "lib/base/Pool.h"

#include "lib/base/Memory.h"
#include "lib/driver/LibGlobals.h"

VOID* PoolAllocate(UINTN Size) {
  // Before the library constructors have run there is no pool to ask.
  if (LibBootServices == nullptr) return nullptr;
  VOID* block = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(EfiBootServicesData, Size, &block))) return nullptr;
  return block;
}

VOID* PoolAllocateZeroed(UINTN Size) {
  VOID* block = PoolAllocate(Size);
  if (block != nullptr) ZeroBytes(block, Size);
  return block;
}

VOID* PoolAllocateCopy(UINTN Size, const VOID* Source) {
  // A null Source passes only with Size 0, when there are no bytes to copy.
  if (Source == nullptr && Size != 0) return nullptr;
  VOID* block = PoolAllocate(Size);
  if (block != nullptr) CopyBytes(block, Source, Size);
  return block;
}

VOID* PoolReallocate(UINTN OldSize, UINTN NewSize, VOID* OldBlock) {
  VOID* block = PoolAllocateZeroed(NewSize);
  if (block == nullptr) return nullptr;
  if (OldBlock != nullptr) {
    // Growing 8 to 20 copies 8 bytes over the zeros; shrinking 20 to 5 copies 5.
    CopyBytes(block, OldBlock, OldSize < NewSize ? OldSize : NewSize);
    PoolFree(OldBlock);
  }
  return block;
}

VOID PoolFree(VOID* Block) {
  if (Block == nullptr || LibBootServices == nullptr) return;
  (void)LibBootServices->FreePool(Block);
}
