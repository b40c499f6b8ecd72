// The hosted TCP4 service on a port attached to a host link: the children's
// sockets live in the link's namespace on its interface, bound to the
// station address, whether that came from a DHCP lease (dnsmasq on the
// other side) or was configured statically, in which case the address is
// put on the interface for as long as the port's service runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/core/Events.h"
#include "platform/net/Tcp4Service.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/DnsmasqPortFixture.h"
#include "uefi/protocol/Dhcp4.h"

namespace {

using testing_support::AddressText;

constexpr UINT64 kSecond = 10000000;
constexpr UINT16 kListenPort = 3260;

EFI_IPv4_ADDRESS Address(const char* text) {
  EFI_IPv4_ADDRESS a{};
  (void)inet_pton(AF_INET, text, a.Addr);
  return a;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class CountingEvent {
 public:
  explicit CountingEvent(EFI_BOOT_SERVICES* bs) : bs_(bs) {
    EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &CountingEvent::Count, this, &event_), EFI_SUCCESS);
  }
  ~CountingEvent() { (void)bs_->CloseEvent(event_); }
  EFI_EVENT Event() const { return event_; }
  int Signals() const { return signals_; }

 private:
  static VOID EFIAPI Count(EFI_EVENT, VOID* context) { ++static_cast<CountingEvent*>(context)->signals_; }
  EFI_BOOT_SERVICES* bs_;
  EFI_EVENT event_ = nullptr;
  int signals_ = 0;
};

class Tcp4HostLinkTest : public testing_support::DhcpNetworkPortTest {
 protected:
  void SetUp() override {
    DhcpNetworkPortTest::SetUp();
    if (IsSkipped()) return;
    LinkedPort();
    int error = 0;
    listener_.fd = hosted::OpenLinkSocket(network_->ServerLink(), SOCK_STREAM, &error);
    ASSERT_GE(listener_.fd, 0) << std::strerror(error);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kListenPort);
    ASSERT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener_.fd, 4), 0);
  }

  void TearDown() override {
    if (tcp4_ != nullptr && child_ != nullptr) {
      EXPECT_EQ(tcp4_->Binding()->DestroyChild(tcp4_->Binding(), child_), EFI_SUCCESS);
    }
    tcp4_.reset();
    DhcpNetworkPortTest::TearDown();
  }

  // A lease from dnsmasq on the port; the address it gave.
  EFI_IPv4_ADDRESS Lease() {
    EXPECT_TRUE(network_->StartDnsmasq()) << network_->DnsmasqLog();
    EFI_DHCP4_PROTOCOL* dhcp = DhcpChild();
    EFI_DHCP4_CONFIG_DATA config{};
    EXPECT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS) << network_->DnsmasqLog();
    EFI_DHCP4_MODE_DATA mode{};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    return mode.ClientAddress;
  }

  // Polls the child until the event has been signalled or the virtual
  // clock has passed the time-out.
  bool WaitFor(EFI_TCP4_PROTOCOL* tcp, const CountingEvent& done) {
    EFI_EVENT timer = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(timer, TimerRelative, 10 * kSecond), EFI_SUCCESS);
    while (done.Signals() == 0 && bs()->CheckEvent(timer) != EFI_SUCCESS) (void)tcp->Poll(tcp);
    (void)bs()->CloseEvent(timer);
    return done.Signals() != 0;
  }

  // A child of the port's TCP4 service connected from the station address
  // to the listener; the connection's server end in *accepted.
  EFI_TCP4_PROTOCOL* Connect(const EFI_IPv4_ADDRESS& station, Fd* accepted) {
    tcp4_ = std::make_unique<hosted::Tcp4Service>(platform(), port_->Handle());
    EXPECT_EQ(tcp4_->Status(), EFI_SUCCESS);
    EXPECT_NE(tcp4_->Link(), nullptr) << "the port's host link is the TCP4 service's";
    EXPECT_EQ(tcp4_->Binding()->CreateChild(tcp4_->Binding(), &child_), EFI_SUCCESS);
    VOID* iface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(child_, &EFI_TCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
    auto* tcp = static_cast<EFI_TCP4_PROTOCOL*>(iface);
    EFI_TCP4_CONFIG_DATA config{};
    config.TimeToLive = 64;
    config.AccessPoint.StationAddress = station;
    config.AccessPoint.SubnetMask = Address("255.255.255.0");
    config.AccessPoint.RemoteAddress = Address(testing_support::DhcpTestNetwork::kServerAddress);
    config.AccessPoint.RemotePort = kListenPort;
    config.AccessPoint.ActiveFlag = TRUE;
    EXPECT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
    CountingEvent done(bs());
    EFI_TCP4_CONNECTION_TOKEN token{};
    token.CompletionToken.Event = done.Event();
    EXPECT_EQ(tcp->Connect(tcp, &token), EFI_SUCCESS);
    EXPECT_TRUE(WaitFor(tcp, done));
    EXPECT_EQ(token.CompletionToken.Status, EFI_SUCCESS);
    pollfd p{listener_.fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      accepted->fd = ::accept(listener_.fd, reinterpret_cast<sockaddr*>(&peer), &size);
      EXPECT_EQ(std::memcmp(&peer.sin_addr, station.Addr, 4), 0) << "the connection comes from the station address";
    }
    return tcp;
  }

  // Bytes to the server end and its answer back.
  void Exchange(EFI_TCP4_PROTOCOL* tcp, int server) {
    char hello[] = "ping";
    CountingEvent sent(bs());
    EFI_TCP4_TRANSMIT_DATA tx{};
    tx.DataLength = 4;
    tx.FragmentCount = 1;
    tx.FragmentTable[0] = {4, hello};
    EFI_TCP4_IO_TOKEN txToken{};
    txToken.CompletionToken.Event = sent.Event();
    txToken.Packet.TxData = &tx;
    ASSERT_EQ(tcp->Transmit(tcp, &txToken), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, sent));
    char got[8] = {};
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_EQ(::recv(server, got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(::send(server, "pong", 4, 0), 4);

    char answer[8] = {};
    CountingEvent received(bs());
    EFI_TCP4_RECEIVE_DATA rx{};
    rx.DataLength = sizeof answer;
    rx.FragmentCount = 1;
    rx.FragmentTable[0] = {sizeof answer, answer};
    EFI_TCP4_IO_TOKEN rxToken{};
    rxToken.CompletionToken.Event = received.Event();
    rxToken.Packet.RxData = &rx;
    ASSERT_EQ(tcp->Receive(tcp, &rxToken), EFI_SUCCESS);
    ASSERT_TRUE(WaitFor(tcp, received));
    EXPECT_EQ(std::string(answer, rx.DataLength), "pong");
  }

  bool OnClient(const std::string& address) const {
    std::vector<std::string> list = network_->ClientAddresses();
    return std::find(list.begin(), list.end(), address) != list.end();
  }

  Fd listener_;
  std::unique_ptr<hosted::Tcp4Service> tcp4_;
  EFI_HANDLE child_ = nullptr;
};

TEST_F(Tcp4HostLinkTest, AChildReachesTheServerSideFromTheLeasedAddress) {
  EFI_IPv4_ADDRESS leased = Lease();
  ASSERT_TRUE(OnClient(AddressText(leased) + "/24"));
  Fd server;
  EFI_TCP4_PROTOCOL* tcp = Connect(leased, &server);
  ASSERT_GE(server.fd, 0);
  Exchange(tcp, server.fd);
  // The lease's address is the DHCP service's: the TCP4 service leaves it.
  EXPECT_EQ(tcp4_->Binding()->DestroyChild(tcp4_->Binding(), child_), EFI_SUCCESS);
  child_ = nullptr;
  tcp4_.reset();
  EXPECT_TRUE(OnClient(AddressText(leased) + "/24"));
}

TEST_F(Tcp4HostLinkTest, AStaticStationAddressIsPutOnTheInterfaceAndTakenOffWithThePort) {
  EFI_IPv4_ADDRESS station = Address("10.77.0.20");
  ASSERT_FALSE(OnClient("10.77.0.20/24"));
  Fd server;
  EFI_TCP4_PROTOCOL* tcp = Connect(station, &server);
  ASSERT_GE(server.fd, 0);
  EXPECT_TRUE(OnClient("10.77.0.20/24"));
  Exchange(tcp, server.fd);

  // A second child on the same address shares it; the address stays until
  // the port's service goes, not with the child.
  EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(OnClient("10.77.0.20/24"));
  EXPECT_EQ(tcp4_->Binding()->DestroyChild(tcp4_->Binding(), child_), EFI_SUCCESS);
  child_ = nullptr;
  EXPECT_TRUE(OnClient("10.77.0.20/24"));

  // Taking the port down stops the service on it, and the address goes.
  EXPECT_EQ(bs()->DisconnectController(port_->Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(OnClient("10.77.0.20/24"));
  tcp4_.reset();
}

TEST_F(Tcp4HostLinkTest, AStaticAddressOffTheServerSubnetIsNotReached) {
  // The address exists on the interface, but the server is off its subnet
  // and there is no gateway: the connect is never answered and the caller's
  // time-out passes on the virtual clock instead of hanging.
  Fd server;
  tcp4_ = std::make_unique<hosted::Tcp4Service>(platform(), port_->Handle());
  ASSERT_EQ(tcp4_->Binding()->CreateChild(tcp4_->Binding(), &child_), EFI_SUCCESS);
  VOID* iface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(child_, &EFI_TCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  auto* tcp = static_cast<EFI_TCP4_PROTOCOL*>(iface);
  EFI_TCP4_CONFIG_DATA config{};
  config.TimeToLive = 64;
  config.AccessPoint.StationAddress = Address("10.78.0.20");
  config.AccessPoint.SubnetMask = Address("255.255.255.0");
  config.AccessPoint.RemoteAddress = Address(testing_support::DhcpTestNetwork::kServerAddress);
  config.AccessPoint.RemotePort = kListenPort;
  config.AccessPoint.ActiveFlag = TRUE;
  ASSERT_EQ(tcp->Configure(tcp, &config), EFI_SUCCESS);
  EXPECT_TRUE(OnClient("10.78.0.20/24"));
  CountingEvent done(bs());
  EFI_TCP4_CONNECTION_TOKEN token{};
  token.CompletionToken.Event = done.Event();
  ASSERT_EQ(tcp->Connect(tcp, &token), EFI_SUCCESS);
  EXPECT_FALSE(WaitFor(tcp, done));
  EXPECT_EQ(tcp->Configure(tcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(done.Signals(), 1) << "the reset aborts the pending connect";
  EXPECT_EQ(token.CompletionToken.Status, EFI_ABORTED);
}

}  // namespace
