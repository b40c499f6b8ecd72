/*
 * Checks configuration headers, their matching and lower-casing, and the exchange of storage
 * blocks with the form browser, on the hosted platform that HiiLibTest starts. Header tests
 * compare strings. Browser tests open a storage in the hosted HII service, call SetBrowserBlock or
 * GetBrowserBlock, and look at the string the browser last received and the bytes it holds.
 * Failures are injected by call or by allocation, and a second fixture runs without HII services.
 */
#include "lib/hii/HiiConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/Pool.h"
#include "lib/hii/HiiTestFixture.h"

namespace {

using hii_test::HiiLibTest;

// The iSCSI form's storage.
constexpr EFI_GUID kIscsiFormSet = {0x6456ed61, 0x3579, 0x41c9, {0x8a, 0x26, 0x0a, 0x0b, 0xd6, 0x2b, 0x78, 0xfc}};
// In memory order this reads d4c3b2a1 f6e5 1807 293a4b5c6d7e8f90, because the first three fields
// are little-endian. The upper-case test needs its letter digits to have something to change.
constexpr EFI_GUID kStore = {0xa1b2c3d4, 0xe5f6, 0x0718, {0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90}};

// Copies the text and frees the pool string, so a test can compare a result in one expression.
// Null becomes a marker text and shows up as a mismatch instead of a crash.
std::u16string Take(CHAR16* s) {
  if (s == nullptr) return u"<null>";
  std::u16string text(s);
  PoolFree(s);
  return text;
}

class HiiConfigTest : public HiiLibTest {};

TEST_F(HiiConfigTest, HeadersNameTheStorageAndTheDriversPathInLowerCase) {
  struct Case {
    const char* name;
    const EFI_GUID* guid;
    const CHAR16* storage;
    bool withDriver;
    std::u16string expected;
  };
  const Case cases[] = {
      {"iSCSI storage and driver path", &kIscsiFormSet, u"ISCSI_CONFIG_IFR_NVDATA", true,
       u"GUID=61ed56647935c9418a260a0bd62b78fc&NAME=00490053004300530049005f0043004f004e004600490047005f004900460052"
       u"005f004e00560044004100540041&PATH=01010600001c7fff0400"},
      {"no driver handle ends at PATH=", &kStore, u"Ab", false,
       u"GUID=d4c3b2a1f6e51807293a4b5c6d7e8f90&NAME=00410062&PATH="},
      {"nothing named", nullptr, nullptr, false, u"GUID=&NAME=&PATH="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Take(BuildConfigHeader(c.guid, c.storage, c.withDriver ? driver() : nullptr)), c.expected);
  }
  // A handle without a device path cannot be named.
  EXPECT_EQ(BuildConfigHeader(&kStore, u"A", hii().Handle()), nullptr);
}

TEST_F(HiiConfigTest, ValuesAreLowerCasedAndTagsAreLeftAlone) {
  // The tags themselves contain letters from A to F, such as the D of GUID and the F of OFFSET, so
  // lower-casing the whole string would fail here.
  CHAR16 text[] = u"GUID=ABCDEF&NAME=00DF&PATH=7FFF&OFFSET=A&WIDTH=F&VALUE=Cafe";
  LowerCaseConfigValues(text);
  EXPECT_EQ(std::u16string(text), u"GUID=abcdef&NAME=00df&PATH=7fff&OFFSET=a&WIDTH=f&VALUE=cafe");
}

TEST_F(HiiConfigTest, HeadersMatchOnTheirGuidAndNameSectionsOnly) {
  std::u16string header = Take(BuildConfigHeader(&kStore, u"Ab", driver()));
  const std::u16string request = header + u"&OFFSET=0&WIDTH=2";
  std::u16string upper = request;
  // "GUID=" takes indexes 0 to 4 and the 32 digits take 5 to 36, so only the GUID value changes.
  for (std::size_t i = 5; i < 37; ++i)
    if (upper[i] >= u'a' && upper[i] <= u'f') upper[i] = char16_t(upper[i] - u'a' + u'A');
  struct Case {
    const char* name;
    std::u16string config;
    const EFI_GUID* guid;
    const CHAR16* storage;
    BOOLEAN expected;
  };
  // A null GUID or name drops that part from the comparison. The last row must still fail although
  // its GUID digits are right, because the NAME tag is absent.
  const Case cases[] = {
      {"same GUID and name", request, &kStore, u"Ab", TRUE},
      {"upper-case GUID digits", upper, &kStore, u"Ab", FALSE},
      {"another name", request, &kStore, u"Ac", FALSE},
      {"a longer name", request, &kStore, u"Abc", FALSE},
      {"another GUID", request, &kIscsiFormSet, u"Ab", FALSE},
      {"GUID only", request, &kStore, nullptr, TRUE},
      {"name only", request, nullptr, u"Ab", TRUE},
      {"nothing asked matches anything", u"x", nullptr, nullptr, TRUE},
      {"no NAME tag", u"GUID=d4c3b2a1f6e51807293a4b5c6d7e8f90", &kStore, nullptr, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfigHeaderMatches(c.config.c_str(), c.guid, c.storage), c.expected);
  }
  EXPECT_FALSE(ConfigHeaderMatches(nullptr, nullptr, nullptr));
}

TEST_F(HiiConfigTest, AHeaderThatCannotBeAllocatedIsNullAndAMatchIsFalse) {
  platform().pool().FailAllocation(1);
  EXPECT_EQ(BuildConfigHeader(&kStore, u"Ab", driver()), nullptr);
  // With neither GUID nor name asked for, this call would match, so FALSE can come only from the
  // header that could not be allocated.
  platform().pool().FailAllocation(1);
  EXPECT_FALSE(ConfigHeaderMatches(u"GUID=&NAME=&PATH=", nullptr, nullptr));
  platform().pool().FailAllocation(0);
}

TEST_F(HiiConfigTest, AWholeBlockGoesToTheBrowserAndComesBack) {
  std::vector<UINT8> block(16);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = UINT8(0xA0 + i);
  hii().OpenBrowserStorage(kStore, u"Data", std::vector<UINT8>(16, 0));
  EXPECT_TRUE(SetBrowserBlock(&kStore, u"Data", block.size(), block.data(), nullptr));
  // The value is written as one number, highest byte first, so A0 from offset 0 comes last. The
  // width is hexadecimal: 10 is 16 bytes.
  EXPECT_EQ(hii().LastBrowserWrite(),
            u"OFFSET=0&WIDTH=0000000000000010&VALUE=afaeadacabaaa9a8a7a6a5a4a3a2a1a0");
  EXPECT_EQ(hii().BrowserStorage(kStore, u"Data"), block);

  std::vector<UINT8> back(16, 0);
  EXPECT_TRUE(GetBrowserBlock(&kStore, u"Data", back.size(), back.data()));
  EXPECT_EQ(back, block);
}

TEST_F(HiiConfigTest, ARequestElementHandsOnlyItsPart) {
  hii().OpenBrowserStorage(kStore, u"Data", std::vector<UINT8>(8, 0));
  const UINT8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(SetBrowserBlock(&kStore, u"Data", sizeof block, block, u"&OFFSET=2&WIDTH=3"));
  EXPECT_EQ(hii().LastBrowserWrite(), u"OFFSET=2&WIDTH=3&VALUE=050403");
  EXPECT_EQ(hii().BrowserStorage(kStore, u"Data"), (std::vector<UINT8>{0, 0, 3, 4, 5, 0, 0, 0}));
  // An element past the block is refused by routing, and nothing is sent.
  EXPECT_FALSE(SetBrowserBlock(&kStore, u"Data", sizeof block, block, u"&OFFSET=7&WIDTH=2"));
  EXPECT_EQ(hii().LastBrowserWrite(), u"OFFSET=2&WIDTH=3&VALUE=050403");
}

TEST_F(HiiConfigTest, TheBrowserRefusingOrMissingIsFalse) {
  UINT8 block[4] = {9, 9, 9, 9};
  EXPECT_FALSE(GetBrowserBlock(&kStore, u"Data", sizeof block, block));  // no such storage
  EXPECT_FALSE(SetBrowserBlock(&kStore, u"Data", sizeof block, block, nullptr));
  // The browser's copy is larger than the caller's block: nothing is
  // written past it.
  hii().OpenBrowserStorage(kStore, u"Data", std::vector<UINT8>(6, 1));
  EXPECT_FALSE(GetBrowserBlock(&kStore, u"Data", sizeof block, block));
  EXPECT_EQ(block[0], 9);
  // The element fits the block, so the refusal comes from the browser, whose six bytes must stay
  // as they were.
  hii().FailCall("BrowserCallback", 1, EFI_DEVICE_ERROR);
  EXPECT_FALSE(SetBrowserBlock(&kStore, u"Data", sizeof block, block, u"&OFFSET=0&WIDTH=4"));
  EXPECT_EQ(hii().BrowserStorage(kStore, u"Data"), std::vector<UINT8>(6, 1));
}

TEST_F(HiiConfigTest, EveryAllocationFailureOfABrowserExchangeLeavesNothing) {
  hii().OpenBrowserStorage(kStore, u"Data", std::vector<UINT8>(32, 0x5A));
  UINT8 block[32] = {};
  // The undo step is empty because success only fills the caller's block or the browser's storage
  // and returns no allocation.
  ForEveryAllocationFailure([&] { return GetBrowserBlock(&kStore, u"Data", sizeof block, block) != FALSE; }, [] {});
  EXPECT_EQ(block[31], 0x5A);
  ForEveryAllocationFailure([&] { return SetBrowserBlock(&kStore, u"Data", sizeof block, block, nullptr) != FALSE; },
                            [] {});
  ForEveryAllocationFailure(
      [&] { return SetBrowserBlock(&kStore, u"Data", sizeof block, block, u"&OFFSET=1&WIDTH=1") != FALSE; }, [] {});
}

class HiiConfigWithoutHiiTest : public HiiLibTest {
  // The base SetUp asks this before it starts the platform, so the protocols are absent from the
  // beginning.
  bool WithHii() const override { return false; }
};

TEST_F(HiiConfigWithoutHiiTest, NothingIsCalledThroughAMissingProtocol) {
  UINT8 block[4] = {};
  EXPECT_FALSE(GetBrowserBlock(&kStore, u"Data", sizeof block, block));
  EXPECT_FALSE(SetBrowserBlock(&kStore, u"Data", sizeof block, block, nullptr));
  EXPECT_EQ(BlockToConfigString(u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=1", block, 1), nullptr);
  EXPECT_EQ(BrowserResults(&kStore, u"Data", nullptr), nullptr);
  EXPECT_EQ(LibFormBrowser2, nullptr);
}

}  // namespace
