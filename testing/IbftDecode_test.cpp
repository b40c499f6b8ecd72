// The iBFT reader over hand-built tables: the fields of good tables as the
// OS's tools name them, and one-field mutants that it must refuse.
#include "testing/IbftDecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::DecodeIbft;

// A table laid out the way the driver lays one: structures from the start,
// strings from offset 2048 downwards.
class TableBuilder {
 public:
  // The header takes bytes 0 to 47, then come the control structure, the initiator, and a NIC and
  // target pair for each port. With one port the initiator is at 72, the NIC at 152 and its target
  // at 256. Strings grow down towards these with no check, so ports and texts must be few enough
  // to fit in 2048 bytes.
  explicit TableBuilder(int ports) : bytes_(2048, 0), heap_(2048) {
    std::memcpy(bytes_.data(), "iBFT", 4);
    Put16(4, 2048);
    bytes_[8] = 1;
    std::memcpy(bytes_.data() + 10, "HOSTED", 6);
    std::memcpy(bytes_.data() + 16, "FWNETPLT", 8);
    std::size_t control = 48;
    // Up to two ports fit the fixed 18 bytes: a 10-byte start and two pairs of 2-byte offsets.
    // Four ports need 10 + 16 = 26.
    std::size_t controlLength = ports <= 2 ? 18 : 10 + 4 * ports;
    bytes_[control] = 1;
    bytes_[control + 1] = 1;
    Put16(control + 2, static_cast<uint16_t>(controlLength));
    // Rounds the length up to a multiple of 8: 18 takes 24 bytes and 26 takes 32. The strides
    // below do the same for lengths 74, 102 and 54, which take 80, 104 and 56.
    initiator_ = 48 + ((controlLength + 7) & ~std::size_t{7});
    Put16(control + 8, static_cast<uint16_t>(initiator_));
    Struct(initiator_, 2, 74, 0, 3);
    Strings(initiator_ + 70, "iqn.2026-12.test:initiator");
    std::size_t nic = initiator_ + 80;
    for (int i = 0; i < ports; ++i) {
      std::size_t target = nic + 104;
      nics_.push_back(nic);
      targets_.push_back(target);
      Put16(control + 10 + 4 * i, static_cast<uint16_t>(nic));
      Put16(control + 12 + 4 * i, static_cast<uint16_t>(target));
      Struct(nic, 3, 102, static_cast<uint8_t>(i), 7);
      Struct(target, 4, 54, static_cast<uint8_t>(i), 3);
      // The index of the NIC this target goes with. The refusal test sets it to 5 to name a NIC
      // that does not exist.
      bytes_[target + 33] = static_cast<uint8_t>(i);
      nic = target + 56;
    }
  }

  std::size_t Nic(int i) const { return nics_[i]; }
  std::size_t Target(int i) const { return targets_[i]; }
  std::size_t Initiator() const { return initiator_; }
  uint8_t& At(std::size_t offset) { return bytes_[offset]; }

  // Low byte first: 2048 is 0x0800 and is stored as 00 08.
  void Put16(std::size_t at, uint16_t v) {
    bytes_[at] = static_cast<uint8_t>(v);
    bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  // Writes an IPv4 address in its IPv6-mapped form: ten zero bytes, two of FF, then the four
  // octets. An address field left all zero, such as the secondary DNS in OnePort, is expected back
  // as 0.0.0.0.
  void Address(std::size_t at, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::memset(bytes_.data() + at, 0, 16);
    bytes_[at + 10] = 0xFF;
    bytes_[at + 11] = 0xFF;
    bytes_[at + 12] = a;
    bytes_[at + 13] = b;
    bytes_[at + 14] = c;
    bytes_[at + 15] = d;
  }
  // Appends a heap string and fills the length/offset field pair at `at`.
  void Strings(std::size_t at, const std::string& text) {
    // The extra byte is the closing NUL, already zero in the buffer and not counted in the length
    // field. The first string, the 26-character initiator name, therefore starts at 2048 - 27 =
    // 2021.
    heap_ -= text.size() + 1;
    std::memcpy(bytes_.data() + heap_, text.data(), text.size());
    Put16(at, static_cast<uint16_t>(text.size()));
    Put16(at + 2, static_cast<uint16_t>(heap_));
  }

  // Sets byte 9 so that the whole table adds up to 0 modulo 256. The byte is zeroed first, so a
  // second call does not count the earlier checksum; a sum of 0 gives 0x100, which the cast turns
  // into 0. Fields changed before this call still end up under a matching checksum, so a mutant is
  // refused for its own field.
  std::vector<uint8_t> Bytes() {
    bytes_[9] = 0;
    uint8_t sum = 0;
    for (uint8_t b : bytes_) sum = static_cast<uint8_t>(sum + b);
    bytes_[9] = static_cast<uint8_t>(0x100 - sum);
    return bytes_;
  }

 private:
  // Writes the 6-byte start shared by the initiator, NIC and target structures. The length leaves
  // out the alignment gap that follows. Setting the flags byte back to 0 turns a block off, as the
  // test with several ports does.
  void Struct(std::size_t at, uint8_t id, uint16_t length, uint8_t index, uint8_t flags) {
    bytes_[at] = id;
    bytes_[at + 1] = 1;
    Put16(at + 2, length);
    bytes_[at + 4] = index;
    bytes_[at + 5] = flags;
  }
  std::vector<uint8_t> bytes_;
  std::size_t heap_;
  std::size_t initiator_ = 0;
  std::vector<std::size_t> nics_, targets_;
};

// The table most tests start from. With chap 0 no CHAP strings are written, 1 adds the initiator's
// name and secret, and 2 adds the target's pair as well.
TableBuilder OnePort(uint8_t chap) {
  TableBuilder t(1);
  std::size_t nic = t.Nic(0), target = t.Target(0);
  t.Address(nic + 6, 192, 168, 1, 10);
  // The prefix length, which the reader is expected to show as the mask 255.255.255.0.
  t.At(nic + 22) = 24;
  t.At(nic + 23) = 3;
  t.Address(nic + 24, 192, 168, 1, 1);
  t.Address(nic + 40, 192, 168, 1, 53);
  t.Put16(nic + 88, 0);
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  for (int i = 0; i < 6; ++i) t.At(nic + 90 + i) = mac[i];
  // Bus in the high byte, device in bits 3 to 7, function in bits 0 to 2: 0x300 + 0x20 + 1 =
  // 0x321, shown as 03:04.1.
  t.Put16(nic + 96, (3 << 8) | (4 << 3) | 1);
  t.Address(target + 6, 192, 168, 1, 5);
  t.Put16(target + 22, 3261);
  // The first of eight LUN bytes; the other seven stay zero, which gives 4700000000000000.
  t.At(target + 24) = 0x47;
  t.At(target + 32) = chap;
  t.Strings(target + 34, "iqn.2026-12.test:disk1");
  if (chap != 0) {
    t.Strings(target + 38, "alice");
    t.Strings(target + 42, "alices-secret-1234");
  }
  if (chap == 2) {
    t.Strings(target + 46, "target-bob");
    t.Strings(target + 50, "bobs-secret-98765");
  }
  return t;
}

TEST(IbftDecodeTest, AOnePortTableShowsTheFieldsAnOsToolShows) {
  std::vector<uint8_t> bytes = OnePort(0).Bytes();
  testing_support::IbftDecoded d = DecodeIbft(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.oemId, "HOSTED");
  EXPECT_EQ(d.oemTableId, "FWNETPLT");
  // Ends the test on a wrong count, because the next line indexes the first record.
  ASSERT_EQ(d.records.size(), 1u);
  const testing_support::IbftBootRecord& r = d.records[0];
  const std::pair<const char*, const char*> expected[] = {
      {"iface.initiatorname", "iqn.2026-12.test:initiator"},
      {"iface.hwaddress", "00:11:22:aa:bb:cc"},
      {"iface.bootproto", "DHCP"},
      {"iface.ipaddress", "192.168.1.10"},
      {"iface.subnet_mask", "255.255.255.0"},
      {"iface.gateway", "192.168.1.1"},
      {"iface.primary_dns", "192.168.1.53"},
      {"iface.secondary_dns", "0.0.0.0"},
      {"iface.pci_location", "03:04.1"},
      {"node.name", "iqn.2026-12.test:disk1"},
      {"node.conn[0].address", "192.168.1.5"},
      {"node.conn[0].port", "3261"},
      {"node.boot_lun", "4700000000000000"},
      {"node.session.auth.authmethod", "None"},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(r.Get(key), value);
  }
  // Without CHAP the key must be missing altogether, not present with an empty value.
  EXPECT_FALSE(r.Has("node.session.auth.username"));
  EXPECT_NE(d.Text().find("# BEGIN RECORD\niface.initiatorname = iqn.2026-12.test:initiator\n"), std::string::npos);
}

TEST(IbftDecodeTest, ChapNamesAreShownAndSecretsOnlyByTheirLength) {
  struct Row {
    const char* name;
    uint8_t chap;
    bool reverse;
  };
  for (const Row& row : {Row{"one-way", 1, false}, Row{"mutual", 2, true}}) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> bytes = OnePort(row.chap).Bytes();
    testing_support::IbftDecoded d = DecodeIbft(bytes);
    ASSERT_TRUE(d.ok) << d.error;
    const testing_support::IbftBootRecord& r = d.records[0];
    EXPECT_EQ(r.Get("node.session.auth.authmethod"), "CHAP");
    EXPECT_EQ(r.Get("node.session.auth.username"), "alice");
    EXPECT_EQ(r.Get("node.session.auth.password"), "<18 characters, not shown>");
    EXPECT_EQ(r.Has("node.session.auth.username_in"), row.reverse);
    if (row.reverse) {
      EXPECT_EQ(r.Get("node.session.auth.username_in"), "target-bob");
      EXPECT_EQ(r.Get("node.session.auth.password_in"), "<17 characters, not shown>");
    }
    std::string text = d.Text();
    // Both secrets written by OnePort contain this word and the CHAP names do not, so one search
    // covers the two of them.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(IbftDecodeTest, SeveralPortsPairEachTargetWithItsNicAndSkipInvalidBlocks) {
  TableBuilder t(4);
  for (int i = 0; i < 4; ++i) {
    t.Address(t.Nic(i) + 6, 10, 0, 0, static_cast<uint8_t>(10 + i));
    t.Strings(t.Target(i) + 34, "iqn.2026-12.test:d" + std::to_string(i));
  }
  // Port 2 was never logged in: its blocks are kept but claim nothing.
  t.At(t.Nic(2) + 5) = 0;
  t.At(t.Target(2) + 5) = 0;
  std::vector<uint8_t> bytes = t.Bytes();
  testing_support::IbftDecoded d = DecodeIbft(bytes);
  ASSERT_TRUE(d.ok) << d.error;
  // Four ports make the control structure 26 bytes long, padded to 32, so the initiator moves from
  // 72 to 48 + 32 = 80.
  EXPECT_EQ(t.Initiator(), 80u);
  ASSERT_EQ(d.records.size(), 3u);
  // Port 2 drops out without shifting its neighbours: the third record must join target d3 to the
  // address of NIC 3.
  const char* names[] = {"iqn.2026-12.test:d0", "iqn.2026-12.test:d1", "iqn.2026-12.test:d3"};
  const char* addresses[] = {"10.0.0.10", "10.0.0.11", "10.0.0.13"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d.records[i].Get("node.name"), names[i]);
    EXPECT_EQ(d.records[i].Get("iface.ipaddress"), addresses[i]);
  }
}

TEST(IbftDecodeTest, TablesThatCannotBeTrustedAreRefusedWithTheReason) {
  struct Row {
    const char* name;
    void (*mutate)(TableBuilder&);
    bool keepChecksum;  // the mutation is made after the checksum is set
    const char* reason;
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Two rows sit right at
  // an edge: with the target at 256, a length of 2049 - 256 = 1793 ends one byte past the table,
  // and a name moved to NIC + 100 = 252 shares bytes 252 and 253 with the NIC structure.
  const Row rows[] = {
      {"checksum off by one", nullptr, true, "checksum"},
      {"signature in upper case", [](TableBuilder& t) { t.At(0) = 'I'; }, false, "signature"},
      {"revision 2", [](TableBuilder& t) { t.At(8) = 2; }, false, "revision"},
      {"length beyond the bytes given", [](TableBuilder& t) { t.Put16(4, 4096); }, false, "declared length"},
      {"control structure too short for the initiator offset", [](TableBuilder& t) { t.Put16(48 + 2, 8); }, false,
       "control structure"},
      {"initiator offset past the end", [](TableBuilder& t) { t.Put16(48 + 8, 2047); }, false, "initiator structure"},
      {"NIC offset into the header", [](TableBuilder& t) { t.Put16(48 + 10, 20); }, false, "NIC structure 0"},
      {"target with the NIC's id", [](TableBuilder& t) { t.At(t.Target(0)) = 3; }, false, "target structure 0"},
      {"target length running past the table",
       [](TableBuilder& t) { t.Put16(t.Target(0) + 2, static_cast<uint16_t>(2049 - t.Target(0))); }, false,
       "target structure 0"},
      {"target name running past the table", [](TableBuilder& t) { t.Put16(t.Target(0) + 34, 300); }, false,
       "target name"},
      {"CHAP secret offset zero", [](TableBuilder& t) { t.Put16(t.Target(0) + 44, 0); }, false, "CHAP secret"},
      {"target naming a NIC that is not there", [](TableBuilder& t) { t.At(t.Target(0) + 33) = 5; }, false,
       "names NIC 5"},
      {"prefix above 32", [](TableBuilder& t) { t.At(t.Nic(0) + 22) = 33; }, false, "prefix"},
      {"target name written over the NIC structure",
       [](TableBuilder& t) { t.Put16(t.Target(0) + 36, static_cast<uint16_t>(t.Nic(0) + 100)); }, false,
       "overlap the structure"},
      {"initiator name over the header", [](TableBuilder& t) { t.Put16(t.Initiator() + 72, 40); }, false,
       "initiator name"},
      {"CHAP type 3", [](TableBuilder& t) { t.At(t.Target(0) + 32) = 3; }, false, "CHAP type"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new table for each row keeps one mutation from carrying over into the next. CHAP is on
    // because some rows change its fields.
    TableBuilder t = OnePort(1);
    if (row.mutate) row.mutate(t);
    std::vector<uint8_t> bytes = t.Bytes();
    // Raises the finished checksum by one, so the bytes add up to 1 modulo 256.
    if (row.keepChecksum) bytes[9] = static_cast<uint8_t>(bytes[9] + 1);
    testing_support::IbftDecoded d = DecodeIbft(bytes);
    EXPECT_FALSE(d.ok);
    // Matching the reason shows that the mutated field caused the refusal, not another check that
    // happened to fail first.
    EXPECT_NE(d.error.find(row.reason), std::string::npos) << d.error;
    EXPECT_TRUE(d.records.empty());
  }
  std::vector<uint8_t> good = OnePort(0).Bytes();
  // The header is 48 bytes long, so 47 cannot hold it, and 2047 stops one byte before the declared
  // length of 2048.
  EXPECT_FALSE(DecodeIbft(good.data(), 47).ok) << "shorter than a header";
  EXPECT_FALSE(DecodeIbft(good.data(), 2047).ok) << "one byte short of its length";
}

}  // namespace
