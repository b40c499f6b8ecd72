// Test fixture for the hosted network ports: ports made here are destroyed
// before the platform's account is checked.
#pragma once
#include <memory>
#include <vector>

#include "platform/net/NetworkPort.h"
#include "testing/PlatformFixture.h"

namespace testing_support {

class NetworkPortTest : public PlatformTest {
 protected:
  void TearDown() override {
    ports_.clear();
    PlatformTest::TearDown();
  }

  hosted::NetworkPort& MakePort(hosted::NetworkPortOptions options = {}) {
    ports_.push_back(std::make_unique<hosted::NetworkPort>(platform(), options));
    EXPECT_EQ(ports_.back()->Status(), EFI_SUCCESS);
    return *ports_.back();
  }
  void DestroyPorts() { ports_.clear(); }

 private:
  std::vector<std::unique_ptr<hosted::NetworkPort>> ports_;
};

}  // namespace testing_support
