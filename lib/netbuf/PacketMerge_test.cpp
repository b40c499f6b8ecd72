/*
 * Tests joining a list of buffers into one, with the list released through the joined buffer's
 * callback. AddPiece fills the list, PacketBufferFromList joins it, and freeing the result reaches
 * ReleasePieces, which counts the call and frees the pieces. The count shows that release happens
 * once, and not before the joined buffer goes.
 */
#include "lib/netbuf/PacketBuffer.h"

#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketMergeTest = PacketTest;

// The pieces of one received PDU, kept on a list that the merged buffer's
// callback releases, as the iSCSI engine does.
struct Pieces {
  // Must be set up with ListInit before a piece is added. The struct is also the callback's
  // argument, so it has to outlive the joined buffer.
  LIST_LINK head;
  int released = 0;
};

VOID ReleasePieces(VOID* argument) {
  auto* pieces = static_cast<Pieces*>(argument);
  ++pieces->released;
  PacketBufferFreeList(&pieces->head);
}

// Appends a buffer holding the given bytes. The full size is reserved and headRoom is then trimmed
// from the front, which leaves the data that far into the allocation. Returns null if the
// allocation fails.
PACKET_BUFFER* AddPiece(Pieces& pieces, const std::vector<UINT8>& bytes, UINT32 headRoom = 0) {
  PACKET_BUFFER* piece = PacketBufferAllocate(UINT32(headRoom + bytes.size()));
  if (piece == nullptr) return nullptr;
  (void)PacketBufferReserve(piece, UINT32(headRoom + bytes.size()), FALSE);
  (void)PacketBufferTrim(piece, headRoom, TRUE);
  // An empty piece has no byte at offset 0, so the lookup would give null.
  if (!bytes.empty()) std::memcpy(PacketBufferByteAt(piece, 0, nullptr), bytes.data(), bytes.size());
  (void)ListInsertTail(&pieces.head, &piece->Link);
  return piece;
}

TEST_F(PacketMergeTest, JoinsTheListWithoutCopyingAndReleasesItOnce) {
  Pieces pieces;
  (void)ListInit(&pieces.head);
  std::vector<UINT8> header = Pattern(48), text = Pattern(5, 48);
  // The 16 bytes of head room put this data away from the start of its block, so the address check
  // below covers a slice that begins midway.
  PACKET_BUFFER* bhs = AddPiece(pieces, header, 16);
  PACKET_BUFFER* data = AddPiece(pieces, text);
  ASSERT_NE(bhs, nullptr);
  ASSERT_NE(data, nullptr);
  const std::size_t blocksBefore = pool().LiveBlocks();

  PACKET_BUFFER* pdu = PacketBufferFromList(&pieces.head, 0, 0, ReleasePieces, &pieces);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(pdu->TotalLength, 53u);
  EXPECT_EQ(SliceLengths(pdu), (std::vector<UINT32>{48, 5}));
  EXPECT_EQ(pdu->Slices[0].DataStart, bhs->Slices[0].DataStart);
  EXPECT_EQ(pdu->Slices[1].DataStart, data->Slices[0].DataStart);
  EXPECT_EQ(pool().LiveBlocks(), blocksBefore + 2) << "a buffer and a block, no data, no fragment table";
  EXPECT_EQ(bhs->RefCount, 1) << "the join takes no reference";
  EXPECT_EQ(pieces.released, 0);

  // Frees the last reference, so the callback runs and empties the list along with the joined
  // buffer.
  PacketBufferFree(pdu);
  EXPECT_EQ(pieces.released, 1);
  EXPECT_TRUE(ListIsEmpty(&pieces.head));
}

// The pieces hold 20, 0 and 50 bytes. The 48-byte header takes 20 from the first and 28 from the
// last, leaving 22 there; the empty piece adds no slice.
TEST_F(PacketMergeTest, HeaderSpreadOverPiecesIsMadeContiguous) {
  Pieces pieces;
  (void)ListInit(&pieces.head);
  std::vector<UINT8> all = Pattern(70);
  ASSERT_NE(AddPiece(pieces, std::vector<UINT8>(all.begin(), all.begin() + 20)), nullptr);
  ASSERT_NE(AddPiece(pieces, {}), nullptr);
  ASSERT_NE(AddPiece(pieces, std::vector<UINT8>(all.begin() + 20, all.end())), nullptr);

  PACKET_BUFFER* pdu = PacketBufferFromList(&pieces.head, 4, 48, ReleasePieces, &pieces);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(SliceLengths(pdu), (std::vector<UINT32>{48, 22}));
  EXPECT_EQ(DataOf(pdu), std::string(all.begin(), all.end()));
  // The 4 bytes of head space asked for in the join can be claimed in front of the header.
  EXPECT_NE(PacketBufferReserve(pdu, 4, TRUE), nullptr);
  PacketBufferFree(pdu);
  EXPECT_EQ(pieces.released, 1);
}

// Merged buffers can themselves be pieces: releasing the outer one runs
// each callback once, innermost memory last.
TEST_F(PacketMergeTest, NestedJoinsReleaseEveryLevelOnce) {
  Pieces inner, outer;
  (void)ListInit(&inner.head);
  (void)ListInit(&outer.head);
  ASSERT_NE(AddPiece(inner, Pattern(10)), nullptr);
  ASSERT_NE(AddPiece(inner, Pattern(10, 10)), nullptr);
  PACKET_BUFFER* joined = PacketBufferFromList(&inner.head, 0, 0, ReleasePieces, &inner);
  ASSERT_NE(joined, nullptr);
  (void)ListInsertTail(&outer.head, &joined->Link);
  ASSERT_NE(AddPiece(outer, Pattern(5, 20)), nullptr);

  PACKET_BUFFER* all = PacketBufferFromList(&outer.head, 0, 0, ReleasePieces, &outer);
  ASSERT_NE(all, nullptr);
  std::vector<UINT8> expected = Pattern(25);
  EXPECT_EQ(DataOf(all), std::string(expected.begin(), expected.end()));
  // Freeing the outer buffer releases its list, which contains the inner join; freeing that one in
  // turn releases the inner list.
  PacketBufferFree(all);
  EXPECT_EQ(outer.released, 1);
  EXPECT_EQ(inner.released, 1);
}

// With no fragments there is no header to copy, yet the buffer still has a block, so its callback
// runs when it is freed.
TEST_F(PacketMergeTest, EmptyListGivesAnEmptyBuffer) {
  Pieces pieces;
  (void)ListInit(&pieces.head);
  PACKET_BUFFER* none = PacketBufferFromList(&pieces.head, 0, 48, ReleasePieces, &pieces);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->TotalLength, 0u);
  EXPECT_EQ(PacketBufferByteAt(none, 0, nullptr), nullptr);
  PacketBufferFree(none);
  EXPECT_EQ(pieces.released, 1);
}

}  // namespace
}  // namespace netbuf_test
