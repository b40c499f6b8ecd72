// DHCPv4 messages as the hosted DHCP4 service reads and writes them: the
// BOOTP header, the magic cookie and the options, with every length checked
// against the bytes there are.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "uefi/protocol/Dhcp4.h"

namespace hosted {

inline constexpr std::size_t kDhcp4FixedLength = sizeof(EFI_DHCP4_HEADER) + 4;  // header and cookie
inline constexpr uint8_t kDhcp4Cookie[4] = {99, 130, 83, 99};

enum Dhcp4OptionCode : uint8_t {
  kOptPad = 0,
  kOptSubnetMask = 1,
  kOptRouter = 3,
  kOptDns = 6,
  kOptRequestedAddress = 50,
  kOptLeaseTime = 51,
  kOptOverload = 52,
  kOptMessageType = 53,
  kOptServerId = 54,
  kOptParameterList = 55,
  kOptMaxMessageSize = 57,
  kOptEnd = 255,
};

enum Dhcp4MessageType : uint8_t {
  kDhcpDiscover = 1,
  kDhcpOffer = 2,
  kDhcpRequest = 3,
  kDhcpDecline = 4,
  kDhcpAck = 5,
  kDhcpNak = 6,
  kDhcpRelease = 7,
};

// Walks the options of a DHCP message (`message` points at the BOOTP
// header, `length` bytes of header, cookie and options) in the order RFC
// 2131 gives them: the options field, then the file and sname fields when
// option 52 overloads them. `visit` gets each option's offset from
// `message` (at its code byte), code, length and data; pad and end are not
// visited. False, without a call for what follows, when the cookie is
// wrong or an option runs past its field.
bool WalkDhcp4Options(const uint8_t* message, std::size_t length,
                      const std::function<void(std::size_t offset, uint8_t code, uint8_t size,
                                               const uint8_t* data)>& visit);

// The first option with `code`, its data; nullopt when there is none or the
// message is malformed.
std::optional<std::vector<uint8_t>> FindDhcp4Option(const uint8_t* message, std::size_t length, uint8_t code);

// An EFI_DHCP4_PACKET held in host memory: Size and Length filled in, the
// message copied behind them.
class Dhcp4PacketBuffer {
 public:
  Dhcp4PacketBuffer() = default;
  explicit Dhcp4PacketBuffer(const uint8_t* message, std::size_t length);
  bool Empty() const { return bytes_.empty(); }
  EFI_DHCP4_PACKET* Packet() { return bytes_.empty() ? nullptr : reinterpret_cast<EFI_DHCP4_PACKET*>(bytes_.data()); }
  const uint8_t* Message() const { return bytes_.data() + 8; }
  std::size_t MessageLength() const { return bytes_.empty() ? 0 : bytes_.size() - 8; }

 private:
  std::vector<uint8_t> bytes_;
};

// What a client puts in a DISCOVER or REQUEST.
struct Dhcp4ClientMessage {
  uint8_t type = kDhcpDiscover;
  uint32_t xid = 0;  // host order
  uint8_t hwType = 1;
  uint8_t hwLength = 6;
  uint8_t hwAddress[16] = {};
  std::optional<EFI_IPv4_ADDRESS> requestedAddress;
  std::optional<EFI_IPv4_ADDRESS> serverId;
  // The caller's own options, whole (code, length, data); any that would
  // repeat an option the client writes itself is left out.
  std::vector<std::vector<uint8_t>> extraOptions;
};
std::vector<uint8_t> BuildDhcp4ClientMessage(const Dhcp4ClientMessage& m);

}  // namespace hosted
