/*
 * Checks a port's two stored records at the level of bytes: their layout, the round trip, the
 * refusal of malformed values, the names they are kept under, deletion and defaults. Well-formed
 * samples are written through the functions under test. Damaged copies are seeded straight into
 * the variable store, because the write functions take whole structs and cannot produce a value of
 * the wrong size. Output records are filled with a pattern before a read that should fail, so that
 * a stray write to them shows.
 */
#include "iscsi/IscsiConfigStore.h"

#include <cstring>
#include <string>

#include "iscsi/IscsiConfigTestFixture.h"

namespace {

using iscsi_config_test::Bytes;
using iscsi_config_test::IscsiConfigTest;
using iscsi_config_test::RecordBytes;

constexpr hosted::MacBytes kMac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
// The record name that kMac gives without a VLAN: its bytes as upper-case hex pairs joined by
// dashes. The two constants must change together.
const std::u16string kPortName = u"00-1B-21-0A-BC-DE";

// Fields not set here stay zero, and the packed record has no padding, so whole samples can be
// compared byte by byte.
ISCSI_PORT_SETTINGS SampleSettings() {
  ISCSI_PORT_SETTINGS s{};
  s.PortEnabled = 1;
  s.LocalAddress = {{192, 168, 1, 10}};
  s.LocalNetmask = {{255, 255, 255, 0}};
  s.LocalGateway = {{192, 168, 1, 1}};
  std::strcpy(s.TargetIqn, "iqn.2004-05.com.example:disk");
  s.TargetIpAddress = {{192, 168, 1, 20}};
  s.TargetTcpPort.Set(3260);
  // LUN 1: the first 16-bit group is stored most significant byte first, so its low byte is at
  // index 1.
  s.BootLogicalUnit[1] = 0x01;
  const UINT8 isid[6] = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  std::memcpy(s.SessionIsid, isid, 6);
  return s;
}

// Takes the record by value, so the caller's bytes stay intact for the other cases.
Bytes WithByte(Bytes bytes, UINT8 extra) {
  bytes.push_back(extra);
  return bytes;
}

// Both secrets have 16 characters, the most a 17-byte field holds with its terminator, so a
// terminator check that stopped one byte early would refuse this sample.
ISCSI_CHAP_SETTINGS SampleChap() {
  ISCSI_CHAP_SETTINGS c{};
  c.ChapMode = ISCSI_CHAP_MUTUAL;
  std::strcpy(c.InitiatorChapName, "initiator");
  std::strcpy(c.InitiatorChapSecret, "0123456789abcdef");
  std::strcpy(c.TargetChapName, "target");
  std::strcpy(c.TargetChapSecret, "fedcba9876543210");
  return c;
}

// Looks at raw offsets instead of reading back through the struct: a layout change that writing
// and reading share would pass a round trip but fail here.
TEST_F(IscsiConfigTest, ThePortIsStoredLittleEndianAtItsOddOffset) {
  ISCSI_PORT_SETTINGS s = SampleSettings();
  ASSERT_EQ(WritePortSettings(kPortName.c_str(), &s), EFI_SUCCESS);
  auto stored = Store().Find(kPortName, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID);
  ASSERT_TRUE(stored.has_value());
  // Non-volatile plus boot-service access, with no runtime access.
  EXPECT_EQ(stored->attributes, 3u);
  ASSERT_EQ(stored->data.size(), 259u);
  // 3260 is 0x0CBC, so the low byte 0xBC comes first, at 243, and 0x0C follows at 244.
  EXPECT_EQ(stored->data[243], 0xBC);
  EXPECT_EQ(stored->data[244], 0x0C);
  EXPECT_EQ(stored->data[0], 1);  // PortEnabled
  EXPECT_EQ(Bytes(&stored->data[2], &stored->data[6]), (Bytes{192, 168, 1, 10}));  // network order
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&stored->data[15])), "iqn.2004-05.com.example:disk");
  EXPECT_EQ(stored->data[246], 0x01);  // second byte of the LUN
  // The ISID's last byte, at offset 258, is also the last byte of the 259-byte record.
  EXPECT_EQ(stored->data[253 + 5], 0xDE);
}

TEST_F(IscsiConfigTest, BothRecordsComeBackWholeAfterARestart) {
  ISCSI_PORT_SETTINGS s = SampleSettings();
  ISCSI_CHAP_SETTINGS c = SampleChap();
  ASSERT_EQ(WritePortSettings(kPortName.c_str(), &s), EFI_SUCCESS);
  ASSERT_EQ(WriteChapSettings(kPortName.c_str(), &c), EFI_SUCCESS);
  EXPECT_EQ(Store().Find(kPortName, ISCSI_CHAP_VARIABLE_GUID)->attributes, 3u);

  Restart();
  // Fresh zeroed records, so the sample's bytes can only have come from the store.
  ISCSI_PORT_SETTINGS s2{};
  ISCSI_CHAP_SETTINGS c2{};
  ASSERT_EQ(ReadPortSettings(kPortName.c_str(), &s2), EFI_SUCCESS);
  ASSERT_EQ(ReadChapSettings(kPortName.c_str(), &c2), EFI_SUCCESS);
  EXPECT_EQ(RecordBytes(s2), RecordBytes(s));
  EXPECT_EQ(RecordBytes(c2), RecordBytes(c));
  EXPECT_EQ(s2.TargetTcpPort.Get(), 3260);
}

TEST_F(IscsiConfigTest, APortNeverSavedHasNoRecordsAndTheOutputStaysAsItWas) {
  ISCSI_PORT_SETTINGS s;
  ISCSI_CHAP_SETTINGS c;
  // 0xA5 differs from both zero and the sample's text, so clearing the output shows up as well as
  // copying into it.
  std::memset(&s, 0xA5, sizeof s);
  std::memset(&c, 0xA5, sizeof c);
  EXPECT_EQ(ReadPortSettings(kPortName.c_str(), &s), EFI_NOT_FOUND);
  EXPECT_EQ(ReadChapSettings(kPortName.c_str(), &c), EFI_NOT_FOUND);
  EXPECT_EQ(RecordBytes(s), Bytes(sizeof s, 0xA5));
  EXPECT_EQ(RecordBytes(c), Bytes(sizeof c, 0xA5));
}

// Whatever is stored under a port's name that is not one of its records is
// refused whole: nothing of it reaches the caller's record.
TEST_F(IscsiConfigTest, AStoredValueThatIsNotARecordIsRefusedWithoutTouchingTheOutput) {
  // The chap flag picks both the vendor GUID the bytes are seeded under and the function that
  // reads them.
  struct Case {
    const char* name;
    bool chap;
    Bytes bytes;
  };
  Bytes settings = RecordBytes(SampleSettings());
  Bytes chap = RecordBytes(SampleChap());
  // ChapMode is the record's first byte, hence offset 0.
  auto WithMode = [](Bytes record, UINT8 mode) {
    record.at(0) = mode;
    return record;
  };
  // Overwrites the whole width, because a single zero left inside the field would still terminate
  // it. An offset past the record makes at() throw rather than corrupt memory.
  auto mutate = [](const Bytes& record, UINTN offset, UINTN width) {
    Bytes b = record;
    for (UINTN i = offset; i < offset + width; ++i) b.at(i) = 'a';
    return b;
  };
  // The offsets and widths repeat the record layout: 15 and 224 are TargetIqn, while 1 and 127,
  // 128 and 17, 145 and 127, 272 and 17 are the four CHAP texts. Apart from the one-byte value,
  // each row spoils a single property of a good record, so the refusal can be traced to it. Mode 3
  // is the first value past ISCSI_CHAP_MUTUAL.
  const Case cases[] = {
      {"settings one byte short", false, Bytes(settings.begin(), settings.end() - 1)},
      {"settings one byte long", false, WithByte(settings, 0)},
      {"settings of one byte", false, Bytes{1}},
      {"target name without terminator", false, mutate(settings, 15, 224)},
      {"CHAP one byte short", true, Bytes(chap.begin(), chap.end() - 1)},
      {"CHAP one byte long", true, WithByte(chap, 0)},
      {"initiator CHAP name without terminator", true, mutate(chap, 1, 127)},
      {"initiator secret without terminator", true, mutate(chap, 128, 17)},
      {"target CHAP name without terminator", true, mutate(chap, 145, 127)},
      {"target secret without terminator", true, mutate(chap, 272, 17)},
      {"CHAP mode 3", true, WithMode(chap, 3)},
      {"CHAP mode 0x80", true, WithMode(chap, 0x80)},
      {"CHAP mode 0xFF", true, WithMode(chap, 0xFF)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Seed(kPortName, row.chap ? ISCSI_CHAP_VARIABLE_GUID : EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, row.bytes);
    ISCSI_PORT_SETTINGS s;
    ISCSI_CHAP_SETTINGS c;
    std::memset(&s, 0xA5, sizeof s);
    std::memset(&c, 0xA5, sizeof c);
    EFI_STATUS status = row.chap ? ReadChapSettings(kPortName.c_str(), &c) : ReadPortSettings(kPortName.c_str(), &s);
    EXPECT_EQ(status, EFI_COMPROMISED_DATA);
    // Only one of the two records was passed to a read in this row; the other keeps its pattern
    // regardless.
    EXPECT_EQ(RecordBytes(s), Bytes(sizeof s, 0xA5));
    EXPECT_EQ(RecordBytes(c), Bytes(sizeof c, 0xA5));
  }
}

TEST_F(IscsiConfigTest, ANicAndItsVlanDeviceHaveRecordsOfTheirOwn) {
  hosted::NetworkPort& port = MakePort({.macAddress = kMac});
  ASSERT_EQ(port.AddVlanDevice(100), EFI_SUCCESS);
  CHAR16 nicName[PORT_NAME_UNITS];
  CHAR16 vlanName[PORT_NAME_UNITS];
  ASSERT_EQ(PortVariableNameOfHandle(port.Handle(), nicName), EFI_SUCCESS);
  ASSERT_EQ(PortVariableNameOfHandle(port.FindVlanDevice(100)->Handle(), vlanName), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(nicName), kPortName);
  // VLAN id 100 is 0x0064, added after a backslash as four hex digits.
  EXPECT_EQ(std::u16string(vlanName), kPortName + u"\\0064");

  ISCSI_PORT_SETTINGS nic = SampleSettings();
  ISCSI_PORT_SETTINGS vlan = SampleSettings();
  // Two fields differ from the NIC's record, so a mix-up of the two names would show in the
  // comparisons below.
  vlan.PortEnabled = 0;
  vlan.TargetTcpPort.Set(3261);
  ASSERT_EQ(WritePortSettings(nicName, &nic), EFI_SUCCESS);
  ASSERT_EQ(WritePortSettings(vlanName, &vlan), EFI_SUCCESS);
  ISCSI_PORT_SETTINGS read{};
  ASSERT_EQ(ReadPortSettings(vlanName, &read), EFI_SUCCESS);
  EXPECT_EQ(RecordBytes(read), RecordBytes(vlan));
  // Read after the VLAN record was written, which shows that the second write did not replace the
  // first.
  ASSERT_EQ(ReadPortSettings(nicName, &read), EFI_SUCCESS);
  EXPECT_EQ(RecordBytes(read), RecordBytes(nic));
}

TEST_F(IscsiConfigTest, DeletingAPortTakesBothItsRecordsAndNoOtherPorts) {
  // Differs from kPortName in its last digit only, so a deletion that matched just part of the
  // name would be caught.
  const std::u16string other = u"00-1B-21-0A-BC-DF";
  ISCSI_PORT_SETTINGS s = SampleSettings();
  ISCSI_CHAP_SETTINGS c = SampleChap();
  for (const std::u16string& name : {kPortName, other}) {
    ASSERT_EQ(WritePortSettings(name.c_str(), &s), EFI_SUCCESS);
    ASSERT_EQ(WriteChapSettings(name.c_str(), &c), EFI_SUCCESS);
  }
  DeletePortRecords(kPortName.c_str());
  EXPECT_FALSE(Exists(kPortName, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
  EXPECT_FALSE(Exists(kPortName, ISCSI_CHAP_VARIABLE_GUID));
  EXPECT_TRUE(Exists(other, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID));
  EXPECT_TRUE(Exists(other, ISCSI_CHAP_VARIABLE_GUID));
  DeletePortRecords(kPortName.c_str());  // nothing left to delete
  // The two records left are the other port's settings and CHAP records, which the repeated
  // deletion did not disturb.
  EXPECT_EQ(Store().Count(), 2u);
}

TEST_F(IscsiConfigTest, TheDefaultIsidIsTheAddressWithTheTypeBitsCleared) {
  struct Case {
    const char* name;
    Bytes mac;
    Bytes isid;
  };
  // The mask 0x3F clears the top two bits of the first byte only: 0xC2 becomes 0x02, 0xFF becomes
  // 0x3F and 0x40 becomes 0x00. The eight-byte address loses its last two bytes. The three-byte
  // one must end in zeros; 0xEE there would mean that bytes past the given size were copied.
  const Case cases[] = {
      {"local address", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"type bits set", {0xC2, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"longer address", {0xFF, 1, 2, 3, 4, 5, 6, 7}, {0x3F, 1, 2, 3, 4, 5}},
      {"shorter address", {0x40, 0xAA, 0xBB}, {0x00, 0xAA, 0xBB, 0, 0, 0}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EFI_MAC_ADDRESS mac;
    std::memset(&mac, 0xEE, sizeof mac);  // bytes past the size carry no meaning
    std::memcpy(mac.Addr, row.mac.data(), row.mac.size());
    ISCSI_PORT_SETTINGS s;
    std::memset(&s, 0xA5, sizeof s);
    DefaultPortSettings(&mac, row.mac.size(), &s);
    EXPECT_EQ(Bytes(s.SessionIsid, s.SessionIsid + 6), row.isid);
    Bytes rest = RecordBytes(s);
    // SessionIsid starts at 253 and is the last field, so the cut leaves exactly the bytes that
    // must be zero.
    rest.resize(253);
    EXPECT_EQ(rest, Bytes(253, 0));
  }
  // Starts from a filled sample, so the zeros can only come from DefaultChapSettings.
  ISCSI_CHAP_SETTINGS c = SampleChap();
  DefaultChapSettings(&c);
  EXPECT_EQ(RecordBytes(c), Bytes(sizeof c, 0));
}

}  // namespace
