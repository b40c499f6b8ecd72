/*
 * Turns the raw bytes of an iBFT into text fields, one record per target whose valid bit is set.
 * DecodeIbft checks the header first, then walks the control structure's offset pairs, having a
 * Reader bound-check and claim each structure before any of its fields is read. Strings are read
 * only after that walk, because they are tested against the claimed ranges. Each target is then
 * joined to its NIC by index and flattened into key and value pairs. The first failed check ends
 * the decode with an error and no records.
 */
#include "testing/IbftDecode.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace testing_support {
namespace {

constexpr std::size_t kHeaderLength = 48;
constexpr uint8_t kControlId = 1, kInitiatorId = 2, kNicId = 3, kTargetId = 4;
// Smallest lengths Structure accepts, which is what lets later code read fixed offsets unchecked:
// the last target field read is the 16-bit value at 52, ending at 54, and the initiator's is at
// 72, ending at 74.
constexpr std::size_t kControlMin = 10, kInitiatorLength = 74, kNicLength = 102, kTargetLength = 54;
constexpr uint8_t kBlockValid = 0x01, kBootSelected = 0x02;

// Works on offsets from the table's start and keeps a bare pointer, so the bytes must outlive it.
// U8, U16 and Address do no bounds checks; callers pass an offset through Structure first.
class Reader {
 public:
  Reader(const uint8_t* bytes, std::size_t length) : bytes_(bytes), length_(length) {}

  // Structures found so far, which no string may overlap.
  void Claim(std::size_t offset, std::size_t length) { claimed_.emplace_back(offset, offset + length); }

  uint8_t U8(std::size_t at) const { return bytes_[at]; }
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  uint16_t U16(std::size_t at) const { return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8)); }

  // The structure at `offset`: its header inside the table, the expected
  // identity and a length that covers the fields read and stays inside.
  bool Structure(std::size_t offset, uint8_t id, std::size_t minLength, const char* what, std::string* error) const {
    char text[160];
    // The four bytes holding id, version and length must be inside the table before they are read.
    // An offset of 0 fails here too, so callers treat 0 as "absent" before calling.
    if (offset < kHeaderLength || offset + 4 > length_) {
      std::snprintf(text, sizeof text, "%s at offset %zu lies outside the table's %zu bytes", what, offset, length_);
      *error = text;
      return false;
    }
    std::size_t declared = U16(offset + 2);
    if (U8(offset) != id || U8(offset + 1) != 1) {
      std::snprintf(text, sizeof text, "%s at offset %zu has id %u version %u", what, offset, U8(offset),
                    U8(offset + 1));
      *error = text;
      return false;
    }
    if (declared < minLength || offset + declared > length_) {
      std::snprintf(text, sizeof text, "%s at offset %zu has length %zu (needs %zu, table %zu)", what, offset,
                    declared, minLength, length_);
      *error = text;
      return false;
    }
    return true;
  }

  // A heap string given by its length and offset fields.
  bool String(std::size_t lengthAt, std::size_t offsetAt, const char* what, std::string* out,
              std::string* error) const {
    std::size_t length = U16(lengthAt);
    std::size_t offset = U16(offsetAt);
    out->clear();
    // A zero length means no string, whatever the offset field holds; the output is left empty.
    if (length == 0) return true;
    if (offset < kHeaderLength || offset + length > length_) {
      char text[160];
      std::snprintf(text, sizeof text, "%s: %zu bytes at offset %zu run outside the table's %zu bytes", what,
                    length, offset, length_);
      *error = text;
      return false;
    }
    for (const auto& [start, end] : claimed_) {
      // Both ranges are half-open, so touching is allowed. With a structure at 48 to 66, a 10-byte
      // string at 60 is refused (60 < 66 and 48 < 70), while one at 66 passes.
      if (offset < end && start < offset + length) {
        char text[160];
        std::snprintf(text, sizeof text, "%s: %zu bytes at offset %zu overlap the structure at offset %zu", what,
                      length, offset, start);
        *error = text;
        return false;
      }
    }
    out->assign(reinterpret_cast<const char*>(bytes_ + offset), length);
    return true;
  }

  std::string Address(std::size_t at) const {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    char text[INET6_ADDRSTRLEN];
    const uint8_t* a = bytes_ + at;
    bool zero = true;
    for (int i = 0; i < 16; ++i) zero = zero && a[i] == 0;
    if (zero) return "0.0.0.0";
    if (std::memcmp(a, kMapped, 12) == 0) return inet_ntop(AF_INET, a + 12, text, sizeof text);
    return inet_ntop(AF_INET6, a, text, sizeof text);
  }

 private:
  const uint8_t* bytes_;
  std::size_t length_;
  std::vector<std::pair<std::size_t, std::size_t>> claimed_;
};

std::string Mask(unsigned prefix) {
  uint32_t m = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  char text[20];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", m >> 24, (m >> 16) & 0xFF, (m >> 8) & 0xFF, m & 0xFF);
  return text;
}

std::string Hidden(const std::string& secret) {
  return secret.empty() ? "<empty>" : "<" + std::to_string(secret.size()) + " characters, not shown>";
}

}  // namespace

std::string IbftBootRecord::Get(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return {};
}

// Tells a missing field from one that is present but empty, which Get reports alike.
bool IbftBootRecord::Has(const std::string& key) const {
  for (const auto& f : fields)
    if (f.first == key) return true;
  return false;
}

std::string IbftDecoded::Text() const {
  std::string out;
  for (const IbftBootRecord& r : records) {
    out += "# BEGIN RECORD\n";
    for (const auto& [k, v] : r.fields) out += k + " = " + v + "\n";
    out += "# END RECORD\n";
  }
  return out;
}

IbftDecoded DecodeIbft(const uint8_t* bytes, std::size_t size) {
  IbftDecoded d;
  // Clears the records, so a fault in a later target also drops those already built. Header and
  // initiator strings read before the fault stay set.
  auto fail = [&](std::string why) {
    d.ok = false;
    d.error = std::move(why);
    d.records.clear();
    return d;
  };
  if (bytes == nullptr || size < kHeaderLength) return fail("shorter than the 48-byte header");
  if (std::memcmp(bytes, "iBFT", 4) != 0) return fail("signature is not \"iBFT\"");
  // The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
  // 24 would not fit a signed int.
  uint32_t length = static_cast<uint32_t>(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (uint32_t{bytes[7]} << 24));
  if (length < kHeaderLength || length > size)
    return fail("declared length " + std::to_string(length) + " does not fit the " + std::to_string(size) +
                " bytes given");
  if (bytes[8] != 1) return fail("revision " + std::to_string(bytes[8]) + " is not 1");
  uint8_t sum = 0;
  // The sum wraps modulo 256 and covers the declared length only; bytes after it are ignored here
  // and by the Reader below.
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != 0) return fail("checksum: the bytes sum to " + std::to_string(sum) + ", not 0");
  d.oemId.assign(reinterpret_cast<const char*>(bytes + 10), 6);
  d.oemTableId.assign(reinterpret_cast<const char*>(bytes + 16), 8);

  Reader r(bytes, length);
  std::string error;
  r.Claim(0, kHeaderLength);
  if (!r.Structure(kHeaderLength, kControlId, kControlMin, "control structure", &error)) return fail(error);
  std::size_t controlLength = r.U16(kHeaderLength + 2);
  r.Claim(kHeaderLength, controlLength);
  // Each pair is a 16-bit NIC offset and a 16-bit target offset after the 10 fixed bytes: a
  // control length of 18 gives two pairs. Leftover bytes short of a full pair are ignored.
  std::size_t pairs = (controlLength - kControlMin) / 4;

  std::size_t initiator = r.U16(kHeaderLength + 8);
  if (initiator != 0) {
    if (!r.Structure(initiator, kInitiatorId, kInitiatorLength, "initiator structure", &error)) return fail(error);
    d.initiatorValid = (r.U8(initiator + 5) & kBlockValid) != 0;
    r.Claim(initiator, r.U16(initiator + 2));
  }

  struct Nic {
    std::size_t at;
    uint8_t index;
  };
  std::vector<Nic> nics;
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < pairs; ++i) {
    std::size_t nic = r.U16(kHeaderLength + 10 + 4 * i);
    std::size_t target = r.U16(kHeaderLength + 12 + 4 * i);
    std::string which = std::to_string(i);
    if (nic != 0) {
      if (!r.Structure(nic, kNicId, kNicLength, ("NIC structure " + which).c_str(), &error)) return fail(error);
      // Claimed before the valid bit is looked at, so strings may not overlap a structure marked
      // invalid either.
      r.Claim(nic, r.U16(nic + 2));
      if ((r.U8(nic + 5) & kBlockValid) != 0) nics.push_back({nic, r.U8(nic + 4)});
    }
    if (target != 0) {
      if (!r.Structure(target, kTargetId, kTargetLength, ("target structure " + which).c_str(), &error))
        return fail(error);
      r.Claim(target, r.U16(target + 2));
      if ((r.U8(target + 5) & kBlockValid) != 0) targets.push_back(target);
    }
  }

  // Must follow the loop above: String only knows the ranges claimed so far. The name is read even
  // when the initiator's valid bit is clear.
  if (initiator != 0 &&
      !r.String(initiator + 70, initiator + 72, "initiator name", &d.initiatorName, &error))
    return fail(error);

  for (std::size_t t : targets) {
    IbftBootRecord rec;
    auto add = [&](const char* key, std::string value) { rec.fields.emplace_back(key, std::move(value)); };
    const Nic* nic = nullptr;
    // The match is on the index byte stored in the NIC structure, not on its position among the
    // pairs. If two valid NICs share an index, the later one is used.
    for (const Nic& n : nics)
      if (n.index == r.U8(t + 33)) nic = &n;
    if (nic == nullptr) return fail("target at offset " + std::to_string(t) + " names NIC " +
                                    std::to_string(r.U8(t + 33)) + ", which is not a valid NIC structure");
    std::size_t n = nic->at;
    add("iface.initiatorname", d.initiatorName);
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", r.U8(n + 90), r.U8(n + 91), r.U8(n + 92),
                  r.U8(n + 93), r.U8(n + 94), r.U8(n + 95));
    add("iface.hwaddress", mac);
    add("iface.bootproto", r.U8(n + 23) == 3 ? "DHCP" : "STATIC");
    add("iface.ipaddress", r.Address(n + 6));
    unsigned prefix = r.U8(n + 22);
    // Has to come before Mask, whose shift count would go negative for a prefix above 32.
    if (prefix > 32) return fail("NIC at offset " + std::to_string(n) + " has a prefix of " + std::to_string(prefix));
    add("iface.subnet_mask", Mask(prefix));
    add("iface.gateway", r.Address(n + 24));
    add("iface.primary_dns", r.Address(n + 40));
    add("iface.secondary_dns", r.Address(n + 56));
    add("iface.dhcp_server", r.Address(n + 72));
    add("iface.vlan_id", std::to_string(r.U16(n + 88)));
    char pci[16];
    unsigned bdf = r.U16(n + 96);
    // Bus in the high byte, device in the next five bits, function in the low three: 0x0329 prints
    // as "03:05.1".
    std::snprintf(pci, sizeof pci, "%02x:%02x.%x", bdf >> 8, (bdf >> 3) & 0x1F, bdf & 7);
    add("iface.pci_location", pci);
    add("iface.boot_selected", (r.U8(n + 5) & kBootSelected) != 0 ? "yes" : "no");

    std::string name, chapName, chapSecret, reverseName, reverseSecret;
    // All five strings are checked whatever the CHAP type, so a bad CHAP string fails the table
    // even for a target that uses no CHAP.
    if (!r.String(t + 34, t + 36, "target name", &name, &error) ||
        !r.String(t + 38, t + 40, "CHAP name", &chapName, &error) ||
        !r.String(t + 42, t + 44, "CHAP secret", &chapSecret, &error) ||
        !r.String(t + 46, t + 48, "reverse CHAP name", &reverseName, &error) ||
        !r.String(t + 50, t + 52, "reverse CHAP secret", &reverseSecret, &error))
      return fail(error);
    add("node.name", name);
    add("node.conn[0].address", r.Address(t + 6));
    add("node.conn[0].port", std::to_string(r.U16(t + 22)));
    char lun[17];
    std::snprintf(lun, sizeof lun, "%02x%02x%02x%02x%02x%02x%02x%02x", r.U8(t + 24), r.U8(t + 25), r.U8(t + 26),
                  r.U8(t + 27), r.U8(t + 28), r.U8(t + 29), r.U8(t + 30), r.U8(t + 31));
    add("node.boot_lun", lun);
    add("node.boot_selected", (r.U8(t + 5) & kBootSelected) != 0 ? "yes" : "no");
    uint8_t chap = r.U8(t + 32);
    if (chap > 2) return fail("target at offset " + std::to_string(t) + " has CHAP type " + std::to_string(chap));
    add("node.session.auth.authmethod", chap == 0 ? "None" : "CHAP");
    // Type 1 adds the forward name and secret; type 2 adds the reverse pair as well. With type 0
    // these keys are absent rather than empty.
    if (chap != 0) {
      add("node.session.auth.username", chapName);
      add("node.session.auth.password", Hidden(chapSecret));
    }
    if (chap == 2) {
      add("node.session.auth.username_in", reverseName);
      add("node.session.auth.password_in", Hidden(reverseSecret));
    }
    d.records.push_back(std::move(rec));
  }
  d.ok = true;
  return d;
}

}  // namespace testing_support
