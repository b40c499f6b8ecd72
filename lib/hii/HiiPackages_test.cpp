/*
 * Checks package list registration and the string functions against the hosted HII database. The
 * fixture prepares an English, a French and a forms package in the length-prefixed form that
 * RegisterPackageList reads, and most string tests begin by registering them together. Results are
 * then read back through the library or exported as bytes. Other tests inject failing calls and
 * allocations, and a last fixture runs without HII services.
 */
#include "lib/hii/HiiPackages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/Pool.h"
#include "lib/hii/HiiTestFixture.h"
#include "uefi/Uefi.h"

namespace {

using hii_test::Bytes;
using hii_test::FormsPackage;
using hii_test::HiiLibTest;
using hii_test::PackageList;
using hii_test::StringPackage;
using hii_test::WithLengthPrefix;

constexpr EFI_GUID kListGuid = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
// The UEFI global variable namespace, where the firmware keeps PlatformLang. FetchPackageString
// reads the variable the tests set here.
constexpr EFI_GUID kGlobalVariable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

std::u16string Take(CHAR16* s) {
  if (s == nullptr) return u"<null>";
  std::u16string text(s);
  PoolFree(s);
  return text;
}
std::string Take(CHAR8* s) {
  if (s == nullptr) return "<null>";
  std::string text(reinterpret_cast<const char*>(s));
  PoolFree(s);
  return text;
}
const CHAR8* A(const char* s) { return reinterpret_cast<const CHAR8*>(s); }

class HiiPackagesTest : public HiiLibTest {
 protected:
  void SetUp() override {
    HiiLibTest::SetUp();
    // String ids count from 1 in the order given, so "Name" and "Nom" share id 1, and "Help" and
    // "Aide" share id 2.
    english_ = WithLengthPrefix(StringPackage("en-US", {u"Name", u"Help"}));
    french_ = WithLengthPrefix(StringPackage("fr-FR", {u"Nom", u"Aide"}));
    forms_ = WithLengthPrefix(FormsPackage({0x29, 0x02}));
  }
  // The list has to be unregistered while the platform still runs, so this comes before the base
  // TearDown. A test that unregisters the list itself must set handle_ to null, or it would be
  // removed twice.
  void TearDown() override {
    if (handle_ != nullptr) UnregisterPackageList(handle_);
    HiiLibTest::TearDown();
  }
  EFI_HII_HANDLE RegisterTwoLanguages() {
    handle_ = RegisterPackageList(&kListGuid, driver(), english_.data(), french_.data(), forms_.data(),
                                  static_cast<const void*>(nullptr));
    return handle_;
  }
  // The size leaves out the string's terminator, so the library receives a value that just stops
  // after its last character.
  void SetPlatformLanguage(const std::string& value) {
    ASSERT_EQ(rt()->SetVariable(const_cast<CHAR16*>(u"PlatformLang"), const_cast<EFI_GUID*>(&kGlobalVariable), 7,
                                value.size(), const_cast<char*>(value.data())),
              EFI_SUCCESS);
  }
  // Setting a variable with size 0 deletes it. The status is dropped because there may be nothing
  // to delete.
  void ClearPlatformLanguage() {
    (void)rt()->SetVariable(const_cast<CHAR16*>(u"PlatformLang"), const_cast<EFI_GUID*>(&kGlobalVariable), 7, 0,
                            nullptr);
  }

  Bytes english_, french_, forms_;
  EFI_HII_HANDLE handle_ = nullptr;
};

TEST_F(HiiPackagesTest, APackageListIsBuiltFromTheLengthPrefixedPackages) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  ASSERT_NE(handle, nullptr);
  // Compares the whole exported list, so the list header, the order of the packages, the removed
  // length prefixes and the end package are checked together.
  EXPECT_EQ(hii().ExportBytes(handle),
            PackageList(kListGuid, {StringPackage("en-US", {u"Name", u"Help"}),
                                    StringPackage("fr-FR", {u"Nom", u"Aide"}), FormsPackage({0x29, 0x02})}));
  EXPECT_EQ(hii().DriverHandleOf(handle), driver());
  UnregisterPackageList(handle);
  handle_ = nullptr;
  EXPECT_FALSE(hii().IsPackageList(handle));
}

TEST_F(HiiPackagesTest, NothingOrAPackageShorterThanItsPrefixRegistersNothing) {
  EXPECT_EQ(RegisterPackageList(&kListGuid, driver(), static_cast<const void*>(nullptr)), nullptr);
  // The prefix counts itself, so an empty package has length 4: valid by itself, but it adds no
  // data and leaves nothing to register.
  const Bytes empty = WithLengthPrefix({});
  EXPECT_EQ(RegisterPackageList(&kListGuid, driver(), empty.data(), static_cast<const void*>(nullptr)), nullptr);
  const UINT8 shortPrefix[] = {3, 0, 0, 0};  // would count -1 bytes of data
  // The good package in front shows that one bad length refuses the whole call, even after other
  // data has been counted.
  EXPECT_EQ(RegisterPackageList(&kListGuid, driver(), english_.data(), shortPrefix, static_cast<const void*>(nullptr)),
            nullptr);
  EXPECT_EQ(platform().TakeAccount().hiiPackageLists, 0u);
  hii().FailCall("NewPackageList", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(RegisterPackageList(&kListGuid, driver(), english_.data(), static_cast<const void*>(nullptr)), nullptr);
}

TEST_F(HiiPackagesTest, StringsComeInTheBestLanguage) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  EXPECT_EQ(Take(GetSupportedLanguages(handle)), "en-US;fr-FR");
  struct Case {
    const char* name;
    const char* requested;
    const char* platformLanguage;  // null: no variable
    std::u16string expected;
  };
  // Rows follow the order of preference: requested language, platform language, first language of
  // the list. In the last row "fr-CA-ab" is not in the list but still finds fr-FR through its "fr"
  // part.
  const Case cases[] = {
      {"no language, no PlatformLang: the first language", nullptr, nullptr, u"Help"},
      {"the requested language wins", "fr-FR", "en-US", u"Aide"},
      {"then the platform language", nullptr, "fr-FR", u"Aide"},
      {"an unsupported request falls to the platform language", "de-DE", "fr-FR", u"Aide"},
      {"an unsupported platform language falls to the first", nullptr, "de-DE", u"Help"},
      {"a bare language matches its region", "fr", nullptr, u"Aide"},
      // Eight bytes fill the variable's pool block exactly: a read for a
      // terminator would run past it.
      {"a platform language of a whole pool block", nullptr, "fr-CA-ab", u"Aide"},
  };
  // The variable is set or deleted anew for each row, so no row sees the language of the one
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is stored without a terminator, as a setup utility may.
    if (c.platformLanguage != nullptr)
      SetPlatformLanguage(c.platformLanguage);
    else
      ClearPlatformLanguage();
    EXPECT_EQ(Take(FetchPackageString(handle, 2, c.requested != nullptr ? A(c.requested) : nullptr)), c.expected);
  }
  ClearPlatformLanguage();
  // A language is found here, but the list has no string 9, so the result is null rather than some
  // other string.
  EXPECT_EQ(FetchPackageString(handle, 9, nullptr), nullptr);
  EXPECT_EQ(FetchPackageString(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(GetSupportedLanguages(nullptr), nullptr);
}

TEST_F(HiiPackagesTest, ANewStringIsCreatedInTheFirstLanguageAndSetInTheOthers) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  const EFI_STRING_ID id = StorePackageString(handle, 0, u"Port 1", A("en-US;fr-FR"));
  // The packages already use ids 1 and 2, so the new string gets 3.
  EXPECT_EQ(id, 3);
  EXPECT_EQ(Take(FetchPackageString(handle, id, A("en-US"))), u"Port 1");
  EXPECT_EQ(Take(FetchPackageString(handle, id, A("fr-FR"))), u"Port 1");

  // The second language goes through SetString under the new id: when it
  // fails, the whole store fails.
  hii().FailCall("SetString", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(StorePackageString(handle, 0, u"Port 2", A("en-US;fr-FR")), 0);
  // Here the creation in the first language fails, so there is no id for the second language to be
  // set under.
  hii().FailCall("NewString", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StorePackageString(handle, 0, u"Port 3", A("en-US;fr-FR")), 0);
}

TEST_F(HiiPackagesTest, AnExistingStringIsReplacedInEveryLanguageOfTheList) {
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  // Null languages stand for the list's own, en-US and fr-FR, and the next two lines read both
  // back.
  EXPECT_EQ(StorePackageString(handle, 1, u"Renamed", nullptr), 1);
  EXPECT_EQ(Take(FetchPackageString(handle, 1, A("en-US"))), u"Renamed");
  EXPECT_EQ(Take(FetchPackageString(handle, 1, A("fr-FR"))), u"Renamed");
  // Naming one language changes only that one; the French text under the same id stays.
  EXPECT_EQ(StorePackageString(handle, 2, u"Only English", A("en-US")), 2);
  EXPECT_EQ(Take(FetchPackageString(handle, 2, A("fr-FR"))), u"Aide");
  EXPECT_EQ(StorePackageString(handle, 2, u"x", A("")), 0);  // an empty list stores nothing
  // The list has no German strings, so the store is refused even though id 1 exists.
  EXPECT_EQ(StorePackageString(handle, 1, u"x", A("de-DE")), 0);
}

TEST_F(HiiPackagesTest, EveryAllocationFailureLeavesNothing) {
  EFI_HII_HANDLE made = nullptr;
  ForEveryAllocationFailure(
      [&] {
        made = RegisterPackageList(&kListGuid, driver(), english_.data(), forms_.data(),
                                   static_cast<const void*>(nullptr));
        return made != nullptr;
      },
      [&] { UnregisterPackageList(made); });
  EFI_HII_HANDLE handle = RegisterTwoLanguages();
  // Setting the variable brings its value and the terminated copy into the run. If one of those
  // allocations fails, the fetch can still succeed in the list's first language, so only a
  // non-null text is asked for, not a particular one.
  SetPlatformLanguage("fr-FR");
  CHAR16* text = nullptr;
  ForEveryAllocationFailure(
      [&] {
        text = FetchPackageString(handle, 1, nullptr);
        return text != nullptr;
      },
      [&] { PoolFree(text); });
  // Null languages bring the allocations of GetSupportedLanguages into the run. Success replaces
  // the text under an existing id, so there is nothing to undo.
  ForEveryAllocationFailure([&] { return StorePackageString(handle, 1, u"again", nullptr) != 0; }, [] {});
  ClearPlatformLanguage();
}

class HiiPackagesWithoutHiiTest : public HiiLibTest {
  bool WithHii() const override { return false; }
};

TEST_F(HiiPackagesWithoutHiiTest, NothingIsCalledThroughAMissingProtocol) {
  // The package is well formed, so the missing database is the only reason for the null below.
  const Bytes forms = WithLengthPrefix(FormsPackage({0x29, 0x02}));
  EXPECT_EQ(RegisterPackageList(&kListGuid, driver(), forms.data(), static_cast<const void*>(nullptr)), nullptr);
  UnregisterPackageList(nullptr);
  EXPECT_EQ(GetSupportedLanguages(nullptr), nullptr);
  EXPECT_EQ(FetchPackageString(nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(StorePackageString(nullptr, 1, u"x", A("en-US")), 0);
}

}  // namespace
