/*
 * Tests how opens of an interface are checked, recorded, shared, refused and closed, by calling
 * the boot services and reading the records back. The fixture sets up one controller handle with a
 * bus interface and two agent handles, and each test plays these against each other. The last test
 * adds a fake driver, connected to the controller, to see it stopped by an exclusive open. Tests
 * close what they open, so that the teardown can uninstall the interfaces with success.
 */
#include "platform/core/DriverModelFakes_test.h"
#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "testing/PlatformFixture.h"

namespace {

using driver_model_fakes::FakeDriver;
using driver_model_fakes::kBusProtocol;

constexpr EFI_GUID kAgentProtocol = {0x2a3b4c5d, 0x6e7f, 0x4081, {0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09}};
constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Holds the three handles the tests share. The interfaces are plain integers: only their addresses
// matter, as a way to recognise which interface came back.
class OpenProtocolTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    // The base class goes first because NewHandle needs the boot services.
    PlatformTest::SetUp();
    controller_ = NewHandle(kBusProtocol, &busInterface_);
    agent_ = NewHandle(kAgentProtocol, &agentInterface_);
    otherAgent_ = NewHandle(kAgentProtocol, &agentInterface_);
  }
  // Runs in the reverse order of SetUp, with the base class last, as the uninstalls still need the
  // platform. Handles that no longer exist are skipped.
  void TearDown() override {
    for (EFI_HANDLE h : {agent_, otherAgent_}) {
      if (platform().handles().IsHandle(h)) {
        EXPECT_EQ(bs()->UninstallProtocolInterface(h, &kAgentProtocol, &agentInterface_), EFI_SUCCESS);
      }
    }
    if (platform().handles().IsHandle(controller_)) {
      EXPECT_EQ(bs()->UninstallProtocolInterface(controller_, &kBusProtocol, &busInterface_), EFI_SUCCESS);
    }
    PlatformTest::TearDown();
  }
  EFI_HANDLE NewHandle(const EFI_GUID& guid, VOID* interface) {
    // A null handle passed in asks the service to create a new one.
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs()->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return h;
  }
  // Reads the open records as a vector, so that tests need not free anything. It expects the
  // protocol to be present on the handle.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE h, const EFI_GUID& guid) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(bs()->OpenProtocolInformation(h, &guid, &entries, &count), EFI_SUCCESS);
    // The entries must be copied before the block is freed. With no opens the vector is empty, but
    // there is still a block to free.
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> list(entries, entries + count);
    EXPECT_EQ(bs()->FreePool(entries), EFI_SUCCESS);
    return list;
  }

  int busInterface_ = 0, agentInterface_ = 0;
  EFI_HANDLE controller_ = nullptr, agent_ = nullptr, otherAgent_ = nullptr;
  std::vector<std::string> log_;
};

// Runs one row per rule: which of interface, agent and controller each attribute requires. The two
// calls after the table cover a bad handle and a null protocol.
TEST_F(OpenProtocolTest, ArgumentsAreCheckedPerAttribute) {
  int notAHandle = 0;
  // The address of a local variable, which the database never gave out as a handle.
  EFI_HANDLE bad = &notAHandle;
  struct Row {
    const char* name;
    UINT32 attributes;
    bool nullInterface;
    EFI_HANDLE agent;
    EFI_HANDLE controller;  // nullptr stands for "the handle itself" where marked
    EFI_STATUS status;
  };
  EFI_HANDLE child = agent_;  // any live handle other than the controller
  const Row rows[] = {
      {"get with nothing else", EFI_OPEN_PROTOCOL_GET_PROTOCOL, false, nullptr, nullptr, EFI_SUCCESS},
      {"get without interface", EFI_OPEN_PROTOCOL_GET_PROTOCOL, true, agent_, nullptr, EFI_INVALID_PARAMETER},
      {"by-handle with nothing else", EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false, nullptr, nullptr, EFI_SUCCESS},
      {"test without interface", EFI_OPEN_PROTOCOL_TEST_PROTOCOL, true, nullptr, nullptr, EFI_SUCCESS},
      {"child with a stale agent", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, bad, child, EFI_INVALID_PARAMETER},
      {"child without controller", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, agent_, nullptr,
       EFI_INVALID_PARAMETER},
      {"child of itself", EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, agent_, controller_, EFI_INVALID_PARAMETER},
      {"driver without agent", kByDriver, false, nullptr, controller_, EFI_INVALID_PARAMETER},
      {"driver without controller", kByDriver, false, agent_, nullptr, EFI_INVALID_PARAMETER},
      {"driver-exclusive with a stale controller", kByDriver | kExclusive, false, agent_, bad, EFI_INVALID_PARAMETER},
      {"exclusive without agent", kExclusive, false, nullptr, nullptr, EFI_INVALID_PARAMETER},
      {"two plain attributes", EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL, false, agent_,
       nullptr, EFI_INVALID_PARAMETER},
      {"no attribute", 0, false, agent_, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as a value that is neither null nor the real interface, so the check below can tell
    // that a failed open cleared it.
    VOID* interface = reinterpret_cast<VOID*>(0x1);
    EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, row.nullInterface ? nullptr : &interface, row.agent,
                                 row.controller, row.attributes),
              row.status);
    if (!row.nullInterface) {
      EXPECT_EQ(interface, row.status == EFI_SUCCESS ? &busInterface_ : nullptr);
    }
  }
  VOID* interface = nullptr;
  EXPECT_EQ(bs()->OpenProtocol(bad, &kBusProtocol, &interface, agent_, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->OpenProtocol(controller_, nullptr, &interface, agent_, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // The two successful rows without an agent left records with a null agent. CloseProtocol refuses
  // such an agent, so the database is asked directly.
  platform().handles().CloseAllOpensBy(nullptr);
}

// The interface argument is null in the test opens, which is allowed for this attribute alone.
TEST_F(OpenProtocolTest, TestOpenSucceedsExactlyWhenTheProtocolIsThereAndLeavesNoRecord) {
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, nullptr, agent_, controller_,
                               EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kAgentProtocol, nullptr, agent_, controller_,
                               EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_UNSUPPORTED);
  // The successful test open above must not appear among the records.
  EXPECT_TRUE(Opens(controller_, kBusProtocol).empty());
  VOID* interface = nullptr;
  // An ordinary open of a protocol the handle lacks gives the same status as the test open.
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kAgentProtocol, &interface, agent_, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
}

// Follows one driver claim from open to close: the holder asks again, another agent is turned
// away, and after the close that agent succeeds.
TEST_F(OpenProtocolTest, ByDriverBelongsToOneAgent) {
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, controller_, kByDriver), EFI_SUCCESS);
  interface = nullptr;
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, controller_, kByDriver),
            EFI_ALREADY_STARTED);
  // The pointer was reset before the call, so this shows that EFI_ALREADY_STARTED still delivers
  // the interface.
  EXPECT_EQ(interface, &busInterface_);
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, otherAgent_, controller_, kByDriver),
            EFI_ACCESS_DENIED);
  // The previous call left the real interface here; the denied open has to clear it.
  EXPECT_EQ(interface, nullptr);
  // Shared uses stay open to everyone.
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, otherAgent_, agent_,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, otherAgent_, agent_), EFI_SUCCESS);

  // Each line varies one argument: an agent with no open left, a protocol the controller does not
  // carry, and a null agent. Only then does the matching close succeed, and just once.
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, otherAgent_, controller_), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kAgentProtocol, agent_, controller_), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, nullptr, controller_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, controller_), EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, controller_), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, otherAgent_, controller_, kByDriver),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, otherAgent_, controller_), EFI_SUCCESS);
}

// Three opens lead to two records: the two equal ones share the first, and the third differs in
// controller and attribute.
TEST_F(OpenProtocolTest, RepeatedOpensShareOneRecordWithACount) {
  VOID* interface = nullptr;
  for (int k = 0; k < 2; ++k)
    ASSERT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, nullptr,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  ASSERT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, controller_,
                               EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);
  auto opens = Opens(controller_, kBusProtocol);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].AgentHandle, agent_);
  EXPECT_EQ(opens[0].ControllerHandle, nullptr);
  EXPECT_EQ(opens[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_EQ(opens[0].OpenCount, 2u);
  EXPECT_EQ(opens[1].Attributes, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  // Counts records and not opens, hence 2 and not 3.
  EXPECT_EQ(platform().handles().OpenCount(), 2u);

  // One close ends every open of that agent for that controller.
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, nullptr), EFI_SUCCESS);
  // The close with a null controller took the record whose count was 2 and left the one made for
  // controller_.
  EXPECT_EQ(Opens(controller_, kBusProtocol).size(), 1u);
  EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, controller_), EFI_SUCCESS);
  EXPECT_TRUE(Opens(controller_, kBusProtocol).empty());

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  EXPECT_EQ(bs()->OpenProtocolInformation(controller_, &kBusProtocol, nullptr, &count), EFI_INVALID_PARAMETER);
  // agent_ is a live handle without the bus protocol, so the answer is about the protocol and not
  // the handle.
  EXPECT_EQ(bs()->OpenProtocolInformation(agent_, &kBusProtocol, &entries, &count), EFI_NOT_FOUND);
  // Set right before the call it is meant for, so that the block for the entries is the allocation
  // that fails.
  platform().pool().FailAllocation(1);
  EXPECT_EQ(bs()->OpenProtocolInformation(controller_, &kBusProtocol, &entries, &count), EFI_OUT_OF_RESOURCES);
}

// Takes the interface from a running driver in both exclusive forms, then tries it on a driver
// that refuses to stop.
TEST_F(OpenProtocolTest, ExclusiveOpenStopsTheDriverThatHoldsTheInterface) {
  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Drops what connecting logged, so that the later comparisons see only the stop.
  log_.clear();

  struct Row {
    const char* name;
    UINT32 attributes;
  };
  // Each turn needs the driver to be managing the controller at its start, so the loop ends by
  // closing the exclusive open and connecting again.
  for (const Row& row : {Row{"exclusive", kExclusive}, Row{"driver and exclusive", kByDriver | kExclusive}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(driver.Manages(controller_));
    VOID* interface = nullptr;
    EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, controller_, row.attributes),
              EFI_SUCCESS);
    EXPECT_EQ(interface, &busInterface_);
    // Exactly one stop, with no children, is expected from the open.
    EXPECT_EQ(log_, (std::vector<std::string>{"drv.Stop(0)"}));
    EXPECT_FALSE(driver.Manages(controller_));

    // While it is held exclusively, no one else gets it, in any way that
    // claims it.
    for (UINT32 claim : {kByDriver, kExclusive, kByDriver | kExclusive})
      EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, otherAgent_, controller_, claim),
                EFI_ACCESS_DENIED);
    // The exclusive open keeps the driver from claiming the interface, so connecting starts
    // nothing.
    EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);

    EXPECT_EQ(bs()->CloseProtocol(controller_, &kBusProtocol, agent_, controller_), EFI_SUCCESS);
    ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
    log_.clear();
  }

  // A driver that will not stop keeps the interface.
  driver.refuseStop = true;
  VOID* interface = nullptr;
  // The driver is asked to stop but keeps its open, which the second conflict check in
  // OpenProtocol then finds.
  EXPECT_EQ(bs()->OpenProtocol(controller_, &kBusProtocol, &interface, agent_, controller_, kExclusive),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(log_, (std::vector<std::string>{"drv.Stop(0)"}));
  EXPECT_TRUE(driver.Manages(controller_));
  driver.refuseStop = false;
  // With the refusal lifted, the driver lets go of the controller before it is uninstalled and
  // before the teardown removes the bus interface.
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  driver.Uninstall();
}

}  // namespace
