// A fresh hosted platform per test. TearDown fails the test when anything the
// test allocated, installed, opened or created is still held.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "platform/Platform.h"

namespace testing_support {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { StartPlatform(); }
  void TearDown() override { StopPlatform(); }

  void StartPlatform(hosted::PlatformOptions options = {}) {
    platform_ = std::make_unique<hosted::Platform>(std::move(options));
    baseline_ = platform_->TakeAccount();
  }

  // Checks the account, then destroys the platform (for restart tests).
  void StopPlatform() {
    if (!platform_) return;
    ExpectNothingHeld();
    platform_.reset();
  }

  void ExpectNothingHeld() {
    hosted::PlatformAccount now = platform_->TakeAccount();
    EXPECT_EQ(now, baseline_) << "held now: " << hosted::Describe(now)
                              << "\nat start: " << hosted::Describe(baseline_);
  }

  hosted::Platform& platform() { return *platform_; }
  EFI_SYSTEM_TABLE* st() { return platform_->SystemTable(); }
  EFI_BOOT_SERVICES* bs() { return platform_->BootServices(); }
  EFI_RUNTIME_SERVICES* rt() { return platform_->RuntimeServices(); }

 private:
  std::unique_ptr<hosted::Platform> platform_;
  hosted::PlatformAccount baseline_;
};

}  // namespace testing_support
