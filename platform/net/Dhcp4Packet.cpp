/*
 * Reads and writes DHCPv4 messages as flat byte arrays. Reading goes through one walker, which
 * checks the cookie, steps through the options field and then through the header fields that
 * option 52 opens up, and hands what it finds to a visitor; looking up a single option is a
 * visitor on top of it. Writing fills the fixed header, appends options behind the cookie and pads
 * the result.
 */
#include "platform/net/Dhcp4Packet.h"

#include <cstring>

namespace hosted {
namespace {

constexpr std::size_t kOptionsStart = kDhcp4FixedLength;
constexpr std::size_t kFileStart = __builtin_offsetof(EFI_DHCP4_HEADER, BootFileName);
constexpr std::size_t kFileLength = 128;
constexpr std::size_t kSnameStart = __builtin_offsetof(EFI_DHCP4_HEADER, ServerName);
constexpr std::size_t kSnameLength = 64;
// A message of the minimum BOOTP size, as relays and old servers expect.
constexpr std::size_t kMinimumMessage = 300;

using Visit = std::function<void(std::size_t, uint8_t, uint8_t, const uint8_t*)>;

// One field's options; false when one runs past the field's end. The end
// option (or the field's end) finishes the field; *overload takes the value
// of option 52 when the field holds one.
bool WalkField(const uint8_t* message, std::size_t start, std::size_t end, const Visit& visit, uint8_t* overload) {
  std::size_t at = start;
  while (at < end) {
    uint8_t code = message[at];
    if (code == kOptEnd) return true;
    if (code == kOptPad) {
      ++at;
      continue;
    }
    if (at + 2 > end) return false;
    uint8_t size = message[at + 1];
    // With options {6, 8, 1, 2, 3, 4} in a 246-byte message, at is 240 and 240 + 2 + 8 = 250 lies
    // past 246, so the walk fails before the visitor can see data outside the field.
    if (at + 2 + size > end) return false;
    // Only the options field passes an overload pointer. Option 52 inside file or sname is visited
    // like another option and cannot redirect the walk.
    if (overload != nullptr && code == kOptOverload) {
      if (size != 1) return false;
      *overload = message[at + 2];
    }
    visit(at, code, size, message + at + 2);
    at += 2 + std::size_t{size};
  }
  return true;
}

}  // namespace

bool WalkDhcp4Options(const uint8_t* message, std::size_t length, const Visit& visit) {
  if (message == nullptr || length < kDhcp4FixedLength) return false;
  if (std::memcmp(message + sizeof(EFI_DHCP4_HEADER), kDhcp4Cookie, 4) != 0) return false;
  uint8_t overload = 0;
  // Options ahead of a malformed one have been visited by the time this fails, so a visitor's
  // results count only once the whole walk returns true.
  if (!WalkField(message, kOptionsStart, length, visit, &overload)) return false;
  if (overload > 3) return false;
  // Bit 0 opens the file field and bit 1 sname, so a value of 3 walks both, file first. These
  // fields have fixed ends that do not depend on length.
  if ((overload & 1) != 0 && !WalkField(message, kFileStart, kFileStart + kFileLength, visit, nullptr)) return false;
  if ((overload & 2) != 0 && !WalkField(message, kSnameStart, kSnameStart + kSnameLength, visit, nullptr))
    return false;
  return true;
}

std::optional<std::vector<uint8_t>> FindDhcp4Option(const uint8_t* message, std::size_t length, uint8_t code) {
  std::optional<std::vector<uint8_t>> found;
  bool ok = WalkDhcp4Options(message, length, [&](std::size_t, uint8_t c, uint8_t size, const uint8_t* data) {
    // The data is copied, so the result outlives the message. An option of length 0 gives an empty
    // vector, which differs from nullopt.
    if (c == code && !found) found.emplace(data, data + size);
  });
  // A match seen before the walk failed is dropped too.
  if (!ok) return std::nullopt;
  return found;
}

// Both prefix words are in host order. A 300-byte message gives Size 308, which counts the prefix,
// and Length 300, which does not.
Dhcp4PacketBuffer::Dhcp4PacketBuffer(const uint8_t* message, std::size_t length) : bytes_(8 + length) {
  uint32_t size = static_cast<uint32_t>(bytes_.size());
  uint32_t used = static_cast<uint32_t>(length);
  std::memcpy(bytes_.data(), &size, 4);
  std::memcpy(bytes_.data() + 4, &used, 4);
  if (length != 0) std::memcpy(bytes_.data() + 8, message, length);
}

std::vector<uint8_t> BuildDhcp4ClientMessage(const Dhcp4ClientMessage& m) {
  std::vector<uint8_t> out(kDhcp4FixedLength, 0);
  out[0] = 1;  // BOOTREQUEST
  out[1] = m.hwType;
  // The clamp also bounds the copy into the 16-byte address field below, which takes its count
  // from this byte.
  out[2] = m.hwLength > 16 ? 16 : m.hwLength;
  // The shifts write the most significant byte first on any host: 0x12345678 becomes 12 34 56 78.
  out[4] = static_cast<uint8_t>(m.xid >> 24);
  out[5] = static_cast<uint8_t>(m.xid >> 16);
  out[6] = static_cast<uint8_t>(m.xid >> 8);
  out[7] = static_cast<uint8_t>(m.xid);
  // Broadcast replies: the interface has no address the server could
  // unicast to yet.
  out[10] = 0x80;
  std::memcpy(out.data() + __builtin_offsetof(EFI_DHCP4_HEADER, ClientHwAddr), m.hwAddress, out[2]);
  std::memcpy(out.data() + sizeof(EFI_DHCP4_HEADER), kDhcp4Cookie, 4);

  auto put = [&](uint8_t code, const uint8_t* data, uint8_t size) {
    out.push_back(code);
    out.push_back(size);
    out.insert(out.end(), data, data + size);
  };
  put(kOptMessageType, &m.type, 1);
  if (m.requestedAddress) put(kOptRequestedAddress, m.requestedAddress->Addr, 4);
  if (m.serverId) put(kOptServerId, m.serverId->Addr, 4);
  const uint8_t maxSize[2] = {0x05, 0xDC};  // 1500
  put(kOptMaxMessageSize, maxSize, 2);
  for (const std::vector<uint8_t>& option : m.extraOptions) {
    if (option.size() < 2) continue;
    uint8_t code = option[0];
    if (code == kOptPad || code == kOptEnd || code == kOptMessageType || code == kOptRequestedAddress ||
        code == kOptServerId || code == kOptMaxMessageSize || code == kOptOverload)
      continue;
    out.insert(out.end(), option.begin(), option.end());
  }
  out.push_back(kOptEnd);
  // With no optional parts the message is 240 + 3 + 4 + 1 = 248 bytes; the 52 zeros added behind
  // the end option read as padding.
  if (out.size() < kMinimumMessage) out.resize(kMinimumMessage, 0);
  return out;
}

}  // namespace hosted
