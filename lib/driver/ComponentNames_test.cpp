/*
 * Checks the name lookup against a small table, and the language selection against the hosted
 * platform's pool. The lookup tests need no platform, since they only read strings and return
 * pointers into the table. The selection tests go through a helper that appends the closing null
 * request and frees the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/driver/DriverModel.h"
#include "lib/driver/LibGlobals.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

// Each row lists a three-letter and a two-letter code for one name, so the same table serves both
// modes. The null row ends the walk.
const COMPONENT_NAME_ENTRY kTable[] = {
    {"eng;en", u"Driver"},
    {"fra;fr", u"Pilote"},
    {nullptr, nullptr},
};

// The refusals come by two routes. "fr" against the list "en" fails the list check although the
// table has a French row, while "deu" passes the list "engdeu" and then finds no row.
TEST(LookupComponentName, FindsTheRowForEitherKindOfCode) {
  struct Row {
    const char* name;
    const CHAR8* language;
    const CHAR8* supported;
    BOOLEAN iso;
    EFI_STATUS expected;
    const CHAR16* found;
  } rows[] = {
      {"rfc code, second segment of the row", "en", "en", FALSE, EFI_SUCCESS, kTable[0].Name},
      {"iso code, first segment of the row", "eng", "eng", TRUE, EFI_SUCCESS, kTable[0].Name},
      {"second row", "fr", "en;fr", FALSE, EFI_SUCCESS, kTable[1].Name},
      {"iso list walked code by code", "fra", "engfra", TRUE, EFI_SUCCESS, kTable[1].Name},
      {"runs of separators", "fr", ";;en;;fr;", FALSE, EFI_SUCCESS, kTable[1].Name},
      {"table has it, instance does not list it", "fr", "en", FALSE, EFI_UNSUPPORTED, nullptr},
      {"rfc list match is exact, not a prefix", "en", "en-US", FALSE, EFI_UNSUPPORTED, nullptr},
      {"rfc list match is exact, not longer", "en-US", "en", FALSE, EFI_UNSUPPORTED, nullptr},
      {"a region code matches the row's base code", "en-US", "en-US", FALSE, EFI_SUCCESS, kTable[0].Name},
      {"listed but in no row", "deu", "engdeu", TRUE, EFI_UNSUPPORTED, nullptr},
      {"iso list with a partial code at the end", "de", "engde", TRUE, EFI_UNSUPPORTED, nullptr},
      {"empty language", "", "en", FALSE, EFI_UNSUPPORTED, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, so a null afterwards shows that a failed lookup left the output alone.
    CHAR16* name = nullptr;
    EXPECT_EQ(LookupComponentName(row.language, row.supported, kTable, &name, row.iso), row.expected);
    EXPECT_EQ(name, row.found);  // a pointer into the table, not a copy
  }
}

TEST(LookupComponentName, ParameterChecksComeBeforeSupportChecks) {
  CHAR16* name = nullptr;
  // Everything but the output pointer is null, yet the answer is the parameter error, so the
  // language check precedes the list and table checks.
  EXPECT_EQ(LookupComponentName(nullptr, nullptr, nullptr, &name, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupComponentName("en", "en", kTable, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LookupComponentName("en", nullptr, kTable, &name, FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(LookupComponentName("en", "en", nullptr, &name, FALSE), EFI_UNSUPPORTED);
}

class SelectBestLanguageTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Set by hand, because no test here runs the library constructors.
    LibBootServices = bs();
  }
  // The selection as a string ("" for none), the allocation freed.
  template <typename... Requests>
  std::string Select(const CHAR8* supported, BOOLEAN iso, Requests... requests) {
    // The cast gives the closing null the pointer type that the selection reads from its variable
    // arguments.
    CHAR8* chosen = SelectBestLanguage(supported, iso, requests..., static_cast<const CHAR8*>(nullptr));
    if (chosen == nullptr) return "";
    std::string text = chosen;
    // A successful free also confirms that the result is a pool allocation of its own rather than
    // a pointer into the list.
    EXPECT_EQ(bs()->FreePool(chosen), EFI_SUCCESS);
    return text;
  }
};

TEST_F(SelectBestLanguageTest, PicksTheFirstRequestThatTheListOffers) {
  EXPECT_EQ(Select("en-US;fr-FR", FALSE, "fr-CA"), "fr-FR");             // shortened to fr
  // The empty request is skipped and "de" matches nothing, so the third request decides.
  EXPECT_EQ(Select("en-US;fr-FR", FALSE, "", "de", "en-US;fr-FR"), "en-US");  // a list gives its first code
  EXPECT_EQ(Select("en-US;fr-FR", FALSE, "en"), "en-US");                // whole winning segment
  EXPECT_EQ(Select("fr;;en-GB-oed", FALSE, "en-GB-oed-x"), "en-GB-oed");  // shortened twice
  EXPECT_EQ(Select("en-US;fr-FR", FALSE, "de", "fr"), "fr-FR");
  // "de-DE" is tried whole and then as "de" before "it" gets its turn; none is offered.
  EXPECT_EQ(Select("en-US;fr-FR", FALSE, "de-DE", "it"), "");
  EXPECT_EQ(Select("en", FALSE, "en-US"), "en");
  EXPECT_EQ(Select("engfra", TRUE, "fra"), "fra");
  EXPECT_EQ(Select("engfra", TRUE, "fr"), "fra");   // compared over the request's length
  EXPECT_EQ(Select("engfra", TRUE, "fraud"), "fra");  // at most three characters compared
  EXPECT_EQ(Select("engfra", TRUE, "deu", "eng"), "eng");
  EXPECT_EQ(Select("engfr", TRUE, "fr"), "");  // a partial code is not a code
  // All three compared characters count: "fr-" differs from "fra" at the third.
  EXPECT_EQ(Select("engfra", TRUE, "fr-FR"), "");  // no shortening in this mode
  // With no requests, the closing null is the first argument read.
  EXPECT_EQ(Select("engfra", TRUE), "");
}

TEST_F(SelectBestLanguageTest, AllocationFailureGivesNull) {
  // The list does offer "en", so the empty result can only come from the failed copy.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(Select("en-US", FALSE, "en"), "");
}

}  // namespace
