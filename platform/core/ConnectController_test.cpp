/*
 * Drives ConnectController and DisconnectController through the boot services table against fake
 * drivers, then compares the calls they logged with an exact expected sequence. The fakes of a
 * test append to one shared log, so the order between drivers is checked as well as the calls
 * themselves. A fake logs Start and Stop but not Supported, so a driver that declines leaves no
 * entry. Drivers must be installed before the connect and disconnected before their bindings are
 * uninstalled.
 */
#include "platform/core/DriverModelFakes_test.h"
#include "platform/core/HandleDatabase.h"
#include "testing/PlatformFixture.h"

namespace {

using driver_model_fakes::FakeDriver;
using driver_model_fakes::kAddedProtocol;
using driver_model_fakes::kBusProtocol;
using driver_model_fakes::kChildProtocol;
using Log = std::vector<std::string>;

// Puts a protocol on a handle that needs to be live but carries no driver binding of its own.
constexpr EFI_GUID kImageProtocol = {0x3c4d5e6f, 0x7081, 0x4293, {0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a, 0x1b}};

class ConnectControllerTest : public testing_support::PlatformTest {
 protected:
  // The null controller_ makes the install create a new handle, which carries nothing but
  // kBusProtocol.
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(bs()->InstallProtocolInterface(&controller_, &kBusProtocol, EFI_NATIVE_INTERFACE, &busInterface_),
              EFI_SUCCESS);
  }
  // Fakes declared in a test body are already destroyed here, so the test itself must have
  // disconnected and uninstalled them.
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(controller_, &kBusProtocol, &busInterface_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }
  int busInterface_ = 0;
  EFI_HANDLE controller_ = nullptr;
  // Declared in the base class so that it exists before the BusTest members that take its address.
  Log log_;
};

TEST_F(ConnectControllerTest, DriversAreOfferedTheControllerByVersionAfterTheCallersList) {
  FakeDriver low(bs(), "low", &log_, 0x10), high(bs(), "high", &log_, 0x30), mid(bs(), "mid", &log_, 0x20);
  // The install order follows neither rising nor falling versions, so the expected sequence has to
  // come from the sort.
  for (FakeDriver* d : {&low, &high, &mid}) d->Install();

  // Each driver that supports the controller is started in turn; the later
  // ones find it taken.
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Supported only tests for the protocol, which succeeds even when another driver holds it. The
  // conflict shows up in Start, whose BY_DRIVER open is refused; one successful start is enough
  // for EFI_SUCCESS.
  EXPECT_EQ(log_, (Log{"high.Start(ok)", "mid.Start(refused)", "low.Start(refused)"}));
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);

  log_.clear();
  // The list ends at the null entry. low moves to the front despite version 0x10, and the others
  // follow by version without low being offered twice.
  EFI_HANDLE preferred[] = {low.handle(), nullptr};
  EXPECT_EQ(bs()->ConnectController(controller_, preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"low.Start(ok)", "high.Start(refused)", "mid.Start(refused)"}));

  // Connected already: nobody new starts.
  log_.clear();
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // low is missing because its Supported answers EFI_ALREADY_STARTED, so it never reaches Start.
  EXPECT_EQ(log_, (Log{"high.Start(refused)", "mid.Start(refused)"}));

  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  for (FakeDriver* d : {&low, &high, &mid}) d->Uninstall();
}

TEST_F(ConnectControllerTest, AnswersWithoutDriversAndPassesTheRemainingPath) {
  // With no binding installed the search ends before the remaining path is looked at.
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  int notAHandle = 0;
  EXPECT_EQ(bs()->ConnectController(&notAHandle, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(&notAHandle, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(controller_, &notAHandle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, &notAHandle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);  // nothing manages it

  // A driver that cannot manage the controller is not started; with an empty
  // remaining path that is not an error.
  FakeDriver other(bs(), "other", &log_);
  // The controller has no kChildProtocol, so Supported fails and Start is never reached.
  other.consumes = kChildProtocol;
  other.Install();
  UINT8 end[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  auto* endNode = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(end);
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, endNode, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(log_.empty());

  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  // A 6-byte VLAN node (4-byte header, then the id 5 in two bytes) followed by the end node, so
  // the path does not count as empty.
  UINT8 mac[] = {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, 5, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(mac);
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, remaining, FALSE), EFI_SUCCESS);
  // Compares pointers: the driver receives the caller's path itself, not a copy.
  EXPECT_EQ(driver.remainingSeen, remaining);
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  driver.Uninstall();
  other.Uninstall();
}

TEST_F(ConnectControllerTest, ADriverThatDeclinedIsAskedAgainOnceAnotherStarted) {
  FakeDriver upper(bs(), "upper", &log_, 0x20), lower(bs(), "lower", &log_, 0x10);
  upper.consumes = kAddedProtocol;  // appears only when lower has started
  lower.addsProtocol = true;
  upper.Install();
  lower.Install();
  // upper (0x20) is asked first and declines, which does not mark it as tried. lower starts and
  // adds the protocol, the walk restarts from the top, and upper now accepts.
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"lower.Start(ok)", "upper.Start(ok)"}));

  // Lower's Stop takes away what upper runs on, which stops upper within it.
  log_.clear();
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  // Stop logs before it acts, so lower comes first although upper finishes inside it. upper no
  // longer holds an open afterwards, so it is not stopped a second time.
  EXPECT_EQ(log_, (Log{"lower.Stop(0)", "upper.Stop(0)"}));
  EXPECT_FALSE(upper.Manages(controller_));
  upper.Uninstall();
  lower.Uninstall();
}

class BusTest : public ConnectControllerTest {
 protected:
  void SetUp() override {
    ConnectControllerTest::SetUp();
    // The members were built with a null services pointer; it must be set before Install uses it.
    bus_.bs = function_.bs = bs();
    bus_.childrenToCreate = 2;
    function_.consumes = kChildProtocol;
    bus_.Install();
    function_.Install();
  }
  void TearDown() override {
    // A fake still refusing to stop would make the disconnect fail and leave its opens in place.
    bus_.refuseStop = function_.refuseStop = false;
    EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
    bus_.Uninstall();
    function_.Uninstall();
    ConnectControllerTest::TearDown();
  }
  FakeDriver bus_{nullptr, "bus", &log_, 0x10};
  FakeDriver function_{nullptr, "fn", &log_, 0x20};
};

TEST_F(BusTest, RecursiveConnectReachesTheChildren) {
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"bus.Start(ok)"}));
  ASSERT_EQ(bus_.children.size(), 2u);
  EXPECT_TRUE(function_.started.empty());

  // The bus itself is connected already; its children are not yet.
  log_.clear();
  // The status speaks for the controller alone: no driver started on it, and the successful starts
  // on its children do not change that.
  EXPECT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(log_, (Log{"fn.Start(ok)", "fn.Start(ok)"}));
  EXPECT_TRUE(function_.Manages(bus_.children[0]));
  EXPECT_TRUE(function_.Manages(bus_.children[1]));
}

TEST_F(BusTest, DisconnectStopsTheChildrenBeforeTheBus) {
  ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Copied because the bus's Stop erases entries from its own list.
  std::vector<EFI_HANDLE> children = bus_.children;
  log_.clear();
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_SUCCESS);
  // The bus's Stop for its children takes them away, which stops the driver
  // on each; only then is the bus asked to let go of the controller.
  EXPECT_EQ(log_, (Log{"bus.Stop(2)", "fn.Stop(0)", "fn.Stop(0)", "bus.Stop(0)"}));
  for (EFI_HANDLE child : children) EXPECT_FALSE(platform().handles().IsHandle(child));
  EXPECT_FALSE(bus_.Manages(controller_));
}

TEST_F(BusTest, DisconnectOfOneChildLeavesTheBusManagingTheRest) {
  ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE first = bus_.children[0];
  log_.clear();
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, first), EFI_SUCCESS);
  // Naming a child narrows the Stop to that one and skips the final Stop(0) for the controller.
  EXPECT_EQ(log_, (Log{"bus.Stop(1)", "fn.Stop(0)"}));
  EXPECT_FALSE(platform().handles().IsHandle(first));
  EXPECT_TRUE(bus_.Manages(controller_));
  ASSERT_EQ(bus_.children.size(), 1u);

  // Asking a driver that does not manage the controller stops nothing.
  log_.clear();
  EXPECT_EQ(bs()->DisconnectController(controller_, function_.handle(), nullptr), EFI_SUCCESS);
  EXPECT_TRUE(log_.empty());

  // A child whose driver will not stop keeps the bus on the controller.
  function_.refuseStop = true;
  // The bus closes its open on the child, fails to uninstall the child's protocol, and opens it
  // again. The child therefore still counts, and the bus is not sent Stop(0).
  EXPECT_EQ(bs()->DisconnectController(controller_, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(log_, (Log{"bus.Stop(1)", "fn.Stop(0)"}));
  EXPECT_TRUE(bus_.Manages(controller_));
  EXPECT_TRUE(platform().handles().IsHandle(bus_.children[0]));
}

TEST_F(ConnectControllerTest, AnImageHandleNamesTheBindingsItInstalled) {
  int imageInterface = 0;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&image, &kImageProtocol, EFI_NATIVE_INTERFACE, &imageInterface),
            EFI_SUCCESS);
  FakeDriver first(bs(), "first", &log_, 0x20), second(bs(), "second", &log_, 0x10);
  first.Install();
  second.Install();
  // Set after Install, which would overwrite it with the binding's own handle.
  second.binding.ImageHandle = image;  // binding handle and image differ

  EFI_HANDLE preferred[] = {image, nullptr};
  EXPECT_EQ(bs()->ConnectController(controller_, preferred, nullptr, FALSE), EFI_SUCCESS);
  // The image entry matches second through its ImageHandle, putting version 0x10 ahead of 0x20.
  EXPECT_EQ(log_, (Log{"second.Start(ok)", "first.Start(refused)"}));
  log_.clear();
  // first holds no BY_DRIVER open here, so naming it selects no driver and still succeeds.
  EXPECT_EQ(bs()->DisconnectController(controller_, first.handle(), nullptr), EFI_SUCCESS);
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(bs()->DisconnectController(controller_, image, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"second.Stop(0)"}));

  first.Uninstall();
  second.Uninstall();
  EXPECT_EQ(bs()->UninstallProtocolInterface(image, &kImageProtocol, &imageInterface), EFI_SUCCESS);
}

TEST_F(ConnectControllerTest, ABindingInstalledAwayFromItsAgentIsStillFoundForDisconnect) {
  int agentInterface = 0;
  EFI_HANDLE agent = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&agent, &kImageProtocol, EFI_NATIVE_INTERFACE, &agentInterface),
            EFI_SUCCESS);
  FakeDriver driver(bs(), "drv", &log_);
  driver.Install();
  EFI_HANDLE installedOn = driver.handle();
  // The agent handle carries no binding itself, so the disconnect must find the driver by
  // searching the installed bindings for this DriverBindingHandle.
  driver.binding.DriverBindingHandle = agent;  // its opens name this handle

  ASSERT_EQ(bs()->ConnectController(controller_, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(platform().handles().Describe().find("DriverBinding"), std::string::npos);
  EXPECT_EQ(bs()->DisconnectController(controller_, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(log_, (Log{"drv.Start(ok)", "drv.Stop(0)"}));

  // Uninstall() would look on the agent handle, so the binding is removed through the handle saved
  // earlier.
  EXPECT_EQ(bs()->UninstallProtocolInterface(installedOn, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &driver.binding),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(agent, &kImageProtocol, &agentInterface), EFI_SUCCESS);
}

}  // namespace
