// The hosted DHCP4 client against real servers in network namespaces the
// tests create: Debian's dnsmasq for the ordinary exchange, and a scripted
// responder for replies no well-behaved server sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/Events.h"
#include "testing/DnsmasqNetwork.h"
#include "testing/DnsmasqPortFixture.h"

namespace {

using testing_support::AddressBytes;
using testing_support::AddressText;
using testing_support::DhcpOption;
using testing_support::DhcpReply;

// Owns a copy of the option's bytes, so it does not depend on the packet it was read from.
struct Option {
  UINT8 code;
  std::vector<uint8_t> data;
};

class Dhcp4ServerTest : public testing_support::DhcpNetworkPortTest {
 protected:
  // Creates the child, so a test that already has one looks the protocol up on dhcpChild_ instead,
  // as the scripted rows do.
  EFI_DHCP4_PROTOCOL* Client() {
    LinkedPort();
    return DhcpChild();
  }

  // The options of the reply packet, in packet order.
  static std::vector<Option> ReplyOptions(EFI_DHCP4_PROTOCOL* dhcp) {
    EFI_DHCP4_MODE_DATA mode{};
    EXPECT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
    if (mode.ReplyPacket == nullptr) return {};
    UINT32 count = 0;
    // Parse runs twice: with a count of 0 it is expected to fail and report how many options there
    // are, then it fills a list of that size. The entries point into the reply packet, which is
    // why their data is copied below.
    EXPECT_EQ(dhcp->Parse(dhcp, mode.ReplyPacket, &count, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_DHCP4_PACKET_OPTION*> list(count);
    EXPECT_EQ(dhcp->Parse(dhcp, mode.ReplyPacket, &count, list.data()), EFI_SUCCESS);
    std::vector<Option> out;
    for (auto* o : list) out.push_back({o->OpCode, std::vector<uint8_t>(o->Data, o->Data + o->Length)});
    return out;
  }
  // Returns the first match as a pointer into the caller's vector, so that vector must outlive the
  // result. Null means the option is absent.
  static const Option* Find(const std::vector<Option>& options, UINT8 code) {
    for (const Option& o : options)
      if (o.code == code) return &o;
    return nullptr;
  }
};

// The option list the iSCSI driver asks with: code 55 and its codes.
struct RequestList {
  uint8_t bytes[6] = {55, 4, 1, 3, 6, 17};
  // Points at this object's own bytes; a copied RequestList would still refer to the original's.
  EFI_DHCP4_PACKET_OPTION* list[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(bytes)};
  // Sets how many of the stored codes belong to the option: 4 takes in 1, 3, 6 and 17, while 3
  // ends before 17. Larger values would run past the array.
  explicit RequestList(uint8_t length) { bytes[1] = length; }
};

// Logs the client's events and can also veto offers. The client hands it back through
// CallbackContext, so it must stay alive while the client may still call.
struct Recorder {
  std::vector<EFI_DHCP4_EVENT> events;
  // Offers without option 17 are refused, as a driver that needs a root
  // path refuses them.
  bool needRootPath = false;
  static EFI_STATUS EFIAPI Callback(EFI_DHCP4_PROTOCOL* This, VOID* context, EFI_DHCP4_STATE, EFI_DHCP4_EVENT event,
                                    EFI_DHCP4_PACKET* packet, EFI_DHCP4_PACKET**) {
    auto* self = static_cast<Recorder*>(context);
    self->events.push_back(event);
    // Only the two offer events can be refused. Any other event, an ACK included, passes without a
    // look at its options.
    if (!self->needRootPath || (event != Dhcp4RcvdOffer && event != Dhcp4SelectOffer)) return EFI_SUCCESS;
    UINT32 count = 0;
    // An offer whose options cannot be listed is refused in the same way as one without a root
    // path.
    if (This->Parse(This, packet, &count, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_READY;
    std::vector<EFI_DHCP4_PACKET_OPTION*> list(count);
    if (This->Parse(This, packet, &count, list.data()) != EFI_SUCCESS) return EFI_NOT_READY;
    for (auto* o : list)
      if (o->OpCode == 17) return EFI_SUCCESS;
    return EFI_NOT_READY;
  }
  int Count(EFI_DHCP4_EVENT e) const { return static_cast<int>(std::count(events.begin(), events.end(), e)); }
};

// Colon-separated fields of an iSCSI root path: server, protocol (empty), port, LUN (empty) and
// target name. The tests compare it as plain bytes and never connect to it.
constexpr const char* kRootPath = "iscsi:10.77.0.1::3261::iqn.2026-12.test.dhcp:disk1";

TEST_F(Dhcp4ServerTest, ALeaseFromDnsmasqCarriesTheRootPathAndPutsTheAddressOnTheInterface) {
  ASSERT_TRUE(network_->StartDnsmasq({std::string("--dhcp-option=17,") + kRootPath,
                                      "--dhcp-option=6,10.77.0.53,10.77.0.54"}))
      << network_->DnsmasqLog();
  EFI_DHCP4_PROTOCOL* dhcp = Client();
  RequestList request(4);
  Recorder seen;
  EFI_DHCP4_CONFIG_DATA config{};
  config.Dhcp4Callback = &Recorder::Callback;
  config.CallbackContext = &seen;
  config.OptionCount = 1;
  config.OptionList = request.list;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  // Without an event Start returns only when the exchange has ended, so the mode data read next is
  // the final result.
  ASSERT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS) << network_->DnsmasqLog();

  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode.State, Dhcp4Bound);
  std::string address = AddressText(mode.ClientAddress);
  EXPECT_EQ(address.rfind("10.77.0.5", 0), 0u) << address;
  EXPECT_EQ(AddressText(mode.ServerAddress), "10.77.0.1");
  EXPECT_EQ(AddressText(mode.SubnetMask), "255.255.255.0");
  EXPECT_EQ(AddressText(mode.RouterAddress), "10.77.0.1");
  EXPECT_EQ(mode.LeaseTime, 3600u);
  EXPECT_EQ(seen.Count(Dhcp4RcvdOffer), 1);
  EXPECT_EQ(seen.Count(Dhcp4SelectOffer), 1);
  EXPECT_EQ(seen.Count(Dhcp4RcvdAck), 1);
  EXPECT_EQ(seen.Count(Dhcp4BoundCompleted), 1);

  std::vector<Option> options = ReplyOptions(dhcp);
  const Option* root = Find(options, 17);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(root->data.begin(), root->data.end()), kRootPath);
  const Option* dns = Find(options, 6);
  ASSERT_NE(dns, nullptr);
  // Two DNS servers at 4 bytes each.
  EXPECT_EQ(dns->data.size(), 8u);
  // The server's own lease record must name the client's hardware address, so the lease is
  // confirmed from both sides.
  EXPECT_NE(network_->Leases().find("00:11:22:aa:bb:cc"), std::string::npos) << network_->Leases();

  // The learned address stays on the interface after the lease is stopped,
  // as the port keeps using it, and goes with the port.
  EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Configure(dhcp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(network_->ClientAddresses(), std::vector<std::string>{address + "/24"});
  EXPECT_EQ(dhcpBinding_->DestroyChild(dhcpBinding_, dhcpChild_), EFI_SUCCESS);
  // The handle names nothing after DestroyChild; in this fixture a null dhcpChild_ stands for no
  // child.
  dhcpChild_ = nullptr;
  DestroyPorts();
  EXPECT_TRUE(network_->ClientAddresses().empty());
}

// A TCP socket on the link, bound to the address as a TCP4 child with
// that station address binds; the answer of connecting it to `port` on the
// server side. The socket is left to the caller in *fd.
bool ConnectFrom(const hosted::HostLink& link, const EFI_IPv4_ADDRESS& station, UINT16 port, int* fd) {
  int error = 0;
  *fd = hosted::OpenLinkSocket(link, SOCK_STREAM, &error);
  if (*fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  std::memcpy(&local.sin_addr, station.Addr, 4);
  // Binding fails when the address is not on a local interface. The check made before the lease
  // depends on that.
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  (void)inet_pton(AF_INET, testing_support::DhcpTestNetwork::kServerAddress, &peer.sin_addr);
  // EINPROGRESS means that a non-blocking connect has begun; its outcome is collected below.
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) return false;
  pollfd p{*fd, POLLOUT, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  int result = -1;
  socklen_t size = sizeof result;
  // A socket turns writable when the connect fails as well as when it succeeds, so SO_ERROR has to
  // be read: 0 means connected.
  return ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &result, &size) == 0 && result == 0;
}

TEST_F(Dhcp4ServerTest, TcpBindsToTheLeasedAddressAndReachesTheServerSide) {
  ASSERT_TRUE(network_->StartDnsmasq()) << network_->DnsmasqLog();
  // A listener on the server side, as a target would be.
  int error = 0;
  int listener = hosted::OpenLinkSocket(network_->ServerLink(), SOCK_STREAM, &error);
  ASSERT_GE(listener, 0) << error;
  sockaddr_in any{};
  // The address stays zero, which is INADDR_ANY, so the listener takes connections to whatever
  // address the server side has.
  any.sin_family = AF_INET;
  any.sin_port = htons(3260);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  // No accept call follows, because the kernel completes the handshake for a listening socket by
  // itself.
  ASSERT_EQ(::listen(listener, 4), 0);

  EFI_DHCP4_PROTOCOL* dhcp = Client();
  EFI_DHCP4_CONFIG_DATA config{};
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  // Nothing has put an address on the interface yet, so the attempt must stop at the bind. This
  // shows that the later success comes from the lease.
  EFI_IPv4_ADDRESS unleased = {{10, 77, 0, 51}};
  int before = -1;
  EXPECT_FALSE(ConnectFrom(network_->ClientLink(), unleased, 3260, &before)) << "no address yet";
  ::close(before);
  ASSERT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS) << network_->DnsmasqLog();
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  int fd = -1;
  EXPECT_TRUE(ConnectFrom(network_->ClientLink(), mode.ClientAddress, 3260, &fd)) << std::strerror(errno);
  ::close(fd);
  ::close(listener);
}

TEST_F(Dhcp4ServerTest, DnsmasqSendsTheRootPathOnlyWhenTheRequestListAsksForIt) {
  ASSERT_TRUE(network_->StartDnsmasq({std::string("--dhcp-option=17,") + kRootPath})) << network_->DnsmasqLog();
  EFI_DHCP4_PROTOCOL* dhcp = Client();
  RequestList request(3);  // 1, 3 and 6: code 17 lies outside the option
  EFI_DHCP4_CONFIG_DATA config{};
  config.OptionCount = 1;
  config.OptionList = request.list;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  ASSERT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS) << network_->DnsmasqLog();
  // The temporary vector lives until the end of this statement, long enough for comparing the
  // pointer with null.
  EXPECT_EQ(Find(ReplyOptions(dhcp), 17), nullptr);
}

TEST_F(Dhcp4ServerTest, OffersRefusedWithNotReadyAreNotTakenAndTheExchangeTimesOut) {
  ASSERT_TRUE(network_->StartDnsmasq()) << network_->DnsmasqLog();  // no root path at all
  EFI_DHCP4_PROTOCOL* dhcp = Client();
  RequestList request(4);
  Recorder seen;
  seen.needRootPath = true;
  // One entry per try, in seconds, so the array must hold at least DiscoverTryCount entries. Two
  // tries of 2 seconds make Start give up after about 4.
  UINT32 timeouts[2] = {2, 2};
  EFI_DHCP4_CONFIG_DATA config{};
  config.DiscoverTryCount = 2;
  config.DiscoverTimeout = timeouts;
  config.Dhcp4Callback = &Recorder::Callback;
  config.CallbackContext = &seen;
  config.OptionCount = 1;
  config.OptionList = request.list;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  EXPECT_EQ(dhcp->Start(dhcp, nullptr), EFI_TIMEOUT);
  // At least one offer must have arrived, otherwise the timeout would only show that the server
  // was silent. The number may be higher because each try can bring another.
  EXPECT_GE(seen.Count(Dhcp4RcvdOffer), 1) << network_->DnsmasqLog();
  // An offer refused on arrival is no candidate, so neither a selection nor a REQUEST may follow.
  EXPECT_EQ(seen.Count(Dhcp4SelectOffer), 0);
  EXPECT_EQ(seen.Count(Dhcp4SendRequest), 0);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  // After the timeout the client is back in its initial state, with no reply kept and no address
  // on the interface.
  EXPECT_EQ(mode.State, Dhcp4Init);
  EXPECT_EQ(mode.ReplyPacket, nullptr);
  EXPECT_TRUE(network_->ClientAddresses().empty());
}

TEST_F(Dhcp4ServerTest, StartWithAnEventBindsWhileTheCallerWaits) {
  ASSERT_TRUE(network_->StartDnsmasq()) << network_->DnsmasqLog();
  EFI_DHCP4_PROTOCOL* dhcp = Client();
  EFI_DHCP4_CONFIG_DATA config{};
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  EFI_EVENT done = nullptr;
  // Type 0 has no notification function, which leaves the event free to be polled by WaitForEvent.
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &done), EFI_SUCCESS);
  // With an event, success here means only that the exchange has begun.
  ASSERT_EQ(dhcp->Start(dhcp, done), EFI_SUCCESS);
  UINTN index = 0;
  EXPECT_EQ(bs()->WaitForEvent(1, &done, &index), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  // The signalled event tells that the exchange is over, not how it ended; the state shows whether
  // a lease was obtained.
  EXPECT_EQ(mode.State, Dhcp4Bound) << network_->DnsmasqLog();
  EXPECT_EQ(bs()->CloseEvent(done), EFI_SUCCESS);
}

// --- scripted replies ---------------------------------------------------------

std::vector<std::vector<uint8_t>> Standard(const std::vector<uint8_t>& request, const char* address,
                                          std::vector<std::vector<uint8_t>> extra) {
  // Plays the server's side by message type: a DISCOVER (1) is answered with an OFFER (2), a
  // REQUEST (3) with an ACK (5), and anything else with no reply at all.
  uint8_t type = testing_support::DhcpMessageType(request);
  // Server identifier, subnet mask and lease time. The lease is big-endian seconds: 0x0E10 is 14 *
  // 256 + 16 = 3600.
  std::vector<std::vector<uint8_t>> options = {DhcpOption(54, AddressBytes("10.77.0.1")),
                                               DhcpOption(1, AddressBytes("255.255.255.0")),
                                               DhcpOption(51, std::vector<uint8_t>{0, 0, 0x0E, 0x10})};
  // The extras go after the standard options, and the scripted rows rely on that order when they
  // cut out the first server identifier.
  options.insert(options.end(), extra.begin(), extra.end());
  if (type == 1) return {DhcpReply(request, 2, address, options)};
  if (type == 3) return {DhcpReply(request, 5, address, options)};
  return {};
}

TEST_F(Dhcp4ServerTest, ScriptedRepliesWithOddOptionsAreTakenOrDroppedByWhatTheClientNeeds) {
  struct Row {
    const char* name;
    std::vector<std::vector<uint8_t>> offerOptions;  // replaces the server identifier when it has one
    bool replaceServerId;
    EFI_STATUS expected;
  };
  // The first row's 6 bytes are no multiple of 4, yet the option must reach the driver. The next
  // two miss the 4 bytes of an IPv4 address. The last claims 200 bytes of data and supplies 2.
  const Row rows[] = {
      {"a DNS option of length 6 is the driver's to judge", {DhcpOption(6, std::vector<uint8_t>{10, 77, 0, 53, 10, 77})},
       false, EFI_SUCCESS},
      {"a server identifier of 5 bytes cannot be requested from", {DhcpOption(54, std::vector<uint8_t>{10, 77, 0, 1, 0})},
       true, EFI_TIMEOUT},
      {"a server identifier of 3 bytes neither", {DhcpOption(54, std::vector<uint8_t>{10, 77, 0})}, true,
       EFI_TIMEOUT},
      {"an option running past the message drops it", {std::vector<uint8_t>{17, 200, 'i', 's'}}, false,
       EFI_TIMEOUT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::ScriptedDhcpServer server(*network_, [&](const std::vector<uint8_t>& request) {
      std::vector<std::vector<uint8_t>> replies = Standard(request, "10.77.0.80", row.offerOptions);
      // The list is empty for messages that Standard does not answer, so replies[0] exists only
      // after this check.
      if (row.replaceServerId && !replies.empty()) {
        // Drop the good identifier: the odd one follows it in the list.
        std::vector<uint8_t>& r = replies[0];
        const uint8_t goodId[2] = {54, 4};
        // Options start at byte 240, after the 236-byte fixed header and the 4-byte magic cookie.
        // The odd identifiers have length 5 or 3, so the pair 54, 4 does not match their headers.
        auto at = std::search(r.begin() + 240, r.end(), std::begin(goodId), std::end(goodId));
        // Six bytes make up the whole option: code, length and the 4 address bytes.
        if (at != r.end()) r.erase(at, at + 6);
      }
      return replies;
    });
    ASSERT_TRUE(server.Ok());
    // The first row creates the child; later rows find it in dhcpChild_ and fetch its protocol
    // from the handle.
    EFI_DHCP4_PROTOCOL* dhcp = dhcpChild_ == nullptr ? Client() : nullptr;
    if (dhcp == nullptr) {
      VOID* iface = nullptr;
      ASSERT_EQ(bs()->HandleProtocol(dhcpChild_, &EFI_DHCP4_PROTOCOL_GUID, &iface), EFI_SUCCESS);
      dhcp = static_cast<EFI_DHCP4_PROTOCOL*>(iface);
    }
    // Two of each, so a responder that a loaded machine was slow to run
    // still answers in time.
    UINT32 timeouts[2] = {2, 2};
    EFI_DHCP4_CONFIG_DATA config{};
    config.DiscoverTryCount = 2;
    config.DiscoverTimeout = timeouts;
    config.RequestTryCount = 2;
    config.RequestTimeout = timeouts;
    ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
    EXPECT_EQ(dhcp->Start(dhcp, nullptr), row.expected);
    // Shows that the responder heard the client, so an expected timeout stems from the replies and
    // not from silence.
    EXPECT_GE(server.RequestsSeen(), 1);
    if (row.expected == EFI_SUCCESS) {
      std::vector<Option> options = ReplyOptions(dhcp);
      const Option* dns = Find(options, 6);
      ASSERT_NE(dns, nullptr);
      // All 6 bytes arrive, neither cut down to one address nor dropped.
      EXPECT_EQ(dns->data.size(), 6u);
    }
    // Runs after timeouts as well as leases, and leaves the shared child unconfigured for the next
    // row.
    EXPECT_EQ(dhcp->Stop(dhcp), EFI_SUCCESS);
    EXPECT_EQ(dhcp->Configure(dhcp, nullptr), EFI_SUCCESS);
  }
}

TEST_F(Dhcp4ServerTest, TheFirstOfferTheCallbackAcceptsIsTheOneRequested) {
  testing_support::ScriptedDhcpServer server(*network_, [&](const std::vector<uint8_t>& request) {
    uint8_t type = testing_support::DhcpMessageType(request);
    if (type == 1) {
      std::vector<std::vector<uint8_t>> first = Standard(request, "10.77.0.81", {});
      std::vector<std::vector<uint8_t>> second = Standard(request, "10.77.0.82", {DhcpOption(17, kRootPath)});
      return std::vector<std::vector<uint8_t>>{first[0], second[0]};
    }
    // The REQUEST names the address it wants; the ACK gives that one.
    return Standard(request, "10.77.0.82", {DhcpOption(17, kRootPath)});
  });
  ASSERT_TRUE(server.Ok());
  EFI_DHCP4_PROTOCOL* dhcp = Client();
  Recorder seen;
  seen.needRootPath = true;
  EFI_DHCP4_CONFIG_DATA config{};
  config.Dhcp4Callback = &Recorder::Callback;
  config.CallbackContext = &seen;
  ASSERT_EQ(dhcp->Configure(dhcp, &config), EFI_SUCCESS);
  ASSERT_EQ(dhcp->Start(dhcp, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA mode{};
  ASSERT_EQ(dhcp->GetModeData(dhcp, &mode), EFI_SUCCESS);
  EXPECT_EQ(AddressText(mode.ClientAddress), "10.77.0.82");
  // The callback sees both offers, but only the accepted one goes on to selection.
  EXPECT_EQ(seen.Count(Dhcp4RcvdOffer), 2);
  EXPECT_EQ(seen.Count(Dhcp4SelectOffer), 1);
  EXPECT_EQ(network_->ClientAddresses(), std::vector<std::string>{"10.77.0.82/24"});
}

}  // namespace
