/*
 * Exercises network buffers from allocation to the last free, checking slice lengths, data and
 * reference counts after each operation. Buffers come either from the pool in one extent or from
 * fragments owned by the test, where a counting callback shows when the memory is released. Tests
 * read the record fields directly, so they also pin down how slices, block and TotalLength move
 * together. Vectors behind fragments have to outlive the buffers built on them.
 */
#include "lib/netbuf/PacketBuffer.h"

#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketBufferTest = PacketTest;

// A buffer of `length` bytes of Pattern() data, all tail room used.
PACKET_BUFFER* FilledBuffer(UINT32 length) {
  PACKET_BUFFER* buffer = PacketBufferAllocate(length);
  if (buffer == nullptr) return nullptr;
  // The extent is exactly length bytes, so this single reserve takes all the tail room and the
  // result is used without a null check.
  UINT8* data = PacketBufferReserve(buffer, length, FALSE);
  std::vector<UINT8> bytes = Pattern(length);
  std::memcpy(data, bytes.data(), length);
  return buffer;
}

TEST_F(PacketBufferTest, AllocatedBufferIsAllTailRoomAndFillsExactly) {
  PACKET_BUFFER* buffer = PacketBufferAllocate(48);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->Signature, PACKET_BUFFER_SIGNATURE);
  EXPECT_EQ(std::memcmp(&buffer->Signature, "nbuf", 4), 0);
  EXPECT_EQ(std::memcmp(&buffer->Block->Signature, "nvec", 4), 0);
  EXPECT_EQ(buffer->RefCount, 1);
  EXPECT_EQ(buffer->Block->RefCount, 1);
  EXPECT_EQ(buffer->Block->Length, 48u);
  EXPECT_EQ(buffer->TotalLength, 0u);
  UINT8* memory = static_cast<UINT8*>(buffer->Block->Extents[0].Data);
  // Data starts at the extent's first byte after allocation, so not even one byte fits in front of
  // it.
  EXPECT_EQ(PacketBufferReserve(buffer, 1, TRUE), nullptr) << "a fresh buffer has no head room";

  EXPECT_EQ(PacketBufferReserve(buffer, 48, FALSE), memory);
  EXPECT_EQ(buffer->TotalLength, 48u);
  // The refused reserve must leave the buffer as it was, which the unchanged total of 48 and the
  // unmoved DataEnd confirm.
  EXPECT_EQ(PacketBufferReserve(buffer, 1, FALSE), nullptr);
  EXPECT_EQ(buffer->TotalLength, 48u);
  EXPECT_EQ(buffer->Slices[0].DataEnd, memory + 48);
  PacketBufferFree(buffer);
}

TEST_F(PacketBufferTest, HeadReserveReusesRoomLeftByTrim) {
  PACKET_BUFFER* buffer = FilledBuffer(64);
  ASSERT_NE(buffer, nullptr);
  // Trimming moves DataStart forward 16 bytes and leaves them as head room. That is why 17 bytes
  // are refused next, while 16 fit and bring the data back to the extent's start.
  EXPECT_EQ(PacketBufferTrim(buffer, 16, TRUE), 16u);
  EXPECT_EQ(PacketBufferReserve(buffer, 17, TRUE), nullptr);
  EXPECT_EQ(buffer->TotalLength, 48u);
  UINT8* head = PacketBufferReserve(buffer, 16, TRUE);
  EXPECT_EQ(head, buffer->Slices[0].ExtentStart);
  EXPECT_EQ(buffer->TotalLength, 64u);
  EXPECT_EQ(PacketBufferByteAt(buffer, 0, nullptr), head);
  PacketBufferFree(buffer);
}

// Over head space and caller fragments the data's edge slice has no room of
// its own; the empty neighbour outside it takes the new bytes.
TEST_F(PacketBufferTest, ReserveFallsBackToTheEmptyNeighbourSlice) {
  std::vector<UINT8> a = Pattern(20), b = Pattern(30, 20);
  PACKET_FRAGMENT fragments[] = {{20, a.data()}, {30, b.data()}};
  FreeCounter counter;
  // HeadSpace 16 puts an empty library-owned slice before the two fragments, which gives the
  // lengths 0, 20, 30.
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 2, 16, 0, CountFree, &counter);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(SliceLengths(buffer), (std::vector<UINT32>{0, 20, 30}));

  // The data begins in slice 1, which has no head room, so the 16 bytes of slice 0 are the limit.
  // One request has to fit in one slice, and 17 does not.
  EXPECT_EQ(PacketBufferReserve(buffer, 17, TRUE), nullptr);
  UINT8* header = PacketBufferReserve(buffer, 16, TRUE);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header, buffer->Slices[0].ExtentStart);
  EXPECT_EQ(SliceLengths(buffer), (std::vector<UINT32>{16, 20, 30}));

  // No tail room anywhere: the last slice is full and has no neighbour.
  EXPECT_EQ(PacketBufferReserve(buffer, 1, FALSE), nullptr);
  // Emptying the last slice from the tail turns its extent into tail room
  // beside the data's new edge in slice 1.
  EXPECT_EQ(PacketBufferTrim(buffer, 30, FALSE), 30u);
  EXPECT_EQ(PacketBufferReserve(buffer, 31, FALSE), nullptr);
  UINT8* tail = PacketBufferReserve(buffer, 30, FALSE);
  EXPECT_EQ(tail, b.data());
  // The first 16 bytes are skipped because the header was reserved but not written. The tail bytes
  // were not written either, yet they still match b: trimming only moved DataEnd, and the reserve
  // uncovered the same memory. The total is 16 + 20 + 30 = 66.
  EXPECT_EQ(DataOf(buffer).substr(16), std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));
  EXPECT_EQ(buffer->TotalLength, 66u);
  PacketBufferFree(buffer);
  EXPECT_EQ(counter.calls, 1);
}

TEST_F(PacketBufferTest, TrimClampsAndWalksAcrossSlices) {
  // The second fragment continues the pattern where the first ends, so together they read as
  // Pattern(30) and the remaining data can be compared with a range of it.
  std::vector<UINT8> a = Pattern(10), b = Pattern(20, 10);
  struct Case {
    const char* name;
    UINT32 length;
    BOOLEAN fromHead;
    UINT32 removed;
    std::vector<UINT32> slices;
    std::size_t dataFrom;  // what stays is Pattern(30)[dataFrom, dataTo)
    std::size_t dataTo;
  };
  // A trim takes what it can from one slice and carries the rest to the next. Removing 15 from the
  // head takes 10 from slice 0, nothing from the empty slice 1 and 5 from slice 2, leaving 15
  // there. Removing 25 from the tail takes 20 from slice 2 and 5 from slice 0. Emptied slices keep
  // their index.
  const Case cases[] = {
      {"nothing", 0, TRUE, 0, {10, 0, 20}, 0, 30},
      {"head within the first slice", 4, TRUE, 4, {6, 0, 20}, 4, 30},
      {"head exactly one slice", 10, TRUE, 10, {0, 0, 20}, 10, 30},
      {"head across the empty slice", 15, TRUE, 15, {0, 0, 15}, 15, 30},
      {"tail within the last slice", 4, FALSE, 4, {10, 0, 16}, 0, 26},
      {"tail across the empty slice", 25, FALSE, 25, {5, 0, 0}, 0, 5},
      {"more than the data from the head", 31, TRUE, 30, {0, 0, 0}, 0, 0},
      {"more than the data from the tail", 0xFFFFFFFF, FALSE, 30, {0, 0, 0}, 0, 0},
  };
  std::vector<UINT8> all = Pattern(30);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The same vectors serve every row, since trimming moves slice boundaries and does not change
    // the bytes. Without a callback, freeing the buffer leaves them to the test.
    PACKET_FRAGMENT fragments[] = {{10, a.data()}, {0, nullptr}, {20, b.data()}};
    PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 3, 0, 0, nullptr, nullptr);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(PacketBufferTrim(buffer, row.length, row.fromHead), row.removed);
    EXPECT_EQ(SliceLengths(buffer), row.slices);
    EXPECT_EQ(buffer->TotalLength, 30 - row.removed);
    EXPECT_EQ(DataOf(buffer), std::string(all.begin() + row.dataFrom, all.begin() + row.dataTo));
    // Asking for far more than is left drains the buffer, and the return value is the clamped
    // amount rather than the request.
    EXPECT_EQ(PacketBufferTrim(buffer, 0xFFFFFFFF, TRUE), 30 - row.removed);
    EXPECT_EQ(PacketBufferTrim(buffer, 1, TRUE), 0u) << "an empty buffer stays as it is";
    PacketBufferFree(buffer);
  }
}

TEST_F(PacketBufferTest, TailTrimOfTheDigest) {
  PACKET_BUFFER* buffer = FilledBuffer(52);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(PacketBufferTrim(buffer, 4, FALSE), 4u);
  EXPECT_EQ(buffer->TotalLength, 48u);
  // The slice boundaries have to shrink along with TotalLength: 52 - 4 = 48 in both.
  EXPECT_EQ(buffer->Slices[0].DataEnd - buffer->Slices[0].DataStart, 48);
  PacketBufferFree(buffer);
}

TEST_F(PacketBufferTest, ByteAtAndCopyOutSkipEmptySlices) {
  std::vector<UINT8> a = Pattern(3), b = Pattern(5, 3);
  // Empty slices stand before and between the data, so offset 0 lies in slice 1 and offset 3, the
  // first byte after a, in slice 3. The last valid offset is 7, which is b's byte 4.
  PACKET_FRAGMENT fragments[] = {{0, nullptr}, {3, a.data()}, {0, nullptr}, {5, b.data()}};
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 4, 0, 0, nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  UINT32 index = 99;
  EXPECT_EQ(PacketBufferByteAt(buffer, 0, &index), a.data());
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(PacketBufferByteAt(buffer, 3, &index), b.data());
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(PacketBufferByteAt(buffer, 7, nullptr), b.data() + 4);
  EXPECT_EQ(PacketBufferByteAt(buffer, 8, &index), nullptr) << "offset = TotalLength";
  // A failed look-up does not write SliceIndex, so the value from the earlier call is still there.
  EXPECT_EQ(index, 3u);

  struct Case {
    const char* name;
    UINT32 offset, length, copied;
  };
  const Case cases[] = {
      {"all", 0, 8, 8},        {"clamped at the end", 2, 100, 6}, {"inside one slice", 4, 2, 2},
      {"across slices", 1, 4, 4}, {"nothing asked", 2, 0, 0},       {"offset at the end", 8, 1, 0},
  };
  std::vector<UINT8> all = Pattern(8);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The filler makes an overrun visible. At most 8 of the 16 bytes are copied, so the byte
    // checked after the copy is inside the vector.
    std::vector<UINT8> out(16, 0xEE);
    EXPECT_EQ(PacketBufferCopyOut(buffer, row.offset, row.length, out.data()), row.copied);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + row.copied, all.begin() + row.offset));
    EXPECT_EQ(out[row.copied], 0xEE) << "nothing written past the bytes copied";
  }
  PacketBufferFree(buffer);
}

TEST_F(PacketBufferTest, CloneSharesTheBlockAndKeepsItsOwnView) {
  std::vector<UINT8> a = Pattern(40);
  PACKET_FRAGMENT fragment = {40, a.data()};
  FreeCounter counter;
  PACKET_BUFFER* original = PacketBufferFromFragments(&fragment, 1, 8, 0, CountFree, &counter);
  ASSERT_NE(original, nullptr);
  PACKET_BUFFER* clone = PacketBufferClone(original);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->Block, original->Block);
  EXPECT_EQ(original->Block->RefCount, 2);
  EXPECT_EQ(DataOf(clone), DataOf(original));

  // Each buffer has slices of its own over the shared block, so trimming the clone leaves the
  // original at 40 bytes.
  EXPECT_EQ(PacketBufferTrim(clone, 10, TRUE), 10u);
  EXPECT_EQ(original->TotalLength, 40u);
  EXPECT_EQ(clone->TotalLength, 30u);

  // This drops the block's count from 2 to 1, so the callback must wait until the clone is freed
  // too.
  PacketBufferFree(original);
  EXPECT_EQ(counter.calls, 0) << "the clone still uses the caller's memory";
  EXPECT_EQ(PacketBufferByteAt(clone, 0, nullptr), a.data() + 10);
  PacketBufferFree(clone);
  EXPECT_EQ(counter.calls, 1);
}

TEST_F(PacketBufferTest, DuplicateIsADeepCopyWithHeadRoom) {
  std::vector<UINT8> a = Pattern(7), b = Pattern(9, 7);
  PACKET_FRAGMENT fragments[] = {{7, a.data()}, {9, b.data()}};
  FreeCounter counter;
  PACKET_BUFFER* original = PacketBufferFromFragments(fragments, 2, 0, 0, CountFree, &counter);
  ASSERT_NE(original, nullptr);
  // The copy needs 12 + 16 = 28 bytes in one extent. It takes no reference to the original's
  // block, so freeing the original below releases the fragments at once.
  PACKET_BUFFER* copy = PacketBufferDuplicate(original, 12);
  ASSERT_NE(copy, nullptr);
  PacketBufferFree(original);
  EXPECT_EQ(counter.calls, 1) << "the copy does not hold the caller's memory";

  EXPECT_EQ(copy->SliceCount, 1u);
  EXPECT_EQ(copy->TotalLength, 16u);
  std::vector<UINT8> all = Pattern(16);
  EXPECT_EQ(DataOf(copy), std::string(all.begin(), all.end()));
  EXPECT_EQ(copy->Slices[0].DataStart - copy->Slices[0].ExtentStart, 12);
  EXPECT_NE(PacketBufferReserve(copy, 12, TRUE), nullptr);
  PacketBufferFree(copy);
}

// A holder that keeps a buffer takes a reference; the memory goes with the
// last one, and the library's own first extent is back in the pool by the
// time the callback runs.
TEST_F(PacketBufferTest, FreeCallbackRunsOnceAfterTheLastReference) {
  std::vector<UINT8> a = Pattern(4), b = Pattern(60, 4);
  PACKET_FRAGMENT fragments[] = {{4, a.data()}, {60, b.data()}};
  struct Probe {
    hosted::Pool* pool;
    const void* firstExtent;
    int calls = 0;
    bool firstExtentLive = true;
  } probe{&pool(), nullptr};
  // A lambda without captures converts to the plain function pointer the callback type needs, so
  // the probe has to travel through the argument.
  auto callback = [](VOID* argument) {
    auto* p = static_cast<Probe*>(argument);
    ++p->calls;
    p->firstExtentLive = p->pool->IsLiveBlock(p->firstExtent);
  };
  // Fragment 0 has only 4 of the 48 header bytes, so the library allocates a first extent and
  // copies them together even though HeadSpace is 0. That extent is the one the probe watches.
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 2, 0, 48, callback, &probe);
  ASSERT_NE(buffer, nullptr);
  probe.firstExtent = buffer->Block->Extents[0].Data;
  ASSERT_TRUE(pool().IsLiveBlock(probe.firstExtent));
  PACKET_BUFFER* clone = PacketBufferClone(buffer);
  ASSERT_NE(clone, nullptr);
  // Adding to RefCount plays a second holder. The buffer now has two references, and so does the
  // block, one each from the buffer and its clone.
  ++buffer->RefCount;

  // The first free lowers the buffer's count to 1 and does not touch the block. Freeing the clone
  // lowers the block's count to 1. The final free takes both to 0 and runs the callback.
  PacketBufferFree(buffer);
  PacketBufferFree(clone);
  EXPECT_EQ(probe.calls, 0);
  PacketBufferFree(buffer);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_FALSE(probe.firstExtentLive);
  EXPECT_EQ(pool().BadFrees(), 0u);
}

TEST_F(PacketBufferTest, FreeListEmptiesTheListAndLeavesSharedBuffersUnlinked) {
  LIST_LINK head;
  (void)ListInit(&head);
  PACKET_BUFFER* kept = nullptr;
  // Each filled buffer costs three pool blocks: the buffer record, the block record and the data
  // memory. The loop therefore adds nine, and three must remain after the list is freed.
  const std::size_t before = pool().LiveBlocks();
  for (UINT32 i = 0; i < 3; ++i) {
    PACKET_BUFFER* buffer = FilledBuffer(8 + i);
    ASSERT_NE(buffer, nullptr);
    (void)ListInsertTail(&head, &buffer->Link);
    if (i == 1) kept = buffer;
  }
  // The extra reference keeps the middle buffer alive when the list drops its own, while its
  // neighbours on both sides are released.
  ++kept->RefCount;
  PacketBufferFreeList(&head);
  EXPECT_TRUE(ListIsEmpty(&head));
  EXPECT_EQ(pool().LiveBlocks(), before + 3) << "only the kept buffer, its block and memory";
  // A link that was only removed could still point at the freed neighbours; an empty one points to
  // itself, so the kept buffer can be put on a list again.
  EXPECT_TRUE(ListIsEmpty(&kept->Link));
  PacketBufferFree(kept);

  PacketBufferFree(nullptr);
}

}  // namespace
}  // namespace netbuf_test
