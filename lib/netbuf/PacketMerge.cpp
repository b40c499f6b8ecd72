/*
 * Joins the buffers on a list into one by collecting their slices in a temporary fragment table
 * for PacketBufferFromFragments. The listed buffers gain no reference, so they must outlive the
 * result; the callback is where a caller can release them.
 */
#include "lib/base/Pool.h"
#include "lib/netbuf/PacketBuffer.h"

PACKET_BUFFER* PacketBufferFromList(LIST_LINK* Head, UINT32 HeadSpace, UINT32 HeaderLength,
                                    PACKET_FREE_CALLBACK Callback, VOID* Argument) {
  if (Head == nullptr) return nullptr;
  UINTN slices = 0;
  LIST_FOR_EACH(link, Head) {
    const PACKET_BUFFER* buffer = LIST_CONTAINER(link, PACKET_BUFFER, Link);
    // The whole list is checked before anything is allocated, so this return has nothing to undo.
    if (buffer->Signature != PACKET_BUFFER_SIGNATURE) return nullptr;
    slices += buffer->SliceCount;
  }
  if (slices > 0xFFFFFFFFu) return nullptr;

  PACKET_FRAGMENT* fragments = nullptr;
  if (slices != 0) {
    fragments = static_cast<PACKET_FRAGMENT*>(PoolAllocate(slices * sizeof(PACKET_FRAGMENT)));
    if (fragments == nullptr) return nullptr;
  }
  UINT32 count = 0;
  LIST_FOR_EACH(link, Head) {
    const PACKET_BUFFER* buffer = LIST_CONTAINER(link, PACKET_BUFFER, Link);
    UINT32 room = UINT32(slices) - count;
    // Cannot run short: the table has an entry for every slice.
    (void)PacketBufferToFragments(buffer, fragments + count, &room);
    // On return room holds the entries written, which is fewer than the slices when some are
    // empty.
    count += room;
  }
  PACKET_BUFFER* merged = PacketBufferFromFragments(fragments, count, HeadSpace, HeaderLength, Callback, Argument);
  PoolFree(fragments);
  return merged;
}
