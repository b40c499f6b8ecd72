// Building blocks of the operations that make buffers; not for callers
// outside the network buffer.
#pragma once
#include "lib/netbuf/PacketBuffer.h"

// A zeroed buffer of SliceCount slices (at least one) with signature,
// RefCount 1 and an empty Link. With a non-zero ExtentCount it also gets a
// zeroed block of that many extents, signature and RefCount 1. Null when
// memory runs out, with nothing left allocated.
PACKET_BUFFER* PacketBufferCreate(UINT32 SliceCount, UINT32 ExtentCount);
// Extent Index becomes (Length, Memory) and slice Index views all of it as
// data. TotalLength and the block's Length are the caller's to keep.
VOID PacketBufferSetExtent(PACKET_BUFFER* Buffer, UINT8* Memory, UINT32 Length, UINT32 Index);
