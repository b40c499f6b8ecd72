// Commands over a session logged in to the project's test target: writes
// and reads under each shape the negotiation can give, payload that never
// leaves the caller's buffers, status, residuals and sense, and what the
// command path does with each fault a target can commit.
#include "iscsi/IscsiScsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iscsi/IscsiScsiTestFixture.h"
#include "testing/Tcp4Interposer.h"

namespace {

using engine_test::EngineTest;
using engine_test::Pattern;
using engine_test::Request;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::kSecond;
using hosted::testing::PduEvent;
using hosted::testing::PduRecord;
using hosted::testing::TargetPdu;
namespace op = hosted::testing::iscsi_op;
namespace field = hosted::testing::iscsi_field;

using engine_test::ScsiTest;
// Block 8 is byte 4096 of the disk at 512 bytes a block, the place DiskBytes starts from for this
// block number.
constexpr UINT32 kLba = engine_test::kScsiTestLba;

// The negotiated shapes of a write: immediate data up to the target's
// segment limit, unsolicited Data-Out up to FirstBurstLength, the rest
// only in answer to R2Ts, every PDU within MaxRecvDataSegmentLength.
TEST_F(ScsiTest, WritesAndReadsRoundTripUnderEveryNegotiatedShape) {
  // Each row gives the negotiated limits first and then the split of the write that must follow
  // from them.
  struct Row {
    const char* name;
    bool immediateData;
    bool initialR2T;
    UINT32 firstBurst;
    UINT32 maxRecv;
    UINT32 bytes;
    // With immediate data agreed this is the smallest of the write, the segment limit and the
    // first burst, otherwise 0. A 131072-byte write with a limit of 8192 puts 8192 bytes in the
    // command.
    UINT32 immediate;    // bytes in the command
    // What FirstBurstLength leaves after the immediate data, cut by the segment limit and rounded
    // up; 0 when InitialR2T holds. For 20480 bytes at a limit of 1000, 19480 remain after the
    // command: 19 full PDUs and one of 480 bytes, so 20.
    UINT32 unsolicited;  // Data-Out PDUs with the reserved transfer tag
  };
  const Row rows[] = {
      {"one block, immediate", true, false, 65536, 8192, 512, 512, 0},
      {"128 KiB: 8 KiB immediate, 7 unsolicited, the rest solicited", true, false, 65536, 8192, 131072, 8192, 7},
      {"128 KiB without immediate data: 8 unsolicited", false, false, 65536, 8192, 131072, 0, 8},
      {"4 KiB with InitialR2T and immediate data", true, true, 65536, 8192, 4096, 4096, 0},
      {"64 KiB solicited only", false, true, 65536, 8192, 65536, 0, 0},
      {"1 MiB in 512-byte segments", true, false, 4096, 512, 1048576, 512, 7},
      {"an odd limit of 1000 bytes", true, false, 65536, 1000, 20480, 1000, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.immediateData = row.immediateData;
    config.initialR2T = row.initialR2T;
    config.firstBurstLength = row.firstBurst;
    config.maxRecvDataSegmentLength = row.maxRecv;
    auto& target = LoggedIn(config);
    const std::vector<UINT8> data = Pattern(row.bytes, UINT8(row.bytes >> 9));
    Request write = Request::Write(kLba, data);
    ASSERT_EQ(Run(write), EFI_SUCCESS);
    EXPECT_EQ(write.packet.TargetStatus, 0);
    EXPECT_EQ(DiskBytes(kLba, data.size()), data);

    auto commands = target.Received(op::kScsiCommand);
    // Stops the test here on a mismatch, because the next lines index the first command.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].dataLength, row.immediate);
    // The F bit of the SCSI Command tells the target that no unsolicited Data-Out follows. It must
    // be clear as soon as one does, or the target would answer with an R2T for data already on its
    // way.
    const bool final = (commands[0].flags & 0x80) != 0;
    EXPECT_EQ(final, row.unsolicited == 0);
    // Unsolicited data continues where the immediate data ended, so the first Data-Out of the 8
    // KiB immediate row must start at offset 8192 and not at 0.
    UINT32 offset = row.immediate;
    UINT32 dataSN = 0;
    std::size_t unsolicited = 0;
    for (const PduRecord& out : target.Received(op::kDataOut)) {
      EXPECT_LE(out.dataLength, row.maxRecv);
      // Solicited PDUs have been held to the segment limit above, but leave the running checks
      // here: each R2T starts a sequence with its own DataSN from 0.
      if (out.Get32(field::kTargetTransferTag) != 0xFFFFFFFF) continue;
      ++unsolicited;
      EXPECT_EQ(out.Get32(field::kBufferOffset), offset);
      EXPECT_EQ(out.Get32(field::kDataSN), dataSN++);
      offset += out.dataLength;
    }
    EXPECT_EQ(unsolicited, row.unsolicited);
    // The whole unsolicited part, immediate data included, stays within the first burst: 8192 + 7
    // * 8192 = 65536 in the second row.
    EXPECT_LE(offset, std::max(row.firstBurst, row.immediate));

    Request read = Request::Read(kLba, row.bytes);
    ASSERT_EQ(Run(read), EFI_SUCCESS);
    EXPECT_EQ(read.packet.InTransferLength, row.bytes);
    EXPECT_EQ(read.in, data);
    ExpectNoViolation();
    EXPECT_EQ(target.LoginsCompleted(), 1);
    // Teardown has to come before the new start values, since InitSessionState with ValuesOnly
    // FALSE sets Connection to null and the old connection could no longer be reached through the
    // session.
    TearDownSession(&Session());
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// The fragments a TCP4 interposer is handed, to show where payload travels
// from and lands in.
struct FragmentLog {
  // Addresses and lengths only, not the bytes. They mean something only while the buffer they are
  // compared with is alive and has not moved.
  std::vector<std::pair<const UINT8*, UINT32>> sent;
  std::vector<std::pair<const UINT8*, UINT32>> received;

  // The callbacks hold a pointer to this log, so it must stay alive and in place for as long as
  // the interposer can call them.
  void Watch(hosted::testing::Tcp4Interposer& tcp) {
    tcp.onTransmit = [this](const EFI_TCP4_TRANSMIT_DATA& tx) {
      // One transmit can carry several fragments, such as a header and the caller's payload, and
      // each has an address of its own to record.
      for (UINT32 i = 0; i < tx.FragmentCount; ++i)
        sent.emplace_back(static_cast<const UINT8*>(tx.FragmentTable[i].FragmentBuffer),
                          tx.FragmentTable[i].FragmentLength);
    };
    tcp.onReceive = [this](const EFI_TCP4_RECEIVE_DATA& rx) {
      for (UINT32 i = 0; i < rx.FragmentCount; ++i)
        received.emplace_back(static_cast<const UINT8*>(rx.FragmentTable[i].FragmentBuffer),
                              rx.FragmentTable[i].FragmentLength);
    };
  }
  // The bytes of [start, start + n) that fragments lying wholly inside it
  // cover, each byte once: a receive that completes in part is asked again
  // for the rest, over the same bytes.
  static std::size_t BytesWithin(const std::vector<std::pair<const UINT8*, UINT32>>& list, const UINT8* start,
                                 std::size_t n) {
    // One flag per byte instead of a sum of lengths: fragments covering 0 to 100 and then 40 to
    // 100 count as 100 bytes, not 160.
    std::vector<bool> covered(n, false);
    // A fragment that reaches beyond either end counts for nothing, so a transfer through some
    // larger buffer that happens to overlap the range cannot pass as payload in place.
    for (const auto& [p, length] : list)
      if (p >= start && p + length <= start + n) std::fill_n(covered.begin() + (p - start), length, true);
    return std::size_t(std::count(covered.begin(), covered.end(), true));
  }
};

// Compares the addresses given to TCP with the request's own vectors. Equal contents would not be
// enough, because a copy has the same bytes.
TEST_F(ScsiTest, PayloadTravelsFromAndLandsInTheCallersBuffersWithoutACopy) {
  IscsiTargetConfig config;
  // Of the 65536 bytes written, at most 16384 may go unasked, which leaves at least 49152 to be
  // sent in answer to R2Ts.
  config.firstBurstLength = 16384;
  auto& target = LoggedIn(config);
  ISCSI_TCP_LINK& link = Connection()->Transport;
  hosted::testing::Tcp4Interposer tcp;
  FragmentLog recorder;
  recorder.Watch(tcp);
  // Wrapped after the login, so the log holds the fragments of the commands and none of the
  // login's.
  tcp.Wrap(&link.Tcp4);

  // Immediate data, an unsolicited burst and an R2T-solicited one.
  const std::vector<UINT8> data = Pattern(65536, 3);
  Request write = Request::Write(kLba, data);
  ASSERT_EQ(Run(write), EFI_SUCCESS);
  // Full coverage means that every payload byte was handed to TCP from the caller's vector. One
  // segment sent from a copy would leave a hole of its size.
  EXPECT_EQ(recorder.BytesWithin(recorder.sent, write.out.data(), write.out.size()), data.size());
  EXPECT_FALSE(target.Received(op::kR2T).empty() && target.Sent(op::kR2T).empty());

  // The write's received headers lay in pool blocks that are free again, and
  // the read's buffer may now sit where they were.
  recorder.received.clear();
  Request read = Request::Read(kLba, 65536);
  ASSERT_EQ(Run(read), EFI_SUCCESS);
  EXPECT_EQ(read.in, data);
  EXPECT_EQ(recorder.BytesWithin(recorder.received, read.in.data(), read.in.size()), data.size());
  // The interposer and the log are locals of this test while the link belongs to the connection,
  // so the link must stop calling them before they go out of scope.
  tcp.Unwrap();
  ExpectNoViolation();
}

// Status, residuals and sense as the packet carries them back.
TEST_F(ScsiTest, StatusResidualsAndSenseArriveInThePacket) {
  // The lambdas in the table hold this by reference, so it has to be declared before the rows and
  // outlive them.
  const std::vector<UINT8> sense18 = Pattern(18, 0x70);
  struct Row {
    const char* name;
    bool write;
    UINT8 senseRoom;
    UINT8 opcode;
    std::function<void(PduEvent&)> apply;
    EFI_STATUS status;
    std::function<void(const Request&)> check;
  };
  const Row rows[] = {
      {"an underflow in the final Data-In", false, 96, op::kDataIn,
       [](PduEvent& e) {
         // 0x02 is the U bit and gives the residual count its meaning: 512 of the 4096 bytes were
         // not transferred, so the packet must report 4096 - 512 = 3584.
         e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x02));
         e.pdu.Set32(field::kResidualCount, 512);
       },
       EFI_SUCCESS,
       [](const Request& r) {
         EXPECT_EQ(r.packet.InTransferLength, 3584u);
         EXPECT_EQ(r.packet.SenseDataLength, 0);
       }},
      {"iSCSI Response 1", true, 96, op::kScsiResponse, [](PduEvent& e) { e.pdu.header[2] = 1; }, EFI_SUCCESS,
       [](const Request& r) { EXPECT_EQ(r.packet.HostAdapterStatus, 1); }},
      {"CHECK CONDITION with 18 sense bytes", true, 96, op::kScsiResponse,
       [&sense18](PduEvent& e) { e.pdu.SetSense(2, sense18); }, EFI_SUCCESS,
       [&sense18](const Request& r) {
         EXPECT_EQ(r.packet.TargetStatus, 2);
         ASSERT_EQ(r.packet.SenseDataLength, 18);
         EXPECT_EQ(std::vector<UINT8>(r.sense.begin(), r.sense.begin() + 18), sense18);
         // The first byte after the 18 copied ones still has its fill value: the rest of the
         // caller's buffer is left as it was.
         EXPECT_EQ(r.sense[18], 0xEE);
       }},
      {"18 sense bytes into 8", true, 8, op::kScsiResponse, [&sense18](PduEvent& e) { e.pdu.SetSense(2, sense18); },
       EFI_SUCCESS,
       [&sense18](const Request& r) {
         // The length reports what was stored, not the 18 bytes the target sent, so a caller never
         // reads past its own room.
         ASSERT_EQ(r.packet.SenseDataLength, 8);
         EXPECT_EQ(std::vector<UINT8>(r.sense.begin(), r.sense.begin() + 8),
                   std::vector<UINT8>(sense18.begin(), sense18.begin() + 8));
       }},
      {"a sense length beyond the segment", true, 96, op::kScsiResponse,
       [&sense18](PduEvent& e) { e.pdu.SetSense(2, sense18, 200); }, EFI_SUCCESS,
       [](const Request& r) { EXPECT_EQ(r.packet.SenseDataLength, 18); }},
      {"an underflow on a write", true, 96, op::kScsiResponse,
       [](PduEvent& e) {
         e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x02));
         // 4096 - 1024 = 3072 bytes is what the packet must report as written, although the
         // command completes with EFI_SUCCESS.
         e.pdu.Set32(field::kResidualCount, 1024);
       },
       EFI_SUCCESS, [](const Request& r) { EXPECT_EQ(r.packet.OutTransferLength, 3072u); }},
      {"an overflow holds the larger amount", false, 96, op::kDataIn,
       [](PduEvent& e) {
         // 0x04 is the O bit: the target had 100 bytes more than the 4096 asked for, so the packet
         // reports 4196. After EFI_BAD_BUFFER_SIZE this is the size needed, not the number of
         // bytes placed in the buffer.
         e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x04));
         e.pdu.Set32(field::kResidualCount, 100);
       },
       EFI_BAD_BUFFER_SIZE, [](const Request& r) { EXPECT_EQ(r.packet.InTransferLength, 4196u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& target = LoggedIn();
    target.OnSent(row.opcode, 1, row.apply);
    Request request = row.write ? Request::Write(kLba, Pattern(4096, 1)) : Request::Read(kLba, 4096);
    request.sense.assign(row.senseRoom, 0xEE);
    // The buffer is 96 bytes long in every row, whatever room the packet states. The row with room
    // for 8 therefore tests the stated length and not the size of the vector.
    request.sense.resize(96, 0xEE);
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet = request.Packet();
    packet->SenseDataLength = row.senseRoom;
    // The temporary LUN vector lives until the end of the full expression, so its pointer holds
    // for the whole call.
    EXPECT_EQ(RunScsiRequest(port_, nullptr, std::vector<UINT8>(8, 0).data(), packet), row.status);
    row.check(request);
    TearDownSession(&Session());
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// Every fault a target can commit during a command: the status it gives,
// and whether the session was logged in again (everything but what the
// protocol allows: a repeated sequence number too, since the rest of the
// task is still in the stream).
TEST_F(ScsiTest, EachTargetFaultDuringACommandHasItsStatusAndRelogin) {
  // Pairs an opcode with the change to make to that PDU. The occurrence is not part of the pair:
  // the loop below installs each rule for the first one.
  auto nth = [](UINT8 opcode, std::function<void(PduEvent&)> apply) {
    return std::make_pair(opcode, std::move(apply));
  };
  struct Row {
    const char* name;
    bool write;
    std::pair<UINT8, std::function<void(PduEvent&)>> rule;
    EFI_STATUS status;
    // Whether a second login is expected. It is false just for the rows in which the command
    // succeeds.
    bool relogin;
  };
  const std::vector<Row> rows = {
      {"a Reject in place of the response", true, nth(op::kScsiResponse, [](PduEvent& e) { e.pdu = e.Reject(); }),
       EFI_PROTOCOL_ERROR, true},
      {"an Asynchronous Message asking to renegotiate mid-command", false,
       nth(op::kDataIn, [](PduEvent& e) { e.before.push_back(e.AsyncMessage(4)); }), EFI_PROTOCOL_ERROR, true},
      {"a Text Response mid-command", false,
       nth(op::kDataIn, [](PduEvent& e) { e.before.push_back(e.TextResponse("X=1")); }), EFI_PROTOCOL_ERROR, true},
      {"a response with another task tag", true,
       nth(op::kScsiResponse, [](PduEvent& e) { e.pdu.Set32(16, e.pdu.Get32(16) + 1); }), EFI_PROTOCOL_ERROR, true},
      {"a StatSN gap", true, nth(op::kScsiResponse, [](PduEvent& e) { e.pdu.Set32(24, e.pdu.Get32(24) + 3); }),
       EFI_PROTOCOL_ERROR, true},
      {"a repeated StatSN", true, nth(op::kScsiResponse, [](PduEvent& e) { e.pdu.Set32(24, e.pdu.Get32(24) - 1); }),
       EFI_NOT_READY, true},
      {"a repeated DataSN", false, nth(op::kDataIn, [](PduEvent& e) { e.pdu.Set32(36, e.pdu.Get32(36) - 1); }),
       EFI_NOT_READY, true},
      {"a DataSN gap", false, nth(op::kDataIn, [](PduEvent& e) { e.pdu.Set32(36, e.pdu.Get32(36) + 1); }),
       EFI_PROTOCOL_ERROR, true},
      {"O and U together", false, nth(op::kDataIn, [](PduEvent& e) { e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x06)); }),
       EFI_PROTOCOL_ERROR, true},
      {"an underflow larger than the read", false,
       nth(op::kDataIn,
           [](PduEvent& e) {
             e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x02));
             // An underflow of 8192 on a read of 4096 would make the transferred length negative,
             // which wraps to a huge number in unsigned arithmetic.
             e.pdu.Set32(field::kResidualCount, 8192);
           }),
       EFI_PROTOCOL_ERROR, true},
      {"status without F", false, nth(op::kDataIn, [](PduEvent& e) { e.pdu.SetFlags(UINT8(e.pdu.Flags() & ~0x80)); }),
       EFI_PROTOCOL_ERROR, true},
      {"Data-In past the buffer", false, nth(op::kDataIn, [](PduEvent& e) { e.pdu.Set32(field::kBufferOffset, 512); }),
       EFI_PROTOCOL_ERROR, true},
      {"an R2T past the end of the data", true,
       nth(op::kR2T, [](PduEvent& e) { e.pdu.Set32(field::kDesiredLength, e.pdu.Get32(field::kDesiredLength) + 512); }),
       EFI_PROTOCOL_ERROR, true},
      {"an R2T for 0 bytes", true, nth(op::kR2T, [](PduEvent& e) { e.pdu.Set32(field::kDesiredLength, 0); }),
       EFI_PROTOCOL_ERROR, true},
      {"an R2T with an offset that wraps", true,
       nth(op::kR2T, [](PduEvent& e) { e.pdu.Set32(field::kBufferOffset, 0xFFFFFF00u); }), EFI_PROTOCOL_ERROR, true},
      {"an R2T that moves StatSN", true,
       nth(op::kR2T, [](PduEvent& e) { e.pdu.Set32(24, e.pdu.Get32(24) + 1); }), EFI_PROTOCOL_ERROR, true},
      {"the target's own NOP-In", false, nth(op::kDataIn, [](PduEvent& e) { e.before.push_back(e.NopIn()); }),
       EFI_SUCCESS, false},
      {"a NOP-In with a StatSN of its own", false,
       nth(op::kDataIn,
           [](PduEvent& e) {
             TargetPdu nop = e.NopIn();
             // The NOP-In of the previous row passes. This one differs by a StatSN one higher, and
             // that alone ends the command and the connection.
             nop.Set32(24, nop.Get32(24) + 1);
             e.before.push_back(nop);
           }),
       EFI_PROTOCOL_ERROR, true},
      {"a vendor PDU", false,
       nth(op::kDataIn,
           [](PduEvent& e) {
             TargetPdu vendor;
             vendor.header[0] = 0x3c;
             // Three bytes are padded to four on the wire. The initiator must skip data and
             // padding, or it would take the leftover for the start of the Data-In header.
             vendor.data = {1, 2, 3};
             e.before.push_back(vendor);
           }),
       EFI_SUCCESS, false},
      {"sense longer than the initiator takes", true,
       nth(op::kScsiResponse, [](PduEvent& e) { e.pdu.announcedLength = 70000; }), EFI_PROTOCOL_ERROR, true},
      {"a reset in the middle of the Data-In", false,
       nth(op::kDataIn,
           [](PduEvent& e) {
             e.action = PduEvent::Action::ResetMidPdu;
             e.cutAt = 60;
           }),
       EFI_CONNECTION_RESET, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    // Without immediate or unsolicited data the whole write waits for an R2T, so the rows that
    // alter an R2T have one to alter.
    if (row.write) {
      config.initialR2T = true;
      config.immediateData = false;
    }
    auto& target = LoggedIn(config);
    target.OnSent(row.rule.first, 1, row.rule.second);
    Request request = row.write ? Request::Write(kLba, Pattern(4096, 1)) : Request::Read(kLba, 4096);
    EXPECT_EQ(Run(request), row.status);
    // The count includes the login made by LoggedIn, so 2 means exactly one re-login.
    EXPECT_EQ(target.LoginsCompleted(), row.relogin ? 2 : 1);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
    // The task slot must be released on failure too, since the session has a single one for all
    // its requests.
    EXPECT_FALSE(Session().TaskActive);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// Twice the packet's time-out for each PDU; the re-login follows.
TEST_F(ScsiTest, ATargetSilentMidCommandTimesOutAfterTwiceThePacketTimeout) {
  auto& target = LoggedIn();
  target.OnSent(op::kDataIn, 1, [](PduEvent& e) { e.action = PduEvent::Action::Silence; });
  Request read = Request::Read(kLba, 4096, /* timeout= */ kSecond);
  // Taken before the command, because the re-login starts the session's negotiated values afresh.
  const UINT64 recoveryWait = RecoveryWaitSeconds(&Session()) * kSecond;
  const UINT64 start = Now();
  EXPECT_EQ(Run(read), EFI_TIMEOUT);
  // With a packet time-out of 1 s the silence must cost 2 s on top of the recovery wait. A single
  // time-out would miss this bound, and three would miss the next one.
  EXPECT_GE(Now() - start, 2 * kSecond + recoveryWait);
  EXPECT_LT(Now() - start, 3 * kSecond + recoveryWait);
  EXPECT_EQ(target.LoginsCompleted(), 2);
}

// A window of 0 means MaxCmdSN is ExpCmdSN - 1. With ExpCmdSN 1 that is 0, and CmdSN 1 is serially
// greater, so the command may not go.
TEST_F(ScsiTest, AClosedCommandWindowSendsNothingAndKeepsTheSession) {
  IscsiTargetConfig config;
  config.cmdWindow = 0;
  auto& target = LoggedIn(config);
  Request read = Request::Read(kLba, 512);
  EXPECT_EQ(Run(read), EFI_NOT_READY);
  EXPECT_TRUE(target.Received(op::kScsiCommand).empty());
  EXPECT_EQ(target.LoginsCompleted(), 1);
  // The refusal comes before a number is used up. Had CmdSN advanced without a command being sent,
  // the target would wait for the missing number.
  EXPECT_EQ(Session().CmdSN, 1u);
}

TEST_F(ScsiTest, ASessionNotLoggedInFailsTheRequestAndIsLoggedIn) {
  // Starts the target without a login, unlike LoggedIn.
  auto& target = StartTarget();
  Request read = Request::Read(kLba, 512);
  // The request triggers the login but is not run after it, so the caller has to issue it again.
  EXPECT_EQ(Run(read), EFI_DEVICE_ERROR);
  EXPECT_TRUE(target.Received(op::kScsiCommand).empty());
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
  Request again = Request::Read(kLba, 512);
  EXPECT_EQ(Run(again), EFI_SUCCESS);
}

TEST_F(ScsiTest, AFailedReloginTurnsTheFailureIntoADeviceError) {
  auto& target = LoggedIn();
  target.OnSent(op::kDataIn, 1, [](PduEvent& e) { e.pdu = e.Reject(); });
  // The second connection's first answer refuses the login.
  hosted::testing::PduRule refuse;
  refuse.opcode = op::kLoginResponse;
  // Connections count from 0, so the first login is left alone and the re-login meets the refusal.
  refuse.connection = 1;
  // Byte 36 of a Login Response is the status class, and 2 refuses the login as an initiator
  // error.
  refuse.apply = [](PduEvent& e) { e.pdu.header[36] = 2; };
  target.AddRule(refuse);
  Request read = Request::Read(kLba, 512);
  // The Reject alone would give EFI_PROTOCOL_ERROR, as in the fault table. The failed re-login
  // replaces that status.
  EXPECT_EQ(Run(read), EFI_DEVICE_ERROR);
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_ABORTED);
  ExpectNothingLeft();
}

// A read whose OutTransferLength holds something sends no data out.
TEST_F(ScsiTest, OnlyAWriteSendsData) {
  auto& target = LoggedIn();
  Request read = Request::Read(kLba, 512);
  read.out.assign(4096, 0x55);
  read.Packet()->OutTransferLength = 4096;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet = &read.packet;
  const UINT8 lun[8] = {};
  EXPECT_EQ(RunScsiRequest(port_, nullptr, lun, packet), EFI_SUCCESS);
  auto commands = target.Received(op::kScsiCommand);
  ASSERT_EQ(commands.size(), 1u);
  // Both ways out are checked: data inside the command here, and separate Data-Out PDUs below.
  EXPECT_EQ(commands[0].dataLength, 0u);
  EXPECT_TRUE(target.Received(op::kDataOut).empty());
}

// An allocation that fails anywhere in a command (the answer to a ping
// included) fails it and logs the session in again; nothing of the command
// is left.
TEST_F(ScsiTest, AnAllocationThatFailsAnywhereInACommandLeavesOnlyTheSession) {
  IscsiTargetConfig config;
  // 8192 of the 32768 bytes go unasked, so the rest needs R2Ts and the ping rule comes into play.
  config.firstBurstLength = 8192;
  auto& target = LoggedIn(config);
  // A ping before every R2T: its answer is built and sent in the sweep too.
  target.OnSent(op::kR2T, 0, [](PduEvent& e) { e.before.push_back(e.NopIn(0xffffffff, 0x600)); });
  // Fails the first allocation, then the second, and so on, one per command, until a command
  // finishes without reaching the chosen one. By then each allocation of the command has failed
  // once.
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    // Ends the sweep with a failure should the injection keep firing for ever.
    ASSERT_LT(nth, 2000u);
    Request write = Request::Write(kLba, Pattern(32768, UINT8(nth)));
    platform().pool().FailAllocation(nth);
    const EFI_STATUS status = Run(write);
    // Read before the injection is switched off, so that the answer belongs to this command.
    const bool fired = platform().pool().InjectedFailureFired();
    // Off again before the login and teardown below, which must not be hit.
    platform().pool().FailAllocation(0);
    EXPECT_FALSE(Session().TaskActive);
    if (!fired) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    EXPECT_NE(status, EFI_SUCCESS);
    // The failure can also leave the session logged out. The next command would then end in
    // EFI_DEVICE_ERROR before reaching the allocations under test.
    if (Session().LoginState != ISCSI_SESSION_LOGGED_IN) {
      ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    }
  }
  // Shows that pings were answered, so the sweep did pass through that code.
  EXPECT_FALSE(target.Received(op::kNopOut).empty());
  TearDownSession(&Session());
  ExpectNothingLeft();
}

// A segment limit of 0 could cut no burst into PDUs: refused before
// anything is built, never a loop.
TEST(DataOutBurst, ASegmentLimitOfZeroIsRefusedRatherThanLoopedOn) {
  // Built by hand with no target or transport, since the refusal happens while the PDUs are being
  // cut.
  ISCSI_SESSION_STATE session{};
  InitSessionState(&session, /* ValuesOnly= */ FALSE);
  ISCSI_CONNECTION_STATE connection{};
  connection.Session = &session;
  connection.MaxRecvDataSegmentLength = 0;
  ISCSI_TASK task{};
  task.Connection = &connection;
  // There must be bytes to send: with PDUs of 0 bytes this count would never fall.
  task.BurstLength = 4096;
  const UINT8 data[4096] = {};
  const UINT8 lun[8] = {};
  LIST_LINK pdus;
  ListInit(&pdus);
  EXPECT_EQ(BuildDataOutBurst(data, &task, lun, &pdus), EFI_PROTOCOL_ERROR);
  // The refusal leaves nothing for the caller to free, and the burst count is as it was.
  EXPECT_TRUE(ListIsEmpty(&pdus));
  EXPECT_EQ(task.BurstLength, 4096u);
}

}  // namespace
