// Which remotes a hosted TCP4 child reaches: those on the station's subnet,
// and those that a route (the default route included) sends through a
// gateway on that subnet. Any other open goes unanswered, as when nobody
// answers ARP for the next hop, and only a time-out ends it. The peer sees
// the station address as the source either way.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/Tcp4TestFixture.h"

namespace hosted::testing {
namespace {

struct Route {
  EFI_IPv4_ADDRESS subnet, mask, gateway;
};

using Tcp4RoutingTest = Tcp4Test;

TEST_F(Tcp4RoutingTest, OnlyTheSubnetAndRoutesThroughAGatewayOnItReachAPeer) {
  // The peer listens on 127.0.0.1. Every station below is a loopback
  // address of the host, so a reached peer sees it as the source.
  struct Row {
    const char* name;
    EFI_IPv4_ADDRESS station, mask;
    std::vector<Route> routes;
    bool reached;
  };
  const EFI_IPv4_ADDRESS any = Ip(0, 0, 0, 0);
  const Row rows[] = {
      {"on the station's subnet", Ip(127, 0, 0, 2), Ip(255, 255, 255, 0), {}, true},
      {"a narrow subnet that still holds the peer", Ip(127, 0, 0, 2), Ip(255, 255, 255, 252), {}, true},
      {"off the subnet without a route", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0), {}, false},
      {"a mask too narrow for the peer", Ip(127, 0, 0, 5), Ip(255, 255, 255, 252), {}, false},
      {"through the default route", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0), {{any, any, Ip(127, 0, 1, 1)}}, true},
      {"through a route for the peer's subnet", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0),
       {{Ip(127, 0, 0, 0), Ip(255, 255, 255, 0), Ip(127, 0, 1, 254)}}, true},
      {"a route for another subnet only", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0),
       {{Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), Ip(127, 0, 1, 1)}}, false},
      {"a route that says the peer's subnet is on the link", Ip(127, 0, 1, 2), Ip(255, 255, 255, 0),
       {{Ip(127, 0, 0, 0), Ip(255, 255, 0, 0), any}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPeer peer;
    std::string source;
    PeerGate seen;
    if (row.reached) {
      peer.Serve([&](PeerConnection& c) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(c.Fd(), reinterpret_cast<sockaddr*>(&sa), &length) == 0)
          source = inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        seen.Open();
        (void)c.NextEvent();
      });
    }
    EFI_HANDLE child = CreateChild();
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    EFI_TCP4_OPTION option{};
    option.ConnectionTimeout = 5;  // seconds
    EFI_TCP4_CONFIG_DATA config = ActiveConfig(peer.Port(), &option);
    config.AccessPoint.StationAddress = row.station;
    config.AccessPoint.SubnetMask = row.mask;
    ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    for (Route r : row.routes) ASSERT_EQ(tcp->Routes(tcp, FALSE, &r.subnet, &r.mask, &r.gateway), EFI_SUCCESS);

    TokenEvent done(bs());
    EFI_TCP4_CONNECTION_TOKEN token{};
    token.CompletionToken.Event = done.Event();
    const UINT64 start = Now();
    ASSERT_EQ(tcp->Connect(tcp, &token), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, done.Signals(), 10 * kSecond)) << "the connection's own time-out ends it";
    if (row.reached) {
      EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
      EXPECT_LT(Now() - start, 5 * kSecond);
      EXPECT_TRUE(seen.Wait());
      ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
      peer.Join();
      char expected[INET_ADDRSTRLEN] = {};
      EXPECT_EQ(source, inet_ntop(AF_INET, row.station.Addr, expected, sizeof expected));
    } else {
      EXPECT_EQ(token.CompletionToken.Status, EFI_TIMEOUT);
      EXPECT_GE(Now() - start, 5 * kSecond) << "waited out the time-out";
    }
    DestroyChild(child);
  }
}

// A child configured with the port's default address takes the port's
// default gateway as its default route, when that gateway is on the subnet.
TEST_F(Tcp4RoutingTest, TheDefaultAddressComesWithTheDefaultGateway) {
  struct Row {
    const char* name;
    EFI_IPv4_ADDRESS gateway;
    bool reached;
  };
  const Row rows[] = {
      {"gateway on the subnet", Ip(127, 0, 1, 1), true},
      {"no gateway", Ip(0, 0, 0, 0), false},
      {"gateway off the subnet", Ip(127, 0, 2, 1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tcp4ServiceOptions options;
    options.defaultAddress = Ip(127, 0, 1, 2);
    options.defaultSubnetMask = Ip(255, 255, 255, 0);
    options.defaultGateway = row.gateway;
    StartService(options);
    LoopbackPeer peer;
    if (row.reached) peer.Serve([](PeerConnection& c) { (void)c.NextEvent(); });
    EFI_HANDLE child = CreateChild();
    EFI_TCP4_PROTOCOL* tcp = Tcp(child);
    EFI_TCP4_OPTION option{};
    option.ConnectionTimeout = 5;
    EFI_TCP4_CONFIG_DATA config = ActiveConfig(peer.Port(), &option);
    config.AccessPoint.UseDefaultAddress = TRUE;
    ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    EFI_IP4_MODE_DATA ip4{};
    ASSERT_EQ(tcp->GetModeData(tcp, nullptr, nullptr, &ip4, nullptr, nullptr), EFI_SUCCESS);
    bool listed = false;
    for (UINT32 i = 0; i < ip4.RouteCount; ++i)
      listed = listed || (std::memcmp(ip4.RouteTable[i].SubnetMask.Addr, Ip(0, 0, 0, 0).Addr, 4) == 0 &&
                          std::memcmp(ip4.RouteTable[i].GatewayAddress.Addr, row.gateway.Addr, 4) == 0);
    EXPECT_EQ(listed, row.reached) << "a usable default route is in the route table";

    Connector open(bs());
    ASSERT_EQ(open.Post(tcp), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, open.done.Signals(), 10 * kSecond));
    EXPECT_EQ(open.token.CompletionToken.Status, row.reached ? EFI_SUCCESS : EFI_TIMEOUT);
    ASSERT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
    peer.Join();
    DestroyChild(child);
  }
}

}  // namespace
}  // namespace hosted::testing
