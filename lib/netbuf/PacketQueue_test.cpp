/*
 * Fills queues on the stack with small patterned buffers and checks copying, removal and flushing
 * against the known bytes and totals. Each queue goes through PacketQueueInit before use.
 * Appending hands the buffer to the queue, so a test frees only a buffer it has removed or holds a
 * further reference to, and leaves the rest to PacketQueueFlush.
 */
#include "lib/netbuf/PacketBuffer.h"

#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketQueueTest = PacketTest;

// Reserves the whole of an exactly sized buffer at the tail, then fills it. An empty vector skips
// the copy, as its data() may be null. Null comes back when the allocation fails.
PACKET_BUFFER* BufferOf(const std::vector<UINT8>& bytes) {
  PACKET_BUFFER* buffer = PacketBufferAllocate(UINT32(bytes.size()));
  if (buffer == nullptr) return nullptr;
  UINT8* data = PacketBufferReserve(buffer, UINT32(bytes.size()), FALSE);
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return buffer;
}

TEST_F(PacketQueueTest, CopyOutReadsAcrossBufferBoundaries) {
  PACKET_QUEUE queue;
  PacketQueueInit(&queue);
  EXPECT_EQ(std::memcmp(&queue.Signature, "nbqu", 4), 0);
  EXPECT_EQ(queue.RefCount, 1);
  // 7 + 0 + 11 + 5 bytes: an empty buffer between two others must not stop
  // or shift the copy.
  std::vector<UINT8> all = Pattern(23);
  // Buffer i takes the bytes from cuts[i] up to cuts[i + 1]; the repeated 7 makes the empty one.
  const std::size_t cuts[] = {0, 7, 7, 18, 23};
  for (int i = 0; i < 4; ++i) {
    PACKET_BUFFER* buffer = BufferOf(std::vector<UINT8>(all.begin() + cuts[i], all.begin() + cuts[i + 1]));
    ASSERT_NE(buffer, nullptr);
    PacketQueueAppend(&queue, buffer);
  }
  EXPECT_EQ(queue.TotalLength, 23u);
  EXPECT_EQ(queue.BufferCount, 4u);

  struct Case {
    const char* name;
    UINT32 offset, length, copied;
  };
  const Case cases[] = {
      {"everything", 0, 23, 23},         {"inside the first buffer", 2, 3, 3},
      {"from the middle to the end", 5, 100, 18}, {"starting at a boundary", 7, 11, 11},
      {"across three buffers", 6, 14, 14},   {"last byte", 22, 1, 1},
      {"offset past the data", 23, 5, 0},    {"length zero", 3, 0, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // At most 23 of the 32 bytes are filled, so the byte just after the copy exists and must keep
    // its 0xEE.
    std::vector<UINT8> out(32, 0xEE);
    EXPECT_EQ(PacketQueueCopyOut(&queue, row.offset, row.length, out.data()), row.copied);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + row.copied, all.begin() + row.offset));
    EXPECT_EQ(out[row.copied], 0xEE);
  }
  EXPECT_EQ(queue.TotalLength, 23u) << "copying does not consume";
  PacketQueueFlush(&queue);
  EXPECT_EQ(queue.TotalLength, 0u);
  EXPECT_EQ(queue.BufferCount, 0u);
  EXPECT_TRUE(ListIsEmpty(&queue.Buffers));
}

TEST_F(PacketQueueTest, RemoveFirstHandsBackTheOldestBuffer) {
  PACKET_QUEUE queue;
  PacketQueueInit(&queue);
  EXPECT_EQ(PacketQueueRemoveFirst(&queue), nullptr);
  PACKET_BUFFER* first = BufferOf(Pattern(3));
  PACKET_BUFFER* second = BufferOf(Pattern(4));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  PacketQueueAppend(&queue, first);
  PacketQueueAppend(&queue, second);
  EXPECT_EQ(PacketQueueRemoveFirst(&queue), first);
  // Of 3 + 4 bytes, the 4 of the second buffer remain.
  EXPECT_EQ(queue.TotalLength, 4u);
  EXPECT_EQ(queue.BufferCount, 1u);
  EXPECT_TRUE(ListIsEmpty(&first->Link));
  PacketBufferFree(first);
  PacketQueueFlush(&queue);
}

// A queue holder that also keeps the buffer took a reference; flushing the
// queue drops only the queue's.
TEST_F(PacketQueueTest, FlushDropsOnlyTheQueuesReference) {
  PACKET_QUEUE queue;
  PacketQueueInit(&queue);
  PACKET_BUFFER* shared = BufferOf(Pattern(9));
  ASSERT_NE(shared, nullptr);
  // Stands for a second holder: the count goes to 2, the flush takes it to 1, and the last free
  // releases the buffer.
  ++shared->RefCount;
  PacketQueueAppend(&queue, shared);
  PacketQueueFlush(&queue);
  EXPECT_EQ(shared->RefCount, 1);
  EXPECT_EQ(PacketBufferByteAt(shared, 8, nullptr)[0], Pattern(9)[8]);
  PacketBufferFree(shared);
}

}  // namespace
}  // namespace netbuf_test
