// The SCSI Command and Data-Out PDUs as built, byte for byte: flags and the
// expected length by direction, the AHS of long CDBs and bidirectional
// commands, the immediate data rule with its F bit, and payload that stays
// in the caller's buffer; the NOP-Out that answers a ping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "iscsi/IscsiConnection.h"
#include "iscsi/IscsiPdu.h"
#include "iscsi/IscsiScsi.h"
#include "lib/netbuf/PacketTestFixture.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"

namespace {

using netbuf_test::DataOf;

// No target or TCP is involved: the tests call the builders directly on a session, connection and
// task filled in by hand, then read the PDUs that come back. The tags and sequence numbers all
// differ, so a value written into the wrong header field shows up as a mismatch.
class ScsiBuildTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::memset(&session_, 0, sizeof session_);
    InitSessionState(&session_, /* ValuesOnly= */ FALSE);
    std::memset(&connection_, 0, sizeof connection_);
    connection_.Session = &session_;
    connection_.MaxRecvDataSegmentLength = 8192;
    connection_.ExpStatSN = 0x700;
    task_ = {};
    task_.ITT = 0x11;
    task_.CmdSN = 0x22;
    // The reserved tag marks the task's data as unsolicited; the burst test puts a real transfer
    // tag here to get solicited data.
    task_.TTT = ISCSI_RESERVED_TARGET_TRANSFER_TAG;
    task_.Connection = &connection_;
  }
  void TearDown() override {
    // The connection keeps its outgoing buffer between PDUs, so it has to be released here, before
    // the base fixture goes down.
    ReleaseConnectionPdus(&connection_);
    LibraryTest::TearDown();
  }
  // The packet points into cdb_ and out_, so the next call invalidates the pointers of the packet
  // before it; use one packet at a time. Direction and lengths are independent, which lets a test
  // give both lengths and see which one the builder picks.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET Packet(UINT8 direction, UINT32 cdbLength, UINT32 in, UINT32 out) {
    cdb_.assign(cdbLength, 0);
    // At most 32 bytes are asked for, so the values run from 0xC0 to 0xDF: distinct and never
    // zero, and neither a shifted byte nor zero fill can pass for CDB content.
    for (UINT32 i = 0; i < cdbLength; ++i) cdb_[i] = UINT8(0xC0 + i);
    out_.assign(out, 0x5A);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
    packet.DataDirection = direction;
    packet.Cdb = cdb_.data();
    packet.CdbLength = UINT8(cdbLength);
    packet.InTransferLength = in;
    packet.OutTransferLength = out;
    packet.OutDataBuffer = out_.empty() ? nullptr : out_.data();
    return packet;
  }
  ISCSI_SESSION_STATE session_;
  ISCSI_CONNECTION_STATE connection_;
  ISCSI_TASK task_{};
  std::vector<UINT8> cdb_;
  std::vector<UINT8> out_;
};

TEST_F(ScsiBuildTest, TheCommandHeaderFollowsTheDirectionAndTheCdb) {
  struct Row {
    const char* name;
    UINT8 direction;
    UINT32 cdbLength;
    // 0x40 is R, 0x20 is W and 0x01 is the simple task attribute, so a bidirectional command has
    // 0x61 and an unknown direction keeps the attribute alone.
    UINT8 flags;  // R, W and ATTR, F left out
    // A read takes the in length; a write and a bidirectional command take the out length, and the
    // latter's read length travels in an AHS instead.
    UINT32 expected;
    // In four-byte words. A 32-byte CDB leaves 16 bytes beyond the header, plus 4 bytes of AHS
    // header: 20 bytes, 5 words. The bidirectional 20-byte CDB needs 8 bytes for the read length
    // and 4 + 4 for the rest of the CDB: 4 words.
    UINT8 totalAhsLength;
  };
  const Row rows[] = {
      {"a read with a 10-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_READ, 10, 0x41, 4096, 0},
      {"a write with a 16-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 16, 0x21, 512, 0},
      {"a read with a 32-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_READ, 32, 0x41, 4096, 5},
      {"bidirectional with a 16-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, 16, 0x61, 512, 2},
      {"bidirectional with a 20-byte CDB", EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL, 20, 0x61, 512, 4},
      {"an unknown direction", 7, 6, 0x01, 0, 0},
  };
  // With immediate data on, the 512 bytes of a write could follow the header and upset the size
  // check below.
  session_.ImmediateData = FALSE;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet = Packet(row.direction, row.cdbLength, 4096, 512);
    const UINT8 lun[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    PACKET_BUFFER* pdu = BuildScsiCommandPdu(&packet, lun, &task_);
    ASSERT_NE(pdu, nullptr);
    const std::string bytes = DataOf(pdu);
    ASSERT_EQ(bytes.size(), ISCSI_BHS_LENGTH + row.totalAhsLength * 4u);
    const auto* command = reinterpret_cast<const ISCSI_SCSI_COMMAND*>(bytes.data());
    EXPECT_EQ(command->Opcode, ISCSI_OPCODE_SCSI_COMMAND);
    // The mask drops F, which depends on the burst settings and has a test of its own.
    EXPECT_EQ(command->Flags & 0x7F, row.flags);
    EXPECT_EQ(command->TotalAhsLength, row.totalAhsLength);
    EXPECT_EQ(std::memcmp(command->Lun, lun, 8), 0);
    EXPECT_EQ(command->InitiatorTaskTag.Get(), 0x11u);
    EXPECT_EQ(command->ExpectedDataTransferLength.Get(), row.expected);
    EXPECT_EQ(command->CmdSN.Get(), 0x22u);
    EXPECT_EQ(command->ExpStatSN.Get(), 0x700u);
    // The header has room for 16 CDB bytes. A shorter CDB must be followed by zeros, as bytes 6 to
    // 15 are for the 6-byte one.
    const UINT32 inHeader = row.cdbLength < 16 ? row.cdbLength : 16;
    EXPECT_EQ(std::memcmp(command->Cdb, cdb_.data(), inHeader), 0);
    for (UINT32 i = inHeader; i < 16; ++i) EXPECT_EQ(command->Cdb[i], 0) << "CDB byte " << i;

    const UINT8* ahs = reinterpret_cast<const UINT8*>(bytes.data()) + ISCSI_BHS_LENGTH;
    // Eight bytes in network order: length 5 (a reserved byte and the four-byte count), type 2,
    // the reserved byte, then 4096 as 00 00 10 00. The explicit size keeps the string from ending
    // at its first zero.
    if (row.direction == EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL) {
      // First: the expected read length.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(ahs), 8), std::string("\0\x05\x02\0\0\0\x10\0", 8));
      ahs += 8;
    }
    if (row.cdbLength > 16) {
      const UINT32 rest = row.cdbLength - 16;
      EXPECT_EQ(ahs[0], 0);
      // The AHS length counts the reserved byte and the CDB bytes but not the four-byte AHS header
      // as a whole: 17 for a 32-byte CDB, 5 for a 20-byte one.
      EXPECT_EQ(ahs[1], rest + 1);
      EXPECT_EQ(ahs[2], ISCSI_AHS_TYPE_EXTENDED_CDB);
      EXPECT_EQ(std::memcmp(ahs + 4, cdb_.data() + 16, rest), 0);
      for (UINT32 i = rest; i < (rest + 3) / 4 * 4; ++i) EXPECT_EQ(ahs[4 + i], 0);
    }
    PacketBufferFree(pdu);
  }
}

// The immediate length is the smallest of FirstBurstLength, the data and
// the target's segment limit; F is clear exactly when unsolicited Data-Out
// follows. The bytes are the caller's, not a copy.
TEST_F(ScsiBuildTest, ImmediateDataAndTheFinalBit) {
  struct Row {
    const char* name;
    BOOLEAN immediateData;
    BOOLEAN initialR2T;
    UINT32 firstBurst;
    UINT32 out;
    UINT32 immediate;
    // With InitialR2T off, 65536 bytes may go unsolicited in the first row; 8192 go as immediate
    // data, 57344 are still to follow, so F is clear. When the first burst is itself 8192, nothing
    // more may go unasked and F is set, though 122880 bytes remain for R2Ts. InitialR2T on sets F
    // in every row that has it.
    bool final;
  };
  const Row rows[] = {
      {"128 KiB with a 64 KiB first burst", TRUE, FALSE, 65536, 131072, 8192, false},
      {"4 KiB", TRUE, FALSE, 65536, 4096, 4096, true},
      {"4 KiB with InitialR2T", TRUE, TRUE, 65536, 4096, 4096, true},
      {"no immediate data", FALSE, FALSE, 65536, 131072, 0, false},
      {"no immediate data, InitialR2T", FALSE, TRUE, 65536, 131072, 0, true},
      {"a first burst of one segment", TRUE, FALSE, 8192, 131072, 8192, true},
      {"a first burst below the segment", TRUE, FALSE, 1024, 4096, 1024, true},
      {"an odd length", TRUE, FALSE, 65536, 1001, 1001, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_.ImmediateData = row.immediateData;
    session_.InitialR2T = row.initialR2T;
    session_.FirstBurstLength = row.firstBurst;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet = Packet(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 10, 0, row.out);
    const UINT8 lun[8] = {};
    PACKET_BUFFER* pdu = BuildScsiCommandPdu(&packet, lun, &task_);
    ASSERT_NE(pdu, nullptr);
    const auto* command = reinterpret_cast<const ISCSI_SCSI_COMMAND*>(pdu->Slices[0].DataStart);
    EXPECT_EQ(command->DataSegmentLength.Get(), row.immediate);
    EXPECT_EQ((command->Flags & ISCSI_COMMAND_FLAG_FINAL) != 0, row.final);
    // Padding counts in the total but not in DataSegmentLength: 1001 bytes are announced as 1001
    // and take up 1004.
    EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.immediate + IscsiPaddingLength(row.immediate));
    if (row.immediate != 0) {
      ASSERT_GE(pdu->SliceCount, 2u);
      EXPECT_EQ(pdu->Slices[1].DataStart, out_.data()) << "the immediate data is a copy";
      EXPECT_EQ(pdu->Slices[1].Length, row.immediate);
    }
    // The PDU refers to out_, so it is freed before the next row's Packet call refills that
    // vector.
    PacketBufferFree(pdu);
  }
}

TEST_F(ScsiBuildTest, ABurstIsCutAtTheSegmentLimitWithFOnItsLast) {
  out_.assign(20000, 0x33);
  connection_.MaxRecvDataSegmentLength = 8192;
  task_.TTT = 0x4455;
  task_.DataOffset = 100;
  task_.BurstLength = 19000;
  const UINT8 lun[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  LIST_LINK pdus;
  ListInit(&pdus);
  // The data pointer is already advanced to DataOffset; the builder uses the offset for the header
  // and does not add it to the pointer again.
  ASSERT_EQ(BuildDataOutBurst(out_.data() + 100, &task_, lun, &pdus), EFI_SUCCESS);
  // The builder moves the task past what it has cut: 100 + 19000 = 19100, with nothing of the
  // burst left.
  EXPECT_EQ(task_.DataOffset, 19100u);
  EXPECT_EQ(task_.BurstLength, 0u);
  const UINT32 lengths[] = {8192, 8192, 2616};
  UINT32 i = 0, offset = 100;
  LIST_FOR_EACH(link, &pdus) {
    SCOPED_TRACE(i);
    PACKET_BUFFER* pdu = LIST_CONTAINER(link, PACKET_BUFFER, Link);
    const auto* out = reinterpret_cast<const ISCSI_SCSI_DATA_OUT*>(pdu->Slices[0].DataStart);
    // Stops a surplus PDU from reading past the end of lengths.
    ASSERT_LT(i, 3u);
    EXPECT_EQ(out->Opcode, ISCSI_OPCODE_SCSI_DATA_OUT);
    EXPECT_EQ(out->Flags, i == 2 ? ISCSI_DATA_FLAG_FINAL : 0);
    EXPECT_EQ(out->DataSegmentLength.Get(), lengths[i]);
    EXPECT_EQ(std::memcmp(out->Lun, lun, 8), 0) << "solicited data names its LUN";
    EXPECT_EQ(out->InitiatorTaskTag.Get(), 0x11u);
    EXPECT_EQ(out->TargetTransferTag.Get(), 0x4455u);
    EXPECT_EQ(out->ExpStatSN.Get(), 0x700u);
    // DataSN counts from 0 within the burst, while BufferOffset is relative to the whole transfer:
    // 100, 8292, 16484.
    EXPECT_EQ(out->DataSN.Get(), i);
    EXPECT_EQ(out->BufferOffset.Get(), offset);
    EXPECT_EQ(pdu->Slices[1].DataStart, out_.data() + offset);
    offset += lengths[i];
    ++i;
  }
  // Without this count, a list that came out too short would pass the loop unnoticed.
  EXPECT_EQ(i, 3u);
  PacketBufferFreeList(&pdus);

  // Unsolicited data carries no LUN.
  task_.TTT = ISCSI_RESERVED_TARGET_TRANSFER_TAG;
  // The first burst left the offset at its end and the length at 0, so both are set anew. The list
  // head is reused without another ListInit, which relies on the freeing above leaving it empty.
  task_.DataOffset = 0;
  task_.BurstLength = 512;
  ASSERT_EQ(BuildDataOutBurst(out_.data(), &task_, lun, &pdus), EFI_SUCCESS);
  PACKET_BUFFER* pdu = LIST_CONTAINER(pdus.Forward, PACKET_BUFFER, Link);
  const auto* out = reinterpret_cast<const ISCSI_SCSI_DATA_OUT*>(pdu->Slices[0].DataStart);
  // The caller still passes a nonzero LUN; the zeros come from the builder, because of the
  // reserved tag.
  EXPECT_EQ(std::memcmp(out->Lun, "\0\0\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(out->Flags, ISCSI_DATA_FLAG_FINAL);
  PacketBufferFreeList(&pdus);
}

// The connection's outgoing buffer is made at its first PDU and kept; a PDU
// built while it is still held gets buffers of its own. A failure at any
// allocation of either leaves nothing.
TEST_F(ScsiBuildTest, AFailedAllocationLeavesNothing) {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet = Packet(EFI_EXT_SCSI_DATA_DIRECTION_WRITE, 32, 0, 4096);
  const UINT8 lun[8] = {};
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "connection's buffer held" : "connection's buffer free");
    // The holder occupies the connection's buffer, which forces the builds below onto the path
    // with separate allocations.
    PACKET_BUFFER* holder = held ? BuildScsiCommandPdu(&packet, lun, &task_) : nullptr;
    ASSERT_EQ(held, holder != nullptr);
    int failures = 0;
    // Fails the first allocation, then the second, and so on until nth exceeds what a build makes
    // and the build succeeds. With the buffer free, 1 and 2 fail and 3 gets through, giving two
    // failures; the limit of 20 stops a loop that would not end.
    for (std::size_t nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      ASSERT_LT(nth, 20u);
      const hosted::PlatformAccount before = platform().TakeAccount();
      platform().pool().FailAllocation(nth);
      PACKET_BUFFER* pdu = BuildScsiCommandPdu(&packet, lun, &task_);
      const bool fired = platform().pool().InjectedFailureFired();
      platform().pool().FailAllocation(0);
      if (pdu != nullptr) {
        EXPECT_FALSE(fired);
        PacketBufferFree(pdu);
        // Freeing the PDU leaves the connection's new buffer in place, so the account matches only
        // once that is released too. In the held case the buffer existed before the account was
        // taken and must stay.
        if (!held) ReleaseConnectionPdus(&connection_);
        EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
        break;
      } else {
        EXPECT_TRUE(fired);
        ++failures;
      }
      EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    }
    // The buffer and its block; or a header's buffer, block and bytes, a
    // parts record, the data's buffer and block, and the join's table,
    // buffer and block.
    EXPECT_EQ(failures, held ? 9 : 2);
    PacketBufferFree(holder);
  }
}

// The answer to a ping, byte for byte: immediate, final, the reserved task
// tag, the ping's transfer tag and LUN, the session's CmdSN as it stands
// and the connection's ExpStatSN, the ping data echoed up to the target's
// limit and padded.
TEST_F(ScsiBuildTest, TheAnswerToAPingEchoesItsTagLunAndDataWithinTheTargetsLimit) {
  struct Row {
    const char* name;
    UINT32 pingData;
    UINT32 targetLimit;
    UINT32 echoed;
  };
  const Row rows[] = {
      {"no data", 0, 8192, 0},
      {"5 bytes, padded to 8", 5, 8192, 5},
      {"more than the target takes", 100, 64, 64},
      {"a target limit of 0", 100, 0, 0},
  };
  session_.CmdSN = 0x3333;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    connection_.MaxRecvDataSegmentLength = row.targetLimit;
    std::vector<UINT8> nopIn(ISCSI_BHS_LENGTH + row.pingData, 0);
    auto* ping = reinterpret_cast<ISCSI_NOP_IN*>(nopIn.data());
    ping->Opcode = ISCSI_OPCODE_NOP_IN;
    ping->Flags = 0x80;
    ping->DataSegmentLength.Set(row.pingData);
    for (int i = 0; i < 8; ++i) ping->Lun[i] = UINT8(0xA0 + i);
    // A reserved task tag with a valid transfer tag is what makes a NOP-In a ping that wants an
    // answer.
    ping->InitiatorTaskTag.Set(ISCSI_RESERVED_TASK_TAG);
    ping->TargetTransferTag.Set(0x12345678);
    // Values start at 1, so echoed data cannot be mistaken for zero padding.
    for (UINT32 i = 0; i < row.pingData; ++i) nopIn[ISCSI_BHS_LENGTH + i] = UINT8(i + 1);
    PACKET_FRAGMENT fragment = {UINT32(nopIn.size()), nopIn.data()};
    PACKET_BUFFER* in = PacketBufferFromFragments(&fragment, 1, 0, 0, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    PACKET_BUFFER* pdu = BuildNopOutPdu(in, &connection_);
    // The ping's packet buffer goes before the answer is read, so the answer may not depend on it.
    // The bytes in nopIn live on until the row ends, for the comparisons below.
    PacketBufferFree(in);
    ASSERT_NE(pdu, nullptr);
    const std::string bytes = DataOf(pdu);
    PacketBufferFree(pdu);
    // The outer modulo turns a padding of 4 into 0: 5 bytes get 3 more, 64 get none.
    ASSERT_EQ(bytes.size(), ISCSI_BHS_LENGTH + row.echoed + ((4 - row.echoed % 4) % 4));
    const auto* out = reinterpret_cast<const ISCSI_NOP_OUT*>(bytes.data());
    // Opcode 0 for NOP-Out with the immediate bit, 0x40, set; an immediate command does not use up
    // a CmdSN.
    EXPECT_EQ(out->Opcode, 0x40);
    EXPECT_EQ(out->Flags, 0x80);
    EXPECT_EQ(out->DataSegmentLength.Get(), row.echoed);
    EXPECT_EQ(std::memcmp(out->Lun, ping->Lun, 8), 0);
    // The reserved task tag tells the target that no reply to this NOP-Out is expected.
    EXPECT_EQ(out->InitiatorTaskTag.Get(), 0xFFFFFFFFu);
    EXPECT_EQ(out->TargetTransferTag.Get(), 0x12345678u);
    EXPECT_EQ(out->CmdSN.Get(), 0x3333u);
    EXPECT_EQ(out->ExpStatSN.Get(), 0x700u);
    EXPECT_EQ(bytes.substr(ISCSI_BHS_LENGTH, row.echoed),
              std::string(reinterpret_cast<const char*>(nopIn.data()) + ISCSI_BHS_LENGTH, row.echoed));
    EXPECT_EQ(bytes.find_first_not_of('\0', ISCSI_BHS_LENGTH + row.echoed), std::string::npos) << "zero padding";
    const std::string reserved(16, '\0');
    // Bytes 32 to 47, after ExpStatSN, are reserved in a NOP-Out.
    EXPECT_EQ(bytes.substr(32, 16), reserved);
  }
}

}  // namespace
