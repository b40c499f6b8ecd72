// Two instances over one table: each takes only its own kind of code and
// names no controller.
#include "lib/driver/DriverNameInstance.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constinit const COMPONENT_NAME_ENTRY kNames[] = {
    {"eng;en", u"Test Driver"},
    {nullptr, nullptr},
};
constinit DRIVER_NAME_INSTANCE gName = DriverNameProtocol(kNames);
constinit DRIVER_NAME_INSTANCE gName2 = DriverName2Protocol(kNames);

TEST(DriverNameInstance, EachInstanceAnswersItsOwnKindOfCode) {
  struct Row {
    const char* name;
    DRIVER_NAME_INSTANCE* instance;
    const CHAR8* language;
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {"name protocol, ISO 639-2 code", &gName, "eng", EFI_SUCCESS},
      {"name protocol, RFC 4646 code", &gName, "en", EFI_UNSUPPORTED},
      {"name-2 protocol, RFC 4646 code", &gName2, "en", EFI_SUCCESS},
      {"name-2 protocol, ISO 639-2 code", &gName2, "eng", EFI_UNSUPPORTED},
      {"a language the table lacks", &gName2, "fr", EFI_UNSUPPORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_COMPONENT_NAME_PROTOCOL* protocol = &row.instance->Protocol;
    CHAR16* name = nullptr;
    ASSERT_EQ(protocol->GetDriverName(protocol, row.language, &name), row.expected);
    if (row.expected == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(name), u"Test Driver");
    }
    EXPECT_EQ(protocol->GetControllerName(protocol, nullptr, nullptr, row.language, &name), EFI_UNSUPPORTED);
  }
}

}  // namespace
