#include "lib/base/Memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/base/ByteOrder.h"

namespace {

// Every combination of start misalignment, length and (for copies) distance
// up to a few words, checked against a byte-wise reference: this covers the
// head bytes, the 8- and 4-byte runs and the tail of each path.
constexpr UINTN kArena = 96;

// The step 7 is odd, so values modulo 256 do not repeat within 96 bytes, and a byte taken from the
// wrong place shows up.
std::vector<UINT8> Pattern() {
  std::vector<UINT8> v(kArena);
  for (UINTN i = 0; i < kArena; ++i) v[i] = UINT8(i * 7 + 1);
  return v;
}

TEST(Memory, FillAndZeroMatchBytewiseAtEveryAlignment) {
  alignas(8) UINT8 arena[kArena];
  for (UINTN offset = 0; offset < 8; ++offset) {
    // Offset and length reach at most 7 + 40 = 47, so untouched bytes always follow the range.
    for (UINTN length = 0; length <= 40; ++length) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      std::vector<UINT8> expected = Pattern();
      std::memset(expected.data() + offset, 0xA5, length);
      // The temporary vector lives until the end of this statement, so its data() stays valid for
      // the copy.
      std::memcpy(arena, Pattern().data(), kArena);
      EXPECT_EQ(FillBytes(arena + offset, length, 0xA5), arena + offset);
      ASSERT_EQ(std::memcmp(arena, expected.data(), kArena), 0);

      // Both arrays still hold the 0xA5 run here, so zeroing is checked over nonzero bytes.
      std::memset(expected.data() + offset, 0, length);
      EXPECT_EQ(ZeroBytes(arena + offset, length), arena + offset);
      ASSERT_EQ(std::memcmp(arena, expected.data(), kArena), 0);
    }
  }
}

// With source 0, destination 3 and length 8, copying upwards would overwrite byte 3 before it was
// read; swapped, copying downwards would do the same kind of harm. Ranges end at 23 + 40 = 63 at
// most, inside the arena.
TEST(Memory, CopyMatchesMemmoveForEveryOverlap) {
  alignas(8) UINT8 arena[kArena];
  for (UINTN source = 0; source < 24; ++source) {
    for (UINTN destination = 0; destination < 24; ++destination) {
      for (UINTN length = 0; length <= 40; ++length) {
        SCOPED_TRACE(testing::Message() << "source " << source << " destination " << destination << " length "
                                        << length);
        std::vector<UINT8> expected = Pattern();
        // memmove is the reference because memcpy is undefined for overlapping ranges.
        std::memmove(expected.data() + destination, expected.data() + source, length);
        std::memcpy(arena, Pattern().data(), kArena);
        EXPECT_EQ(CopyBytes(arena + destination, arena + source, length), arena + destination);
        ASSERT_EQ(std::memcmp(arena, expected.data(), kArena), 0);
      }
    }
  }
}

TEST(Memory, CopyBetweenSeparateBuffers) {
  alignas(8) UINT8 from[64];
  alignas(8) UINT8 to[64];
  for (UINTN i = 0; i < 64; ++i) from[i] = UINT8(i);
  // The pair of offsets decides the word size: 1 and 1 allow 8-byte words, 1 and 5 only 4-byte
  // words, 1 and 2 single bytes. The longest reach is 7 + 50 = 57 of 64 bytes.
  for (UINTN s = 0; s < 8; ++s) {
    for (UINTN d = 0; d < 8; ++d) {
      SCOPED_TRACE(testing::Message() << "source " << s << " destination " << d);
      std::memset(to, 0xEE, sizeof(to));
      CopyBytes(to + d, from + s, 50);
      EXPECT_EQ(std::memcmp(to + d, from + s, 50), 0);
      for (UINTN i = 0; i < d; ++i) EXPECT_EQ(to[i], 0xEE);
      for (UINTN i = d + 50; i < 64; ++i) EXPECT_EQ(to[i], 0xEE);
    }
  }
}

TEST(Memory, CompareBytes) {
  UINT8 a[] = {1, 2, 3, 0x80};
  UINT8 b[] = {1, 2, 3, 0x01};
  EXPECT_EQ(CompareBytes(a, b, 0), 0);
  EXPECT_EQ(CompareBytes(a, a, 4), 0);
  // The arrays differ only at index 3, which a length of 3 does not reach.
  EXPECT_EQ(CompareBytes(a, b, 3), 0);
  EXPECT_EQ(CompareBytes(a, b, 4), 0x80 - 0x01);  // bytes are unsigned
  EXPECT_EQ(CompareBytes(b, a, 4), 0x01 - 0x80);
}

TEST(Memory, GuidsAtAnyAlignment) {
  const EFI_GUID guid = {0x480F8AE9, 0x0C46, 0x4AA9, {0xBC, 0x89, 0xDB, 0x9F, 0xBA, 0x61, 0x98, 0x06}};
  // The extra byte lets the GUID start at an odd address, filling storage[1] to storage[16].
  alignas(8) UINT8 storage[sizeof(EFI_GUID) + 1] = {};
  auto* odd = reinterpret_cast<EFI_GUID*>(storage + 1);
  EXPECT_EQ(CopyGuidValue(odd, &guid), odd);
  EXPECT_EQ(std::memcmp(storage + 1, &guid, sizeof(guid)), 0);
  EXPECT_TRUE(GuidsEqual(odd, &guid));
  // Changes the last byte of the GUID, so the comparison must cover all 16 bytes to notice.
  storage[16] ^= 1;
  EXPECT_FALSE(GuidsEqual(odd, &guid));
}

TEST(Memory, Checksum8) {
  struct Row {
    const char* name;
    std::vector<UINT8> bytes;
    UINT8 expected;
  };
  // 1 + 2 + 3 is 6, and 0x100 - 6 is 0xFA. Three times 0xFF is 0x2FD, kept as 0xFD, which gives
  // 0x03. For a sum of 0 the result 0x100 is cut to 0.
  const Row rows[] = {
      {"01 02 03", {1, 2, 3}, 0xFA},
      {"empty", {}, 0},
      {"sum already 0", {0x80, 0x80}, 0},
      {"wraps", {0xFF, 0xFF, 0xFF}, 0x03},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UINT8 sum = Checksum8(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(sum, row.expected);
    // Adding the range back onto its checksum must come to 0 modulo 256.
    for (UINT8 b : row.bytes) sum = UINT8(sum + b);
    EXPECT_EQ(sum, 0);
  }
}

TEST(ByteOrder, HelpersAndFieldTypesStateTheirOrder) {
  UINT8 b[9] = {};
  WriteBe16(b + 1, 0x1234);
  WriteBe24(b + 3, 0xFFABCDEF);  // the top byte is not written
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0x12);
  EXPECT_EQ(b[2], 0x34);
  EXPECT_EQ(b[3], 0xAB);
  // The 24-bit write covers b[3] to b[5], so b[6] must still be 0.
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(ReadBe16(b + 1), 0x1234);
  EXPECT_EQ(ReadBe24(b + 3), 0xABCDEFu);

  WriteBe32(b + 1, 0x01020304);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(ReadBe32(b + 1), 0x01020304u);
  EXPECT_EQ(ReadLe32(b + 1), 0x04030201u);
  WriteBe64(b + 1, 0x0102030405060708ull);
  EXPECT_EQ(ReadBe64(b + 1), 0x0102030405060708ull);
  EXPECT_EQ(ReadLe64(b + 1), 0x0807060504030201ull);
  WriteLe16(b, 0xBEEF);
  EXPECT_EQ(b[0], 0xEF);
  EXPECT_EQ(ReadLe16(b), 0xBEEF);
  WriteLe64(b + 1, 0x1122334455667788ull);
  EXPECT_EQ(b[1], 0x88);
  EXPECT_EQ(ReadLe64(b + 1), 0x1122334455667788ull);
  WriteLe32(b, 0xA1B2C3D4);
  EXPECT_EQ(b[0], 0xD4);

#pragma pack(push, 1)
  // Packed, the fields start at 0, 1, 5 and 7, and the 15 bytes contain no padding. Tag, Size and
  // Lun all sit at odd offsets, so Set and Get must work there.
  struct Record {
    UINT8 Opcode;
    BigEndian<UINT32> Tag;
    LittleEndian<UINT16> Size;
    BigEndian<UINT64> Lun;
  };
#pragma pack(pop)
  static_assert(sizeof(Record) == 15);
  Record r = {};
  r.Tag.Set(0xDEADBEEF);
  r.Size.Set(0x0102);
  r.Lun.Set(0x0001000000000000ull);
  const UINT8* raw = reinterpret_cast<const UINT8*>(&r);
  EXPECT_EQ(raw[1], 0xDE);
  EXPECT_EQ(raw[4], 0xEF);
  // Size is little-endian, so 0x0102 is stored as 02 01, while the big-endian Lun puts its 01 in
  // its second byte, raw[8].
  EXPECT_EQ(raw[5], 0x02);
  EXPECT_EQ(raw[6], 0x01);
  EXPECT_EQ(raw[8], 0x01);
  EXPECT_EQ(r.Tag.Get(), 0xDEADBEEFu);
  EXPECT_EQ(r.Size.Get(), 0x0102);
  EXPECT_EQ(r.Lun.Get(), 0x0001000000000000ull);
}

}  // namespace
