// Commands over a session logged in to the project's test target: the
// fixture of the command-path tests.
#pragma once
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "iscsi/IscsiEngineTestFixture.h"

namespace engine_test {

inline constexpr UINT32 kScsiTestLba = 8;

class ScsiTest : public EngineTest {
 protected:
  hosted::testing::IscsiTestTarget& LoggedIn(hosted::testing::IscsiTargetConfig config = {}) {
    auto& target = StartTarget(std::move(config));
    EXPECT_EQ(LoginSession(port_), EFI_SUCCESS);
    return target;
  }
  std::vector<UINT8> DiskBytes(UINT32 lba, std::size_t n) {
    std::vector<UINT8> disk = target_->Disk(0);
    return std::vector<UINT8>(disk.begin() + lba * 512, disk.begin() + lba * 512 + n);
  }
  void ExpectNoViolation() {
    auto violations = target_->Violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
  }
  // Back to a fresh session for the next row of a table.
  void FreshSession() {
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
};

}  // namespace engine_test
