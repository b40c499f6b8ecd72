// Shared by the network-service tests: hosted network ports, and the
// library globals pointed at the platform with an image handle of the
// test's own, as a driver's constructors would leave them.
#pragma once
#include <gtest/gtest.h>

#include "lib/driver/LibGlobals.h"
#include "testing/NetworkPortFixture.h"
#include "platform/core/Pool.h"

namespace net_test {

// Marks the handle that plays the driver image in these tests.
inline constexpr EFI_GUID TEST_IMAGE_GUID = {
    0x3c1e5f0a, 0x6b2d, 0x4e7f, {0x91, 0x0a, 0x5d, 0x2c, 0x88, 0x47, 0x13, 0xe6}};

class NetTest : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    NetworkPortTest::SetUp();
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &TEST_IMAGE_GUID, EFI_NATIVE_INTERFACE, &imageTag_),
              EFI_SUCCESS);
    LibImageHandle = image_;
  }
  void TearDown() override {
    if (image_ != nullptr) {
      EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &TEST_IMAGE_GUID, &imageTag_), EFI_SUCCESS);
    }
    LibImageHandle = nullptr;
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    NetworkPortTest::TearDown();
  }

  EFI_HANDLE Image() const { return image_; }

 private:
  EFI_HANDLE image_ = nullptr;
  int imageTag_ = 0;
};

}  // namespace net_test
