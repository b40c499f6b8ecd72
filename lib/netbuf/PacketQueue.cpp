#include "lib/netbuf/PacketBuffer.h"

VOID PacketQueueInit(PACKET_QUEUE* Queue) {
  Queue->Signature = PACKET_QUEUE_SIGNATURE;
  Queue->RefCount = 1;
  (void)ListInit(&Queue->Link);
  (void)ListInit(&Queue->Buffers);
  Queue->TotalLength = 0;
  Queue->BufferCount = 0;
}

VOID PacketQueueAppend(PACKET_QUEUE* Queue, PACKET_BUFFER* Buffer) {
  if (Queue == nullptr || Buffer == nullptr) return;
  (void)ListInsertTail(&Queue->Buffers, &Buffer->Link);
  Queue->TotalLength += Buffer->TotalLength;
  ++Queue->BufferCount;
}

PACKET_BUFFER* PacketQueueRemoveFirst(PACKET_QUEUE* Queue) {
  if (Queue == nullptr) return nullptr;
  LIST_LINK* link = ListRemoveFirst(&Queue->Buffers);
  if (link == nullptr) return nullptr;
  (void)ListInit(link);
  PACKET_BUFFER* buffer = LIST_CONTAINER(link, PACKET_BUFFER, Link);
  Queue->TotalLength -= buffer->TotalLength;
  --Queue->BufferCount;
  return buffer;
}

// Walks the buffers themselves rather than trusting the queue's totals, so
// the copy stays inside the queued data even if a buffer changed length
// while queued.
UINT32 PacketQueueCopyOut(PACKET_QUEUE* Queue, UINT32 Offset, UINT32 Length, UINT8* Destination) {
  if (Queue == nullptr || Length == 0 || Offset >= Queue->TotalLength) return 0;
  if (Length > Queue->TotalLength - Offset) Length = Queue->TotalLength - Offset;

  UINT32 copied = 0;
  UINT32 skip = Offset;  // bytes still to pass over before the copy starts
  LIST_FOR_EACH(link, &Queue->Buffers) {
    if (copied == Length) break;
    PACKET_BUFFER* buffer = LIST_CONTAINER(link, PACKET_BUFFER, Link);
    if (skip >= buffer->TotalLength) {
      skip -= buffer->TotalLength;
      continue;
    }
    copied += PacketBufferCopyOut(buffer, skip, Length - copied, Destination + copied);
    skip = 0;
  }
  return copied;
}

VOID PacketQueueFlush(PACKET_QUEUE* Queue) {
  if (Queue == nullptr) return;
  PacketBufferFreeList(&Queue->Buffers);
  Queue->TotalLength = 0;
  Queue->BufferCount = 0;
}
