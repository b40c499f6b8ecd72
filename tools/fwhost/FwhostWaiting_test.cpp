// fwhost iscsi-boot against a target that never answers the connect: the
// driver's 16-second connect time-out passes on the real clock without
// spinning a core.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/WaitCost.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

struct Unanswered {
  const char* name;
  bool reachable;  // false: off the port's subnet with no gateway, so no SYN ever leaves
};

class FwhostWaiting : public ::testing::TestWithParam<Unanswered> {};

TEST_P(FwhostWaiting, AnUnansweredConnectTimesOutWithoutSpinning) {
  hosted::testing::FullBacklogListener target;
  ASSERT_NE(target.Port(), 0);
  const std::string host = GetParam().reachable ? "127.0.0.1" : "10.1.2.3";
  const std::string url =
      "iscsi://" + host + ":" + std::to_string(target.Port()) + "/iqn.2026-12.org.example:silent/1";
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = hosted::testing::ThreadCpuSeconds();
  const fwhost_test::Outcome r = fwhost_test::Fwhost({"iscsi-boot", "--target", url});
  const double cpu = hosted::testing::ThreadCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("EFI_TIMEOUT"), std::string::npos) << r.err;
  EXPECT_GE(wall, 16.0);
  EXPECT_LT(cpu, 0.2) << "CPU seconds spent in a " << wall << "-second boot";
}

INSTANTIATE_TEST_SUITE_P(Peers, FwhostWaiting,
                         ::testing::Values(Unanswered{"NoRoute", false}, Unanswered{"FullBacklog", true}),
                         [](const ::testing::TestParamInfo<Unanswered>& info) { return info.param.name; });

}  // namespace
