/*
 * Drives the hosted HII database, string, config routing and form browser protocols through their
 * function tables, as a driver would. The fixture starts a platform with HII switched on and
 * fetches the four protocol pointers; tests then register package lists built as bytes and check
 * statuses, sizes and exported bytes. Variable-sized results are mostly fetched in two calls,
 * first with size 0 to learn the size and then with a buffer. Two tests build their own platform
 * instead, one without HII and one to compare resource accounts.
 */
#include "platform/hii/Hii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/HiiTestPackages.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using hii_test::AsList;
using hii_test::Bytes;
using hii_test::FormsPackage;
using hii_test::PackageList;
using hii_test::StringPackage;

// Shared by the lists in these tests; that works because a list is known by its handle, not by its
// GUID.
constexpr EFI_GUID kListGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
constexpr EFI_GUID kStoreGuid = {0xa1b2c3d4, 0xe5f6, 0x0718, {0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90}};

// Gives each test a fresh platform and shortcuts to its HII protocols.
class HiiTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    hosted::PlatformOptions options;
    // Must be set, since a platform with default options has no HII at all.
    options.hii = true;
    StartPlatform(options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with null
    // protocol pointers.
    ASSERT_NE(platform().hii(), nullptr);
    ASSERT_EQ(platform().hii()->Status(), EFI_SUCCESS);
    db_ = platform().hii()->Database();
    str_ = platform().hii()->Strings();
    routing_ = platform().hii()->Routing();
    browser_ = platform().hii()->Browser();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a caller that
  // cannot go on with a null handle has to check it.
  EFI_HII_HANDLE Register(const Bytes& list, EFI_HANDLE driver = nullptr) {
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(db_->NewPackageList(db_, AsList(list), driver, &handle), EFI_SUCCESS);
    return handle;
  }

  // Asks for the size first, then fetches the text. An error from the first call comes back
  // through status with an empty string, so callers check status to tell it from an empty text.
  std::u16string GetString(EFI_HII_HANDLE list, const char* language, EFI_STRING_ID id, EFI_STATUS* status) {
    UINTN size = 0;
    *status = str_->GetString(str_, reinterpret_cast<const CHAR8*>(language), list, id, nullptr, &size, nullptr);
    if (*status != EFI_BUFFER_TOO_SMALL) return u"";
    // The size is in bytes and includes the terminator, which ends the string built from the
    // buffer below.
    std::vector<CHAR16> text(size / 2);
    *status = str_->GetString(str_, reinterpret_cast<const CHAR8*>(language), list, id, text.data(), &size, nullptr);
    return std::u16string(text.data());
  }

  // Set in SetUp and owned by the platform, so tests do not free them.
  EFI_HII_DATABASE_PROTOCOL* db_ = nullptr;
  EFI_HII_STRING_PROTOCOL* str_ = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing_ = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL* browser_ = nullptr;
};

TEST_F(HiiTest, TheServicesAreFoundByGuidOnOnePlatformHandle) {
  const EFI_GUID* guids[] = {&EFI_HII_DATABASE_PROTOCOL_GUID, &EFI_HII_STRING_PROTOCOL_GUID,
                             &EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &EFI_FORM_BROWSER2_PROTOCOL_GUID};
  // Must stay in the same order as guids, because the loop pairs the two arrays by index.
  void* expected[] = {db_, str_, routing_, browser_};
  for (int i = 0; i < 4; ++i) {
    VOID* found = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(guids[i], nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, expected[i]);
    // Finding each protocol on this one handle as well shows that all four are installed together.
    VOID* onHandle = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(platform().hii()->Handle(), guids[i], &onHandle), EFI_SUCCESS);
  }
}

// With default options hii() is null and the database protocol cannot be located either.
TEST(HiiPlatform, AFirmwareWithoutHiiHasNone) {
  hosted::Platform platform;
  VOID* found = nullptr;
  EXPECT_EQ(platform.hii(), nullptr);
  EXPECT_EQ(platform.BootServices()->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &found),
            EFI_NOT_FOUND);
}

TEST_F(HiiTest, ARegisteredListExportsAsItWasGivenAndIsGoneAfterRemoval) {
  const Bytes list = PackageList(kListGuid, {StringPackage("en-US", {u"Alpha", u"Beta"}), FormsPackage({1, 2, 3})});
  EFI_HII_HANDLE handle = Register(list);
  ASSERT_NE(handle, nullptr);
  // The account counts registered lists, which is how other tests see that nothing was left
  // behind.
  EXPECT_EQ(platform().TakeAccount().hiiPackageLists, 1u);

  UINTN size = 0;
  EXPECT_EQ(db_->ExportPackageLists(db_, handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, list.size());
  // One byte too few must still be refused, which catches a size check that is off by one.
  Bytes out(size - 1);
  UINTN shortSize = out.size();
  auto* buffer = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data());
  EXPECT_EQ(db_->ExportPackageLists(db_, handle, &shortSize, buffer), EFI_BUFFER_TOO_SMALL);
  out.resize(size);
  buffer = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(out.data());
  EXPECT_EQ(db_->ExportPackageLists(db_, handle, &size, buffer), EFI_SUCCESS);
  // Compares every byte, so the list header, package order and string blocks must all come back
  // unchanged.
  EXPECT_EQ(out, list);

  EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
  EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_NOT_FOUND);
  // Back to a plain size query, so the answer can only concern the removed handle.
  size = 0;
  EXPECT_EQ(db_->ExportPackageLists(db_, handle, &size, nullptr), EFI_NOT_FOUND);
  UINTN langSize = 0;
  EXPECT_EQ(str_->GetLanguages(str_, handle, nullptr, &langSize), EFI_NOT_FOUND);
}

TEST_F(HiiTest, ListsWithTheSameGuidAreSeparateAndTheDriverHandleIsKept) {
  // Per-port forms register one package-list GUID once per port.
  const Bytes list = PackageList(kListGuid, {FormsPackage({1, 2})});
  // Any valid handle will do as the driver; this one is at hand.
  EFI_HANDLE driver = platform().hii()->Handle();
  EFI_HII_HANDLE a = Register(list, driver);
  EFI_HII_HANDLE b = Register(list);
  EXPECT_NE(a, b);
  EFI_HANDLE seen = nullptr;
  EXPECT_EQ(db_->GetPackageListHandle(db_, a, &seen), EFI_SUCCESS);
  EXPECT_EQ(seen, driver);
  // The second list was registered without a driver, so there is no handle to report.
  EXPECT_EQ(db_->GetPackageListHandle(db_, b, &seen), EFI_NOT_FOUND);

  UINTN length = 0;
  EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_FORMS, nullptr, &length, nullptr), EFI_BUFFER_TOO_SMALL);
  // The length is in bytes, one handle for each of the two lists that hold a forms package.
  EXPECT_EQ(length, 2 * sizeof(EFI_HII_HANDLE));
  length = 0;
  // Neither list has a string package, and no match is an error, not an empty result.
  EXPECT_EQ(db_->ListPackageLists(db_, EFI_HII_PACKAGE_STRINGS, nullptr, &length, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(db_->RemovePackageList(db_, a), EFI_SUCCESS);
  EXPECT_EQ(db_->RemovePackageList(db_, b), EFI_SUCCESS);
}

// Each case spoils one thing in an otherwise valid list, so the refusal can be put down to that.
// The list header is a 16-byte GUID and a 4-byte total length, so byte 16 is the low byte of that
// length and byte 20 starts the first package.
TEST_F(HiiTest, MalformedListsAreRefusedAndNothingIsRegistered) {
  const Bytes good = PackageList(kListGuid, {StringPackage("en-US", {u"A"}), FormsPackage({1, 2})});
  struct Case {
    const char* name;
    Bytes list;
  };
  std::vector<Case> cases;
  {
    Bytes b = good;
    b[16] = UINT8(b[16] + 1);  // total length one past the end package
    cases.push_back({"total length past the end package", b});
  }
  {
    Bytes b = good;
    // The end package is the last 4 bytes, with the low byte of its length first.
    b[b.size() - 4] = 8;  // end package claims 8 bytes
    cases.push_back({"end package of the wrong length", b});
  }
  {
    Bytes b = PackageList(kListGuid, {FormsPackage({1, 2})});
    b[20] = 2;  // a package shorter than its own header
    cases.push_back({"package length below 4", b});
  }
  {
    Bytes b = PackageList(kListGuid, {FormsPackage({1, 2})});
    b.resize(b.size() - 4);  // no end package
    // The total length is corrected so that the missing end package is the only thing wrong.
    b[16] = UINT8(b.size());
    cases.push_back({"no end package", b});
  }
  {
    Bytes s = StringPackage("en-US", {u"A"});
    s.pop_back();  // the end block
    // Renews the package length after the cut; otherwise the list would be refused for a wrong
    // length and the string blocks would not be put to the test.
    hii_test::SetPackageHeader(s, EFI_HII_PACKAGE_STRINGS);
    cases.push_back({"string package without its end block", PackageList(kListGuid, {s})});
  }
  {
    Bytes s = StringPackage("en-US", {u"A"});
    s[s.size() - 3] = 'A';  // the string's terminator, so it runs into the end block
    s[s.size() - 2] = 0;
    // The extra byte pairs with the end block's zero to make one more character, so the reader
    // runs out of data without meeting a zero unit.
    s.insert(s.end() - 1, 0x41);
    hii_test::SetPackageHeader(s, EFI_HII_PACKAGE_STRINGS);
    cases.push_back({"unterminated string", PackageList(kListGuid, {s})});
  }
  {
    Bytes s = StringPackage("en-US", {u"A"});
    // Low byte of the header size, which AddPackage compares with the package length.
    s[4] = 200;  // header size beyond the package
    cases.push_back({"string header beyond the package", PackageList(kListGuid, {s})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HII_HANDLE handle = nullptr;
    EXPECT_EQ(db_->NewPackageList(db_, AsList(c.list), nullptr, &handle), EFI_INVALID_PARAMETER);
    // A refused list must leave no trace, even when some of its packages were valid.
    EXPECT_EQ(platform().TakeAccount().hiiPackageLists, 0u);
  }
  EFI_HII_HANDLE handle = nullptr;
  EXPECT_EQ(db_->NewPackageList(db_, nullptr, nullptr, &handle), EFI_INVALID_PARAMETER);
  // A valid list is still refused when there is nowhere to put its handle.
  EXPECT_EQ(db_->NewPackageList(db_, AsList(good), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Changes one byte at a time to each of several values. A package must be either refused as
// invalid or accepted in a form that survives export and registration.
TEST_F(HiiTest, StringPackagesWithAnyOneByteChangedAreReadWithinTheirBytes) {
  const Bytes good = StringPackage("en-US", {u"Hi", u"Yo"});
  std::size_t accepted = 0;
  // Starts after the 4-byte package header, so the package's length and type stay right and the
  // change lands in the string data.
  for (std::size_t at = 4; at < good.size(); ++at) {
    for (UINT8 value : {UINT8(0x00), UINT8(0x12), UINT8(0x14), UINT8(0x16), UINT8(0x20), UINT8(0x21), UINT8(0x30),
                        UINT8(0x32), UINT8(0xFF)}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(value));
      Bytes package = good;
      package[at] = value;
      const Bytes list = PackageList(kListGuid, {package});
      EFI_HII_HANDLE handle = nullptr;
      const EFI_STATUS status = db_->NewPackageList(db_, AsList(list), nullptr, &handle);
      ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_INVALID_PARAMETER) << status;
      if (status != EFI_SUCCESS) continue;
      ++accepted;
      // Whatever was read exports and reads back as the same strings.
      EFI_HII_HANDLE again = Register(platform().hii()->ExportBytes(handle));
      // Compares two exports, not an export with the input, because strings are written anew from
      // the decoded table and an accepted package may have used other blocks.
      EXPECT_EQ(platform().hii()->ExportBytes(again), platform().hii()->ExportBytes(handle));
      EXPECT_EQ(db_->RemovePackageList(db_, again), EFI_SUCCESS);
      EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
    }
  }
  // Guards against an empty test: if every change were refused, the round trip above would never
  // run.
  EXPECT_GT(accepted, 0u);
}

TEST_F(HiiTest, LanguagesAndStringsAnswerTheSizeZeroQuestion) {
  EFI_HII_HANDLE handle =
      Register(PackageList(kListGuid, {StringPackage("en-US", {u"Hello", u"World"}),
                                       StringPackage("fr-FR", {u"Bonjour"})}));
  UINTN size = 0;
  EXPECT_EQ(str_->GetLanguages(str_, handle, nullptr, &size), EFI_BUFFER_TOO_SMALL);
  // sizeof counts the terminator, as the protocol does: 11 characters and 1 make 12.
  EXPECT_EQ(size, sizeof("en-US;fr-FR"));
  std::vector<CHAR8> languages(size);
  EXPECT_EQ(str_->GetLanguages(str_, handle, languages.data(), &size), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(languages.data()), "en-US;fr-FR");

  EFI_STATUS status;
  EXPECT_EQ(GetString(handle, "en-US", 2, &status), u"World");
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(GetString(handle, "EN-us", 1, &status), u"Hello");  // language tags ignore case
  EXPECT_EQ(status, EFI_SUCCESS);
  (void)GetString(handle, "fr-FR", 2, &status);
  // The language exists but has only id 1, which is a different answer from the unknown language
  // below.
  EXPECT_EQ(status, EFI_NOT_FOUND);
  (void)GetString(handle, "de-DE", 1, &status);
  EXPECT_EQ(status, EFI_INVALID_LANGUAGE);
  (void)GetString(handle, "en-US", 0, &status);
  // Ids start at 1, so 0 never names a string.
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
}

TEST_F(HiiTest, ANewStringIdIsReservedInEveryLanguageAndShowsInTheExport) {
  EFI_HII_HANDLE handle =
      Register(PackageList(kListGuid, {StringPackage("en-US", {u"One", u"Two"}), StringPackage("fr-FR", {u"Un"})}));
  EFI_STRING_ID id = 0;
  EXPECT_EQ(str_->NewString(str_, handle, &id, reinterpret_cast<const CHAR8*>("fr-FR"), nullptr, u"Trois", nullptr),
            EFI_SUCCESS);
  // French had only id 1, but English had 2, so the new text gets 3 and French id 2 stays empty.
  EXPECT_EQ(id, 3);  // past every id of every language
  EFI_STATUS status;
  (void)GetString(handle, "en-US", 3, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(str_->SetString(str_, handle, 3, reinterpret_cast<const CHAR8*>("en-US"), u"Three", nullptr),
            EFI_SUCCESS);
  // SetString fills only ids already handed out; 4 is past the highest, which is 3.
  EXPECT_EQ(str_->SetString(str_, handle, 4, reinterpret_cast<const CHAR8*>("en-US"), u"Four", nullptr),
            EFI_NOT_FOUND);
  // Unlike NewString, SetString does not add a language, even for an id that is in use.
  EXPECT_EQ(str_->SetString(str_, handle, 1, reinterpret_cast<const CHAR8*>("de-DE"), u"Eins", nullptr),
            EFI_NOT_FOUND);

  // A language the list lacks gets a package of its own.
  EXPECT_EQ(str_->NewString(str_, handle, &id, reinterpret_cast<const CHAR8*>("de-DE"), nullptr, u"Vier", nullptr),
            EFI_SUCCESS);
  // No language name was given, so the new package uses up one id; with a name, that would be 4
  // and the text 5.
  EXPECT_EQ(id, 4);

  // The export carries the strings as they are now; registering it again
  // gives the same strings.
  EFI_HII_HANDLE again = Register(platform().hii()->ExportBytes(handle));
  EXPECT_EQ(GetString(again, "en-US", 3, &status), u"Three");
  EXPECT_EQ(GetString(again, "fr-FR", 3, &status), u"Trois");
  // German has no text for ids 1 to 3, so its export starts with a skip of 3 and the text keeps id
  // 4.
  EXPECT_EQ(GetString(again, "de-DE", 4, &status), u"Vier");
  EXPECT_EQ(GetString(again, "fr-FR", 1, &status), u"Un");
  EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
  EXPECT_EQ(db_->RemovePackageList(db_, again), EFI_SUCCESS);
}

TEST_F(HiiTest, AnUpdateReplacesThePackagesOfTheTypesItCarries) {
  EFI_HII_HANDLE handle = Register(PackageList(kListGuid, {StringPackage("en-US", {u"Keep"}), FormsPackage({1, 2})}));
  const Bytes update = PackageList(kListGuid, {FormsPackage({9, 8, 7})});
  EXPECT_EQ(db_->UpdatePackageList(db_, handle, AsList(update)), EFI_SUCCESS);
  // The strings stay and the forms are replaced, with the packages in the same order as before.
  EXPECT_EQ(platform().hii()->ExportBytes(handle),
            PackageList(kListGuid, {StringPackage("en-US", {u"Keep"}), FormsPackage({9, 8, 7})}));
  EXPECT_EQ(db_->UpdatePackageList(db_, nullptr, AsList(update)), EFI_NOT_FOUND);
  EXPECT_EQ(db_->RemovePackageList(db_, handle), EFI_SUCCESS);
}

TEST_F(HiiTest, BlockToConfigAndBackGiveTheBlock) {
  const UINT8 block[6] = {0x01, 0x02, 0xAB, 0xCD, 0xEF, 0x10};
  const CHAR16* request = u"GUID=00&NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=2&OFFSET=2&WIDTH=0004";
  EFI_STRING config = nullptr;
  const CHAR16* progress = nullptr;
  ASSERT_EQ(routing_->BlockToConfig(routing_, request, block, sizeof block, &config, &progress), EFI_SUCCESS);
  // On success progress points at the terminator of the request.
  EXPECT_EQ(progress, request + std::char_traits<char16_t>::length(request));
  // Each value is a little-endian number, so the bytes appear reversed: 01 02 gives 0201 and AB CD
  // EF 10 gives 10efcdab. The offsets and widths keep the spelling of the request.
  EXPECT_EQ(std::u16string(config),
            u"GUID=00&NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=2&VALUE=0201&OFFSET=2&WIDTH=0004&VALUE=10efcdab");

  UINT8 back[6] = {};
  UINTN size = sizeof back;
  EXPECT_EQ(routing_->ConfigToBlock(routing_, config, back, &size, &progress), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::memcmp(back, block, sizeof block), 0);
  EXPECT_EQ(progress, config + std::char_traits<char16_t>::length(config));

  // Too small a block: nothing written, the size needed reported.
  UINT8 small[4] = {};
  size = sizeof small;
  EXPECT_EQ(routing_->ConfigToBlock(routing_, config, small, &size, &progress), EFI_BUFFER_TOO_SMALL);
  // The furthest element starts at 2 and is 4 wide, so 6 bytes are needed.
  EXPECT_EQ(size, 6u);
  // The first element would have fitted in 4 bytes, so this shows that nothing is written before
  // the whole size is known to fit.
  EXPECT_EQ(small[0], 0);
  // The result comes from the pool and belongs to the caller.
  EXPECT_EQ(bs()->FreePool(config), EFI_SUCCESS);
}

// Progress must point at the start of the element that failed, not at the bad field within it. The
// empty header "GUID=&NAME=&PATH=&" is 18 characters, so 18 is the first element;
// "OFFSET=0&WIDTH=1&" adds 17, so 35 is the second. Without a usable header it stays at 0.
TEST_F(HiiTest, RoutingPointsProgressAtTheFailingElement) {
  const UINT8 block[4] = {};
  struct Case {
    const char* name;
    const CHAR16* request;
    std::size_t progress;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"no header", u"OFFSET=0&WIDTH=1", 0, EFI_INVALID_PARAMETER},
      {"header without PATH", u"GUID=00&NAME=00&OFFSET=0&WIDTH=1", 0, EFI_INVALID_PARAMETER},
      {"width 0", u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=1&OFFSET=1&WIDTH=0", 35, EFI_INVALID_PARAMETER},
      {"offset without digits", u"GUID=&NAME=&PATH=&OFFSET=&WIDTH=1", 18, EFI_INVALID_PARAMETER},
      {"something else", u"GUID=&NAME=&PATH=&LABEL=1", 18, EFI_INVALID_PARAMETER},
      {"past the block", u"GUID=&NAME=&PATH=&OFFSET=3&WIDTH=2", 18, EFI_DEVICE_ERROR},
      {"offset that wraps", u"GUID=&NAME=&PATH=&OFFSET=ffffffffffffffff&WIDTH=2", 18, EFI_DEVICE_ERROR},
      {"number beyond 64 bits", u"GUID=&NAME=&PATH=&OFFSET=10000000000000000&WIDTH=2", 18, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EFI_STRING config = nullptr;
    const CHAR16* progress = nullptr;
    EXPECT_EQ(routing_->BlockToConfig(routing_, c.request, block, sizeof block, &config, &progress), c.expected);
    EXPECT_EQ(progress, c.request + c.progress);
    // No partial result is handed out on failure.
    EXPECT_EQ(config, nullptr);
  }

  const CHAR16* response = u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=1&VALUE=123";  // more digits than the field holds
  UINT8 out[4] = {};
  UINTN size = sizeof out;
  const CHAR16* progress = nullptr;
  EXPECT_EQ(routing_->ConfigToBlock(routing_, response, out, &size, &progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(progress, response + 18);
  // Fewer digits than the field: the number's high bytes are zero.
  response = u"GUID=&NAME=&PATH=&OFFSET=1&WIDTH=3&VALUE=A5&GUID=ff";
  EXPECT_EQ(routing_->ConfigToBlock(routing_, response, out, &size, &progress), EFI_SUCCESS);
  // Offset 1 and width 3 end at byte 4.
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out[1], 0xA5);
  EXPECT_EQ(out[2], 0);
  // 18 for the header, then 9, 8 and 8 for the three fields, make 43: the '&' in front of the next
  // GUID.
  EXPECT_EQ(progress, response + 43);  // the next storage's header
}

TEST_F(HiiTest, AConversionThatCannotAllocateItsResultFailsCleanly) {
  const UINT8 block[2] = {1, 2};
  EFI_STRING config = nullptr;
  const CHAR16* progress = nullptr;
  // Makes the pool allocation for the result fail; the request itself is valid, so only the lack
  // of memory can cause the error.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(routing_->BlockToConfig(routing_, u"GUID=&NAME=&PATH=&OFFSET=0&WIDTH=2", block, 2, &config, &progress),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(config, nullptr);
}

// TRUE reads the browser's copy of a storage and FALSE writes to it. The text holds elements only,
// with no GUID, NAME or PATH header.
TEST_F(HiiTest, TheBrowserHandsOutAndTakesItsCopyOfAStorage) {
  platform().hii()->OpenBrowserStorage(kStoreGuid, u"Data", {0x10, 0x20, 0x30});
  UINTN size = 0;
  EXPECT_EQ(browser_->BrowserCallback(browser_, &size, nullptr, TRUE, &kStoreGuid, u"Data"), EFI_BUFFER_TOO_SMALL);
  std::vector<CHAR16> text(size / 2);
  EXPECT_EQ(browser_->BrowserCallback(browser_, &size, text.data(), TRUE, &kStoreGuid, u"Data"), EFI_SUCCESS);
  // The whole storage comes as one element with its bytes reversed, like the values in config
  // routing.
  EXPECT_EQ(std::u16string(text.data()), u"OFFSET=0&WIDTH=0000000000000003&VALUE=302010");

  CHAR16 change[] = u"OFFSET=1&WIDTH=1&VALUE=ee";
  size = 0;
  EXPECT_EQ(browser_->BrowserCallback(browser_, &size, change, FALSE, &kStoreGuid, u"Data"), EFI_SUCCESS);
  // Only the byte at offset 1 changes; the rest of the storage keeps its contents.
  EXPECT_EQ(platform().hii()->BrowserStorage(kStoreGuid, u"Data"), (std::vector<UINT8>{0x10, 0xEE, 0x30}));
  // Offset 2 and width 2 end at byte 4 of a 3-byte storage, so the change is refused and the
  // storage stays as it was.
  CHAR16 beyond[] = u"OFFSET=2&WIDTH=2&VALUE=0000";
  EXPECT_EQ(browser_->BrowserCallback(browser_, &size, beyond, FALSE, &kStoreGuid, u"Data"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(platform().hii()->BrowserStorage(kStoreGuid, u"Data"), (std::vector<UINT8>{0x10, 0xEE, 0x30}));
  // The GUID matches but the name does not, and both are needed to find a storage.
  EXPECT_EQ(browser_->BrowserCallback(browser_, &size, nullptr, TRUE, &kStoreGuid, u"Other"), EFI_NOT_FOUND);
}

TEST(HiiPlatform, ALeftoverPackageListShowsInTheAccount) {
  hosted::PlatformOptions options;
  options.hii = true;
  hosted::Platform platform(options);
  // Taken after the platform has started, so what it sets up for itself counts on both sides and
  // only the list makes a difference.
  const hosted::PlatformAccount before = platform.TakeAccount();
  EFI_HII_DATABASE_PROTOCOL* db = platform.hii()->Database();
  EFI_HII_HANDLE handle = nullptr;
  const Bytes list = PackageList(kListGuid, {FormsPackage({1, 2})});
  ASSERT_EQ(db->NewPackageList(db, AsList(list), nullptr, &handle), EFI_SUCCESS);
  EXPECT_NE(platform.TakeAccount(), before);
  EXPECT_EQ(db->RemovePackageList(db, handle), EFI_SUCCESS);
  EXPECT_EQ(platform.TakeAccount(), before);
}

}  // namespace
