// The two images on one machine, as the firmware loads them: Ip4NicConfig
// configures the port for the hosted IPv4 consumer, and IscsiInitiator,
// given that same address for the port, logs in to Debian's tgtd from it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ip4config/NicIp4TestFixture.h"
#include "iscsi/IscsiConfigRecords.h"
#include "platform/core/Images.h"
#include "platform/net/DeferredCallService.h"
#include "platform/net/Ip4Consumer.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/Tcp4Service.h"
#include "testing/PlatformFixture.h"
#include "testing/DriverImages.h"
#include "testing/Tgtd.h"
#include "uefi/protocol/ExtScsiPassThru.h"

namespace {


// Runs two real driver images against one hosted port and a live tgtd. SetUp builds the platform,
// the port and the TCP4 service on that port's handle. The test then loads the images through Load
// and plants their settings as variables. FindPassThru turns a finished login into something the
// test can assert, and TearDown takes the stack apart from the top down.
class Ip4IscsiTgtdTest : public testing_support::PlatformTest {
 protected:
  // The skip comes before StartPlatform, so without tgtd nothing is built; gtest still runs
  // TearDown then, which finds null pointers and an empty image list.
  void SetUp() override {
    if (!hosted::testing::Tgtd::Installed()) GTEST_SKIP() << "tgtd is not installed";
    hosted::PlatformOptions options;
    options.hii = true;
    options.acpi = true;
    options.rng = true;
    StartPlatform(options);
    dpc_ = std::make_unique<hosted::DeferredCallService>(platform());
    port_ = std::make_unique<hosted::NetworkPort>(platform(), hosted::NetworkPortOptions{.macAddress = nic_ip4_test::kPortMac});
    ASSERT_EQ(port_->Status(), EFI_SUCCESS);
    tcp4_ = std::make_unique<hosted::Tcp4Service>(platform(), port_->Handle());
    ASSERT_EQ(tcp4_->Status(), EFI_SUCCESS);
  }
  // The order matters: the consumer goes before the driver that configured it, images unload last
  // loaded first, and the services and port they use outlive them. tgtd goes after the initiator
  // has been unloaded.
  void TearDown() override {
    consumer_.reset();
    for (auto it = images_.rbegin(); it != images_.rend(); ++it) EXPECT_EQ(bs()->UnloadImage(*it), EFI_SUCCESS);
    images_.clear();
    tcp4_.reset();
    port_.reset();
    dpc_.reset();
    tgtd_.reset();
    PlatformTest::TearDown();
  }
  // An image is recorded only once it has started, so TearDown never unloads one whose start
  // failed. A failed ASSERT here leaves only this helper, not the calling test.
  void Load(const std::string& name) {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(platform().images().LoadImageFromFile(testing_support::DriverImagePath(name), &image), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    images_.push_back(image);
  }
  void Store(const char16_t* name, const EFI_GUID& guid, const void* data, UINTN size) {
    ASSERT_EQ(rt()->SetVariable(name, &guid, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, size, data), EFI_SUCCESS);
  }
  // Returns null unless exactly one handle carries the protocol, so a second session would fail
  // the test just as a missing one does.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* FindPassThru() {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    if (bs()->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count, &handles) !=
        EFI_SUCCESS)
      return nullptr;
    VOID* pt = nullptr;
    if (count == 1) (void)bs()->HandleProtocol(handles[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &pt);
    (void)bs()->FreePool(handles);
    return static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(pt);
  }

  std::unique_ptr<hosted::DeferredCallService> dpc_;
  std::unique_ptr<hosted::NetworkPort> port_;
  std::unique_ptr<hosted::Tcp4Service> tcp4_;
  std::unique_ptr<hosted::Ip4Consumer> consumer_;
  std::unique_ptr<hosted::testing::Tgtd> tgtd_;
  std::vector<EFI_HANDLE> images_;
};

TEST_F(Ip4IscsiTgtdTest, TheInitiatorLogsInFromTheAddressThisDriverConfigured) {
  tgtd_ = std::make_unique<hosted::testing::Tgtd>();
  ASSERT_TRUE(tgtd_->Ok()) << tgtd_->Error();

  // The port's stored static record: 127.0.0.2/8 (all of 127/8 is local).
  nic_ip4_test::RecordFields record;
  record.station = {127, 0, 0, 2};
  record.mask = {255, 0, 0, 0};
  record.routes = {nic_ip4_test::Route({127, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 0, 0})};
  const std::vector<UINT8> bytes = record.Bytes();
  // The variable is named by the port's MAC address in hex without separators. With one route the
  // record takes 72 + 12 = 84 bytes.
  ASSERT_EQ(rt()->SetVariable(u"001B210ABCDE", &NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, bytes.size(),
                              bytes.data()),
            EFI_SUCCESS);

  Load("Ip4NicConfig");
  ASSERT_EQ(bs()->ConnectController(port_->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  consumer_ = std::make_unique<hosted::Ip4Consumer>(platform(), *port_);
  ASSERT_EQ(consumer_->Start(), EFI_SUCCESS);
  // Done is asserted without letting time pass, as a static record has no lease to wait for. The
  // outcome itself is in the configuration's status, checked separately.
  ASSERT_TRUE(consumer_->Done());
  const hosted::Ip4Configuration& configured = consumer_->Configuration();
  ASSERT_EQ(configured.status, EFI_SUCCESS);

  // The iSCSI port settings name that address, as the iSCSI form would
  // store it for this port.
  const std::string initiator = "iqn.2026-12.test.firmware:ip4config";
  // The extra byte stores the terminating null along with the name.
  Store(u"I_NAME", EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, initiator.c_str(), initiator.size() + 1);
  ISCSI_PORT_SETTINGS settings{};
  settings.PortEnabled = 1;
  // Taken from what the consumer was given, not from the record above, so the login depends on the
  // first driver's result.
  settings.LocalAddress = configured.station;
  settings.LocalNetmask = configured.mask;
  settings.LocalGateway = configured.gateway;
  settings.TargetIpAddress = EFI_IPv4_ADDRESS{{127, 0, 0, 1}};
  settings.TargetTcpPort.Set(tgtd_->Port());
  // The structure starts zeroed and the copy stops one byte short, so the name stays terminated
  // even if it is cut.
  std::strncpy(settings.TargetIqn, tgtd_->TargetName().c_str(), sizeof settings.TargetIqn - 1);
  // The LUN number sits in the second of the field's bytes: LUN 1 is stored as 00 01 and then
  // zeros. The cast keeps only numbers below 256 intact.
  settings.BootLogicalUnit[1] = UINT8(tgtd_->Lun());
  const UINT8 isid[6] = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  std::memcpy(settings.SessionIsid, isid, sizeof isid);
  // Here the MAC address is written with dashes, unlike the IPv4 record's name.
  Store(u"00-1B-21-0A-BC-DE", EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, &settings, sizeof settings);
  ISCSI_CHAP_SETTINGS chap{};
  // The same name under another vendor GUID is a separate variable, so this does not overwrite the
  // port settings.
  Store(u"00-1B-21-0A-BC-DE", ISCSI_CHAP_VARIABLE_GUID, &chap, sizeof chap);

  Load("IscsiInitiator");
  // Connecting the same handle again offers it to the newly loaded driver. The settings must be
  // stored by now, because the session is expected as soon as this returns.
  ASSERT_EQ(bs()->ConnectController(port_->Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_NE(FindPassThru(), nullptr) << "no logged-in session";

  std::string shown;
  ASSERT_TRUE(tgtd_->Tgtadm({"--lld", "iscsi", "--mode", "target", "--op", "show"}, &shown));
  EXPECT_NE(shown.find(initiator), std::string::npos) << shown;
  // This is the target's own view of the peer address, so it proves which source address the
  // connection really used.
  EXPECT_NE(shown.find("IP Address: 127.0.0.2"), std::string::npos) << shown;
}

}  // namespace
