// A fresh hosted platform per test with the support library's globals
// pointed at it, for tests that call library routines directly rather than
// through a loaded image.
#pragma once
#include "lib/driver/LibGlobals.h"
#include "testing/PlatformFixture.h"

namespace testing_support {

class LibraryTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
  }
  void TearDown() override {
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    PlatformTest::TearDown();
  }
};

}  // namespace testing_support
