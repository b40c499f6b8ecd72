// The heap lays a structure's strings from the top down and never reaches
// below the floor: a list that does not fit is refused whole, leaving the
// structures, the fields and the heap as they were.
#include "iscsi/IscsiIbftHeap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 64-byte table whose one 16-byte structure has two string field pairs;
// the heap may use bytes 16 to 63.
constexpr UINTN kFloor = 16;
constexpr UINTN kTop = 64;
constexpr UINTN kFirstFields = 4;  // length at 4, offset at 6
constexpr UINTN kSecondFields = 8;

UINT16 Le16(const std::vector<UINT8>& t, UINTN at) { return UINT16(t[at] | (t[at + 1] << 8)); }

IBFT_STRING_LIST ListOf(const std::string& first, const std::string& second) {
  IBFT_STRING_LIST list{};
  IbftAddString(&list, first.data(), first.size(), kFirstFields, kFirstFields + 2);
  IbftAddString(&list, second.data(), second.size(), kSecondFields, kSecondFields + 2);
  return list;
}

TEST(IbftHeap, StringsFillDownToTheFloorAndNoFurther) {
  struct Row {
    const char* name;
    std::string first, second;
    bool fits;
  };
  const Row rows[] = {
      {"room to spare", "iqn.x", "chap", true},
      {"exactly down to the floor", std::string(30, 'a'), std::string(16, 'b'), true},
      {"one byte below the floor", std::string(30, 'a'), std::string(17, 'b'), false},
      {"the first fits, the second does not", std::string(10, 'a'), std::string(60, 'b'), false},
      {"the first alone is too long", std::string(48, 'a'), "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UINT8> table(kTop, 0x5A);
    IBFT_HEAP heap = {table.data(), kFloor, kTop};
    IBFT_STRING_LIST list = ListOf(row.first, row.second);
    EXPECT_EQ(IbftHeapBytes(&list), row.first.size() + row.second.size() + 2);

    EFI_STATUS status = HeapPutStrings(&heap, table.data(), &list);
    if (!row.fits) {
      EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(heap.Top, kTop) << "the heap did not move";
      EXPECT_EQ(table, std::vector<UINT8>(kTop, 0x5A)) << "neither structure nor heap touched";
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_GE(heap.Top, kFloor);
    EXPECT_EQ(Le16(table, kFirstFields), row.first.size());
    EXPECT_EQ(Le16(table, kFirstFields + 2), kTop - row.first.size() - 1) << "the first string tops the heap";
    EXPECT_EQ(Le16(table, kSecondFields), row.second.size());
    EXPECT_EQ(Le16(table, kSecondFields + 2), heap.Top);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[Le16(table, kFirstFields + 2)])), row.first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table[heap.Top])), row.second);
    for (UINTN i = 0; i < kFloor; ++i) {
      if (i < kFirstFields || i >= kSecondFields + 4) EXPECT_EQ(table[i], 0x5A) << "structure byte " << i;
    }
  }
}

TEST(IbftHeap, AStringThatWouldReachBelowTheFloorIsRefused) {
  std::vector<UINT8> table(kTop, 0x5A);
  IBFT_HEAP heap = {table.data(), kFloor, kTop};
  UINT16 offset = 0x1234;
  const std::string text(kTop - kFloor, 'x');  // its NUL would land below the floor
  EXPECT_EQ(HeapAppendString(&heap, text.data(), text.size(), &offset), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(offset, 0x1234);
  EXPECT_EQ(heap.Top, kTop);
  EXPECT_EQ(table, std::vector<UINT8>(kTop, 0x5A));
  EXPECT_EQ(HeapAppendString(&heap, text.data(), text.size() - 1, &offset), EFI_SUCCESS);
  EXPECT_EQ(offset, kFloor);
  EXPECT_EQ(HeapAppendString(&heap, "", 0, &offset), EFI_BUFFER_TOO_SMALL) << "not even a lone NUL fits now";
}

}  // namespace
