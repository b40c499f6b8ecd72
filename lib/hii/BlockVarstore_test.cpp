// The configuration-access parts shared by the forms, over a four-byte
// varstore: which request ExtractConfig answers and where Progress ends,
// what RouteConfig takes, and when a Callback's copy goes back.
#include "lib/hii/BlockVarstore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/Pool.h"
#include "lib/hii/HiiTestFixture.h"

namespace {

using hii_test::HiiLibTest;

constexpr EFI_GUID kGuid = {0x0badcafe, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
constexpr EFI_GUID kOtherGuid = {0x0badcafe, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x79}};
constexpr UINT8 kBlock[4] = {0x11, 0x22, 0xAB, 0x44};

std::u16string Take(CHAR16* s) {
  if (s == nullptr) return u"<null>";
  std::u16string text(s);
  PoolFree(s);
  return text;
}

class BlockVarstoreTest : public HiiLibTest {
 protected:
  HII_BLOCK_VARSTORE Store(BOOLEAN fetchMayFail = FALSE, BOOLEAN writeBack = FALSE) const {
    return {&kGuid, u"Data", sizeof kBlock, fetchMayFail, writeBack};
  }
  std::u16string Header() { return Take(BuildConfigHeader(&kGuid, u"Data", driver())); }
};

TEST_F(BlockVarstoreTest, ExtractAnswersTheWholeBlockUnlessTheRequestNamesAnOffset) {
  const HII_BLOCK_VARSTORE store = Store();
  const std::u16string header = Header();
  const std::u16string whole = header + u"&OFFSET=0&WIDTH=0000000000000004&VALUE=44ab2211";
  struct Row {
    const char* name;
    std::u16string request;  // "-" for a null request
    std::u16string results;
    bool progressAtEnd;      // else null
  };
  const Row rows[] = {
      {"no request", u"-", whole, false},
      {"a header alone", header, whole, true},
      {"an offset of its own", header + u"&OFFSET=2&WIDTH=1", header + u"&OFFSET=2&WIDTH=1&VALUE=ab", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CHAR16* request = row.request == u"-" ? nullptr : row.request.c_str();
    const CHAR16* progress = u"untouched";
    EFI_STRING results = nullptr;
    ASSERT_EQ(ExtractBlockConfig(LibHiiConfigRouting, &store, driver(), request, kBlock, &progress, &results),
              EFI_SUCCESS);
    EXPECT_EQ(Take(results), row.results);
    EXPECT_EQ(progress, row.progressAtEnd ? request + row.request.size() : nullptr);
  }
  const CHAR16* progress = nullptr;
  EFI_STRING results = nullptr;
  EXPECT_EQ(ExtractBlockConfig(nullptr, &store, driver(), nullptr, kBlock, &progress, &results), EFI_UNSUPPORTED);
  ForEveryAllocationFailure(
      [&] {
        EFI_STRING r = nullptr;
        bool ok = ExtractBlockConfig(LibHiiConfigRouting, &store, driver(), nullptr, kBlock, &progress, &r) ==
                  EFI_SUCCESS;
        PoolFree(r);
        return ok;
      },
      [] {});
}

TEST_F(BlockVarstoreTest, RouteTakesOnlyItsOwnVarstore) {
  const HII_BLOCK_VARSTORE store = Store();
  const std::u16string ours = Header() + u"&OFFSET=0&WIDTH=0000000000000004&VALUE=04030201";
  const std::u16string other = Take(BuildConfigHeader(&kOtherGuid, u"Data", driver())) + u"&OFFSET=0&WIDTH=1";
  const CHAR16* progress = nullptr;
  EXPECT_EQ(AcceptBlockConfig(&store, ours.c_str(), &progress), EFI_SUCCESS);
  EXPECT_EQ(progress, ours.c_str() + ours.size());
  EXPECT_EQ(AcceptBlockConfig(&store, other.c_str(), &progress), EFI_NOT_FOUND);
  EXPECT_EQ(progress, other.c_str());

  UINT8 block[4] = {};
  ASSERT_EQ(ConfigToVarstoreBlock(LibHiiConfigRouting, &store, ours.c_str(), block, &progress), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(block, block + 4), (std::vector<UINT8>{1, 2, 3, 4}));
  EXPECT_EQ(ConfigToVarstoreBlock(nullptr, &store, ours.c_str(), block, &progress), EFI_UNSUPPORTED);
}

TEST_F(BlockVarstoreTest, ACallbacksCopyGoesBackOnlyWhenTheVarstoreSaysAndTheChangeSucceeds) {
  struct Row {
    const char* name;
    bool open;  // the browser holds the storage
    BOOLEAN fetchMayFail, writeBack;
    EFI_STATUS change;
    EFI_STATUS expected;
    bool changed;  // the change ran
    std::vector<UINT8> browser;
  };
  const std::vector<UINT8> before = {9, 9, 9, 9}, after = {9, 9, 9, 0x77};
  const Row rows[] = {
      {"written back", true, FALSE, TRUE, EFI_SUCCESS, EFI_SUCCESS, true, after},
      {"a refused change is not", true, FALSE, TRUE, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, true, before},
      {"a varstore that reads only", true, FALSE, FALSE, EFI_SUCCESS, EFI_SUCCESS, true, before},
      {"no copy, and the varstore needs one", false, FALSE, TRUE, EFI_SUCCESS, EFI_NOT_FOUND, false, {}},
      {"no copy, and the varstore goes on", false, TRUE, FALSE, EFI_SUCCESS, EFI_SUCCESS, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.open) hii().OpenBrowserStorage(kGuid, u"Data", before);
    const HII_BLOCK_VARSTORE store = Store(row.fetchMayFail, row.writeBack);
    bool changed = false;
    EFI_STATUS status = ChangeBrowserCopy(&store, [&](UINT8* Block, BOOLEAN Fetched) {
      changed = true;
      EXPECT_EQ(Fetched != FALSE, row.open);
      EXPECT_EQ(std::vector<UINT8>(Block, Block + 4), row.open ? before : std::vector<UINT8>(4, 0));
      Block[3] = 0x77;
      return row.change;
    });
    EXPECT_EQ(status, row.expected);
    EXPECT_EQ(changed, row.changed);
    if (row.open) {
      EXPECT_EQ(hii().BrowserStorage(kGuid, u"Data"), row.browser);
      hii().CloseBrowserStorage(kGuid, u"Data");
    }
  }
}

}  // namespace
