// The wire layouts of the PDUs, byte for byte, and the padding of outgoing
// data segments.
#include "iscsi/IscsiPdu.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iscsi/IscsiPduOutgoing.h"
#include "lib/netbuf/PacketTestFixture.h"

namespace {

using netbuf_test::DataOf;
using netbuf_test::SliceLengths;

// Puts the listed values first and leaves the rest of the size bytes zero, so a row can stop at
// its last byte that matters: the login request lists 32 values and gets 16 zero bytes after them.
// The index is not checked, so the list must not be longer than size.
std::vector<UINT8> Bytes(std::initializer_list<int> values, std::size_t size) {
  std::vector<UINT8> bytes(size, 0);
  std::size_t i = 0;
  for (int v : values) bytes[i++] = UINT8(v);
  return bytes;
}

// Copies the record exactly as it lies in memory, gaps included. A gap the compiler put between
// fields would shift the later bytes or lengthen the vector, and the comparison with the expected
// bytes would fail.
template <typename T>
std::vector<UINT8> RawOf(const T& record) {
  const auto* p = reinterpret_cast<const UINT8*>(&record);
  return std::vector<UINT8>(p, p + sizeof record);
}

TEST(IscsiPduLayout, BuiltPdusAreLaidOutByteForByte) {
  // The vectors are compared whole, so a record of the wrong size fails as well as one with a
  // wrong byte.
  struct Row {
    const char* name;
    std::vector<UINT8> built;
    std::vector<UINT8> wire;
  };
  std::vector<Row> rows;

  ISCSI_LOGIN_REQUEST login = {};
  login.Opcode = ISCSI_LOGIN_REQUEST_BYTE0;
  // The transit flag is 0x80; current stage 1 in bits 2-3 and next stage 3 in bits 0-1 give 0x07,
  // so byte 1 on the wire is 0x87.
  login.Flags = ISCSI_LOGIN_FLAG_TRANSIT | IscsiLoginStages(1, 3);
  // The unpadded length goes here: 61 is 0x3D, in the last of the three length bytes 5 to 7. The
  // padding is never counted in this field.
  login.DataSegmentLength.Set(61);
  const UINT8 isid[6] = {0x80, 0x12, 0x34, 0x56, 0x78, 0x9A};
  std::memcpy(login.ISID, isid, sizeof isid);
  login.TSIH.Set(0xBEEF);
  login.InitiatorTaskTag.Set(0x01020304);
  // A two-byte field at bytes 20 and 21; the two bytes after it are reserved and must come out as
  // zero.
  login.CID.Set(0x0A0B);
  login.CmdSN.Set(0x11223344);
  login.ExpStatSN.Set(0x55667788);
  rows.push_back({"login request", RawOf(login),
                  Bytes({0x43, 0x87, 0, 0, 0, 0, 0, 0x3D, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBE, 0xEF,
                         0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                        48)});

  // A 10-byte CDB: the rest of the header's CDB field stays zero.
  ISCSI_SCSI_COMMAND command = {};
  command.Opcode = ISCSI_OPCODE_SCSI_COMMAND;
  command.Flags = ISCSI_COMMAND_FLAG_FINAL | ISCSI_COMMAND_FLAG_READ | ISCSI_COMMAND_FLAG_WRITE |
                  ISCSI_COMMAND_ATTR_SIMPLE;
  // Counted in 4-byte words, so 5 announces 20 bytes of additional headers. It has byte 4 to
  // itself, directly before the three bytes of the data segment length.
  command.TotalAhsLength = 5;
  command.DataSegmentLength.Set(0x200);
  // The LUN field covers bytes 8 to 15, so its element 1 must appear at byte 9.
  command.Lun[1] = 1;
  command.InitiatorTaskTag.Set(0xA1A2A3A4);
  command.ExpectedDataTransferLength.Set(0x1000);
  command.CmdSN.Set(7);
  command.ExpStatSN.Set(9);
  const UINT8 read10[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 0x08, 0};
  std::memcpy(command.Cdb, read10, sizeof read10);
  rows.push_back({"SCSI command", RawOf(command),
                  Bytes({0x01, 0xE1, 0, 0, 5, 0, 0x02, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                         0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0x10, 0, 0, 0, 0, 7, 0, 0, 0, 9,
                         0x28, 0, 0, 0, 0, 0x10, 0, 0, 0x08, 0},
                        48)});

  ISCSI_SCSI_DATA_OUT dataOut = {};
  dataOut.Opcode = ISCSI_OPCODE_SCSI_DATA_OUT;
  dataOut.Flags = ISCSI_DATA_FLAG_FINAL;
  // 8192 is 0x2000, which a three-byte big-endian field holds as 0, 0x20, 0.
  dataOut.DataSegmentLength.Set(8192);
  dataOut.Lun[1] = 2;
  dataOut.InitiatorTaskTag.Set(0xB1B2B3B4);
  dataOut.TargetTransferTag.Set(0xC1C2C3C4);
  // A Data-Out has no CmdSN: bytes 24 to 27 stay zero and ExpStatSN follows at byte 28, the place
  // it has in the command too.
  dataOut.ExpStatSN.Set(10);
  dataOut.DataSN.Set(3);
  // Offset 0x10000 appears as 0, 1, 0, 0 from byte 40, right after DataSN at bytes 36 to 39.
  dataOut.BufferOffset.Set(0x10000);
  rows.push_back({"SCSI Data-Out", RawOf(dataOut),
                  Bytes({0x05, 0x80, 0, 0, 0, 0, 0x20, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                         0xB1, 0xB2, 0xB3, 0xB4, 0xC1, 0xC2, 0xC3, 0xC4, 0, 0, 0, 0, 0, 0, 0, 10,
                         0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 0, 0, 0},
                        48)});

  ISCSI_BIDIRECTIONAL_READ_AHS bidi = {};
  // The AHS length leaves out its own two bytes and the type byte. Here it counts the reserved
  // byte and the four bytes of the read length: 5 of the record's 8 bytes.
  bidi.Header.AhsLength.Set(ISCSI_BIDIRECTIONAL_READ_AHS_LENGTH);
  bidi.Header.AhsType = ISCSI_AHS_TYPE_BIDIRECTIONAL_READ_LENGTH;
  bidi.ExpectedReadDataLength.Set(0x00030200);
  rows.push_back({"bidirectional read AHS", RawOf(bidi), Bytes({0, 5, 2, 0, 0, 3, 2, 0}, 8)});

  ISCSI_AHS_HEADER extended = {};
  // Only what does not fit the 16-byte CDB field of the basic header travels in the AHS: 32 - 16 =
  // 16 bytes, plus the reserved byte, gives 17.
  extended.AhsLength.Set(IscsiExtendedCdbAhsLength(32));
  extended.AhsType = ISCSI_AHS_TYPE_EXTENDED_CDB;
  rows.push_back({"extended CDB AHS header", RawOf(extended), Bytes({0, 17, 1, 0}, 4)});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.built, row.wire);
  }
}

// Every field of the received headers over a header whose byte i is i: the
// value shows both where a field sits and that it is read big-endian.
TEST(IscsiPduLayout, AcceptedPdusReadEachFieldFromItsPlace) {
  UINT8 wire[48];
  for (int i = 0; i < 48; ++i) wire[i] = UINT8(i);
  // One buffer is viewed through each header type, so a field several headers share has to give
  // one value everywhere: StatSN is 0x18191A1B in all five PDU types that list it.
  const auto& any = *reinterpret_cast<const ISCSI_BASIC_HEADER*>(wire);
  const auto& login = *reinterpret_cast<const ISCSI_LOGIN_RESPONSE*>(wire);
  const auto& dataIn = *reinterpret_cast<const ISCSI_SCSI_DATA_IN*>(wire);
  const auto& response = *reinterpret_cast<const ISCSI_SCSI_RESPONSE*>(wire);
  const auto& r2t = *reinterpret_cast<const ISCSI_R2T*>(wire);
  const auto& nopIn = *reinterpret_cast<const ISCSI_NOP_IN*>(wire);
  struct Row {
    const char* name;
    // Wide enough for the 8-, 16-, 24- and 32-bit fields alike, so one table can hold them all.
    UINT64 read;
    UINT64 expected;
  };
  // Each expected value spells out the byte offsets it came from: TSIH at bytes 14 and 15 reads
  // 0x0E0F, where a little-endian read would give 0x0F0E.
  const Row rows[] = {
      {"flags", any.Flags, 0x01},
      {"TotalAHSLength", any.TotalAhsLength, 0x04},
      {"DataSegmentLength", any.DataSegmentLength.Get(), 0x050607},
      {"Initiator Task Tag", any.InitiatorTaskTag.Get(), 0x10111213},
      {"login: Version-max", login.VersionMax, 0x02},
      {"login: Version-active", login.VersionActive, 0x03},
      {"login: ISID first", login.ISID[0], 0x08},
      {"login: ISID last", login.ISID[5], 0x0D},
      {"login: TSIH", login.TSIH.Get(), 0x0E0F},
      {"login: StatSN", login.StatSN.Get(), 0x18191A1B},
      {"login: ExpCmdSN", login.ExpCmdSN.Get(), 0x1C1D1E1F},
      {"login: MaxCmdSN", login.MaxCmdSN.Get(), 0x20212223},
      {"login: Status-Class", login.StatusClass, 0x24},
      {"login: Status-Detail", login.StatusDetail, 0x25},
      {"Data-In: Status", dataIn.Status, 0x03},
      {"Data-In: Target Transfer Tag", dataIn.TargetTransferTag.Get(), 0x14151617},
      {"Data-In: StatSN", dataIn.StatSN.Get(), 0x18191A1B},
      {"Data-In: ExpCmdSN", dataIn.ExpCmdSN.Get(), 0x1C1D1E1F},
      {"Data-In: MaxCmdSN", dataIn.MaxCmdSN.Get(), 0x20212223},
      {"Data-In: DataSN", dataIn.DataSN.Get(), 0x24252627},
      {"Data-In: Buffer Offset", dataIn.BufferOffset.Get(), 0x28292A2B},
      {"Data-In: Residual Count", dataIn.ResidualCount.Get(), 0x2C2D2E2F},
      {"response: Response", response.Response, 0x02},
      {"response: Status", response.Status, 0x03},
      {"response: StatSN", response.StatSN.Get(), 0x18191A1B},
      {"response: ExpCmdSN", response.ExpCmdSN.Get(), 0x1C1D1E1F},
      {"response: MaxCmdSN", response.MaxCmdSN.Get(), 0x20212223},
      {"response: ExpDataSN", response.ExpDataSN.Get(), 0x24252627},
      {"response: bidirectional residual", response.BidirectionalReadResidualCount.Get(), 0x28292A2B},
      {"response: Residual Count", response.ResidualCount.Get(), 0x2C2D2E2F},
      {"R2T: Target Transfer Tag", r2t.TargetTransferTag.Get(), 0x14151617},
      {"R2T: StatSN", r2t.StatSN.Get(), 0x18191A1B},
      {"R2T: R2TSN", r2t.R2TSN.Get(), 0x24252627},
      {"R2T: Buffer Offset", r2t.BufferOffset.Get(), 0x28292A2B},
      {"R2T: Desired Data Transfer Length", r2t.DesiredDataTransferLength.Get(), 0x2C2D2E2F},
      {"NOP-In: Target Transfer Tag", nopIn.TargetTransferTag.Get(), 0x14151617},
      {"NOP-In: StatSN", nopIn.StatSN.Get(), 0x18191A1B},
      {"NOP-In: ExpCmdSN", nopIn.ExpCmdSN.Get(), 0x1C1D1E1F},
      {"NOP-In: MaxCmdSN", nopIn.MaxCmdSN.Get(), 0x20212223},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.read, row.expected);
  }

  // The length is the first two bytes, 0x0012 or 18, and the sense bytes start at offset 2. Only
  // two of the announced 18 are present, so the test reads no further than the first.
  const UINT8 sense[4] = {0x00, 0x12, 0x70, 0x00};
  const auto& senseData = *reinterpret_cast<const ISCSI_SENSE_DATA*>(sense);
  EXPECT_EQ(senseData.SenseLength.Get(), 18);
  EXPECT_EQ(senseData.SenseData[0], 0x70);

  // Login flags: T and C, then the two stages.
  EXPECT_EQ(IscsiLoginCsg(0xC7), 1);
  // The low four bits of 0xC7 are 0111: the upper pair, 01, is the current stage and the lower
  // pair, 11, the next one.
  EXPECT_EQ(IscsiLoginNsg(0xC7), 3);
  EXPECT_EQ(IscsiLoginStages(0, 1), 0x01);
}

TEST(IscsiPduLayout, PaddingAndAhsSizes) {
  // The padding is what is missing to the next multiple of 4, and nothing when the length is
  // already one. 0xFFFFFF is the largest value a 24-bit length field can hold; it leaves 3 over
  // and so needs 1 byte.
  const UINT32 padding[][2] = {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 3}, {61, 3}, {0xFFFFFF, 1}};
  for (const auto& p : padding) EXPECT_EQ(IscsiPaddingLength(p[0]), p[1]) << "length " << p[0];

  // ahsLength is the CDB length less 16, plus the reserved byte, without padding. totalBytes is
  // the 4-byte AHS header plus the remaining CDB bytes rounded up to 4: a CDB of 21 leaves 5,
  // giving length 6 and 4 + 8 = 12 bytes.
  struct Row {
    UINT32 cdbLength;
    UINT16 ahsLength;
    UINT32 totalBytes;
  };
  // 32 bytes: one 20-byte AHS, so TotalAHSLength 5.
  const Row rows[] = {{17, 2, 8}, {20, 5, 8}, {21, 6, 12}, {32, 17, 20}, {260, 245, 248}};
  for (const Row& row : rows) {
    SCOPED_TRACE("CDB of " + std::to_string(row.cdbLength));
    EXPECT_EQ(IscsiExtendedCdbAhsLength(row.cdbLength), row.ahsLength);
    EXPECT_EQ(IscsiExtendedCdbAhsSize(row.cdbLength), row.totalBytes);
    // TotalAHSLength counts whole words, so a size that 4 does not divide could not be announced.
    EXPECT_EQ(IscsiExtendedCdbAhsSize(row.cdbLength) % 4, 0u);
  }
  EXPECT_EQ(IscsiExtendedCdbAhsSize(32) / 4, 5u);
  // A bidirectional command with a 16-byte CDB: TotalAHSLength 2.
  EXPECT_EQ(sizeof(ISCSI_BIDIRECTIONAL_READ_AHS) / 4, 2u);
}

using OutgoingDataTest = netbuf_test::PacketTest;

// The wrapped packet refers to the caller's memory in its first slice, and a second slice supplies
// the zero padding when there is any. The caller must therefore keep the data alive until the
// packet is freed.
TEST_F(OutgoingDataTest, CallerBytesTravelInPlaceFollowedByTheirPadding) {
  struct Row {
    UINT32 length;
    std::vector<UINT32> slices;
  };
  // 61 bytes of login text go out as 64 data bytes.
  const Row rows[] = {{61, {61, 3}}, {62, {62, 2}}, {63, {63, 1}}, {64, {64}}, {1, {1, 3}}};
  for (const Row& row : rows) {
    SCOPED_TRACE("length " + std::to_string(row.length));
    // The 8 bytes past the wrapped length are a guard: padding written behind the caller's data,
    // instead of taken from elsewhere, would change them.
    std::string data(row.length + 8, 'd');
    PACKET_BUFFER* wrapped = WrapOutgoingData(data.data(), row.length);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->TotalLength, row.length + IscsiPaddingLength(row.length));
    EXPECT_EQ(wrapped->TotalLength % 4, 0u);
    EXPECT_EQ(SliceLengths(wrapped), row.slices);
    EXPECT_EQ(wrapped->Slices[0].DataStart, reinterpret_cast<UINT8*>(data.data())) << "the caller's bytes, not a copy";
    EXPECT_EQ(DataOf(wrapped), std::string(row.length, 'd') + std::string(IscsiPaddingLength(row.length), '\0'));
    PacketBufferFree(wrapped);
    // Checked after the free, so neither wrapping nor releasing the packet may have altered the
    // caller's bytes or the guard.
    EXPECT_EQ(data, std::string(row.length + 8, 'd'));
  }
  EXPECT_EQ(pool().BadFrees(), 0u) << "neither the caller's bytes nor the zero area went to the pool";
}

TEST_F(OutgoingDataTest, WrappingWithoutMemoryGivesNullAndHoldsNothing) {
  const hosted::PlatformAccount before = platform().TakeAccount();
  std::string data(61, 'd');
  pool().FailAllocation(1, /* sticky= */ true);
  EXPECT_EQ(WrapOutgoingData(data.data(), 61), nullptr);
  // Without this check a null returned for some other reason would pass for the out-of-memory
  // case.
  EXPECT_TRUE(pool().InjectedFailureFired());
  pool().FailAllocation(0);
  // An account equal to the one taken before the call shows that the failed wrap left no
  // allocation behind.
  EXPECT_EQ(platform().TakeAccount(), before);
}

TEST_F(OutgoingDataTest, AligningADataSegmentZeroesThePaddingAtTheTail) {
  struct Row {
    const char* name;
    UINT32 textLength;
    UINT32 room;  // tail room left after header and text
    EFI_STATUS status;
    UINT32 totalAfter;
  };
  // 61 bytes need 3 of padding. With room for 2 the call fails and the packet keeps its 48 + 61 =
  // 109 bytes; with room for 3 it grows to 112.
  const Row rows[] = {
      {"61 bytes with room", 61, 3, EFI_SUCCESS, 48 + 64},
      {"61 bytes, no room", 61, 2, EFI_OUT_OF_RESOURCES, 48 + 61},
      {"a multiple of 4 needs no room", 64, 0, EFI_SUCCESS, 48 + 64},
      {"no text", 0, 0, EFI_SUCCESS, 48},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole capacity is reserved and filled, then the room is trimmed off the tail. The packet
    // ends after the text, with stale 0xAA bytes right behind it where the padding will go.
    const UINT32 capacity = 48 + row.textLength + row.room;
    PACKET_BUFFER* pdu = PacketBufferAllocate(capacity);
    ASSERT_NE(pdu, nullptr);
    // Stale bytes in the room, so zeroing is seen.
    std::memset(PacketBufferReserve(pdu, capacity, FALSE), 0xAA, capacity);
    (void)PacketBufferTrim(pdu, row.room, FALSE);
    EXPECT_EQ(AlignDataSegment(pdu, row.textLength), row.status);
    EXPECT_EQ(pdu->TotalLength, row.totalAfter);
    std::string data = DataOf(pdu);
    EXPECT_EQ(data.substr(0, 48 + row.textLength), std::string(48 + row.textLength, '\xAA'));
    // After a refusal, or when no padding is needed, both sides are empty strings; otherwise the
    // added bytes must all be zero.
    EXPECT_EQ(data.substr(48 + row.textLength), std::string(row.totalAfter - 48 - row.textLength, '\0'));
    PacketBufferFree(pdu);
  }
}

}  // namespace
