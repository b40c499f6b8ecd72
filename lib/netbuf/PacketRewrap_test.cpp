/*
 * Checks that a rewrap replaces the whole view in place and that a refused one leaves the buffer
 * alone. The buffers view the tests' own vectors directly, so those must outlive each use of the
 * data.
 */
#include "lib/netbuf/PacketBuffer.h"

#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketRewrapTest = PacketTest;

// One buffer carries one message after another; the slices left over are
// empty and cost no fragment; the callback runs once, when it goes.
TEST_F(PacketRewrapTest, OneBufferViewsNewMemoryEachTime) {
  std::vector<UINT8> a = Pattern(48), b = Pattern(100, 48), c = Pattern(7, 3);
  const PACKET_FRAGMENT none[3] = {};
  FreeCounter counter;
  // Three empty fragments with no head space or header copy give three slices and no library-owned
  // extent, so up to three fragments can be wrapped later.
  PACKET_BUFFER* buffer = PacketBufferFromFragments(none, 3, 0, 0, CountFree, &counter);
  ASSERT_NE(buffer, nullptr);

  PACKET_FRAGMENT two[] = {{48, a.data()}, {100, b.data()}};
  ASSERT_EQ(PacketBufferRewrap(buffer, two, 2), EFI_SUCCESS);
  EXPECT_EQ(SliceLengths(buffer), (std::vector<UINT32>{48, 100, 0}));
  EXPECT_EQ(buffer->TotalLength, 148u);
  EXPECT_EQ(buffer->Block->Length, 148u);
  EXPECT_EQ(buffer->Slices[1].DataStart, b.data());
  PACKET_FRAGMENT out[2];
  // Room for two is enough: the empty third slice is skipped before the capacity check.
  UINT32 count = 2;
  EXPECT_EQ(PacketBufferToFragments(buffer, out, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 2u);

  PACKET_FRAGMENT one[] = {{7, c.data()}};
  ASSERT_EQ(PacketBufferRewrap(buffer, one, 1), EFI_SUCCESS);
  EXPECT_EQ(SliceLengths(buffer), (std::vector<UINT32>{7, 0, 0}));
  EXPECT_EQ(DataOf(buffer), std::string(c.begin(), c.end()));

  PacketBufferFree(buffer);
  EXPECT_EQ(counter.calls, 1);
}

TEST_F(PacketRewrapTest, ABufferAnotherHolderCouldSeeOrOneWithLibraryMemoryIsRefused) {
  std::vector<UINT8> a = Pattern(48);
  PACKET_FRAGMENT fragments[] = {{48, a.data()}, {0, nullptr}};
  PACKET_BUFFER* buffer = PacketBufferFromFragments(fragments, 2, 0, 0, nullptr, nullptr);
  ASSERT_NE(buffer, nullptr);
  ++buffer->RefCount;
  EXPECT_EQ(PacketBufferRewrap(buffer, fragments, 1), EFI_ACCESS_DENIED);
  // Drops only the extra reference; with RefCount back at 1, the next calls get past the access
  // check.
  PacketBufferFree(buffer);
  // Three fragments against two slices: the count is refused even though two of them are empty.
  const PACKET_FRAGMENT three[3] = {{48, a.data()}, {0, nullptr}, {0, nullptr}};
  EXPECT_EQ(PacketBufferRewrap(buffer, three, 3), EFI_BUFFER_TOO_SMALL);
  const PACKET_FRAGMENT noMemory[1] = {{4, nullptr}};
  EXPECT_EQ(PacketBufferRewrap(buffer, noMemory, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer->TotalLength, 48u) << "a refusal changes nothing";
  PacketBufferFree(buffer);

  PACKET_BUFFER* owned = PacketBufferAllocate(48);
  ASSERT_NE(owned, nullptr);
  // Refused for the memory's owner this time, not for a second holder.
  EXPECT_EQ(PacketBufferRewrap(owned, fragments, 1), EFI_ACCESS_DENIED);
  PacketBufferFree(owned);
}

}  // namespace
}  // namespace netbuf_test
