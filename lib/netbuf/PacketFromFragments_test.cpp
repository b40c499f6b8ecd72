/*
 * Tests building a buffer over caller-supplied fragments and listing its slices as fragments
 * again. The cases follow which bytes are copied into library memory and which stay in the
 * caller's, who frees each, and which inputs are refused. The fixture's pool tells library blocks
 * from other addresses and counts bad frees, while a counting callback shows when the caller's
 * memory is handed back.
 */
#include "lib/netbuf/PacketBuffer.h"

#include "lib/base/Pool.h"
#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketFromFragmentsTest = PacketTest;

// The first fragment has 10 of the 48 header bytes, so 38 more are copied from the second and its
// remaining 62 become slice 1.
TEST_F(PacketFromFragmentsTest, ShortFirstFragmentGetsItsHeaderCopiedTogether) {
  std::vector<UINT8> a = Pattern(10), b = Pattern(100, 10);
  PACKET_FRAGMENT fragments[] = {{10, a.data()}, {100, b.data()}};
  FreeCounter counter;
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 2, 0, 48, CountFree, &counter);
  ASSERT_NE(buffer, nullptr);

  EXPECT_EQ(SliceLengths(buffer), (std::vector<UINT32>{48, 62}));
  EXPECT_EQ(buffer->TotalLength, 110u);
  EXPECT_EQ(buffer->Block->Length, 110u);
  EXPECT_EQ(buffer->Block->Flags & PACKET_BLOCK::OwnsFirstExtent, PACKET_BLOCK::OwnsFirstExtent);
  EXPECT_TRUE(pool().IsLiveBlock(buffer->Slices[0].DataStart)) << "the header lives in library memory";
  EXPECT_EQ(buffer->Slices[1].DataStart, b.data() + 38) << "the rest is the caller's memory, not a copy";
  std::vector<UINT8> all = Pattern(110);
  EXPECT_EQ(DataOf(buffer), std::string(all.begin(), all.end()));
  // The 38 bytes taken from the second fragment must not show in the caller's array.
  EXPECT_EQ(fragments[1].Length, 100u);
  EXPECT_EQ(fragments[1].Data, b.data());
  EXPECT_EQ(fragments[0].Length, 10u);

  PacketBufferFree(buffer);
  EXPECT_EQ(counter.calls, 1);
}

// Checks the slice layout for each mix of fragment sizes, head space and header length, along with
// the lengths, the data and the untouched input array.
TEST_F(PacketFromFragmentsTest, SlicesFollowFragmentsAndHeadSpace) {
  std::vector<UINT8> a = Pattern(48), b = Pattern(16, 48), c = Pattern(5, 64);
  struct Case {
    const char* name;
    std::vector<PACKET_FRAGMENT> fragments;
    UINT32 headSpace, headerLength;
    std::vector<UINT32> slices;
    bool copied;  // slice 0 is library memory
  };
  // A header copy needs more than one fragment and a first one shorter than the header. With 16
  // and 48 bytes and a 48-byte header, 16 + 32 bytes are copied and 16 stay behind. A header
  // longer than the data copies just the data, 16 + 5 = 21. Head space without a copy gives an
  // empty slice 0 ahead of the fragments.
  const Case cases[] = {
      {"first fragment holds the header", {{48, a.data()}, {16, b.data()}}, 0, 48, {48, 16}, false},
      {"single short fragment", {{16, b.data()}}, 0, 48, {16}, false},
      {"head space only", {{48, a.data()}, {16, b.data()}}, 20, 0, {0, 48, 16}, false},
      {"head space and header copy", {{16, b.data()}, {48, a.data()}}, 20, 48, {48, 16}, true},
      {"header ends on a fragment boundary", {{16, b.data()}, {32, a.data()}, {5, c.data()}}, 0, 48, {48, 5}, true},
      {"header longer than the data", {{16, b.data()}, {5, c.data()}}, 0, 48, {21}, true},
      {"empty first fragment", {{0, nullptr}, {48, a.data()}}, 0, 16, {16, 32}, true},
      {"no fragments", {}, 0, 0, {0}, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string expected;
    for (const PACKET_FRAGMENT& f : row.fragments)
      if (f.Length != 0) expected.append(static_cast<const char*>(f.Data), f.Length);
    // The call gets a copy of the row, so the comparison below can reveal a change to the array.
    std::vector<PACKET_FRAGMENT> fragments = row.fragments;
    FreeCounter counter;
    PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments.data(), UINT32(fragments.size()), row.headSpace,
                                                      row.headerLength, CountFree, &counter);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(SliceLengths(buffer), row.slices);
    EXPECT_EQ(buffer->TotalLength, expected.size());
    EXPECT_EQ(buffer->Block->Length, row.headSpace + expected.size());
    EXPECT_EQ(buffer->Block->ExtentCount, buffer->SliceCount);
    EXPECT_EQ(DataOf(buffer), expected);
    // Head space lies in the first extent ahead of the data, so it shows as the distance between
    // the extent's start and the slice's data.
    EXPECT_EQ(buffer->Slices[0].DataStart - buffer->Slices[0].ExtentStart, INTN(row.headSpace));
    // The row without fragments has neither caller memory nor a copied extent behind its slice, so
    // there is no ownership to check.
    if (!fragments.empty()) {
      EXPECT_EQ(pool().IsLiveBlock(buffer->Slices[0].ExtentStart), row.copied || row.headSpace != 0);
    }
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i].Length, row.fragments[i].Length);
      EXPECT_EQ(fragments[i].Data, row.fragments[i].Data);
    }
    PacketBufferFree(buffer);
    EXPECT_EQ(counter.calls, 1);
  }
}

// Without a callback the caller's memory is simply not released: it may be
// a stack array or a constant, the rest of a fragment whose front went into
// the header copy (not the start of any allocation), or the slices of
// buffers that still own their blocks. Only the library's own first extent
// goes back to the pool.
TEST_F(PacketFromFragmentsTest, WithoutCallbackCallerMemoryIsLeftAlone) {
  UINT8 onStack[24] = {1, 2, 3};
  static constexpr UINT8 kZeros[3] = {};
  PACKET_FRAGMENT fragments[] = {{24, onStack}, {3, const_cast<UINT8*>(kZeros)}};
  // The 8 bytes of head space give the buffer a library extent to free next to two extents that
  // never came from the pool.
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 2, 8, 0, nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  PacketBufferFree(buffer);
  EXPECT_EQ(pool().BadFrees(), 0u);

  // Pool memory split by the header copy: the second extent starts inside
  // the caller's allocation.
  auto* header = static_cast<UINT8*>(PoolAllocate(10));
  auto* payload = static_cast<UINT8*>(PoolAllocate(100));
  ASSERT_NE(header, nullptr);
  ASSERT_NE(payload, nullptr);
  PACKET_FRAGMENT pooled[] = {{10, header}, {100, payload}};
  buffer = PacketBufferFromFragments(pooled, 2, 0, 48, nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->Slices[1].DataStart, payload + 38);
  PacketBufferFree(buffer);
  EXPECT_EQ(pool().BadFrees(), 0u);
  // Both allocations must outlive the buffer, since the test frees them itself below.
  EXPECT_TRUE(pool().IsLiveBlock(header));
  EXPECT_TRUE(pool().IsLiveBlock(payload));
  PoolFree(header);
  PoolFree(payload);

  // A join without a callback: the listed buffers keep their memory.
  LIST_LINK list;
  (void)ListInit(&list);
  PACKET_BUFFER* piece = PacketBufferAllocate(64);
  ASSERT_NE(piece, nullptr);
  // All 64 bytes become data, then 16 are trimmed from the front. The joined slice therefore
  // starts inside the piece's extent, at an address the pool never handed out.
  ASSERT_NE(PacketBufferReserve(piece, 64, FALSE), nullptr);
  EXPECT_EQ(PacketBufferTrim(piece, 16, TRUE), 16u);
  (void)ListInsertTail(&list, &piece->Link);
  // Head space makes the join own a first extent, while a header length of 0 keeps the piece's
  // data from being copied.
  PACKET_BUFFER* joined = PacketBufferFromList(&list, 4, 0, nullptr, nullptr);
  ASSERT_NE(joined, nullptr);
  PacketBufferFree(joined);
  EXPECT_EQ(pool().BadFrees(), 0u);
  EXPECT_TRUE(pool().IsLiveBlock(piece->Block->Extents[0].Data));
  EXPECT_EQ(piece->TotalLength, 48u);
  PacketBufferFreeList(&list);
}

TEST_F(PacketFromFragmentsTest, RefusesUnsafeInput) {
  std::vector<UINT8> a = Pattern(8);
  // A null pointer is refused only with a nonzero length; an empty fragment may have one.
  PACKET_FRAGMENT nullData[] = {{8, a.data()}, {4, nullptr}};
  EXPECT_EQ(PacketBufferFromFragments(nullData, 2, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(PacketBufferFromFragments(nullptr, 1, 0, 0, nullptr, nullptr), nullptr);
  // Lengths that cannot be summed in 32 bits: the block would be misdescribed.
  PACKET_FRAGMENT huge[] = {{0xFFFFFFF0u, a.data()}, {0x20, a.data()}};
  // The sum is 0x100000010, which would wrap to 0x10 in 32 bits. The array really holds 8 bytes,
  // which does no harm because the refusal comes before any byte is read.
  EXPECT_EQ(PacketBufferFromFragments(huge, 2, 0, 0, nullptr, nullptr), nullptr);
  PACKET_FRAGMENT big[] = {{0xFFFFFFF0u, a.data()}};
  // One fragment fits by itself here, but not together with the head space.
  EXPECT_EQ(PacketBufferFromFragments(big, 1, 0x20, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(pool().LiveBlocks(), 0u);
}

// What goes to TCP4 is a table of pointers into the caller's memory.
TEST_F(PacketFromFragmentsTest, ToFragmentsPointsIntoTheBufferWithoutCopying) {
  std::vector<UINT8> header = Pattern(48), payload = Pattern(512, 48);
  static constexpr UINT8 kPad[3] = {};
  PACKET_FRAGMENT in[] = {{48, header.data()}, {0, nullptr}, {512, payload.data()}, {3, const_cast<UINT8*>(kPad)}};
  // The first fragment already holds the whole 48-byte header, so nothing is copied and the table
  // can be compared with the caller's own addresses.
  PACKET_BUFFER* buffer = PacketBufferFromFragments(in, 4, 0, 48, nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  const std::size_t blocksBefore = pool().LiveBlocks();

  // Three entries are enough for four slices because the empty one is skipped.
  EFI_TCP4_FRAGMENT_DATA table[3] = {};
  UINT32 count = 3;
  ASSERT_EQ(PacketBufferToFragments(buffer, table, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 3u) << "the empty slice takes no entry";
  EXPECT_EQ(table[0].FragmentBuffer, header.data());
  EXPECT_EQ(table[0].FragmentLength, 48u);
  EXPECT_EQ(table[1].FragmentBuffer, payload.data());
  EXPECT_EQ(table[1].FragmentLength, 512u);
  EXPECT_EQ(table[2].FragmentBuffer, kPad);
  EXPECT_EQ(pool().LiveBlocks(), blocksBefore) << "nothing allocated for the table";

  PACKET_FRAGMENT own[4] = {};
  count = 4;
  ASSERT_EQ(PacketBufferToFragments(buffer, own, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(own[2].Data, kPad);

  PACKET_FRAGMENT shortTable[2] = {};
  count = 2;
  EXPECT_EQ(PacketBufferToFragments(buffer, shortTable, &count), EFI_BUFFER_TOO_SMALL);
  // The count is written only on success, so after a short table it still holds the capacity
  // passed in.
  EXPECT_EQ(count, 2u);

  // A trimmed digest and a stripped header are gone from the table.
  EXPECT_EQ(PacketBufferTrim(buffer, 3, FALSE), 3u);
  EXPECT_EQ(PacketBufferTrim(buffer, 48, TRUE), 48u);
  // Trimming removed the 3-byte tail and the 48-byte header, so one entry now covers everything
  // left.
  count = 1;
  ASSERT_EQ(PacketBufferToFragments(buffer, own, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(own[0].Data, payload.data());
  EXPECT_EQ(own[0].Length, 512u);

  count = 1;
  EXPECT_EQ(PacketBufferToFragments(nullptr, own, &count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PacketBufferToFragments(buffer, own, nullptr), EFI_INVALID_PARAMETER);
  PacketBufferFree(buffer);
}

}  // namespace
}  // namespace netbuf_test
