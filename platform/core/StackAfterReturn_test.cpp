// The sanitizer build reports a use of a function's local after it has
// returned: a completion token or a buffer on a driver's stack that a
// service keeps and touches later, as a firmware service would, writes into
// a frame that is gone.
#include <gtest/gtest.h>

#include "platform/core/Pool.h"
#include <cstdio>

#include "uefi/Uefi.h"

namespace {

struct Token {
  EFI_STATUS Status;
  UINT8 Data[16];
};

// What a service keeps of a caller's token until it completes.
Token* volatile gKept = nullptr;

__attribute__((noinline)) void HandOverALocalToken() {
  Token token{};
  token.Status = EFI_NOT_READY;
  gKept = &token;
}

TEST(StackAfterReturnTest, ALocalTouchedAfterItsFunctionReturnedIsReported) {
  if (!hosted::Pool::kExactBounds) GTEST_SKIP() << "only the sanitizer build sees stack use after return";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Row {
    const char* name;
    bool write;
  } rows[] = {{"the service completes the token", true}, {"the service reads the token", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          HandOverALocalToken();
          if (row.write)
            gKept->Status = EFI_SUCCESS;
          else
            std::printf("%d\n", int(gKept->Data[3]));
        },
        "stack-use-after-return");
  }
}

}  // namespace
