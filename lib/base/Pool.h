// Boot-services pool memory (EfiBootServicesData) through LibBootServices.
// Every allocating routine returns null on failure; the caller frees with
// PoolFree.
#pragma once
#include "uefi/Base.h"

VOID* PoolAllocate(UINTN Size);  // contents undefined
VOID* PoolAllocateZeroed(UINTN Size);
VOID* PoolAllocateCopy(UINTN Size, const VOID* Source);
// A new zero-filled block of NewSize holding the first min(OldSize, NewSize)
// bytes of OldBlock, which is then freed. When the new block cannot be had,
// null is returned and OldBlock is left as it was, still owned by the caller.
VOID* PoolReallocate(UINTN OldSize, UINTN NewSize, VOID* OldBlock);
VOID PoolFree(VOID* Block);  // null is ignored
