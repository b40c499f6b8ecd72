// Network buffers: packet data held as an ordered list of slices over one
// shared, reference-counted set of memory extents, so headers are added and
// stripped by moving slice boundaries and data reaches the transport as a
// fragment table without being copied. A queue collects whole buffers.
#pragma once
#include "lib/base/List.h"
#include "uefi/Base.h"
#include "uefi/Status.h"
#include "uefi/protocol/Tcp4.h"

// The four letters of a record signature, as a 32-bit value whose bytes in
// memory (little-endian) spell them.
constexpr UINT32 PacketSignature(char a, char b, char c, char d) {
  return UINT32(UINT8(a)) | (UINT32(UINT8(b)) << 8) | (UINT32(UINT8(c)) << 16) | (UINT32(UINT8(d)) << 24);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "signatures are kept in native order");

inline constexpr UINT32 PACKET_BUFFER_SIGNATURE = PacketSignature('n', 'b', 'u', 'f');
inline constexpr UINT32 PACKET_BLOCK_SIGNATURE = PacketSignature('n', 'v', 'e', 'c');
inline constexpr UINT32 PACKET_QUEUE_SIGNATURE = PacketSignature('n', 'b', 'q', 'u');
static_assert(PACKET_BUFFER_SIGNATURE == 0x6675626E);
static_assert(PACKET_BLOCK_SIGNATURE == 0x6365766E);
static_assert(PACKET_QUEUE_SIGNATURE == 0x7571626E);

// One contiguous byte range. Laid out as EFI_TCP4_FRAGMENT_DATA, so a table
// of these is a TCP4 fragment table.
struct PACKET_FRAGMENT {
  UINT32 Length;
  VOID* Data;
};
static_assert(sizeof(PACKET_FRAGMENT) == sizeof(EFI_TCP4_FRAGMENT_DATA));
static_assert(__builtin_offsetof(PACKET_FRAGMENT, Length) ==
              __builtin_offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentLength));
static_assert(__builtin_offsetof(PACKET_FRAGMENT, Data) ==
              __builtin_offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer));
static_assert(alignof(PACKET_FRAGMENT) == alignof(EFI_TCP4_FRAGMENT_DATA));

// Releases caller memory under a block; runs once, inside the
// PacketBufferFree that drops the block's last reference.
typedef VOID (*PACKET_FREE_CALLBACK)(VOID* Argument);

// The memory under one or more buffers.
// Invariants: RefCount = number of buffers whose Block is this one (>= 1
// while it lives); Length = sum of Extents[i].Length; the record is one
// allocation holding ExtentCount entries of Extents.
struct PACKET_BLOCK {
  // Bit of Flags: extent 0 was allocated by the library and goes back to the
  // pool with the block. Extents without this mark (the caller's fragments)
  // are never freed by the library; they are the callback's to release.
  static constexpr UINT32 OwnsFirstExtent = 0x1;

  UINT32 Signature;  // PACKET_BLOCK_SIGNATURE
  INTN RefCount;
  PACKET_FREE_CALLBACK FreeCallback;  // null when all memory is the library's
  VOID* FreeArgument;
  UINT32 Flags;  // OwnsFirstExtent
  UINT32 Length;
  UINT32 ExtentCount;
  PACKET_FRAGMENT Extents[1];  // ExtentCount entries
};
static_assert(__builtin_offsetof(PACKET_BLOCK, RefCount) == 8);
static_assert(__builtin_offsetof(PACKET_BLOCK, FreeCallback) == 16);
static_assert(__builtin_offsetof(PACKET_BLOCK, FreeArgument) == 24);
static_assert(__builtin_offsetof(PACKET_BLOCK, Flags) == 32);
static_assert(__builtin_offsetof(PACKET_BLOCK, Length) == 36);
static_assert(__builtin_offsetof(PACKET_BLOCK, ExtentCount) == 40);
static_assert(__builtin_offsetof(PACKET_BLOCK, Extents) == 48);

// A buffer's view of one extent.
// Invariants: ExtentStart <= DataStart <= DataEnd <= ExtentEnd and
// Length = DataEnd - DataStart. Head room is [ExtentStart, DataStart), tail
// room [DataEnd, ExtentEnd).
struct PACKET_SLICE {
  UINT8* ExtentStart;
  UINT8* ExtentEnd;
  UINT8* DataStart;
  UINT8* DataEnd;
  UINT32 Length;
};
static_assert(__builtin_offsetof(PACKET_SLICE, ExtentEnd) == 8);
static_assert(__builtin_offsetof(PACKET_SLICE, DataStart) == 16);
static_assert(__builtin_offsetof(PACKET_SLICE, DataEnd) == 24);
static_assert(__builtin_offsetof(PACKET_SLICE, Length) == 32);
static_assert(sizeof(PACKET_SLICE) == 40);

// Invariants: SliceCount >= 1; TotalLength = sum of Slices[i].Length and
// the buffer's data is the slices' data in index order (empty slices keep
// their place and their room); slice i views extent i of Block; the record
// is one allocation holding SliceCount entries of Slices. Link is in at most
// one list or queue at a time; a buffer not on a list has an empty Link.
struct PACKET_BUFFER {
  UINT32 Signature;  // PACKET_BUFFER_SIGNATURE
  INTN RefCount;     // one per holder; each drops it with PacketBufferFree
  LIST_LINK Link;
  PACKET_BLOCK* Block;
  UINT32 SliceCount;
  UINT32 TotalLength;
  PACKET_SLICE Slices[1];  // SliceCount entries
};
static_assert(__builtin_offsetof(PACKET_BUFFER, RefCount) == 8);
static_assert(__builtin_offsetof(PACKET_BUFFER, Link) == 16);
static_assert(__builtin_offsetof(PACKET_BUFFER, Block) == 32);
static_assert(__builtin_offsetof(PACKET_BUFFER, SliceCount) == 40);
static_assert(__builtin_offsetof(PACKET_BUFFER, TotalLength) == 44);
static_assert(__builtin_offsetof(PACKET_BUFFER, Slices) == 48);

// Invariants, as long as buffers enter and leave only through the queue
// operations: TotalLength = sum of the queued buffers' TotalLength and
// BufferCount = their number. The queue holds one reference to each.
struct PACKET_QUEUE {
  UINT32 Signature;  // PACKET_QUEUE_SIGNATURE
  INTN RefCount;
  LIST_LINK Link;
  LIST_LINK Buffers;  // oldest first, through each buffer's Link
  UINT32 TotalLength;
  UINT32 BufferCount;
};
static_assert(__builtin_offsetof(PACKET_QUEUE, RefCount) == 8);
static_assert(__builtin_offsetof(PACKET_QUEUE, Link) == 16);
static_assert(__builtin_offsetof(PACKET_QUEUE, Buffers) == 32);
static_assert(__builtin_offsetof(PACKET_QUEUE, TotalLength) == 48);
static_assert(__builtin_offsetof(PACKET_QUEUE, BufferCount) == 52);
static_assert(sizeof(PACKET_QUEUE) == 56);

// A buffer with one extent of Length bytes (not zeroed) and no data yet, all
// of it tail room; null when memory runs out.
PACKET_BUFFER* PacketBufferAllocate(UINT32 Length);
// Drops one reference; the last one releases the buffer and, when no other
// buffer uses it, its block. Null is ignored.
VOID PacketBufferFree(PACKET_BUFFER* Buffer);
// Unlinks and frees every buffer on the list; the head is left empty.
VOID PacketBufferFreeList(LIST_LINK* Head);

// The data byte at Offset, or null past the end. SliceIndex, when given,
// receives the index of the slice holding it.
UINT8* PacketBufferByteAt(PACKET_BUFFER* Buffer, UINT32 Offset, UINT32* SliceIndex);
// Makes Length new (uninitialised) data bytes at the front (FromHead) or the
// back and returns where they start; null, with nothing changed, when the
// slice at that end lacks the room.
UINT8* PacketBufferReserve(PACKET_BUFFER* Buffer, UINT32 Length, BOOLEAN FromHead);
// Removes up to Length data bytes from the front or the back; returns the
// number removed.
UINT32 PacketBufferTrim(PACKET_BUFFER* Buffer, UINT32 Length, BOOLEAN FromHead);
// Copies up to Length data bytes from Offset on into Destination; returns
// the number copied.
UINT32 PacketBufferCopyOut(PACKET_BUFFER* Buffer, UINT32 Offset, UINT32 Length, UINT8* Destination);

// A buffer over the caller's fragments, which must stay valid until
// Callback runs. A first extent of HeadSpace bytes of head room is added
// when HeadSpace is non-zero; when fragment 0 is shorter than HeaderLength
// and there are more fragments, the first HeaderLength bytes are copied
// into that extent so a header can be read in one piece. The fragment
// array itself is not changed. Null when memory runs out or the data would
// not fit 32-bit lengths; the callback has not run then and the fragments
// stay the caller's.
PACKET_BUFFER* PacketBufferFromFragments(const PACKET_FRAGMENT* Fragments, UINT32 FragmentCount, UINT32 HeadSpace,
                                         UINT32 HeaderLength, PACKET_FREE_CALLBACK Callback, VOID* Argument);
// Writes (Length, DataStart) of every non-empty slice into Fragments, whose
// capacity is *FragmentCount on entry, and stores the number written there.
// EFI_BUFFER_TOO_SMALL, with the count unchanged, when the table is short.
// The entries point into the buffer's memory; nothing is copied.
EFI_STATUS PacketBufferToFragments(const PACKET_BUFFER* Buffer, PACKET_FRAGMENT* Fragments, UINT32* FragmentCount);
// The same, straight into a TCP4 transmit or receive fragment table.
EFI_STATUS PacketBufferToFragments(const PACKET_BUFFER* Buffer, EFI_TCP4_FRAGMENT_DATA* Fragments,
                                   UINT32* FragmentCount);
// One buffer over the data of every buffer on the list, in order. It takes
// no reference to them: they must stay alive until Callback runs (typically
// Callback frees the list). Null on failure, with the list untouched.
PACKET_BUFFER* PacketBufferFromList(LIST_LINK* Head, UINT32 HeadSpace, UINT32 HeaderLength,
                                    PACKET_FREE_CALLBACK Callback, VOID* Argument);

// A new buffer sharing Buffer's block and showing the same data; null when
// memory runs out.
PACKET_BUFFER* PacketBufferClone(PACKET_BUFFER* Buffer);
// A deep copy in a single extent of its own with HeadSpace bytes of head
// room before the data; null when memory runs out.
PACKET_BUFFER* PacketBufferDuplicate(PACKET_BUFFER* Buffer, UINT32 HeadSpace);

VOID PacketQueueInit(PACKET_QUEUE* Queue);
// Links Buffer at the tail; the queue takes over the caller's reference.
VOID PacketQueueAppend(PACKET_QUEUE* Queue, PACKET_BUFFER* Buffer);
// Unlinks the oldest buffer and hands its reference to the caller; null
// when the queue is empty.
PACKET_BUFFER* PacketQueueRemoveFirst(PACKET_QUEUE* Queue);
// Copies up to Length bytes from Offset of the queue's data (the queued
// buffers' data in order) into Destination; the queue is not changed.
UINT32 PacketQueueCopyOut(PACKET_QUEUE* Queue, UINT32 Offset, UINT32 Length, UINT8* Destination);
// Frees every queued buffer.
VOID PacketQueueFlush(PACKET_QUEUE* Queue);

// Points a buffer over caller memory at other caller memory, so one buffer
// can carry message after message without an allocation for each: the
// first FragmentCount slices view the fragments whole, the rest are left
// empty; the free callback stays. Only for a buffer its caller alone holds
// (its RefCount and its block's are 1) whose memory is all the caller's
// (made by PacketBufferFromFragments without head space or header copy).
// EFI_ACCESS_DENIED when another holder could see the change,
// EFI_BUFFER_TOO_SMALL for more fragments than the buffer has slices,
// EFI_INVALID_PARAMETER for a fragment without memory or lengths beyond 32
// bits; the buffer is unchanged then.
EFI_STATUS PacketBufferRewrap(PACKET_BUFFER* Buffer, const PACKET_FRAGMENT* Fragments, UINT32 FragmentCount);
