// A connect that nobody answers, on the real clock, waited for as the iSCSI
// transport waits (check the time-out, poll, again): the 16 seconds pass
// blocked in the host, not spinning a core.
#include <chrono>

#include "testing/Tcp4TestFixture.h"
#include "testing/WaitCost.h"

namespace hosted::testing {
namespace {

struct Unanswered {
  const char* name;
  bool reachable;  // false: off the station's subnet with no route, so no SYN ever leaves
};

class Tcp4UnansweredConnectTest : public Tcp4RealClockTest, public ::testing::WithParamInterface<Unanswered> {};

TEST_P(Tcp4UnansweredConnectTest, SixteenSecondsPassWithoutSpinning) {
  FullBacklogListener target;
  ASSERT_NE(target.Port(), 0);
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(target.Port());
  if (!GetParam().reachable) config.AccessPoint.RemoteAddress = Ip(10, 1, 2, 3);
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ThreadCpuSeconds();
  EXPECT_FALSE(WaitFor(tcp, open.done.Signals(), 16 * kSecond));
  const double cpu = ThreadCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(wall, 16.0);
  EXPECT_LT(wall, 18.0);
  EXPECT_LT(cpu, 0.2) << "CPU seconds spent in a " << wall << "-second wait";
  DestroyChild(child);
  EXPECT_EQ(open.token.CompletionToken.Status, EFI_ABORTED);
}

INSTANTIATE_TEST_SUITE_P(Peers, Tcp4UnansweredConnectTest,
                         ::testing::Values(Unanswered{"NoRoute", false}, Unanswered{"FullBacklog", true}),
                         [](const ::testing::TestParamInfo<Unanswered>& info) { return info.param.name; });

}  // namespace
}  // namespace hosted::testing
