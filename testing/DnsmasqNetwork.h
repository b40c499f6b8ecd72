// A private network for DHCP tests: two network namespaces joined by a veth
// pair, a server side (10.77.0.1/24 on "dsrv") where Debian's dnsmasq or a
// scripted responder runs, and a client side ("dcli", no address) that a
// hosted port is attached to through its HostLink. Nothing of it exists
// outside the two namespaces; the destructor stops what it started and
// deletes both, also when the test failed.
//
// Creating namespaces needs root (CI runs as root). When they cannot be
// created Ok() is false and Reason() says why; tests skip with it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/Dhcp4HostLink.h"

namespace testing_support {

class DhcpTestNetwork {
 public:
  DhcpTestNetwork();
  ~DhcpTestNetwork();
  DhcpTestNetwork(const DhcpTestNetwork&) = delete;
  DhcpTestNetwork& operator=(const DhcpTestNetwork&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Reason() const { return reason_; }

  hosted::HostLink ClientLink() const { return {"dcli", "/run/netns/" + client_}; }
  hosted::HostLink ServerLink() const { return {"dsrv", "/run/netns/" + server_}; }
  static constexpr const char* kServerAddress = "10.77.0.1";

  // dnsmasq on the server side with the given extra arguments (a range of
  // 10.77.0.50 to 10.77.0.59 is always given); true once it is serving.
  bool StartDnsmasq(const std::vector<std::string>& extra = {});

  // An 802.1Q VLAN across the pair: "dsrv.ID" on the server side with
  // VlanServerAddress(id)/24 and "dcli.ID" on the client side without an
  // address, both up; true once they are. A hosted port on ClientLink()
  // reaches it through its VLAN device `id`. A kernel without 802.1Q
  // support (no 8021q module, as in some virtual machines) gets a veth
  // pair of its own under the same two names instead: a segment apart from
  // the untagged one, as the VLAN is, without the tags on the wire;
  // VlanTagged() says which was made.
  bool AddVlan(std::uint16_t id);
  bool VlanTagged() const { return tagged_; }
  hosted::HostLink ClientVlanLink(std::uint16_t id) const;
  hosted::HostLink ServerVlanLink(std::uint16_t id) const;
  // 10.78.N.1 for the Nth VLAN added (from 0).
  std::string VlanServerAddress(std::uint16_t id) const;
  // dnsmasq bound to the VLAN's server interface only, leasing .50 to .59
  // of its subnet; untagged frames on the pair go unanswered.
  bool StartDnsmasqOnVlan(std::uint16_t id, const std::vector<std::string>& extra = {});
  void StopDnsmasq();
  std::string Leases() const;  // the lease file as dnsmasq wrote it
  std::string DnsmasqLog() const;

  // The IPv4 addresses on a client interface (default the pair's end), as
  // "a.b.c.d/prefix".
  std::vector<std::string> ClientAddresses(const std::string& interface = "dcli") const;

  // Runs a program (argv[0] looked up in PATH) to its end; its exit status,
  // or -1. Output goes to `output` when given, else is dropped.
  static int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  bool Dnsmasq(const std::string& interface, const std::string& range, const std::vector<std::string>& extra);

  bool ok_ = false;
  std::string reason_;
  std::vector<std::uint16_t> vlans_;
  bool tagged_ = false;
  std::string server_;
  std::string client_;
  std::string dir_;
  int dnsmasq_ = -1;
};

// An address as dotted text, as the network's own addresses are written.
std::string AddressText(const EFI_IPv4_ADDRESS& address);
// The four bytes of a dotted address, as an option carries them.
std::vector<uint8_t> AddressBytes(const char* text);

// The raw bytes of a DHCP option: code, length, data.
std::vector<uint8_t> DhcpOption(uint8_t code, const std::vector<uint8_t>& data);
std::vector<uint8_t> DhcpOption(uint8_t code, const std::string& text);
// The message type (option 53) of a client's message, 0 when it has none.
uint8_t DhcpMessageType(const std::vector<uint8_t>& message);
// A BOOTREPLY to `request` (same xid and client hardware address), with the
// given type, your-address and options after the message type.
std::vector<uint8_t> DhcpReply(const std::vector<uint8_t>& request, uint8_t type, const char* yourAddress,
                               const std::vector<std::vector<uint8_t>>& options);

// A UDP responder on the server side's port 67: each client message is
// handed to the script, whose replies are broadcast back to port 68.
class ScriptedDhcpServer {
 public:
  using Script = std::function<std::vector<std::vector<uint8_t>>(const std::vector<uint8_t>& request)>;
  ScriptedDhcpServer(const DhcpTestNetwork& network, Script script);
  ~ScriptedDhcpServer();
  ScriptedDhcpServer(const ScriptedDhcpServer&) = delete;
  ScriptedDhcpServer& operator=(const ScriptedDhcpServer&) = delete;
  bool Ok() const { return ready_ > 0; }
  int RequestsSeen() const { return seen_; }

 private:
  void Serve(hosted::HostLink link);
  Script script_;
  std::atomic<int> ready_{0};  // 1 serving, -1 failed
  std::atomic<bool> stop_{false};
  std::atomic<int> seen_{0};
  std::thread thread_;
};

}  // namespace testing_support
