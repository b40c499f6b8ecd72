// What a target sends on its own during a session and the command path
// answers: pings (NOP-In with a Target Transfer Tag) between and during
// commands, which a target that counts unanswered pings would otherwise
// drop the connection for, and Asynchronous Messages asking for a logout or
// announcing a dropped connection or session.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "iscsi/IscsiScsi.h"
#include "iscsi/IscsiScsiTestFixture.h"

namespace {

using engine_test::Pattern;
using engine_test::Request;
using engine_test::ScsiTest;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::kSecond;
using hosted::testing::PduEvent;
using hosted::testing::PduRecord;
using hosted::testing::TargetPdu;
namespace op = hosted::testing::iscsi_op;
namespace field = hosted::testing::iscsi_field;

constexpr UINT32 kLba = engine_test::kScsiTestLba;

class TargetEventsTest : public ScsiTest {
 protected:
  // The target's ping clock follows the platform's virtual clock as this
  // thread moves it; the target only reads what was published.
  IscsiTargetConfig PingingTarget(int limitMs) {
    IscsiTargetConfig config;
    config.pingAnswerLimitMs = limitMs;
    config.clockMs = [this] { return clockMs_.load(); };
    return config;
  }
  void Advance(UINT64 ticks) {
    platform().clock().Advance(ticks);
    clockMs_.store(Now() / hosted::kTicksPerMillisecond);
  }
  static TargetPdu Ping(const PduEvent& e, UINT32 tag, std::vector<std::uint8_t> data = {}) {
    TargetPdu ping = e.NopIn(0xffffffff, tag);
    ping.header[9] = 3;  // a LUN of the ping's own, which the answer must echo
    ping.data = std::move(data);
    return ping;
  }
  // Pings the target sent, and the NOP-Outs that came back.
  std::size_t PingsSent() {
    std::size_t n = 0;
    for (const PduRecord& r : target_->Sent(op::kNopIn)) n += r.Get32(field::kTargetTransferTag) != 0xffffffff;
    return n;
  }

  std::atomic<std::uint64_t> clockMs_{0};
};

// A ping during a command (before its data), one left between two commands
// (it waits in the stream for the next one), one whose data is longer than
// the target takes (the echo is cut to the target's limit): each answered
// with its tag, LUN and data, immediate with the current CmdSN, so the
// connection outlives the target's patience with time passing in between.
TEST_F(TargetEventsTest, PingsBetweenAndDuringCommandsAreAnsweredAndKeepTheConnection) {
  IscsiTargetConfig config = PingingTarget(/* limitMs= */ 3000);
  config.maxRecvDataSegmentLength = 512;
  auto& target = LoggedIn(config);
  target.OnSent(op::kScsiResponse, 1, [](PduEvent& e) { e.after.push_back(Ping(e, 0x501)); });
  target.OnSent(op::kDataIn, 1, [](PduEvent& e) { e.before.push_back(Ping(e, 0x502, Pattern(9, 4))); });
  target.OnSent(op::kDataIn, 2, [](PduEvent& e) { e.before.push_back(Ping(e, 0x503, Pattern(1000, 5))); });

  const std::vector<UINT8> data = Pattern(4096, 9);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Request write = Request::Write(kLba, data);
    ASSERT_EQ(Run(write), EFI_SUCCESS);
    Request read = Request::Read(kLba, 4096);
    ASSERT_EQ(Run(read), EFI_SUCCESS);
    EXPECT_EQ(read.in, data);
    Advance(2 * kSecond);
  }
  EXPECT_EQ(target.LoginsCompleted(), 1);
  EXPECT_EQ(target.ConnectionsClosed(), 0);
  ASSERT_EQ(PingsSent(), 3u);
  auto answers = target.Received(op::kNopOut);
  ASSERT_EQ(answers.size(), 3u);
  for (const PduRecord& answer : answers) {
    EXPECT_EQ(answer.header[0], 0x40) << "immediate";
    EXPECT_EQ(answer.Get32(field::kInitiatorTaskTag), 0xffffffffu);
  }
  EXPECT_EQ(answers[0].Get32(field::kTargetTransferTag), 0x501u);
  EXPECT_EQ(answers[2].dataLength, 512u);
  // The CmdSN and the rest are checked by the target itself.
  ExpectNoViolation();
}

// A NOP-In that wants no answer gets none; neither does the answer to a
// ping the initiator never sent (a NOP-In with its own task tag).
TEST_F(TargetEventsTest, ANopInWithoutATransferTagIsNotAnswered) {
  auto& target = LoggedIn();
  target.OnSent(op::kDataIn, 1, [](PduEvent& e) { e.before.push_back(e.NopIn()); });
  Request read = Request::Read(kLba, 4096);
  ASSERT_EQ(Run(read), EFI_SUCCESS);
  EXPECT_TRUE(target.Received(op::kNopOut).empty());
  EXPECT_EQ(target.LoginsCompleted(), 1);
}

// AsyncEvent 1: the command in flight completes with its data, then the
// session logs in again (no Logout goes out) and the next command runs on
// the new connection. 2 and 3: the command fails as after a lost connection
// and the session logs in again. Anything else is a protocol error, as
// before.
TEST_F(TargetEventsTest, AsynchronousMessagesEndOrKeepTheCommandAndRelogin) {
  struct Row {
    const char* name;
    UINT8 opcode;  // the PDU whose rule adds the message
    bool after;    // after that PDU (between commands) rather than before it
    UINT8 event;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"a logout request before the status", op::kDataIn, false, 1, EFI_SUCCESS},
      {"a logout request before the data", op::kDataIn, false, 1, EFI_SUCCESS},
      {"a logout request between commands", op::kScsiResponse, true, 1, EFI_SUCCESS},
      {"the connection dropped", op::kDataIn, false, 2, EFI_ABORTED},
      {"the session dropped", op::kDataIn, false, 3, EFI_ABORTED},
      {"a SCSI asynchronous event", op::kDataIn, false, 0, EFI_PROTOCOL_ERROR},
  };
  const std::vector<UINT8> data = Pattern(8192, 0x21);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.maxBurstLength = 4096;
    auto& target = LoggedIn(config);
    target.FillDisk(0, data, kLba * 512);
    // The read arrives in two Data-In; the second carries the status.
    const unsigned nth = std::string(row.name).find("before the data") != std::string::npos ? 1 : 2;
    const UINT8 event = row.event;
    const bool after = row.after;
    // On the first connection only: the new login must not meet it again.
    target.AddRule({true, row.opcode, row.opcode == op::kDataIn ? nth : 1, /* connection= */ 0,
                    [event, after](PduEvent& e) { (after ? e.after : e.before).push_back(e.AsyncMessage(event)); }});
    if (row.after) {
      Request write = Request::Write(kLba, data);
      ASSERT_EQ(Run(write), EFI_SUCCESS);
      EXPECT_EQ(target.LoginsCompleted(), 1) << "the message is still in the stream";
    }
    Request read = Request::Read(kLba, 8192);
    EXPECT_EQ(Run(read), row.status);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(read.packet.InTransferLength, 8192u);
      EXPECT_EQ(read.in, data);
    }
    EXPECT_EQ(target.LoginsCompleted(), 2);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
    EXPECT_TRUE(target.Received(op::kLogoutRequest).empty());
    Request again = Request::Read(kLba, 8192);
    EXPECT_EQ(Run(again), EFI_SUCCESS);
    EXPECT_EQ(again.in, data);
    EXPECT_EQ(target.LoginsCompleted(), 2);
    ExpectNoViolation();
    FreshSession();
  }
}

// A logout request whose new login fails leaves the command's result as it
// was; the next request finds the session not logged in and tries again.
TEST_F(TargetEventsTest, ALogoutRequestWhoseLoginFailsKeepsTheCommandsResult) {
  auto& target = LoggedIn();
  target.AddRule({true, op::kDataIn, 1, /* connection= */ 0,
                  [](PduEvent& e) { e.before.push_back(e.AsyncMessage(1)); }});
  hosted::testing::PduRule refuse;
  refuse.opcode = op::kLoginResponse;
  refuse.connection = 1;
  refuse.apply = [](PduEvent& e) { e.pdu.header[field::kLoginStatusClass] = 3; };
  target.AddRule(refuse);
  Request read = Request::Read(kLba, 4096);
  EXPECT_EQ(Run(read), EFI_SUCCESS);
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_ABORTED);
  ExpectNothingLeft();
  Request again = Request::Read(kLba, 4096);
  EXPECT_EQ(Run(again), EFI_DEVICE_ERROR);
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
}

}  // namespace
