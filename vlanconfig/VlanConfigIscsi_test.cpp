// A VLAN added through the form is a controller of its own: once a TCP4
// service comes up on it, the iSCSI driver starts there, and it stays on
// the VLAN that is left when the others are removed.
#include <gtest/gtest.h>

#include <map>

#include "iscsi/IscsiPortContext.h"
#include "platform/net/Tcp4Service.h"
#include "vlanconfig/VlanConfigTestFixture.h"
#include "testing/DriverImages.h"

namespace {

// Runs the iSCSI driver beside the VLAN driver and follows it while VLANs come and go. Adding a
// VLAN through the form connects its new handle, which offers it to the test's stack binding;
// StackStart puts a Tcp4Service there, and IscsiOn then looks for the tag the iSCSI driver leaves
// on a handle it runs on. The binding's functions are static and reach the fixture through
// current_, so that pointer must be set for as long as the binding is installed.
const std::string kIscsiImage = testing_support::DriverImagePath("IscsiInitiator");

// Stands in for the firmware's TCP/IP driver: it puts a TCP4 service on
// every VLAN device of the port it is offered.
class VlanIscsiTest : public vlan_test::VlanFormTest {
 protected:
  void SetUp() override {
    VlanFormTest::SetUp();
    current_ = this;
    stack_ = {StackSupported, StackStart, StackStop, 0x20, nullptr, nullptr};
    ASSERT_EQ(bs()->InstallProtocolInterface(&stackHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &stack_),
              EFI_SUCCESS);
    // The handle exists only after the installation, so these two fields are filled in afterwards.
    stack_.ImageHandle = stack_.DriverBindingHandle = stackHandle_;
    ASSERT_EQ(platform().images().LoadImageFromFile(kIscsiImage, &iscsi_), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(iscsi_, nullptr, nullptr), EFI_SUCCESS);
  }
  void TearDown() override {
    // The iSCSI driver goes first, while the TCP4 services it uses still exist. The handle is null
    // if SetUp failed before loading the image, since TearDown runs even then.
    if (iscsi_ != nullptr) {
      EXPECT_EQ(bs()->UnloadImage(iscsi_), EFI_SUCCESS);
    }
    // The services sit on VLAN handles of the port, so they must go before the base TearDown
    // destroys it.
    services_.clear();
    EXPECT_EQ(bs()->UninstallProtocolInterface(stackHandle_, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &stack_),
              EFI_SUCCESS);
    current_ = nullptr;
    VlanFormTest::TearDown();
  }

  static EFI_STATUS EFIAPI StackSupported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller,
                                          EFI_DEVICE_PATH_PROTOCOL*) {
    // Tested first, because a VLAN that already has its service would also match the loop below
    // and get a second one. The port's own handle matches neither and is refused.
    if (current_->services_.count(controller) != 0) return EFI_ALREADY_STARTED;
    for (const auto& v : current_->port().VlanDevices())
      if (v->Handle() == controller) return EFI_SUCCESS;
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI StackStart(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller,
                                      EFI_DEVICE_PATH_PROTOCOL*) {
    auto service = std::make_unique<hosted::Tcp4Service>(current_->platform(), controller);
    const EFI_STATUS status = service->Status();
    // A service that failed to come up is not stored and is destroyed on return.
    if (!EFI_ERROR(status)) current_->services_[controller] = std::move(service);
    return status;
  }
  static EFI_STATUS EFIAPI StackStop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) {
    return EFI_SUCCESS;
  }

  bool IscsiOn(EFI_HANDLE handle) {
    VOID* tag = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(handle, &ISCSI_PORT_TAG_PROTOCOL_GUID, &tag));
  }

  static VlanIscsiTest* current_;
  EFI_DRIVER_BINDING_PROTOCOL stack_{};
  EFI_HANDLE stackHandle_ = nullptr;
  EFI_HANDLE iscsi_ = nullptr;
  std::map<EFI_HANDLE, std::unique_ptr<hosted::Tcp4Service>> services_;
};
VlanIscsiTest* VlanIscsiTest::current_ = nullptr;

TEST_F(VlanIscsiTest, TheIscsiDriverStartsOnEachAddedVlanAndStaysOnTheOneLeft) {
  // No priority is set for VLAN 5, so it keeps the form's starting value 0. The second session
  // relies on that when it looks for "Priority:0".
  const Session s = RunSetup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
set "VLAN ID" = 5
select "Add VLAN"
set "VLAN ID" = 100
set "Priority" = 3
select "Add VLAN"
set "VLAN ID" = 4094
set "Priority" = 7
select "Add VLAN"
expect "  VLAN ID:4094, Priority:7"
)");
  ASSERT_FALSE(s.failed) << s.failure;
  for (UINT16 id : {5, 100, 4094}) {
    SCOPED_TRACE(id);
    // Stops the test before the next line would dereference a null device.
    ASSERT_NE(port().FindVlanDevice(id), nullptr);
    EXPECT_TRUE(IscsiOn(port().FindVlanDevice(id)->Handle()));
  }
  EXPECT_FALSE(IscsiOn(port().Handle()));  // the port itself has no TCP4 service here

  // Checkboxes are found by their prompts, in which the id is padded to four columns: 5 has three
  // spaces in front, 100 has one.
  const Session r = RunSetup(R"(
select "VLAN Configuration"
select "Enter Configuration Menu"
set "VLAN ID:   5, Priority:0" = 1
set "VLAN ID:4094, Priority:7" = 1
select "Remove VLAN"
expect "  VLAN ID: 100, Priority:3"
expect-not "VLAN ID:   5,"
)");
  ASSERT_FALSE(r.failed) << r.failure;
  EXPECT_EQ(Vlans(), (std::vector<std::string>{"100/3"}));
  EXPECT_TRUE(IscsiOn(port().FindVlanDevice(100)->Handle()));
}

}  // namespace
