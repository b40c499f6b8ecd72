// The handle database's records are allocations like any other: each one
// can be made to fail, and a failed install or open leaves the database as
// it found it, so the undo paths of the code above it can be driven.
#include <functional>

#include "platform/core/DriverModelFakes_test.h"
#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using driver_model_fakes::FakeDriver;
using driver_model_fakes::kBusProtocol;
using driver_model_fakes::kChildProtocol;

constexpr EFI_GUID kAgentProtocol = {0x3c4d5e6f, 0x7a8b, 0x4c9d, {0xae, 0xbf, 0xc0, 0xd1, 0xe2, 0xf3, 0x04, 0x15}};

// Each test starts with two live handles: controller_, whose bus interface gets opened, and
// agent_, which stands for whoever opens it and has no driver binding. Tests must hand both back
// free of opens that block an uninstall, because TearDown expects both uninstalls to succeed.
class HandleDatabaseFailureTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(bs()->InstallProtocolInterface(&controller_, &kBusProtocol, EFI_NATIVE_INTERFACE, &bus_), EFI_SUCCESS);
    ASSERT_EQ(bs()->InstallProtocolInterface(&agent_, &kAgentProtocol, EFI_NATIVE_INTERFACE, &agent_), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(agent_, &kAgentProtocol, &agent_), EFI_SUCCESS);
    EXPECT_EQ(bs()->UninstallProtocolInterface(controller_, &kBusProtocol, &bus_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }

  // Fails the 1st, 2nd, ... allocation of `op` until it succeeds; every
  // failure must answer EFI_OUT_OF_RESOURCES and change nothing. Returns how
  // many allocations the operation made.
  std::size_t FailEachAllocation(const std::function<EFI_STATUS()>& op, const std::function<void()>& undo) {
    hosted::PlatformAccount before = platform().TakeAccount();
    // With an operation that allocates twice, attempts 1 and 2 hit the injected failure, attempt 3
    // runs through and the result is 3 - 1 = 2. The bound of 32 ends the loop for an operation
    // that keeps on failing.
    for (std::size_t nth = 1; nth < 32; ++nth) {
      SCOPED_TRACE(nth);
      platform().pool().FailAllocation(nth);
      EFI_STATUS status = op();
      // Whether the failure fired tells a failed attempt from one that made fewer than nth
      // allocations. Disarming follows at once, since a failure still pending could otherwise hit
      // undo or a later call.
      bool fired = platform().pool().InjectedFailureFired();
      platform().pool().FailAllocation(0);
      if (!fired) {
        EXPECT_EQ(status, EFI_SUCCESS);
        undo();
        EXPECT_EQ(platform().TakeAccount(), before);
        return nth - 1;
      }
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    }
    ADD_FAILURE() << "the operation never succeeded";
    return 0;
  }

  int bus_ = 0, a_ = 1, b_ = 2, c_ = 3;
  EFI_HANDLE controller_ = nullptr;
  EFI_HANDLE agent_ = nullptr;
};

TEST_F(HandleDatabaseFailureTest, EveryRecordOfAnInstallOrOpenCanFailAndLeavesNothing) {
  EFI_HANDLE fresh = nullptr;
  struct Row {
    const char* name;
    std::size_t allocations;
    std::function<EFI_STATUS()> op;
    std::function<void()> undo;
  };
  // The counts fit one allocation for a new handle, one for each protocol put on it and one for
  // each open, so three interfaces on a new handle need 1 + 3 = 4.
  const Row rows[] = {
      {"install on a new handle", 2,
       [&] {
         fresh = nullptr;
         EFI_STATUS s = bs()->InstallProtocolInterface(&fresh, &kChildProtocol, EFI_NATIVE_INTERFACE, &a_);
         if (EFI_ERROR(s)) {
           EXPECT_EQ(fresh, nullptr);
         }
         return s;
       },
       [&] { EXPECT_EQ(bs()->UninstallProtocolInterface(fresh, &kChildProtocol, &a_), EFI_SUCCESS); }},
      {"install on a handle that exists", 1,
       [&] { return bs()->InstallProtocolInterface(&controller_, &kChildProtocol, EFI_NATIVE_INTERFACE, &a_); },
       [&] { EXPECT_EQ(bs()->UninstallProtocolInterface(controller_, &kChildProtocol, &a_), EFI_SUCCESS); }},
      {"install three on a new handle", 4,
       [&] {
         // The first row leaves a retired handle in fresh, and an install on that would be refused
         // instead of creating a new one.
         fresh = nullptr;
         // At the fourth allocation the handle and two interfaces are already in place.
         // InstallMultiple takes them off again, last one first, and writes the null it was given
         // back to fresh.
         EFI_STATUS s = bs()->InstallMultipleProtocolInterfaces(&fresh, &kChildProtocol, &a_, &kAgentProtocol, &b_,
                                                                &kBusProtocol, &c_, nullptr);
         if (EFI_ERROR(s)) {
           EXPECT_EQ(fresh, nullptr);
         }
         return s;
       },
       [&] {
         EXPECT_EQ(bs()->UninstallMultipleProtocolInterfaces(fresh, &kChildProtocol, &a_, &kAgentProtocol, &b_,
                                                             &kBusProtocol, &c_, nullptr),
                   EFI_SUCCESS);
       }},
      {"open by driver", 1,
       [&] {
         VOID* i = nullptr;
         return bs()->OpenProtocol(controller_, &kBusProtocol, &i, agent_, controller_, EFI_OPEN_PROTOCOL_BY_DRIVER);
       },
       [&] { EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, controller_), EFI_SUCCESS); }},
      {"open for a child", 1,
       [&] {
         VOID* i = nullptr;
         // For a child open the controller argument names the child; agent_ plays both parts, and
         // the close has to repeat the same pair.
         return bs()->OpenProtocol(controller_, &kBusProtocol, &i, agent_, agent_,
                                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
       },
       [&] { EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, agent_), EFI_SUCCESS); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FailEachAllocation(row.op, row.undo), row.allocations);
  }
}

// A repeated open only counts up: nothing to allocate, nothing to fail.
TEST_F(HandleDatabaseFailureTest, ARepeatedGetOpenNeedsNoRecord) {
  VOID* i = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &i, agent_, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // If the second open tried to allocate a record, the armed failure would turn its answer into
  // EFI_OUT_OF_RESOURCES.
  platform().pool().FailAllocation(1, /*sticky=*/true);
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &i, agent_, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  platform().pool().FailAllocation(0);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, nullptr), EFI_SUCCESS);
}

// An exclusive open that cannot be recorded must not have stopped the
// driver that held the interface.
TEST_F(HandleDatabaseFailureTest, AFailedExclusiveOpenStopsNoDriver) {
  std::vector<std::string> log;
  FakeDriver driver(bs(), "drv", &log);
  driver.Install();
  ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  ASSERT_TRUE(driver.Manages(controller_));
  log.clear();

  // The open's own record is the allocation that fails. It has to be obtained before any driver is
  // stopped, because a driver asked to let go might not come back.
  platform().pool().FailAllocation(1);
  VOID* i = nullptr;
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &i, agent_, controller_, EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(driver.Manages(controller_));

  // The driver still manages the controller, so it is detached before its binding goes away and
  // before TearDown takes the bus interface off.
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  driver.Uninstall();
}

}  // namespace
