// The bytes a command actually moved against what its status says: a GOOD
// status for data that never all arrived or left is not a success unless
// the target's residual accounts for it, residual bits count only for the
// directions the command has, and the rest of a task that ended on a
// repeated sequence number never reaches a later request's buffer.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "iscsi/IscsiScsi.h"
#include "iscsi/IscsiScsiTestFixture.h"

namespace {

using engine_test::Pattern;
using engine_test::Request;
using engine_test::ScsiTest;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::PduEvent;
using hosted::testing::ScsiVerdict;
using hosted::testing::TargetPdu;
namespace op = hosted::testing::iscsi_op;
namespace field = hosted::testing::iscsi_field;

constexpr UINT32 kLba = engine_test::kScsiTestLba;
constexpr std::size_t kBidiResidual = 40;

struct Rule {
  UINT8 opcode;
  unsigned nth;
  std::function<void(PduEvent&)> apply;
};

void Underflow(TargetPdu& pdu, UINT32 residual) {
  pdu.SetFlags(UINT8((pdu.Flags() & ~0x06) | 0x02));
  pdu.Set32(field::kResidualCount, residual);
}
void NoResidual(TargetPdu& pdu) {
  pdu.SetFlags(UINT8(pdu.Flags() & ~0x1E));
  pdu.Set32(field::kResidualCount, 0);
}
// A GOOD SCSI Response for the task in place of the PDU a rule met.
TargetPdu GoodResponse(const PduEvent& e) {
  TargetPdu response;
  response.header[0] = op::kScsiResponse;
  response.header[1] = 0x80;
  response.Set32(field::kInitiatorTaskTag, e.pdu.Get32(field::kInitiatorTaskTag));
  response.Set32(field::kStatSN, e.statSN);
  response.Set32(field::kExpCmdSN, e.expCmdSN);
  response.Set32(field::kMaxCmdSN, e.maxCmdSN);
  return response;
}

// A 4096-byte read (in two 2048-byte Data-In) or a 65536-byte write (in
// 4096-byte R2T bursts) under each way its data can fall short.
TEST_F(ScsiTest, AStatusCoversOnlyTheBytesThatActuallyMoved) {
  struct Row {
    const char* name;
    bool write;
    bool statusInDataIn;
    std::vector<Rule> rules;
    EFI_STATUS status;
    UINT32 length;  // InTransferLength or OutTransferLength afterwards, on success
    UINT8 targetStatus;
  };
  auto drop = [](PduEvent& e) { e.action = PduEvent::Action::Drop; };
  const std::vector<Row> rows = {
      {"GOOD after no Data-In", false, false,
       {{op::kDataIn, 0, drop}, {op::kScsiResponse, 1, [](PduEvent& e) { NoResidual(e.pdu); }}},
       EFI_PROTOCOL_ERROR, 0, 0},
      {"GOOD after 2048 of 4096 bytes", false, false, {{op::kDataIn, 2, drop}}, EFI_PROTOCOL_ERROR, 0, 0},
      {"GOOD in a last Data-In that carries nothing", false, true,
       {{op::kDataIn, 2, [](PduEvent& e) { e.pdu.data.clear(); }}}, EFI_PROTOCOL_ERROR, 0, 0},
      {"the same 2048 bytes twice", false, false,
       {{op::kDataIn, 2, [](PduEvent& e) { e.pdu.Set32(field::kBufferOffset, 0); }}}, EFI_PROTOCOL_ERROR, 0, 0},
      {"an underflow residual for what is missing", false, false,
       {{op::kDataIn, 2, drop}, {op::kScsiResponse, 1, [](PduEvent& e) { Underflow(e.pdu, 2048); }}}, EFI_SUCCESS,
       2048, 0},
      {"an underflow residual short of what is missing", false, false,
       {{op::kDataIn, 2, drop}, {op::kScsiResponse, 1, [](PduEvent& e) { Underflow(e.pdu, 1024); }}},
       EFI_PROTOCOL_ERROR, 0, 0},
      {"CHECK CONDITION without data or residual", false, false,
       {{op::kScsiResponse, 1, [](PduEvent& e) {
          NoResidual(e.pdu);
          e.pdu.SetSense(2, std::vector<std::uint8_t>(18, 0x70));
        }},
        {op::kDataIn, 0, drop}},
       EFI_SUCCESS, 0, 2},
      {"a write answered GOOD after one 4096-byte burst of 65536", true, false,
       {{op::kR2T, 2, [](PduEvent& e) { e.pdu = GoodResponse(e); }}}, EFI_PROTOCOL_ERROR, 0, 0},
      {"the same with an underflow residual for the rest", true, false,
       {{op::kR2T, 2,
         [](PduEvent& e) {
           e.pdu = GoodResponse(e);
           Underflow(e.pdu, 61440);
         }}},
       EFI_SUCCESS, 4096, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.statusInDataIn = row.statusInDataIn;
    config.maxBurstLength = row.write ? 4096 : 2048;
    config.initialR2T = row.write;
    config.immediateData = !row.write;
    auto& target = LoggedIn(config);
    for (const Rule& rule : row.rules) target.OnSent(rule.opcode, rule.nth, rule.apply);
    Request request = row.write ? Request::Write(kLba, Pattern(65536, 3)) : Request::Read(kLba, 4096);
    EXPECT_EQ(Run(request), row.status);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(row.write ? request.packet.OutTransferLength : request.packet.InTransferLength, row.length);
      EXPECT_EQ(request.packet.TargetStatus, row.targetStatus);
    }
    EXPECT_EQ(target.LoginsCompleted(), row.status == EFI_SUCCESS ? 1 : 2);
    FreshSession();
  }
}

// The bidirectional read residual (o, u) in the response to a plain read
// describes a direction the command does not have: ignored, so it can
// neither push InTransferLength past the caller's buffer nor shorten it.
TEST_F(ScsiTest, BidirectionalResidualBitsCountOnlyOnABidirectionalCommand) {
  struct Row {
    const char* name;
    UINT8 flags;
  };
  const Row rows[] = {
      {"o on a read", 0x10},
      {"u on a read", 0x08},
      {"o and u together on a read", 0x18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.statusInDataIn = false;
    auto& target = LoggedIn(config);
    const std::vector<UINT8> data = Pattern(4096, 0x31);
    target.FillDisk(0, data, kLba * 512);
    const UINT8 flags = row.flags;
    target.OnSent(op::kScsiResponse, 1, [flags](PduEvent& e) {
      e.pdu.SetFlags(UINT8(e.pdu.Flags() | flags));
      e.pdu.Set32(kBidiResidual, 4096);
    });
    Request read = Request::Read(kLba, 4096);
    EXPECT_EQ(Run(read), EFI_SUCCESS);
    EXPECT_EQ(read.packet.InTransferLength, 4096u);
    EXPECT_EQ(read.in, data);
    EXPECT_EQ(target.LoginsCompleted(), 1);
    FreshSession();
  }
}

// After a repeated DataSN or R2TSN the rest of that task is still in the
// stream; the session is logged in again, so the next request reads only
// its own data, and not one stale byte lands in its buffer.
TEST_F(ScsiTest, NothingOfATaskThatEndedOnARepeatedNumberReachesTheNextRequest) {
  struct Row {
    const char* name;
    bool write;
    Rule rule;
  };
  const Row rows[] = {
      {"a repeated DataSN", false, {op::kDataIn, 2, [](PduEvent& e) { e.pdu.Set32(field::kDataSN, 0); }}},
      {"a repeated R2TSN", true, {op::kR2T, 2, [](PduEvent& e) { e.pdu.Set32(field::kDataSN, 0); }}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.maxBurstLength = 2048;
    config.initialR2T = true;
    config.immediateData = false;
    auto& target = LoggedIn(config);
    const std::vector<UINT8> old = Pattern(8192, 0x41);
    const std::vector<UINT8> fresh = Pattern(8192, 0x97);
    target.FillDisk(0, old, kLba * 512);
    target.FillDisk(0, fresh, (kLba + 64) * 512);
    target.AddRule({true, row.rule.opcode, row.rule.nth, /* connection= */ 0, row.rule.apply});
    Request first = row.write ? Request::Write(kLba, old) : Request::Read(kLba, 8192);
    EXPECT_EQ(Run(first), EFI_NOT_READY);
    EXPECT_EQ(target.LoginsCompleted(), 2);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);

    Request next = Request::Read(kLba + 64, 8192);
    EXPECT_EQ(Run(next), EFI_SUCCESS);
    EXPECT_EQ(next.packet.InTransferLength, 8192u);
    EXPECT_EQ(next.in, fresh);
    EXPECT_EQ(target.LoginsCompleted(), 2);
    FreshSession();
  }
}

}  // namespace
