// A platform with the HII services, the library globals set by the
// library's own constructors, and a driver handle with a device path.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/HiiConfig.h"
#include "platform/hii/Hii.h"
#include "testing/HiiTestPackages.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"
#include "uefi/DevicePath.h"

namespace hii_test {

inline constexpr DRIVER_IMAGE_CONSTANTS kHiiTestConstants = {0, FALSE, TRUE, TRUE, FALSE};

// A PCI node (function 0, device 0x1c) and the end node.
inline constexpr UINT8 kDriverPath[] = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1C, 0x7F, 0xFF, 0x04, 0x00};

class HiiLibTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    hosted::PlatformOptions options;
    options.hii = WithHii();
    StartPlatform(options);
    RunLibraryConstructors(nullptr, st(), kHiiTestConstants);
    LibFormBrowser2 = nullptr;
    ASSERT_EQ(bs()->InstallProtocolInterface(&driver_, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             const_cast<UINT8*>(kDriverPath)),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(driver_, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                               const_cast<UINT8*>(kDriverPath)),
              EFI_SUCCESS);
    StopPlatform();
    LibHiiString = nullptr;
    LibHiiDatabase = nullptr;
    LibHiiConfigRouting = nullptr;
    LibHiiFont = nullptr;
    LibHiiImage = nullptr;
    LibFormBrowser2 = nullptr;
    LibBootServices = nullptr;
    LibRuntimeServices = nullptr;
    LibSystemTable = nullptr;
    LibImageHandle = nullptr;
  }
  virtual bool WithHii() const { return true; }

  hosted::Hii& hii() { return *platform().hii(); }
  EFI_HANDLE driver() const { return driver_; }

  // Runs `attempt` with the nth allocation failing, n = 1, 2, ... until it
  // succeeds with no failure left to hit; after every failed attempt
  // nothing may be held. `undo` releases what a successful attempt made.
  template <typename Attempt, typename Undo>
  void ForEveryAllocationFailure(Attempt attempt, Undo undo) {
    const hosted::PlatformAccount before = platform().TakeAccount();
    for (std::size_t nth = 1; nth < 100; ++nth) {
      SCOPED_TRACE(nth);
      platform().pool().FailAllocation(nth);
      const bool ok = attempt();
      const bool fired = platform().pool().InjectedFailureFired();
      platform().pool().FailAllocation(0);
      // A failure the routine can do without may still let it succeed.
      if (ok) undo();
      EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
      if (!fired) {
        EXPECT_TRUE(ok);
        return;
      }
    }
    ADD_FAILURE() << "never succeeded";
  }

 private:
  EFI_HANDLE driver_ = nullptr;
};

}  // namespace hii_test
