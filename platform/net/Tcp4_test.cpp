// The hosted TCP4 service binding and the members that need no connection:
// children and their device paths, Configure, Routes, GetModeData.
#include <cstring>

#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

// The result points into the installed path and not at a copy, so a node fetched once shows what
// the child writes there later. `prefix` counts the bytes in front of the IPv4 node.
const IPv4_DEVICE_PATH* Ipv4NodeOf(EFI_DEVICE_PATH_PROTOCOL* path, std::size_t prefix) {
  return reinterpret_cast<const IPv4_DEVICE_PATH*>(reinterpret_cast<UINT8*>(path) + prefix);
}

// EXPECT is used because ASSERT returns without a value and so does not fit a function that
// returns one. The path stays the child's, and callers must not free it or use it after
// DestroyChild.
EFI_DEVICE_PATH_PROTOCOL* PathOf(EFI_BOOT_SERVICES* bs, EFI_HANDLE child) {
  VOID* path = nullptr;
  EXPECT_EQ(bs->HandleProtocol(child, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path), EFI_SUCCESS);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}

using Tcp4ServiceTest = Tcp4Test;

TEST_F(Tcp4ServiceTest, ChildPathIsThePortPathWithAnIpv4NodeFilledFromTheConfiguration) {
  EFI_HANDLE child = CreateChild();
  EFI_DEVICE_PATH_PROTOCOL* path = PathOf(bs(), child);
  // A device path ends in a 4-byte end node. The child's path has the IPv4 node in that place, so
  // only the bytes before it can match the port's path.
  std::size_t prefix = nicPath_.size() - 4;
  ASSERT_EQ(std::memcmp(path, nicPath_.data(), prefix), 0);
  // This pointer is kept for the rest of the test and never fetched again. The checks after
  // Configure, Routes and Connect hold only if the child updates its node in place; a newly
  // allocated path would leave the pointer stale.
  const IPv4_DEVICE_PATH* node = Ipv4NodeOf(path, prefix);
  EXPECT_EQ(node->Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(node->Header.SubType, MSG_IPv4_DP);
  EXPECT_EQ(node->Header.Length[0], sizeof(IPv4_DEVICE_PATH));
  // 6 is the IP protocol number of TCP.
  EXPECT_EQ(node->Protocol, 6);
  const auto* end = reinterpret_cast<const UINT8*>(node) + sizeof(IPv4_DEVICE_PATH);
  EXPECT_EQ(end[0], END_DEVICE_PATH_TYPE);
  EXPECT_EQ(end[1], END_ENTIRE_DEVICE_PATH_SUBTYPE);

  LoopbackPeer peer;
  peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(peer.Port());
  config.AccessPoint.StationAddress = Ip(127, 0, 0, 2);
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  EFI_IPv4_ADDRESS any{}, gateway = Ip(127, 0, 0, 1);
  ASSERT_EQ(tcp->Routes(tcp, FALSE, &any, &any, &gateway), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(node->LocalIpAddress.Addr, config.AccessPoint.StationAddress.Addr, 4), 0);
  EXPECT_EQ(std::memcmp(node->RemoteIpAddress.Addr, config.AccessPoint.RemoteAddress.Addr, 4), 0);
  EXPECT_EQ(node->RemotePort, peer.Port());
  EXPECT_EQ(node->StaticIpAddress, 1);
  EXPECT_EQ(std::memcmp(node->GatewayIpAddress.Addr, gateway.Addr, 4), 0);
  EXPECT_EQ(std::memcmp(node->SubnetMask.Addr, config.AccessPoint.SubnetMask.Addr, 4), 0);

  Connector open(bs());
  ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
  // Connect only starts the attempt and the token reports its end. The local port is checked after
  // that, since the host picks it while connecting.
  ASSERT_TRUE(WaitFor(tcp, open.done.Signals()));
  ASSERT_EQ(open.token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_NE(node->LocalPort, 0) << "the port the host chose once connected";

  // Configure with null resets the child. It also ends the connection, which has to happen before
  // Join because the peer's thread sits in NextEvent until something arrives.
  ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(node->RemotePort, 0) << "a reset child describes no connection";
  DestroyChild(child);
  peer.Join();
}

TEST_F(Tcp4ServiceTest, DestroyChildRefusesForeignHandlesAndHeldChildren) {
  EXPECT_EQ(Binding()->CreateChild(Binding(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Binding()->DestroyChild(Binding(), nullptr), EFI_INVALID_PARAMETER);
  // The port's handle is a real one but no child of this service, so the answer differs from the
  // one for null.
  EXPECT_EQ(Binding()->DestroyChild(Binding(), nic_), EFI_UNSUPPORTED);

  EFI_HANDLE child = CreateChild();
  // An agent that is no driver cannot be stopped, so its BY_DRIVER open
  // keeps the protocol installed and the child alive.
  EFI_HANDLE agent = nullptr;
  // The tag's address serves as the interface, and its content is never read. The same address
  // must be given again when the protocol is uninstalled.
  static UINT8 agentTag;
  const EFI_GUID agentGuid = {0x5f2a7c11, 0x0b3e, 0x4c8d, {0x9a, 0x01, 0x6e, 0x2b, 0x77, 0x10, 0x3c, 0x44}};
  // Installing on a null handle creates a new one, which gives the test an agent with no driver
  // binding behind it.
  ASSERT_EQ(bs()->InstallProtocolInterface(&agent, &agentGuid, EFI_NATIVE_INTERFACE, &agentTag), EFI_SUCCESS);
  VOID* tcp = nullptr;
  ASSERT_EQ(bs()->OpenProtocol(child, &EFI_TCP4_PROTOCOL_GUID, &tcp, agent, nic_, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // A refusal must leave the child whole: it is still counted, and its Poll gives the ordinary
  // answer of an unconfigured child.
  EXPECT_EQ(Binding()->DestroyChild(Binding(), child), EFI_ACCESS_DENIED);
  EXPECT_EQ(service_->ChildCount(), 1u);
  EXPECT_EQ(static_cast<EFI_TCP4_PROTOCOL*>(tcp)->Poll(static_cast<EFI_TCP4_PROTOCOL*>(tcp)), EFI_NOT_STARTED)
      << "the refused child still works";

  // An open is identified by its agent and controller, so both must be those given to
  // OpenProtocol. Once it is closed, the same DestroyChild goes through.
  ASSERT_EQ(bs()->CloseProtocol(child, &EFI_TCP4_PROTOCOL_GUID, agent, nic_), EFI_SUCCESS);
  DestroyChild(child);
  // The service no longer knows the handle and treats it like a foreign one.
  EXPECT_EQ(Binding()->DestroyChild(Binding(), child), EFI_UNSUPPORTED);
  ASSERT_EQ(bs()->UninstallProtocolInterface(agent, &agentGuid, &agentTag), EFI_SUCCESS);
}

TEST_F(Tcp4ServiceTest, CreateChildUndoesEverythingWhenAnAllocationFails) {
  const PlatformAccount before = platform().TakeAccount();
  bool succeeded = false;
  // Each round makes a later allocation fail, until a CreateChild completes without reaching the
  // failing one. If it makes five allocations, rounds 1 to 5 fail and round 6 succeeds. The bound
  // of 64 ends the loop when success never comes, and the last check reports that.
  for (std::size_t nth = 1; nth < 64 && !succeeded; ++nth) {
    SCOPED_TRACE(nth);
    platform().pool().FailAllocation(nth);
    EFI_HANDLE child = nullptr;
    EFI_STATUS status = Binding()->CreateChild(Binding(), &child);
    // Whether the fault fired is noted before it is disarmed, and the disarming comes before
    // DestroyChild so that the cleanup cannot run into the fault.
    bool injected = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    if (status == EFI_SUCCESS) {
      // Success although the fault fired would mean that a failed allocation went unnoticed.
      EXPECT_FALSE(injected);
      DestroyChild(child);
      succeeded = true;
    } else {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
      EXPECT_EQ(child, nullptr);
      EXPECT_EQ(service_->ChildCount(), 0u);
    }
    // The account must match after both outcomes: a failed creation gives back its partial work,
    // and a created child gives back everything when destroyed.
    EXPECT_EQ(platform().TakeAccount(), before) << Describe(platform().TakeAccount());
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(Tcp4ServiceTest, ChildrenLeftBehindAreDestroyedWithTheService) {
  (void)CreateChild();
  (void)CreateChild();
  EXPECT_EQ(service_->ChildCount(), 2u);
  service_.reset();  // TearDown then finds nothing held
}

TEST_F(Tcp4ServiceTest, ConfigureChecksTheAccessPoint) {
  // One case: `mutate` changes a configuration that is otherwise valid, so the refusal can be
  // traced to that change.
  struct Row {
    const char* name;
    void (*mutate)(EFI_TCP4_CONFIG_DATA&);
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {"valid", [](EFI_TCP4_CONFIG_DATA&) {}, EFI_SUCCESS},
      {"station 0.0.0.0", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.StationAddress = Ip(0, 0, 0, 0); },
       EFI_INVALID_PARAMETER},
      {"station broadcast", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.StationAddress = Ip(255, 255, 255, 255); },
       EFI_INVALID_PARAMETER},
      {"station multicast", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.StationAddress = Ip(224, 0, 0, 1); },
       EFI_INVALID_PARAMETER},
      {"station is the subnet's network",
       [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.StationAddress = Ip(127, 0, 0, 0); }, EFI_INVALID_PARAMETER},
      {"mask with a hole", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.SubnetMask = Ip(255, 0, 255, 0); },
       EFI_INVALID_PARAMETER},
      {"remote 0.0.0.0", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.RemoteAddress = Ip(0, 0, 0, 0); },
       EFI_INVALID_PARAMETER},
      {"remote port 0", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.RemotePort = 0; }, EFI_INVALID_PARAMETER},
      {"passive open", [](EFI_TCP4_CONFIG_DATA& c) { c.AccessPoint.ActiveFlag = FALSE; }, EFI_UNSUPPORTED},
      {"station address the host does not have",
       [](EFI_TCP4_CONFIG_DATA& c) {
         c.AccessPoint.StationAddress = Ip(192, 0, 2, 1);
         c.AccessPoint.SubnetMask = Ip(255, 255, 255, 0);
       },
       EFI_INVALID_PARAMETER},
      {"default address ignores the station fields",
       [](EFI_TCP4_CONFIG_DATA& c) {
         c.AccessPoint.UseDefaultAddress = TRUE;
         c.AccessPoint.StationAddress = Ip(0, 0, 0, 0);
       },
       EFI_SUCCESS},
  };
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No peer listens here: Configure only records the endpoint and connects to nothing, so the
    // port number is arbitrary.
    EFI_TCP4_CONFIG_DATA config = ActiveConfig(3260);
    row.mutate(config);
    EXPECT_EQ(tcp->Configure(tcp, &config), row.expected);
    EFI_TCP4_CONNECTION_STATE state;
    EXPECT_EQ(tcp->GetModeData(tcp, &state, nullptr, nullptr, nullptr, nullptr),
              row.expected == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_STARTED);
    // The state is checked for refused rows too, so GetModeData must fill it in even when it
    // answers EFI_NOT_STARTED.
    EXPECT_EQ(state, Tcp4StateClosed);
    if (row.expected == EFI_SUCCESS) {
      EXPECT_EQ(tcp->Configure(tcp, &config), EFI_ACCESS_DENIED) << "configured twice without a reset";
      // All rows share one child. Without this reset the next row would get EFI_ACCESS_DENIED
      // whatever its configuration.
      EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(Tcp(child)->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
  DestroyChild(child);
}

TEST_F(Tcp4ServiceTest, GetModeDataReportsTheConfigurationOptionsAndRoutes) {
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_TCP4_OPTION option{};
  option.ReceiveBufferSize = 2097152;
  option.SendBufferSize = 2097152;
  option.DataRetries = 6;
  option.KeepAliveProbes = 4;
  option.EnableWindowScaling = TRUE;
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(3260, &option);
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);

  EFI_TCP4_OPTION optionOut{};
  EFI_TCP4_CONFIG_DATA configOut{};
  // The caller provides the storage for the options, and GetModeData copies into it.
  configOut.ControlOption = &optionOut;
  EFI_IP4_MODE_DATA ip4{};
  // Starting from a state other than the expected one shows that the call really wrote it.
  EFI_TCP4_CONNECTION_STATE state = Tcp4StateListen;
  ASSERT_EQ(tcp->GetModeData(tcp, &state, &configOut, &ip4, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(state, Tcp4StateClosed);
  EXPECT_EQ(configOut.ControlOption, &optionOut) << "the caller's option record is filled, not replaced";
  EXPECT_EQ(std::memcmp(&optionOut, &option, sizeof option), 0);
  EXPECT_EQ(std::memcmp(&configOut.AccessPoint, &config.AccessPoint, sizeof config.AccessPoint), 0);
  EXPECT_EQ(configOut.TypeOfService, 8);
  EXPECT_TRUE(ip4.IsConfigured);
  EXPECT_EQ(std::memcmp(ip4.ConfigData.StationAddress.Addr, config.AccessPoint.StationAddress.Addr, 4), 0);
  ASSERT_EQ(ip4.RouteCount, 1u) << "the station's own subnet";
  EXPECT_EQ(ip4.RouteTable[0].SubnetAddress.Addr[0], 127);

  EFI_IPv4_ADDRESS any{}, gateway = Ip(127, 0, 0, 254);
  ASSERT_EQ(tcp->Routes(tcp, FALSE, &any, &any, &gateway), EFI_SUCCESS);
  // Every output is optional; here only the IPv4 mode data is asked for.
  ASSERT_EQ(tcp->GetModeData(tcp, nullptr, nullptr, &ip4, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ip4.RouteCount, 2u);
  // The added route comes after the station's own subnet, which keeps index 0.
  EXPECT_EQ(std::memcmp(ip4.RouteTable[1].GatewayAddress.Addr, gateway.Addr, 4), 0);
  DestroyChild(child);
}

TEST_F(Tcp4ServiceTest, RoutesChecksItsArgumentsAndKeepsOneRoutePerSubnet) {
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  EFI_IPv4_ADDRESS any{}, gateway = Ip(127, 0, 0, 254);
  EXPECT_EQ(tcp->Routes(tcp, FALSE, &any, &any, &gateway), EFI_NOT_STARTED);
  EFI_TCP4_CONFIG_DATA config = ActiveConfig(3260);
  config.AccessPoint.SubnetMask = Ip(255, 255, 255, 0);
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);

  struct Row {
    const char* name;
    bool remove;
    EFI_IPv4_ADDRESS subnet, mask, gateway;
    EFI_STATUS expected;
  };
  const Row rows[] = {
      {"default route via an on-link gateway", false, any, any, gateway, EFI_SUCCESS},
      {"the same subnet again", false, any, any, Ip(127, 0, 0, 253), EFI_ACCESS_DENIED},
      {"gateway off the station's subnet", false, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(127, 0, 1, 1),
       EFI_INVALID_PARAMETER},
      {"subnet with host bits", false, Ip(10, 0, 0, 1), Ip(255, 0, 0, 0), gateway, EFI_INVALID_PARAMETER},
      {"mask with a hole", false, Ip(10, 0, 0, 0), Ip(255, 0, 255, 0), gateway, EFI_INVALID_PARAMETER},
      {"broadcast gateway", false, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(255, 255, 255, 255), EFI_INVALID_PARAMETER},
      {"a direct route", false, Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), any, EFI_SUCCESS},
      {"delete with another gateway", true, any, any, Ip(127, 0, 0, 253), EFI_NOT_FOUND},
      {"delete", true, any, any, gateway, EFI_SUCCESS},
      {"delete again", true, any, any, gateway, EFI_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_IPv4_ADDRESS subnet = row.subnet, mask = row.mask, gw = row.gateway;
    EXPECT_EQ(tcp->Routes(tcp, row.remove ? TRUE : FALSE, &subnet, &mask, &gw), row.expected);
  }
  // The default route has been deleted by now, so a duplicate cannot be what causes these
  // refusals.
  EXPECT_EQ(tcp->Routes(tcp, FALSE, nullptr, &any, &gateway), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcp->Routes(tcp, FALSE, &any, nullptr, &gateway), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcp->Routes(tcp, FALSE, &any, &any, nullptr), EFI_INVALID_PARAMETER);
  DestroyChild(child);
}

TEST_F(Tcp4ServiceTest, MembersOfAnUnconfiguredChildAnswerNotStarted) {
  EFI_HANDLE child = CreateChild();
  EFI_TCP4_PROTOCOL* tcp = Tcp(child);
  // All tokens share one event, so a single count at the end shows whether any refused call
  // signalled. It is a valid event, which rules out a missing one as the reason for refusal.
  TokenEvent event(bs());
  EFI_TCP4_CONNECTION_TOKEN connect{};
  connect.CompletionToken.Event = event.Event();
  EFI_TCP4_IO_TOKEN io{};
  io.CompletionToken.Event = event.Event();
  EFI_TCP4_CLOSE_TOKEN close{};
  close.CompletionToken.Event = event.Event();
  EXPECT_EQ(tcp->Connect(tcp, &connect), EFI_NOT_STARTED);
  // The token has no packet, so the answer also shows that the configuration is checked before the
  // packet.
  EXPECT_EQ(tcp->Transmit(tcp, &io), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Receive(tcp, &io), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Close(tcp, &close), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Cancel(tcp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(tcp->Poll(tcp), EFI_NOT_STARTED);
  EXPECT_EQ(event.Signals(), 0);
  DestroyChild(child);
}

}  // namespace
}  // namespace hosted::testing
