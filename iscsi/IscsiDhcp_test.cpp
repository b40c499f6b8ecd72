// DHCP discovery: the root-path parser over the shapes RFC 4173 allows and
// refuses, and the whole exchange against dnsmasq and scripted replies in
// network namespaces the tests create.
#include "iscsi/IscsiDhcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/net/NetTestFixture.h"
#include "testing/LibraryFixture.h"
#include "platform/core/Events.h"
#include "testing/DnsmasqNetwork.h"

namespace {

using testing_support::AddressBytes;
using testing_support::AddressText;
using testing_support::DhcpOption;
using testing_support::DhcpReply;

// The cast gives the length the one byte that a DHCP option has for it, so text over 255
// characters would wrap; the longest path used here has 242. The string's own terminator is not
// counted, which holds the parser to the length alone.
EFI_STATUS Parse(const std::string& text, ISCSI_PORT_SETTINGS* settings) {
  return ParseIscsiRootPath(reinterpret_cast<const UINT8*>(text.data()), static_cast<UINT8>(text.size()), settings);
}

class IscsiRootPathTest : public testing_support::LibraryTest {};

// Each row is parsed over a filled settings record. A refused row must leave that record byte for
// byte as it was, and an accepted row must give the address, port, LUN and name it lists.
TEST_F(IscsiRootPathTest, EveryShapeOfRootPathIsTakenOrRefusedWhole) {
  struct Row {
    const char* text;
    EFI_STATUS status;
    // The expectations have defaults so that a refused row can stop after its status; the loop
    // does not read them for such a row.
    const char* address = nullptr;
    UINT16 port = 0;
    std::vector<uint8_t> lun = {};
    const char* name = nullptr;
  };
  // A LUN field left empty means LUN 0, which is eight zero bytes.
  const std::vector<uint8_t> zero(8, 0);
  // LUN digits go in groups of four, two bytes a group, from the front of the eight: 4752-3A4F
  // becomes 47 52 3A 4F and four zeros, and a lone 1 becomes 00 01 and six zeros. An empty port
  // gives 3260. Four colons separate the server from the name, so a path with five has a name that
  // starts with a colon and is refused. Port 70000 cut to 16 bits would be 4464.
  const Row rows[] = {
      {"iscsi:192.168.0.5::::iqn.2000-01.x.y:disk1", EFI_SUCCESS, "192.168.0.5", 3260, zero, "iqn.2000-01.x.y:disk1"},
      {"iscsi:192.168.0.5:6:3261:4752-3A4F:iqn.2000-01.x.y:d", EFI_SUCCESS, "192.168.0.5", 3261,
       {0x47, 0x52, 0x3A, 0x4F, 0, 0, 0, 0}, "iqn.2000-01.x.y:d"},
      {"iscsi:10.0.0.1:::1:IQN.2000-01.X.Y:D", EFI_SUCCESS, "10.0.0.1", 3260, {0, 1, 0, 0, 0, 0, 0, 0},
       "iqn.2000-01.x.y:d"},
      {"iscsi:10.0.0.1::65535::iqn.2000-01.x.y", EFI_SUCCESS, "10.0.0.1", 65535, zero, "iqn.2000-01.x.y"},
      {"ISCSI:192.168.0.5::::iqn.2000-01.x.y", EFI_NOT_FOUND},
      {"iscsi:", EFI_NOT_FOUND},
      {"iscsi:storage1::::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5:17:::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5:7:::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5::::", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5:::", EFI_INVALID_PARAMETER},
      {"iscsi:::::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5:::::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      // A port that does not fit 16 bits names another port, not this one.
      {"iscsi:192.168.0.5::70000::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5::0::iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5:::12345-1:iqn.2000-01.x.y", EFI_INVALID_PARAMETER},
      {"iscsi:192.168.0.5::::iqn.bad_name", EFI_PROTOCOL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ISCSI_PORT_SETTINGS settings{};
    // A nonzero fill makes a stray write of zeros show up in the comparison below, which a cleared
    // record would hide.
    std::memset(&settings, 0xA5, sizeof settings);
    const ISCSI_PORT_SETTINGS before = settings;
    EXPECT_EQ(Parse(row.text, &settings), row.status);
    if (row.status != EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0) << "a refused root path changes nothing";
      continue;
    }
    EXPECT_EQ(AddressText(settings.TargetIpAddress), row.address);
    EXPECT_EQ(settings.TargetTcpPort.Get(), row.port);
    EXPECT_EQ(std::vector<uint8_t>(settings.BootLogicalUnit, settings.BootLogicalUnit + 8), row.lun);
    EXPECT_STREQ(reinterpret_cast<const char*>(settings.TargetIqn), row.name);
    EXPECT_EQ(settings.PortEnabled, before.PortEnabled) << "only the target fields are written";
  }
}

TEST_F(IscsiRootPathTest, TargetNamesUpTo223CharactersAreTaken) {
  // The prefix is 16 characters long, so 207 more make 223. With the 18 characters before the name
  // the paths are 241 and 242 bytes, both within the one-byte length, so the second is refused for
  // its name and not for a wrapped length.
  std::string name = "iqn.2000-01.x.y:" + std::string(223 - 16, 'a');
  ISCSI_PORT_SETTINGS settings{};
  EXPECT_EQ(Parse("iscsi:10.0.0.1::::" + name, &settings), EFI_SUCCESS);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(settings.TargetIqn)), 223u);
  EXPECT_EQ(Parse("iscsi:10.0.0.1::::" + name + "a", &settings), EFI_INVALID_PARAMETER);
}

class IscsiDhcpTest : public net_test::NetTest {
 protected:
  void SetUp() override {
    net_test::NetTest::SetUp();
    // An answer from the other namespace has to arrive within this time, while a discovery whose
    // offers are all refused should not hold up the test run for long.
    platform().events().SetIdleGracePeriod(std::chrono::milliseconds(500));
  }
  // The network goes last because ports made by Port() use its client link.
  void TearDown() override {
    net_test::NetTest::TearDown();
    network_.reset();
  }

  // False means the network could not be made. The object is kept even then, because the caller
  // reads the reason for its skip from it.
  bool Network() {
    network_ = std::make_unique<testing_support::DhcpTestNetwork>();
    return network_->Ok();
  }
  // Network() has to succeed first, as the client link is taken from the object it creates.
  hosted::NetworkPort& Port() {
    return MakePort({.dhcp4 = hosted::Dhcp4ServiceOptions{.link = network_->ClientLink()}});
  }
  std::unique_ptr<ISCSI_SESSION_STATE> Session(bool targetFromDhcp) {
    auto s = std::make_unique<ISCSI_SESSION_STATE>();
    std::memset(s.get(), 0, sizeof *s);
    s->Settings.AddressFromDhcp = 1;
    s->Settings.TargetFromDhcp = targetFromDhcp ? 1 : 0;
    return s;
  }

  std::unique_ptr<testing_support::DhcpTestNetwork> network_;
};

TEST_F(IscsiDhcpTest, AddressesAndTargetComeFromDnsmasqsLease) {
  if (!Network()) GTEST_SKIP() << network_->Reason();
  // Port 3262 and LUN 3 differ from the defaults 3260 and 0, so a value that was dropped on the
  // way cannot pass unnoticed. The capitals in the name must come back in lower case.
  ASSERT_TRUE(network_->StartDnsmasq({"--dhcp-option=17,iscsi:10.77.0.1::3262:3:IQN.2026-12.test.dhcp:Disk",
                                      "--dhcp-option=6,10.77.0.53,10.77.0.54"}))
      << network_->DnsmasqLog();
  hosted::NetworkPort& port = Port();
  auto session = Session(true);
  ASSERT_EQ(DiscoverByDhcp(Image(), port.Handle(), session.get()), EFI_SUCCESS) << network_->DnsmasqLog();
  const ISCSI_PORT_SETTINGS& s = session->Settings;
  EXPECT_EQ(AddressText(s.LocalAddress).rfind("10.77.0.5", 0), 0u) << AddressText(s.LocalAddress);
  EXPECT_EQ(AddressText(s.LocalNetmask), "255.255.255.0");
  EXPECT_EQ(AddressText(s.LocalGateway), "10.77.0.1");
  EXPECT_EQ(AddressText(session->FirstDnsServer), "10.77.0.53");
  EXPECT_EQ(AddressText(session->SecondDnsServer), "10.77.0.54");
  EXPECT_EQ(AddressText(session->DhcpServerAddress), "10.77.0.1");
  EXPECT_EQ(AddressText(s.TargetIpAddress), "10.77.0.1");
  EXPECT_EQ(s.TargetTcpPort.Get(), 3262);
  // LUN 3 is stored as 00 03, so the number is in the second byte.
  EXPECT_EQ(s.BootLogicalUnit[1], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(s.TargetIqn), "iqn.2026-12.test.dhcp:disk");
  EXPECT_EQ(port.Dhcp4()->ChildCount(), 0u) << "the child goes with the exchange";
  EXPECT_EQ(network_->ClientAddresses(), std::vector<std::string>{AddressText(s.LocalAddress) + "/24"})
      << "the address stays usable for the login";
}

TEST_F(IscsiDhcpTest, WithoutTheTargetFromDhcpAnOfferWithoutRootPathIsTaken) {
  if (!Network()) GTEST_SKIP() << network_->Reason();
  ASSERT_TRUE(network_->StartDnsmasq()) << network_->DnsmasqLog();
  hosted::NetworkPort& port = Port();
  auto session = Session(false);
  // Sixteen characters are copied without a terminator; the zeroed session supplies it for the
  // string comparison below.
  std::memcpy(session->Settings.TargetIqn, "iqn.2026-12.kept", 16);
  ASSERT_EQ(DiscoverByDhcp(Image(), port.Handle(), session.get()), EFI_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(session->Settings.TargetIqn), "iqn.2026-12.kept");
  EXPECT_NE(AddressText(session->Settings.LocalAddress), "0.0.0.0");
}

TEST_F(IscsiDhcpTest, WithTheTargetFromDhcpOffersWithoutAUsableRootPathAreNotTaken) {
  if (!Network()) GTEST_SKIP() << network_->Reason();
  // The root path is well formed except that its server is a host name, which the parser refuses.
  // The offer callback then turns the offer down, and as no other server answers, the exchange
  // runs into its timeout.
  ASSERT_TRUE(network_->StartDnsmasq({"--dhcp-option=17,iscsi:storage1::::iqn.2026-12.x"}))
      << network_->DnsmasqLog();
  hosted::NetworkPort& port = Port();
  auto session = Session(true);
  EXPECT_EQ(DiscoverByDhcp(Image(), port.Handle(), session.get()), EFI_TIMEOUT);
  EXPECT_EQ(AddressText(session->Settings.LocalAddress), "0.0.0.0");
  EXPECT_EQ(AddressText(session->Settings.TargetIpAddress), "0.0.0.0") << "nothing of the refused path is kept";
  EXPECT_TRUE(network_->ClientAddresses().empty());
}

TEST_F(IscsiDhcpTest, MalformedLeaseOptionsFailTheDiscoveryAfterTheAddresses) {
  if (!Network()) GTEST_SKIP() << network_->Reason();
  struct Row {
    const char* name;
    std::vector<uint8_t> dns;
    EFI_STATUS status;
    const char* first;
    const char* second;
  };
  // Length 6 holds one whole address and half of another, yet not even the whole one may be
  // stored.
  const Row rows[] = {
      {"DNS of length 8 fills both", {10, 77, 0, 53, 10, 77, 0, 54}, EFI_SUCCESS, "10.77.0.53", "10.77.0.54"},
      {"DNS of length 4 fills the first", {10, 77, 0, 53}, EFI_SUCCESS, "10.77.0.53", "0.0.0.0"},
      {"DNS of length 6", {10, 77, 0, 53, 10, 77}, EFI_INVALID_PARAMETER, "0.0.0.0", "0.0.0.0"},
      {"DNS of length 0", {}, EFI_INVALID_PARAMETER, "0.0.0.0", "0.0.0.0"},
  };
  hosted::NetworkPort& port = Port();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The server lives for one row, so the next row's server does not compete with it. A discover
    // (1) is answered with an offer (2) and a request (3) with an acknowledgement (5), both
    // carrying the row's DNS bytes.
    testing_support::ScriptedDhcpServer server(*network_, [&](const std::vector<uint8_t>& request) {
      uint8_t type = testing_support::DhcpMessageType(request);
      std::vector<std::vector<uint8_t>> options = {DhcpOption(54, AddressBytes("10.77.0.1")),
                                                   DhcpOption(1, AddressBytes("255.255.255.0")),
                                                   DhcpOption(3, AddressBytes("10.77.0.1")), DhcpOption(6, row.dns)};
      // Any other message, such as a release, gets no reply.
      if (type != 1 && type != 3) return std::vector<std::vector<uint8_t>>{};
      return std::vector<std::vector<uint8_t>>{DhcpReply(request, type == 1 ? 2 : 5, "10.77.0.90", options)};
    });
    ASSERT_TRUE(server.Ok());
    auto session = Session(false);
    EXPECT_EQ(DiscoverByDhcp(Image(), port.Handle(), session.get()), row.status);
    EXPECT_EQ(AddressText(session->Settings.LocalAddress), "10.77.0.90") << "the addresses copied before stay";
    EXPECT_EQ(AddressText(session->FirstDnsServer), row.first);
    EXPECT_EQ(AddressText(session->SecondDnsServer), row.second);
  }
}

TEST_F(IscsiDhcpTest, NoMediaAndNoDhcpServiceFailBeforeAnyExchange) {
  auto session = Session(true);
  // This port has a DHCP4 service and lacks only the cable, and the next one lacks only the
  // service, so each status has a single cause.
  hosted::NetworkPort& unplugged = MakePort({.mediaPresent = false, .dhcp4 = hosted::Dhcp4ServiceOptions{}});
  EXPECT_EQ(DiscoverByDhcp(Image(), unplugged.Handle(), session.get()), EFI_NO_MEDIA);
  hosted::NetworkPort& plain = MakePort({.macAddress = {0, 0x11, 0x22, 0, 0, 1}, .pciDevice = 1});
  EXPECT_EQ(DiscoverByDhcp(Image(), plain.Handle(), session.get()), EFI_UNSUPPORTED);
}

}  // namespace
