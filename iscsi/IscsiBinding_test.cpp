// The driver binding as the firmware drives it, with the driver's sources
// entered in-process: which controllers it takes, the claim that outlives
// a failed configuration or login, the login against the test target with
// the child's device path and the boot table, redirection, both kinds of
// Stop, and the exit-boot-services handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "iscsi/IscsiDriverTestFixture.h"
#include "iscsi/IscsiLogin.h"
#include "lib/devicepath/DevicePath.h"
#include "testing/Tcp4Interposer.h"
#include "uefi/protocol/Tcp4.h"

namespace {

using driver_test::HostedNic;
using driver_test::Ip;
using driver_test::IscsiDriverTest;
using driver_test::Pattern;
using driver_test::ScsiRequest;
using hosted::testing::IscsiTargetConfig;

// SetUp runs the base fixture first and only then enters the driver, so each test body begins with
// the binding in place and no port started by this class.
class IscsiBindingTest : public IscsiDriverTest {
 protected:
  void SetUp() override {
    IscsiDriverTest::SetUp();
    EnterDriver();
  }
  // Gives nullptr when the port has no context, and otherwise whatever connection the session
  // holds, which may itself be null. The record belongs to the session, so tests fetch it after
  // Start and read what they need from it before the port is stopped.
  ISCSI_CONNECTION_STATE* FirstConnection(EFI_HANDLE nic) {
    ISCSI_PORT_CONTEXT* context = ContextOf(nic);
    return context == nullptr ? nullptr : context->Session.Connection;
  }
};

// Each row calls Supported alone, without Start, so no claim is left behind and the same handle
// can serve several rows. The DHCP rows differ in one condition at a time: the service missing,
// the port disabled, the service present.
TEST_F(IscsiBindingTest, APortIsTakenOnlyWithTcpAndWhatItsSettingsNeed) {
  HostedNic& plain = AddNic(0x01, 3);
  HostedNic& withDhcp = AddNic(0x02, 4, /* dhcp4= */ true);
  // This port is built directly from options that set just a MAC address, not through AddNic. Its
  // status is asserted first, so that the later EFI_UNSUPPORTED speaks about the missing TCP4 and
  // not about a port that failed to come up.
  hosted::NetworkPortOptions bare;
  bare.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0x03};
  hosted::NetworkPort noTcp(platform(), bare);
  ASSERT_EQ(noTcp.Status(), EFI_SUCCESS);

  ISCSI_PORT_SETTINGS dhcpSettings = StaticSettings(Ip(0, 0, 0, 0), 3260, "iqn.2026-12.test:t");
  dhcpSettings.AddressFromDhcp = 1;
  // Copied after AddressFromDhcp is set, so the two settings differ in PortEnabled alone. A
  // disabled port must not be turned away for lacking DHCP4.
  ISCSI_PORT_SETTINGS disabledDhcp = dhcpSettings;
  disabledDhcp.PortEnabled = 0;

  // RemainingDevicePath: a MAC node alone, and an iSCSI node after it.
  UINT8 macOnly[] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 8, 0, 1, 2, 3, 4, 0x7F, 0xFF, 4, 0};
  // The MAC node is 8 bytes, a 4-byte header and 4 bytes of payload. The iSCSI node declares 20:
  // header 4, then 14 zero bytes of fixed fields, then the name "x" with its terminator. The last
  // four bytes are the end node.
  UINT8 macThenIscsi[] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 8,    0, 1, 2, 3, 4, MESSAGING_DEVICE_PATH,
                          MSG_ISCSI_DP,          20,              0,    0, 0, 0, 0, 0, 0,
                          0,                     0,               0,    0, 0, 0, 0, 0, 'x', 0,
                          0x7F,                  0xFF,            4,    0};
  // A node's length counts its own 4-byte header, so 2 is impossible. Stepping on by it would land
  // inside the same node, and the path has to be refused instead of walked.
  UINT8 brokenNode[] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  auto path = [](UINT8* bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(bytes); };

  // A null settings pointer means no record is stored for the port, and a null remaining path
  // means the caller places no limit on which child is wanted.
  struct Row {
    const char* name;
    EFI_HANDLE nic;
    const ISCSI_PORT_SETTINGS* settings;
    EFI_DEVICE_PATH_PROTOCOL* remaining;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"a port with TCP4, never configured", plain.Handle(), nullptr, nullptr, EFI_SUCCESS},
      {"a port without TCP4", noTcp.Handle(), nullptr, nullptr, EFI_UNSUPPORTED},
      {"DHCP asked for, no DHCP4 service", plain.Handle(), &dhcpSettings, nullptr, EFI_UNSUPPORTED},
      {"DHCP asked for on a disabled port", plain.Handle(), &disabledDhcp, nullptr, EFI_SUCCESS},
      {"DHCP asked for, DHCP4 service there", withDhcp.Handle(), &dhcpSettings, nullptr, EFI_SUCCESS},
      {"a remaining path of a MAC node only", plain.Handle(), nullptr, path(macOnly), EFI_UNSUPPORTED},
      {"a remaining path with an iSCSI node", plain.Handle(), nullptr, path(macThenIscsi), EFI_SUCCESS},
      {"a remaining path with a node too short", plain.Handle(), nullptr, path(brokenNode), EFI_UNSUPPORTED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHAR16 name[PORT_NAME_UNITS];
    ASSERT_EQ(PortVariableNameOfHandle(row.nic, name), EFI_SUCCESS);
    // Rows share handles, so the records are removed on both sides of the check. Without this the
    // DHCP settings of one row would decide the result of the next.
    DeletePortRecords(name);
    if (row.settings != nullptr) StoreSettings(row.nic, *row.settings);
    EXPECT_EQ(Supported(row.nic, row.remaining), row.status);
    DeletePortRecords(name);
  }
}

// All rows run on one NIC. Each one fails in Start for a different reason, must leave the same
// claimed state behind, and must be fully undone by Stop before the next row begins.
TEST_F(IscsiBindingTest, APortThatCannotLogInStaysClaimedUntilStop) {
  HostedNic& nic = AddNic();
  StartTarget();
  ISCSI_PORT_SETTINGS good = StaticSettings(Ip(127, 0, 0, 2), target_->Port(), target_->TargetName());
  ISCSI_PORT_SETTINGS disabled = good;
  disabled.PortEnabled = 0;
  ISCSI_PORT_SETTINGS nobodyListens = good;
  // Same address as the running target but port 1, where no listener is expected, so the
  // connection is refused at the TCP level and no login text is exchanged.
  nobodyListens.TargetTcpPort.Set(1);
  struct Row {
    const char* name;
    bool initiatorName;
    const ISCSI_PORT_SETTINGS* settings;
    EFI_STATUS status;
    // Defaulted so that the rows about other failures can leave it out; only the last row sets it,
    // to 3.
    UINT8 chapMode = ISCSI_CHAP_NONE;
  };
  const Row rows[] = {
      {"never configured", true, nullptr, EFI_NOT_FOUND},
      {"no initiator name", false, &good, EFI_NOT_FOUND},
      {"disabled", true, &disabled, EFI_ABORTED},
      {"a target that refuses the connection", true, &nobodyListens, EFI_CONNECTION_REFUSED},
      // Neither taken for one-way CHAP nor put in the boot table.
      {"a stored CHAP mode that is none of the three", true, &good, EFI_COMPROMISED_DATA, 3},
  };
  CHAR16 name[PORT_NAME_UNITS];
  ASSERT_EQ(PortVariableNameOfHandle(nic.Handle(), name), EFI_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)rt()->SetVariable(u"I_NAME", &EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, 0, 0, nullptr);
    // The variable was just deleted by writing it with size zero, so a row that asks for no
    // initiator name really runs without one, whatever the row before it stored.
    if (row.initiatorName) StoreInitiatorName();
    DeletePortRecords(name);
    if (row.settings != nullptr) StoreSettings(nic.Handle(), *row.settings, TargetChap(row.chapMode));

    ASSERT_EQ(Supported(nic.Handle()), EFI_SUCCESS);
    EFI_STATUS status = Start(nic.Handle());
    // Start hands back the reason for the failure even though the port stays claimed. The checks
    // that follow therefore look at the claim itself and do not infer it from this status.
    EXPECT_EQ(status, row.status);
    // Claimed: the tag, the held TCP4 child, the pass-thru interface without
    // a device path, a session that is not logged in, and no boot table.
    EXPECT_EQ(Supported(nic.Handle()), EFI_ALREADY_STARTED);
    ISCSI_PORT_CONTEXT* context = ContextOf(nic.Handle());
    ASSERT_NE(context, nullptr);
    EXPECT_NE(context->HoldTcpChild, nullptr);
    // One child is the held one alone. A logged-in port has two, so a count of 2 here would mean
    // the failed attempt left its connection's child behind.
    EXPECT_EQ(nic.tcp4->ChildCount(), 1u);
    EXPECT_TRUE(Carries(context->PassThruHandle, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID));
    EXPECT_FALSE(Carries(context->PassThruHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    EXPECT_EQ(context->ChildDevicePath, nullptr);
    EXPECT_NE(context->Session.LoginState, ISCSI_SESSION_LOGGED_IN);
    EXPECT_TRUE(Ibfts().empty());

    EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
    EXPECT_FALSE(Carries(nic.Handle(), ISCSI_PORT_TAG_PROTOCOL_GUID));
    EXPECT_EQ(nic.tcp4->ChildCount(), 0u);
    // Supported answers EFI_SUCCESS again, where it said EFI_ALREADY_STARTED before the Stop. The
    // next row relies on this, since it starts the same NIC.
    EXPECT_EQ(Supported(nic.Handle()), EFI_SUCCESS);
  }
  // The target runs through all rows, so this one check covers every failure, including the bad
  // CHAP mode, which must not end in a login without authentication.
  EXPECT_EQ(target_->LoginsCompleted(), 0);
}

TEST_F(IscsiBindingTest, ALoggedInPortCarriesItsUnitThroughPassThruAndIsInTheBootTable) {
  HostedNic& nic = AddNic();
  StartTarget();
  StoreInitiatorName();
  ISCSI_PORT_SETTINGS settings = StaticSettings(Ip(127, 0, 0, 2), target_->Port(), target_->TargetName());
  // Gives the gateway a known value, which the check of the IPv4 node further down compares with
  // the child's path.
  settings.LocalGateway = Ip(127, 0, 0, 254);
  StoreSettings(nic.Handle(), settings);
  ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
  ISCSI_PORT_CONTEXT* context = ContextOf(nic.Handle());
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Session.LoginState, ISCSI_SESSION_LOGGED_IN);
  EXPECT_EQ(target_->LoginsCompleted(), 1);

  // The child's path is the connection's TCP4 path but for the IPv4 node.
  ISCSI_CONNECTION_STATE* connection = FirstConnection(nic.Handle());
  ASSERT_NE(connection, nullptr);
  EFI_DEVICE_PATH_PROTOCOL* tcpPath = PathOfHandle(connection->Transport.ChildHandle);
  EFI_DEVICE_PATH_PROTOCOL* childPath = PathOfHandle(context->PassThruHandle);
  ASSERT_NE(tcpPath, nullptr);
  // Compares pointers, not contents: the path installed on the handle is the very one the context
  // keeps, so it has to live as long as the handle carries it.
  ASSERT_EQ(childPath, context->ChildDevicePath);
  ASSERT_EQ(PathSize(childPath), PathSize(tcpPath));
  const auto* a = reinterpret_cast<const UINT8*>(tcpPath);
  const auto* b = reinterpret_cast<const UINT8*>(childPath);
  // Byte offset of the IPv4 node within the path. Zero doubles as "not found", which works because
  // that node is never expected to come first.
  std::size_t ipAt = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL* n = tcpPath; !IsEndOfPath(n); n = NextNode(n)) {
    if (NodeType(n) == MESSAGING_DEVICE_PATH && NodeSubType(n) == MSG_IPv4_DP) {
      ipAt = std::size_t(reinterpret_cast<const UINT8*>(n) - a);
    }
  }
  ASSERT_NE(ipAt, 0u);
  EXPECT_EQ(std::memcmp(a, b, ipAt), 0);
  IPv4_DEVICE_PATH ip;
  // Copied out because nodes are packed one after another and the node may start at an address not
  // aligned for the structure.
  std::memcpy(&ip, b + ipAt, sizeof ip);
  EXPECT_EQ(ip.LocalPort, 0);
  EXPECT_EQ(ip.StaticIpAddress, TRUE);
  EXPECT_EQ(std::memcmp(&ip.GatewayIpAddress, &settings.LocalGateway, 4), 0);
  EXPECT_EQ(std::memcmp(&ip.SubnetMask, &settings.LocalNetmask, 4), 0);
  // With the bytes before the node compared above, this comparison covers the rest up to and
  // including the end node, so a change anywhere outside the IPv4 node is caught.
  std::size_t after = ipAt + sizeof(IPv4_DEVICE_PATH);
  EXPECT_EQ(std::memcmp(a + after, b + after, PathSize(tcpPath) - after), 0);

  // Writes reach the target's disk; reads give it back.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = PassThruOf(nic.Handle());
  UINT8 t[TARGET_MAX_BYTES] = {};
  std::vector<UINT8> bytes = Pattern(8192, 3);
  // 8192 bytes are 16 blocks of 512, written from block 8. They must therefore appear on the disk
  // at byte 8 * 512 = 4096, and the read below asks for 16 blocks from block 8 to get the same
  // bytes.
  ScsiRequest write = ScsiRequest::Write10(8, bytes);
  ASSERT_EQ(pt->PassThru(pt, t, 0, write.Packet(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(write.packet.TargetStatus, 0);
  std::vector<UINT8> disk = target_->Disk(0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), disk.begin() + 8 * 512));
  ScsiRequest read = ScsiRequest::Read10(8, 16);
  ASSERT_EQ(pt->PassThru(pt, t, 0, read.Packet(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(read.data, bytes);

  // The controller is named through the TCP4 child this driver holds, not
  // through the port.
  CHAR16* name = nullptr;
  EXPECT_EQ(IscsiComponentName2.GetControllerName(&IscsiComponentName2, context->HoldTcpChild, nullptr, "en", &name),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"iSCSI (IPv4)");
  EXPECT_EQ(IscsiComponentName.GetControllerName(&IscsiComponentName, nic.Handle(), nullptr, "eng", &name),
            EFI_UNSUPPORTED);

  testing_support::IbftDecoded ibft = DecodedIbft();
  ASSERT_TRUE(ibft.ok) << ibft.error;
  ASSERT_EQ(ibft.records.size(), 1u);
  EXPECT_EQ(ibft.records[0].Get("node.name"), target_->TargetName());

  // Stop with the child first (the connection's TCP4 child is the
  // controller the pass-thru child hangs on), then without.
  EFI_HANDLE connectionChild = connection->Transport.ChildHandle;
  // A single disconnect on the connection's child must take down the whole port: the tag, the held
  // child and the boot table go with it, as the next checks show.
  EXPECT_EQ(bs()->DisconnectController(connectionChild, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Carries(nic.Handle(), ISCSI_PORT_TAG_PROTOCOL_GUID));
  EXPECT_EQ(nic.tcp4->ChildCount(), 0u);
  EXPECT_TRUE(Ibfts().empty()) << "no table after the last port stops";
  EXPECT_TRUE(target_->WaitUntil([&] { return target_->ConnectionsClosed() == 1; }));
}

TEST_F(IscsiBindingTest, AStopWithChildrenReleasesOnlyThePassThruChild) {
  HostedNic& nic = AddNic();
  StartTarget();
  StoreInitiatorName();
  ConfigureForTarget(nic.Handle(), 2);
  ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
  ISCSI_PORT_CONTEXT* context = ContextOf(nic.Handle());
  EFI_HANDLE child = FirstConnection(nic.Handle())->Transport.ChildHandle;
  EFI_HANDLE passThru = context->PassThruHandle;
  // The one handle is passed by address and serves as an array of length 1, which is the form Stop
  // takes for its child list.
  EXPECT_EQ(binding_->Stop(binding_, child, 1, &passThru), EFI_SUCCESS);
  // The session is still logged in and the port claimed; the relation of
  // the pass-thru child to the TCP4 child is gone.
  EXPECT_EQ(context->Session.LoginState, ISCSI_SESSION_LOGGED_IN);
  EXPECT_TRUE(Carries(nic.Handle(), ISCSI_PORT_TAG_PROTOCOL_GUID));
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(bs()->OpenProtocolInformation(child, &EFI_TCP4_PROTOCOL_GUID, &entries, &count), EFI_SUCCESS);
  // Start had the pass-thru child recorded as a user of the TCP4 child. No entry may still have
  // that attribute, or the firmware would go on seeing a child there.
  for (UINTN i = 0; i < count; ++i) EXPECT_EQ(entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, 0u);
  (void)bs()->FreePool(entries);
  // An interface that is not a pass-thru child.
  EFI_HANDLE notAChild = nic.Handle();
  // The refusal must change nothing: the Stop without children that follows still finds the port
  // claimed and succeeds.
  EXPECT_EQ(binding_->Stop(binding_, child, 1, &notAChild), EFI_DEVICE_ERROR);
  // Without children, through the held child.
  EXPECT_EQ(binding_->Stop(binding_, context->HoldTcpChild, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Carries(nic.Handle(), ISCSI_PORT_TAG_PROTOCOL_GUID));
  EXPECT_EQ(binding_->Stop(binding_, nic.Handle(), 0, nullptr), EFI_DEVICE_ERROR) << "nothing held there";
}

// The pass-thru interface and the device path live in the port's record:
// while a user of the pass-thru child refuses to let go, the record stays,
// the port with it (logged in and working), Stop fails and so does the
// unload, whose code the interfaces point into. Once the user lets go,
// Stop succeeds.
TEST_F(IscsiBindingTest, AStopThatAUserOfThePassThruChildRefusesKeepsThePortWhole) {
  HostedNic& nic = AddNic();
  StartTarget();
  StoreInitiatorName();
  ConfigureForTarget(nic.Handle(), 2);
  ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
  ISCSI_PORT_CONTEXT* context = ContextOf(nic.Handle());
  EFI_HANDLE passThruHandle = context->PassThruHandle;
  // Another agent, one without a driver binding that could be stopped.
  static const EFI_GUID kAgentTag = {0x3d1c4a55, 0x0b2e, 0x4f61, {0x9a, 0x7c, 0x21, 0x44, 0x0e, 0x5b, 0x6d, 0x10}};
  UINT8 tag = 0;
  EFI_HANDLE agent = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&agent, &kAgentTag, EFI_NATIVE_INTERFACE, &tag), EFI_SUCCESS);
  VOID* interface = nullptr;
  // An open by driver blocks the removal of the interface until the agent is disconnected or
  // closes it. This agent has no driver binding, so the firmware cannot disconnect it and the
  // removal is refused.
  ASSERT_EQ(bs()->OpenProtocol(passThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &interface, agent,
                               passThruHandle, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // Called directly, the binding shows its own code. The same refusal through the firmware on the
  // next line comes back as EFI_DEVICE_ERROR.
  EXPECT_EQ(binding_->Stop(binding_, context->HoldTcpChild, 0, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(StopPort(nic.Handle()), EFI_DEVICE_ERROR) << "as the firmware reports a Stop that failed";
  EXPECT_EQ(ContextOf(nic.Handle()), context);
  EXPECT_EQ(context->PassThruHandle, passThruHandle);
  EXPECT_TRUE(Carries(passThruHandle, EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID));
  EXPECT_TRUE(Carries(passThruHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_EQ(context->Session.LoginState, ISCSI_SESSION_LOGGED_IN);
  // Both children survive, the held one and the connection's, so the failed Stop has not begun to
  // take the port apart.
  EXPECT_EQ(nic.tcp4->ChildCount(), 2u);
  EXPECT_EQ(Ibfts().size(), 1u);
  auto* pt = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
  UINT8 t[TARGET_MAX_BYTES] = {};
  ScsiRequest read = ScsiRequest::Read10(0, 1);
  EXPECT_EQ(pt->PassThru(pt, t, 0, read.Packet(), nullptr), EFI_SUCCESS) << "the holder goes on using it";

  EXPECT_EQ(loaded_.Unload(image_), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Carries(image_, EFI_DRIVER_BINDING_PROTOCOL_GUID));

  // The agent and controller handles must be the same pair the open was made with, otherwise the
  // record of that open would not be found.
  ASSERT_EQ(bs()->CloseProtocol(passThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, agent, passThruHandle),
            EFI_SUCCESS);
  EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
  EXPECT_FALSE(Carries(nic.Handle(), ISCSI_PORT_TAG_PROTOCOL_GUID));
  EXPECT_EQ(nic.tcp4->ChildCount(), 0u);
  EXPECT_TRUE(Ibfts().empty());
  EXPECT_EQ(bs()->UninstallProtocolInterface(agent, &kAgentTag, &tag), EFI_SUCCESS);
}

TEST_F(IscsiBindingTest, ARedirectionIsFollowedOnceAndASecondOneFailsTheStart) {
  struct Row {
    const char* name;
    // A count of 1 redirects the first login and lets the second through; -1 goes on redirecting,
    // so the second login is turned away as well.
    int redirectLogins;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"redirected once", 1, EFI_SUCCESS},
      {"redirected again by the new portal", -1, EFI_MEDIA_CHANGED},
  };
  HostedNic& nic = AddNic();
  StoreInitiatorName();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.redirectLogins = row.redirectLogins;
    StartTarget(config);
    std::string portal = target_->PortalText();
    // The target's own address is known only once it is running, so it is filled in after the
    // start. The target redirects to itself, and one connection counter sees both logins.
    target_->Update([&](IscsiTargetConfig& c) { c.redirectAddresses = {portal}; });
    ConfigureForTarget(nic.Handle(), 2);
    EXPECT_EQ(Start(nic.Handle()), row.status);
    EXPECT_TRUE(target_->WaitUntil([&] { return target_->ConnectionsAccepted() == 2; }));
    EXPECT_EQ(target_->ConnectionsAccepted(), 2) << "exactly two logins";
    EXPECT_EQ(Ibfts().size(), row.status == EFI_SUCCESS ? 1u : 0u);
    // Holds for both rows: a Start that failed with EFI_MEDIA_CHANGED still leaves the port
    // claimed. A new target per row starts the counters from zero.
    EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
    target_.reset();
  }
}

TEST_F(IscsiBindingTest, ExitBootServicesLeavesTheConnectionToTheOperatingSystemUntouched) {
  // After the exit a hosted machine may still stop the port (the power-off
  // revives the services for it) or unload the driver.
  enum class After { Stop, Unload, PassThru };
  struct Row {
    const char* name;
    After after;
  };
  const Row rows[] = {
      {"the port stopped afterwards", After::Stop},
      {"the driver unloaded afterwards", After::Unload},
      {"a command afterwards logs in anew", After::PassThru},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostedNic& nic = AddNic();
    StartTarget();
    StoreInitiatorName();
    ConfigureForTarget(nic.Handle(), 2);
    // The unload row leaves no driver entered, so the row after it has to enter the driver again.
    if (driverImage_ == nullptr) EnterDriver();
    ASSERT_EQ(Start(nic.Handle()), EFI_SUCCESS);
    ISCSI_CONNECTION_STATE* connection = FirstConnection(nic.Handle());
    ASSERT_NE(connection, nullptr);
    ISCSI_PORT_CONTEXT* context = ContextOf(nic.Handle());
    hosted::testing::Tcp4Interposer counting;
    int closes = 0;
    counting.onClose = [&closes] { ++closes; };
    // Wrapped only after the login, so the counter starts at zero and sees just the calls made
    // through this connection from here on.
    counting.Wrap(&connection->Transport.Tcp4);

    std::size_t blocks = platform().pool().LiveBlocks();
    ExitBootServices();
    EXPECT_EQ(counting.calls, 0) << "no TCP4 call inside the exit notification";
    EXPECT_EQ(platform().pool().LiveBlocks(), blocks);
    EXPECT_EQ(context->Session.LoginState, ISCSI_SESSION_ABORTED);
    EXPECT_EQ(context->Session.Connection, connection)
        << "the records stay with the port";
    // This wait is meant to run out. A close would arrive a little later than the exit itself, so
    // checking the counter once could miss it.
    EXPECT_FALSE(target_->WaitUntil([&] { return target_->ConnectionsClosed() != 0; }, 200))
        << "the connection is left open for the operating system";

    platform().events().ReviveBootServicesForTeardown();
    bootServicesEnded_ = false;
    switch (row.after) {
      case After::Stop:
        EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
        break;
      case After::Unload:
        UnloadDriver();
        break;
      case After::PassThru: {
        EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = PassThruOf(nic.Handle());
        UINT8 t[TARGET_MAX_BYTES] = {};
        ScsiRequest read = ScsiRequest::Read10(0, 1);
        // The first command fails but triggers a fresh login, hence the state and the count of 2
        // below. A newly built request then goes through on the new session.
        EXPECT_EQ(pt->PassThru(pt, t, 0, read.Packet(), nullptr), EFI_DEVICE_ERROR)
            << "the session was aborted; the command is not carried";
        EXPECT_EQ(context->Session.LoginState, ISCSI_SESSION_LOGGED_IN);
        EXPECT_EQ(target_->LoginsCompleted(), 2);
        read = ScsiRequest::Read10(0, 1);
        EXPECT_EQ(pt->PassThru(pt, t, 0, read.Packet(), nullptr), EFI_SUCCESS);
        EXPECT_EQ(StopPort(nic.Handle()), EFI_SUCCESS);
        break;
      }
    }
    // The handed-off connection is released, not reset: the operating
    // system's login would have taken the session over.
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(nic.tcp4->ChildCount(), 0u);
    // Compared with the number accepted, not a fixed one, because the command row opens a second
    // connection while the other rows have one.
    EXPECT_TRUE(target_->WaitUntil([&] { return target_->ConnectionsClosed() == target_->ConnectionsAccepted(); }));
    target_.reset();
    // Destroys the NIC that the reference above names, so it must come after the last use of it in
    // the row.
    nics_.clear();
  }
}

}  // namespace
