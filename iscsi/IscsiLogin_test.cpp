// The login against the project's test target on loopback: the
// conversations of each authentication mode, the target's refusals and
// faults, the bounds on a target that never finishes, redirection and the
// re-login. Every test ends with nothing of a failed login left.
#include "iscsi/IscsiLogin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iscsi/IscsiEngineTestFixture.h"
#include "platform/core/Clock.h"

namespace {

using engine_test::EngineTest;
using engine_test::kInitiatorName;
using engine_test::Request;
using hosted::testing::kSecond;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::PduEvent;
using hosted::testing::PduRecord;
using hosted::testing::TargetAuth;
namespace op = hosted::testing::iscsi_op;

std::optional<std::string> KeyOf(const PduRecord& record, const std::string& key) {
  for (const auto& [k, v] : record.keys)
    if (k == key) return v;
  return std::nullopt;
}
std::vector<std::string> KeyNames(const PduRecord& record) {
  std::vector<std::string> names;
  for (const auto& [k, v] : record.keys) names.push_back(k);
  return names;
}
bool Transit(const PduRecord& record) { return (record.flags & 0x80) != 0; }

class LoginTest : public EngineTest {};

TEST_F(LoginTest, EachAuthenticationModeReachesFullFeaturePhaseWithItsConversation) {
  struct Row {
    const char* name;
    TargetAuth auth;
    UINT8 mode;
    std::vector<std::vector<std::string>> securityKeys;  // per security-stage request
    std::vector<bool> transit;
  };
  const std::vector<std::string> first = {"InitiatorName", "SessionType", "TargetName", "AuthMethod"};
  const Row rows[] = {
      {"no authentication", TargetAuth::None, ISCSI_CHAP_NONE, {first}, {true}},
      {"one-way CHAP", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY, {first, {"CHAP_A"}, {"CHAP_N", "CHAP_R"}},
       {false, false, true}},
      {"mutual CHAP", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL,
       {first, {"CHAP_A"}, {"CHAP_N", "CHAP_R", "CHAP_I", "CHAP_C"}}, {false, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.auth = row.auth;
    config.portalGroupTag = 7;
    auto& target = StartTarget(config);
    DefaultChap(row.mode);
    ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
    EXPECT_EQ(Session().TSIH, config.tsih);
    EXPECT_EQ(Session().TargetPortalGroupTag, 7);
    ASSERT_NE(Connection(), nullptr);
    EXPECT_EQ(Connection()->Csg, ISCSI_FULL_FEATURE_PHASE);
    EXPECT_TRUE(target.Violations().empty()) << target.Violations().front();

    auto requests = target.Received(op::kLoginRequest);
    ASSERT_EQ(requests.size(), row.securityKeys.size() + 1);
    for (std::size_t i = 0; i < row.securityKeys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(KeyNames(requests[i]), row.securityKeys[i]);
      EXPECT_EQ(Transit(requests[i]), row.transit[i]);
    }
    EXPECT_EQ(KeyOf(requests[0], "InitiatorName"), kInitiatorName);
    EXPECT_EQ(KeyOf(requests[0], "AuthMethod"), row.mode == ISCSI_CHAP_NONE ? "None" : "CHAP");
    if (row.mode != ISCSI_CHAP_NONE) {
      EXPECT_EQ(KeyOf(requests[1], "CHAP_A"), "5");
      auto response = KeyOf(requests[2], "CHAP_R");
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(response->size(), 34u);
      EXPECT_EQ(response->find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << *response;
    }
    if (row.mode == ISCSI_CHAP_MUTUAL) {
      auto challenge = KeyOf(requests[2], "CHAP_C");
      ASSERT_TRUE(challenge.has_value());
      EXPECT_EQ(challenge->size(), 34u);
      auto id = KeyOf(requests[2], "CHAP_I");
      ASSERT_TRUE(id.has_value());
      EXPECT_LE(std::stoul(*id), 255u);
      EXPECT_EQ(Session().OwnChallengeLength, 16u);
    }
    // The operational request: the 14 keys, T set, on to full feature phase.
    EXPECT_EQ(requests.back().keys.size(), 14u);
    EXPECT_TRUE(Transit(requests.back()));
    TearDownSession(&Session());
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_ABORTED);
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// What a target refuses or gets wrong in the security stage; the status
// tells an authentication failure from a broken target, and the login
// stops where it went wrong.
TEST_F(LoginTest, SecurityStageFailuresEndTheLoginWithTheirStatus) {
  struct Row {
    const char* name;
    TargetAuth auth;
    UINT8 mode;
    std::function<void(IscsiTargetConfig&)> change;
    std::string initiatorSecret;
    std::string targetSecret;
    EFI_STATUS status;
    std::size_t requests;  // Login Requests the target received
  };
  IscsiTargetConfig d;
  auto none = [](IscsiTargetConfig&) {};
  const Row rows[] = {
      {"the target refuses the initiator's secret", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY, none, "wrong-secret-123",
       d.targetChapSecret, EFI_PROTOCOL_ERROR, 3},
      {"the target's answer to the own challenge is wrong", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL, none,
       engine_test::kInitiatorSecret, "another-secret-9", EFI_SECURITY_VIOLATION, 3},
      {"CHAP asked for when none is configured", TargetAuth::Chap, ISCSI_CHAP_NONE, none, engine_test::kInitiatorSecret,
       d.targetChapSecret, EFI_PROTOCOL_ERROR, 1},
      {"no CHAP where it is configured", TargetAuth::None, ISCSI_CHAP_ONE_WAY, none, engine_test::kInitiatorSecret,
       d.targetChapSecret, EFI_PROTOCOL_ERROR, 1},
      {"CHAP_A=7", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY, [](IscsiTargetConfig& c) { c.answers["CHAP_A"] = "7"; },
       engine_test::kInitiatorSecret, d.targetChapSecret, EFI_PROTOCOL_ERROR, 2},
      {"no CHAP_I", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY,
       [](IscsiTargetConfig& c) { c.answers["CHAP_I"] = std::nullopt; }, engine_test::kInitiatorSecret,
       d.targetChapSecret,
       EFI_PROTOCOL_ERROR, 2},
      {"no TargetPortalGroupTag", TargetAuth::None, ISCSI_CHAP_NONE,
       [](IscsiTargetConfig& c) { c.answers["TargetPortalGroupTag"] = std::nullopt; }, engine_test::kInitiatorSecret,
       d.targetChapSecret, EFI_PROTOCOL_ERROR, 1},
      // Over 1024 bytes the challenge is not answered at all.
      {"a challenge of 1025 bytes", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY,
       [](IscsiTargetConfig& c) { c.challengeLength = 1025; }, engine_test::kInitiatorSecret, d.targetChapSecret,
       EFI_PROTOCOL_ERROR, 2},
      {"a CHAP_R of 15 bytes", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL,
       [](IscsiTargetConfig& c) { c.answers["CHAP_R"] = "0x" + std::string(30, 'A'); }, engine_test::kInitiatorSecret,
       d.targetChapSecret, EFI_SECURITY_VIOLATION, 3},
      {"a CHAP_R of 17 bytes", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL,
       [](IscsiTargetConfig& c) { c.answers["CHAP_R"] = "0x" + std::string(34, 'A'); }, engine_test::kInitiatorSecret,
       d.targetChapSecret, EFI_SECURITY_VIOLATION, 3},
      {"mutual CHAP without CHAP_N", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL,
       [](IscsiTargetConfig& c) { c.answers["CHAP_N"] = std::nullopt; }, engine_test::kInitiatorSecret,
       d.targetChapSecret,
       EFI_PROTOCOL_ERROR, 3},
      // 10 characters are too short to be used; the challenge is not answered.
      {"an initiator secret of 10 characters", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY,
       [](IscsiTargetConfig& c) { c.initiatorChapSecret = "0123456789"; }, "0123456789", d.targetChapSecret,
       EFI_PROTOCOL_ERROR, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.auth = row.auth;
    row.change(config);
    auto& target = StartTarget(config);
    Chap(row.mode, d.initiatorChapName, row.initiatorSecret, d.targetChapName, row.targetSecret);
    EXPECT_EQ(LoginSession(port_), row.status);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_FRESH);
    EXPECT_EQ(target.Received(op::kLoginRequest).size(), row.requests);
    ExpectNothingLeft();
  }
}

// TargetPortalGroupTag is a 16-bit binary value, sent in decimal or in
// hexadecimal; anything else, or a value that does not fit 16 bits, is the
// target's fault rather than another portal group's tag.
TEST_F(LoginTest, ThePortalGroupTagIsReadInDecimalOrHexAndMustFitSixteenBits) {
  struct Row {
    const char* answer;
    EFI_STATUS status;
    UINT16 tag;
  };
  const Row rows[] = {
      {"1", EFI_SUCCESS, 1},
      {"65535", EFI_SUCCESS, 65535},
      {"00007", EFI_SUCCESS, 7},
      {"0x1", EFI_SUCCESS, 1},
      {"0X00ff", EFI_SUCCESS, 255},
      {"0xFFFF", EFI_SUCCESS, 0xFFFF},
      {"0x0000000000000000000000000000abcd", EFI_SUCCESS, 0xABCD},
      {"65536", EFI_PROTOCOL_ERROR, 0},
      {"0x10000", EFI_PROTOCOL_ERROR, 0},
      {"18446744073709551617", EFI_PROTOCOL_ERROR, 0},
      {"0x10000000000000001", EFI_PROTOCOL_ERROR, 0},
      {"0x", EFI_PROTOCOL_ERROR, 0},
      {"0x1g", EFI_PROTOCOL_ERROR, 0},
      {"x1", EFI_PROTOCOL_ERROR, 0},
      {"-1", EFI_PROTOCOL_ERROR, 0},
      {"", EFI_PROTOCOL_ERROR, 0},
      {"0b AQ==", EFI_PROTOCOL_ERROR, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    IscsiTargetConfig config;
    config.answers["TargetPortalGroupTag"] = row.answer;
    StartTarget(config);
    EXPECT_EQ(LoginSession(port_), row.status);
    if (row.status == EFI_SUCCESS) EXPECT_EQ(Session().TargetPortalGroupTag, row.tag);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

TEST_F(LoginTest, ChallengesOfEveryAllowedLengthAreHashedWhole) {
  for (std::size_t length : {std::size_t(1), std::size_t(16), std::size_t(1024)}) {
    SCOPED_TRACE(length);
    IscsiTargetConfig config;
    config.auth = TargetAuth::Chap;
    config.challengeLength = length;
    StartTarget(config);
    DefaultChap(ISCSI_CHAP_ONE_WAY);
    ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    EXPECT_EQ(Session().TargetChallengeLength, length);
    TearDownSession(&Session());
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// Hexadecimal as targets write it: either case of prefix and digits, and
// an odd last digit as the low nibble of the last byte.
TEST_F(LoginTest, ChallengeTextsAreDecodedInEveryFormTheyComeIn) {
  struct Row {
    const char* text;
    std::vector<UINT8> bytes;
  };
  const Row rows[] = {
      {"0X00ff10", {0x00, 0xFF, 0x10}},
      {"0xABC", {0xAB, 0x0C}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    IscsiTargetConfig config;
    config.auth = TargetAuth::Chap;
    config.answers["CHAP_C"] = row.text;
    StartTarget(config);
    DefaultChap(ISCSI_CHAP_ONE_WAY);
    (void)LoginSession(port_);
    ASSERT_EQ(Session().TargetChallengeLength, row.bytes.size());
    EXPECT_EQ(std::vector<UINT8>(Session().TargetChallenge, Session().TargetChallenge + row.bytes.size()),
              row.bytes);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// 11 characters are the shortest secret the response is computed with.
TEST_F(LoginTest, ASecretOfElevenCharactersIsUsed) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::Chap;
  config.initiatorChapSecret = "0123456789a";
  StartTarget(config);
  Chap(ISCSI_CHAP_ONE_WAY, config.initiatorChapName, "0123456789a");
  EXPECT_EQ(LoginSession(port_), EFI_SUCCESS);
}

// The target's rules are of its own; what the initiator answers to the
// target's faults in the stage flags and sequence numbers.
TEST_F(LoginTest, AResponseThatBreaksTheStageRulesIsAProtocolError) {
  struct Row {
    const char* name;
    UINT8 mode;
    unsigned nth;
    std::function<void(PduEvent&)> apply;
  };
  const Row rows[] = {
      {"T set where the request had T clear", ISCSI_CHAP_ONE_WAY, 1,
       [](PduEvent& e) { e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0x81)); }},
      {"T and C together", ISCSI_CHAP_NONE, 1, [](PduEvent& e) { e.pdu.SetFlags(UINT8(e.pdu.Flags() | 0xC0)); }},
      {"another stage", ISCSI_CHAP_NONE, 2, [](PduEvent& e) { e.pdu.SetFlags(UINT8((e.pdu.Flags() & ~0x0C) | 0x00)); }},
      {"another next stage", ISCSI_CHAP_NONE, 1,
       [](PduEvent& e) { e.pdu.SetFlags(UINT8((e.pdu.Flags() & ~0x03) | 3)); }},
      {"another ISID", ISCSI_CHAP_NONE, 1, [](PduEvent& e) { e.pdu.header[13] ^= 0xFF; }},
      {"another task tag", ISCSI_CHAP_NONE, 2, [](PduEvent& e) { e.pdu.Set32(16, e.pdu.Get32(16) + 1); }},
      {"a StatSN gap", ISCSI_CHAP_NONE, 2, [](PduEvent& e) { e.pdu.Set32(24, e.pdu.Get32(24) + 2); }},
      {"Status-Class 3", ISCSI_CHAP_NONE, 2, [](PduEvent& e) { e.pdu.header[36] = 3; }},
      {"a first ExpCmdSN that is not the CmdSN", ISCSI_CHAP_NONE, 1,
       [](PduEvent& e) { e.pdu.Set32(28, e.pdu.Get32(28) + 5); }},
      {"a Reject in place of the response", ISCSI_CHAP_NONE, 1, [](PduEvent& e) { e.pdu.header[0] = 0x3f; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.auth = row.mode == ISCSI_CHAP_NONE ? TargetAuth::None : TargetAuth::Chap;
    auto& target = StartTarget(config);
    target.OnSent(op::kLoginResponse, row.nth, row.apply);
    DefaultChap(row.mode);
    EXPECT_EQ(LoginSession(port_), EFI_PROTOCOL_ERROR);
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_FRESH);
    ExpectNothingLeft();
  }
}

TEST_F(LoginTest, AStatSNRepeatedInTheLoginIsNotReady) {
  auto& target = StartTarget();
  target.OnSent(op::kLoginResponse, 2, [](PduEvent& e) { e.pdu.Set32(24, e.pdu.Get32(24) - 1); });
  EXPECT_EQ(LoginSession(port_), EFI_NOT_READY);
  ExpectNothingLeft();
}

// Answers sent in pieces: each piece is asked for with an empty request
// with T clear, and the pieces are read as one text.
TEST_F(LoginTest, AResponseSentInPiecesIsReadAsOneText) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::MutualChap;
  config.loginSplitBytes = 24;
  config.targetAlias = "a disk with a long alias to make the answer longer";
  auto& target = StartTarget(config);
  DefaultChap(ISCSI_CHAP_MUTUAL);
  ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
  EXPECT_TRUE(target.Violations().empty()) << target.Violations().front();
  std::size_t empty = 0;
  for (const PduRecord& r : target.Received(op::kLoginRequest)) {
    if (r.dataLength != 0) continue;
    ++empty;
    EXPECT_FALSE(Transit(r));
  }
  EXPECT_GT(empty, 4u);
  EXPECT_EQ(Session().MaxBurstLength, config.maxBurstLength);
}

// A target that never lets the login finish: it ends in bounded virtual
// time with EFI_TIMEOUT, which no authentication failure gives. The
// target's own login is bypassed: every request is answered by the rule.
hosted::testing::TargetPdu EndlessAnswer(const PduEvent& e, UINT32 statSN, UINT8 flags, const std::string& text) {
  hosted::testing::TargetPdu answer;
  answer.header[0] = 0x23;
  answer.SetFlags(flags);
  std::copy(e.pdu.header.begin() + 8, e.pdu.header.begin() + 14, answer.header.begin() + 8);
  answer.Set32(16, e.pdu.Get32(16));
  answer.Set32(24, statSN);
  answer.Set32(28, e.pdu.Get32(24));
  answer.Set32(32, e.pdu.Get32(24) + 8);
  answer.data.assign(text.begin(), text.end());
  return answer;
}

TEST_F(LoginTest, ATargetThatNeverFinishesTheLoginTimesOut) {
  const std::string agreed("AuthMethod=None\0TargetPortalGroupTag=1\0", 39);
  struct Row {
    const char* name;
    std::function<void(PduEvent&)> apply;
  };
  const Row rows[] = {
      {"silent after the connect",
       [](PduEvent& e) {
         e.action = PduEvent::Action::Drop;
       }},
      // The target may copy its rules, so the count lives apart.
      {"C on every response",
       [statSN = std::make_shared<UINT32>(0x500)](PduEvent& e) {
         e.action = PduEvent::Action::Drop;
         e.after.push_back(EndlessAnswer(e, (*statSN)++, 0x40, "AuthMethod=None"));
       }},
      {"the same stage every time",
       [&agreed, statSN = std::make_shared<UINT32>(0x500)](PduEvent& e) {
         e.action = PduEvent::Action::Drop;
         e.after.push_back(EndlessAnswer(e, *statSN, 0x00, *statSN == 0x500 ? agreed : std::string()));
         ++*statSN;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& target = StartTarget();
    target.OnReceived(op::kLoginRequest, 0, row.apply);
    const UINT64 start = Now();
    EXPECT_EQ(LoginSession(port_), EFI_TIMEOUT);
    EXPECT_LE(Now() - start, ISCSI_LOGIN_ROUND_TIMEOUT + kSecond);
    EXPECT_LE(target.Received(op::kLoginRequest).size(), ISCSI_LOGIN_MAX_ROUNDS);
    ExpectNothingLeft();
  }
}

TEST_F(LoginTest, ATargetThatAcceptsNoConnectionTimesOutAfterSixteenSeconds) {
  auto& target = StartTarget();
  const UINT16 port = target.Port();
  target.Stop();
  target_.reset();
  service_->Faults().connectMode = hosted::Tcp4Faults::ConnectMode::Never;
  Session().Settings.TargetTcpPort.Set(port);
  const UINT64 start = Now();
  EXPECT_EQ(LoginSession(port_), EFI_TIMEOUT);
  EXPECT_GE(Now() - start, ISCSI_CONNECT_TIMEOUT);
  ExpectNothingLeft();
}

// Optional answers: the outcome of an OR key offered as Yes (and an AND
// key offered as No) does not depend on the answer, so a target may leave
// it out. Burst lengths the protocol does not allow are refused here
// rather than at every write.
TEST_F(LoginTest, OperationalAnswersAreCheckedAtLogin) {
  struct Row {
    const char* name;
    std::map<std::string, std::optional<std::string>> answers;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"DataPDUInOrder and DataSequenceInOrder left out",
       {{"DataPDUInOrder", std::nullopt}, {"DataSequenceInOrder", std::nullopt}}, EFI_SUCCESS},
      {"ImmediateData left out", {{"ImmediateData", std::nullopt}}, EFI_PROTOCOL_ERROR},
      {"MaxBurstLength 0", {{"MaxBurstLength", "0"}}, EFI_PROTOCOL_ERROR},
      {"FirstBurstLength 16777216", {{"FirstBurstLength", "16777216"}}, EFI_PROTOCOL_ERROR},
      {"MaxRecvDataSegmentLength 0", {{"MaxRecvDataSegmentLength", "0"}}, EFI_PROTOCOL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.answers = row.answers;
    StartTarget(config);
    EXPECT_EQ(LoginSession(port_), row.status);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

TEST_F(LoginTest, ARedirectionMovesTheTargetAndTheNextLoginGoesThere) {
  hosted::testing::IscsiTestTarget second;
  ASSERT_TRUE(second.Ok());
  IscsiTargetConfig config;
  config.redirectAddresses = {"host.example:3260", second.PortalText()};
  config.targetName = second.TargetName();
  auto& first = StartTarget(config);
  EXPECT_EQ(LoginSession(port_), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Session().Settings.TargetTcpPort.Get(), second.Port());
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_FRESH);
  ExpectNothingLeft();
  EXPECT_EQ(LoginSession(port_), EFI_SUCCESS);
  EXPECT_EQ(second.LoginsCompleted(), 1);
  EXPECT_EQ(first.LoginsCompleted(), 0);
}

// Each redirection is reported; the caller decides how often to follow.
TEST_F(LoginTest, APortalThatRedirectsAgainIsReportedAgain) {
  hosted::testing::IscsiTestTarget final;
  ASSERT_TRUE(final.Ok());
  IscsiTargetConfig secondConfig;
  secondConfig.redirectAddresses = {final.PortalText()};
  hosted::testing::IscsiTestTarget second(secondConfig);
  ASSERT_TRUE(second.Ok());
  IscsiTargetConfig config;
  config.redirectAddresses = {second.PortalText()};
  StartTarget(config);
  EXPECT_EQ(LoginSession(port_), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Session().Settings.TargetTcpPort.Get(), second.Port());
  EXPECT_EQ(LoginSession(port_), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Session().Settings.TargetTcpPort.Get(), final.Port());
  EXPECT_EQ(Session().LoginState, ISCSI_SESSION_FRESH);
  ExpectNothingLeft();
}

TEST_F(LoginTest, ARedirectionWithoutAUsableAddressFails) {
  IscsiTargetConfig config;
  config.redirectAddresses = {"host.example:3260"};
  StartTarget(config);
  const UINT16 port = Session().Settings.TargetTcpPort.Get();
  EXPECT_EQ(LoginSession(port_), EFI_NOT_FOUND);
  EXPECT_EQ(Session().Settings.TargetTcpPort.Get(), port);
  ExpectNothingLeft();
}

// A re-login reinstates the session: TSIH 0 and the same ISID, CmdSN and
// the task tag from 1 again, and the first ExpCmdSN not checked.
TEST_F(LoginTest, AReloginStartsTheSessionOverUnderTheSameIsid) {
  auto& target = StartTarget();
  ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
  Request read = Request::Read(0, 512);
  ASSERT_EQ(Run(read), EFI_SUCCESS);
  EXPECT_EQ(Session().CmdSN, 2u);
  target.ClearRecords();
  // The target's window moves on; a first login would refuse that.
  target.OnSent(op::kLoginResponse, 1, [](PduEvent& e) { e.pdu.Set32(28, e.pdu.Get32(28) + 9); });
  ASSERT_EQ(ReloginSession(port_), EFI_SUCCESS);
  EXPECT_EQ(target.LoginsCompleted(), 2);
  auto requests = target.Received(op::kLoginRequest);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header[14], 0);
  EXPECT_EQ(requests[0].header[15], 0);
  EXPECT_EQ(std::memcmp(requests[0].header.data() + 8, Session().Settings.SessionIsid, 6), 0);
  EXPECT_EQ(requests[0].Get32(24), 1u);
  EXPECT_EQ(requests[0].Get32(16), 1u);
  target.ClearRules();
  target.ClearRecords();
  Request again = Request::Read(0, 512);
  ASSERT_EQ(Run(again), EFI_SUCCESS);
  auto commands = target.Received(op::kScsiCommand);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Get32(16), 1u);
  EXPECT_EQ(commands[0].Get32(24), 1u);
}

// After a lost connection the target may still be restarting: the new
// connection comes no earlier than the negotiated DefaultTime2Wait, and no
// later than the bound on it. A timer samples on the virtual clock every
// millisecond whether any TCP4 child exists. The longest run of samples
// without one is a lower bound of the time between the old connection's end
// and the new one's start, so the wait is shown to within one period; the
// time between the samples with a child on either side is an upper bound.
TEST_F(LoginTest, AReloginAfterALostConnectionWaitsDefaultTime2WaitFirst) {
  struct Row {
    const char* name;
    const char* answer;  // the target's DefaultTime2Wait
    UINT32 waitSeconds;
  };
  const Row rows[] = {
      {"the default 2 s", "2", 2},
      {"a target that asks for 7 s", "7", 7},
      {"a target that asks for none", "0", 0},
      {"a target that asks for an hour gets the bound", "3600", ISCSI_MAX_RECOVERY_WAIT_SECONDS},
  };
  constexpr UINT64 kPeriod = 10000;  // 1 ms
  struct Sampler {
    hosted::Tcp4Service* service;
    hosted::Clock* clock;
    UINT64 gapStart = 0;
    UINT64 lastEmpty = 0;
    bool inGap = false;
    UINT64 longestGap = 0;  // last empty sample minus first empty sample of one run
    UINT64 lastPresent = 0;
    UINT64 gapBound = 0;    // first present sample after the gap minus the last one before it
    static VOID EFIAPI Sample(EFI_EVENT, VOID* context) {
      auto* s = static_cast<Sampler*>(context);
      const UINT64 now = s->clock->Now();
      if (s->service->ChildCount() == 0) {
        if (!s->inGap) s->gapStart = now;
        s->inGap = true;
        s->lastEmpty = now;
        return;
      }
      if (s->inGap) {
        s->longestGap = std::max(s->longestGap, s->lastEmpty - s->gapStart);
        s->gapBound = std::max(s->gapBound, now - s->lastPresent);
      }
      s->inGap = false;
      s->lastPresent = now;
    }
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IscsiTargetConfig config;
    config.answers["DefaultTime2Wait"] = row.answer;
    auto& target = StartTarget(config);
    ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    EXPECT_EQ(RecoveryWaitSeconds(&Session()), row.waitSeconds);
    target.OnReceived(op::kScsiCommand, 1, [](PduEvent& e) { e.action = PduEvent::Action::Reset; });

    Sampler sampler{service_.get(), &platform().clock()};
    sampler.lastPresent = Now();
    EFI_EVENT timer = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Sampler::Sample, &sampler, &timer),
              EFI_SUCCESS);
    ASSERT_EQ(bs()->SetTimer(timer, TimerPeriodic, kPeriod), EFI_SUCCESS);
    Request read = Request::Read(0, 512);
    EXPECT_TRUE(EFI_ERROR(Run(read))) << "the request itself is not retried";
    EXPECT_EQ(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
    EXPECT_EQ(target.LoginsCompleted(), 2);
    // One more sample after the gap closes it.
    bs()->Stall(2000);
    ASSERT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);

    const UINT64 wait = UINT64(row.waitSeconds) * kSecond;
    EXPECT_FALSE(sampler.inGap);
    EXPECT_GE(sampler.longestGap + kPeriod, wait) << "no connection before DefaultTime2Wait has passed";
    EXPECT_LE(sampler.gapBound, wait + 2 * kPeriod + kSecond / 10) << "nor much later";
    target.ClearRules();
    Request again = Request::Read(0, 512);
    EXPECT_EQ(Run(again), EFI_SUCCESS);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

// Every wait of a connection runs against its one deadline: commands with
// and without a time-out, reads and writes, create no event of their own.
EFI_CREATE_EVENT gRealCreateEvent = nullptr;
int gEventsCreated = 0;
EFI_STATUS EFIAPI CountingCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                      EFI_EVENT* event) {
  ++gEventsCreated;
  return gRealCreateEvent(type, tpl, notify, context, event);
}

TEST_F(LoginTest, CommandsWaitOnTheConnectionsOneDeadlineAndMakeNoEvents) {
  StartTarget();
  ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
  gRealCreateEvent = bs()->CreateEvent;
  gEventsCreated = 0;
  bs()->CreateEvent = CountingCreateEvent;
  const std::vector<UINT8> bytes = engine_test::Pattern(8192, 5);
  Request timedWrite = Request::Write(16, bytes, /* timeout= */ 5 * kSecond);
  Request timedRead = Request::Read(16, 8192, /* timeout= */ 5 * kSecond);
  Request untimedRead = Request::Read(16, 8192);
  const EFI_STATUS written = Run(timedWrite);
  const EFI_STATUS read = Run(timedRead);
  const EFI_STATUS readAgain = Run(untimedRead);
  bs()->CreateEvent = gRealCreateEvent;
  EXPECT_EQ(written, EFI_SUCCESS);
  EXPECT_EQ(read, EFI_SUCCESS);
  EXPECT_EQ(readAgain, EFI_SUCCESS);
  EXPECT_EQ(timedRead.in, bytes);
  EXPECT_EQ(gEventsCreated, 0);
  EXPECT_FALSE(Connection()->Deadline.Armed) << "no deadline left running after a command";
}

// Every allocation of a login may fail: the login then fails with it
// (or with the status of what it made fail) and leaves nothing behind.
TEST_F(LoginTest, AnAllocationThatFailsAnywhereInTheLoginLeavesNothing) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::MutualChap;
  DefaultChap(ISCSI_CHAP_MUTUAL);
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 2000u);
    // A target of its own each time: the host may still hold the last
    // connection's ports for a moment after it was reset.
    StartTarget(config);
    platform().pool().FailAllocation(nth);
    const EFI_STATUS status = LoginSession(port_);
    const bool fired = platform().pool().InjectedFailureFired();
    platform().pool().FailAllocation(0);
    if (!fired) {
      EXPECT_EQ(status, EFI_SUCCESS);
      break;
    }
    EXPECT_TRUE(EFI_ERROR(status));
    if (!EFI_ERROR(status)) TearDownSession(&Session());
    EXPECT_NE(Session().LoginState, ISCSI_SESSION_LOGGED_IN);
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
  }
}

}  // namespace
