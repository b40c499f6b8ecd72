// Serial arithmetic, the start values of a session and the two
// sequence-number rules.
#include "iscsi/IscsiSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Both flags are false for equal numbers and for numbers exactly 0x80000000 apart, where neither
// comes first; no row sets both.
struct SerialRow {
  const char* name;
  UINT32 a;
  UINT32 b;
  bool greater;  // a serially greater than b
  bool less;     // a serially less than b
};

// The order follows from a - b taken modulo 2^32: 1 to 0x7FFFFFFF puts a ahead, 0x80000001 and
// above puts it behind, and 0x80000000 does neither. For 3 and 0xFFFFFFF0 the difference is 0x13,
// so 3 is ahead although it is the smaller number.
TEST(SerialArithmetic, ComparesAcrossTheWrapAndLeavesHalfTheCircleUnordered) {
  const SerialRow rows[] = {
      {"equal", 5, 5, false, false},
      {"equal at the top", 0xFFFFFFFF, 0xFFFFFFFF, false, false},
      {"one ahead", 6, 5, true, false},
      {"one behind", 5, 6, false, true},
      {"zero follows the top", 0, 0xFFFFFFFF, true, false},
      {"the top precedes zero", 0xFFFFFFFF, 0, false, true},
      {"small number after a wrap", 3, 0xFFFFFFF0, true, false},
      {"furthest ahead", 0x7FFFFFFF, 0, true, false},
      {"furthest behind", 0, 0x7FFFFFFF, false, true},
      {"furthest ahead across the wrap", 0x7FFFFFFE, 0xFFFFFFFF, true, false},
      {"exactly half the circle", 0x80000000, 0, false, false},
      {"exactly half the circle, other way", 0, 0x80000000, false, false},
      {"exactly half the circle across the wrap", 0x7FFFFFFF, 0xFFFFFFFF, false, false},
      {"just past half is behind", 0x80000001, 0, false, true},
      {"just past half, other way, is ahead", 0, 0x80000001, true, false},
  };
  for (const SerialRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing with TRUE and FALSE demands exactly these values; some other nonzero result for
    // "yes" would fail.
    EXPECT_EQ(SeriallyGreater(row.a, row.b), row.greater ? TRUE : FALSE);
    EXPECT_EQ(SeriallyLess(row.a, row.b), row.less ? TRUE : FALSE);
  }
}

// A session record in which every byte is something InitSessionState would
// not write, so anything it touches shows.
std::unique_ptr<ISCSI_SESSION_STATE> Scribbled(UINT8 fill) {
  auto session = std::make_unique<ISCSI_SESSION_STATE>();
  // The fill covers padding as well as fields, so whole records can later be compared with memcmp.
  std::memset(session.get(), fill, sizeof *session);
  return session;
}

// What InitSessionState writes in both modes.
void SetStartValues(ISCSI_SESSION_STATE& s) {
  // Only fields that a values-only call resets belong here. Adding LoginState or Connection, which
  // such a call keeps, would break the relogin test.
  s.TSIH = 0;
  s.CmdSN = 1;
  s.NextTaskTag = 1;
  s.NextConnectionId = 1;
  s.TargetPortalGroupTag = 0;
  s.MaxConnections = 1;
  s.InitialR2T = FALSE;
  s.ImmediateData = TRUE;
  s.MaxBurstLength = 262144;
  s.FirstBurstLength = 65536;
  s.DefaultTime2Wait = 2;
  s.DefaultTime2Retain = 20;
  s.MaxOutstandingR2T = 1;
  s.DataPDUInOrder = TRUE;
  s.DataSequenceInOrder = TRUE;
  s.ErrorRecoveryLevel = 0;
}

TEST(InitSessionState, ANewSessionIsFreshWithEmptyListsAndStartValues) {
  auto session = Scribbled(0xA5);
  ISCSI_SESSION_STATE expected;
  // Copied byte by byte before the call, so untouched fields and padding start out equal on both
  // sides of the memcmp.
  std::memcpy(&expected, session.get(), sizeof expected);

  InitSessionState(session.get(), /* ValuesOnly= */ FALSE);

  SetStartValues(expected);
  std::memcpy(&expected.Signature, "ISSN", 4);
  expected.LoginState = ISCSI_SESSION_FRESH;
  expected.Connection = nullptr;
  expected.TaskActive = FALSE;
  EXPECT_EQ(std::memcmp(session.get(), &expected, sizeof expected), 0) << "nothing else is written";
  EXPECT_EQ(session->Connection, nullptr);
  EXPECT_FALSE(session->TaskActive);
  // Initialisation does not set the command window, so the fill still shows here; code that needs
  // a window has to store one itself.
  EXPECT_EQ(session->ExpCmdSN, 0xA5A5A5A5u);
  EXPECT_EQ(session->MaxCmdSN, 0xA5A5A5A5u);
}

TEST(InitSessionState, BeforeAReloginOnlyTheValuesGoBack) {
  auto session = Scribbled(0);
  InitSessionState(session.get(), /* ValuesOnly= */ FALSE);
  // A session as a login and some commands leave it.
  session->LoginState = ISCSI_SESSION_ABORTED;
  std::memcpy(session->ISID, "\x00\x02\x3d\x01\x02\x03", 6);
  // 25 counts the 24 characters and the terminator, as InitiatorIqnSize does for the host name
  // below.
  std::memcpy(session->Settings.TargetIqn, "iqn.2004-01.example:disk", 25);
  session->Settings.TargetTcpPort.Set(3261);
  session->DhcpServerAddress = {{10, 0, 0, 1}};
  session->ChapSettings.ChapMode = ISCSI_CHAP_MUTUAL;
  std::memcpy(session->InitiatorIqn, "iqn.2004-01.example:host", 25);
  session->InitiatorIqnSize = 25;
  session->TargetChallengeLength = 16;
  // From here to ErrorRecoveryLevel, each field that SetStartValues covers gets a value other than
  // its start value, such as CmdSN 41 against 1. With an equal value, a missed reset would go
  // unnoticed. ExpCmdSN and MaxCmdSN are set for the opposite reason: they must survive.
  session->TSIH = 0x1234;
  session->CmdSN = 41;
  session->ExpCmdSN = 40;
  session->MaxCmdSN = 72;
  session->NextTaskTag = 39;
  session->NextConnectionId = 3;
  session->TargetPortalGroupTag = 7;
  session->MaxConnections = 4;
  session->InitialR2T = TRUE;
  session->ImmediateData = FALSE;
  session->MaxBurstLength = 1024;
  session->FirstBurstLength = 512;
  session->DefaultTime2Wait = 0;
  session->DefaultTime2Retain = 0;
  session->MaxOutstandingR2T = 3;
  session->DataPDUInOrder = FALSE;
  session->DataSequenceInOrder = FALSE;
  session->ErrorRecoveryLevel = 2;
  // A made-up address that is only compared here; nothing may dereference it.
  auto* connection = reinterpret_cast<ISCSI_CONNECTION_STATE*>(0x1000);
  session->Connection = connection;
  session->TaskActive = TRUE;
  ISCSI_SESSION_STATE expected;
  // The snapshot has to follow the last change above and precede the call, because SetStartValues
  // then turns it into the wanted result.
  std::memcpy(&expected, session.get(), sizeof expected);

  InitSessionState(session.get(), /* ValuesOnly= */ TRUE);

  SetStartValues(expected);
  EXPECT_EQ(std::memcmp(session.get(), &expected, sizeof expected), 0)
      << "state, ISID, configuration, CHAP fields, window, connection and task stay";
  EXPECT_EQ(session->LoginState, ISCSI_SESSION_ABORTED);
  EXPECT_EQ(session->Connection, connection);
  EXPECT_TRUE(session->TaskActive);
  EXPECT_EQ(session->ExpCmdSN, 40u);
  EXPECT_EQ(session->MaxCmdSN, 72u);
}

struct StatSnRow {
  const char* name;
  UINT32 expected;
  UINT32 received;
  EFI_STATUS status;
};

// A received number serially behind the expected one is a repeat (EFI_NOT_READY). One that is
// ahead, or exactly half the circle away and so unordered, is EFI_PROTOCOL_ERROR. With 0x80000000
// expected, 1 is 0x7FFFFFFF behind and still counts as a repeat.
TEST(AcceptStatSN, AdvancesOnlyOnAMatchAndTellsARepeatFromAGap) {
  const StatSnRow rows[] = {
      {"match", 7, 7, EFI_SUCCESS},
      {"match at the top", 0xFFFFFFFF, 0xFFFFFFFF, EFI_SUCCESS},
      {"repeat of the last", 8, 7, EFI_NOT_READY},
      {"old repeat", 1008, 8, EFI_NOT_READY},
      {"repeat across the wrap", 1, 0xFFFFFFFF, EFI_NOT_READY},
      {"one skipped", 8, 9, EFI_PROTOCOL_ERROR},
      {"skipped across the wrap", 0xFFFFFFFF, 1, EFI_PROTOCOL_ERROR},
      {"half the circle away", 8, 8 + 0x80000000u, EFI_PROTOCOL_ERROR},
      {"furthest repeat", 0x80000000, 1, EFI_NOT_READY},
  };
  for (const StatSnRow& row : rows) {
    SCOPED_TRACE(row.name);
    // AcceptStatSN updates the number through its pointer, so it works on a copy and the row keeps
    // the value to compare with.
    UINT32 expected = row.expected;
    EXPECT_EQ(AcceptStatSN(&expected, row.received), row.status);
    // The addition is unsigned, so a match at 0xFFFFFFFF must leave 0.
    EXPECT_EQ(expected, row.status == EFI_SUCCESS ? row.expected + 1 : row.expected);
  }
}

TEST(AcceptStatSN, ASecondResponseWithTheSameStatSNIsARepeat) {
  UINT32 expStatSN = 0x10;
  EXPECT_EQ(AcceptStatSN(&expStatSN, 0x10), EFI_SUCCESS);
  // The first call moved the expected number to 0x11, which puts 0x10 one behind and 0x12 one
  // ahead. Neither refusal moves it, so 0x11 is still accepted afterwards.
  EXPECT_EQ(AcceptStatSN(&expStatSN, 0x10), EFI_NOT_READY);
  EXPECT_EQ(AcceptStatSN(&expStatSN, 0x12), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(expStatSN, 0x11u);
  EXPECT_EQ(AcceptStatSN(&expStatSN, 0x11), EFI_SUCCESS);
  EXPECT_EQ(expStatSN, 0x12u);
}

struct WindowRow {
  const char* name;
  UINT32 maxCmdSN, expCmdSN;  // the session's before
  UINT32 rxMax, rxExp;        // received
  UINT32 wantMax, wantExp;    // the session's after
};

// The received pair is first checked against itself: with 5 and 10, 5 is serially below 10 - 1, so
// both are dropped. In a pair that passes, each number is judged alone: 15 and 6 against a session
// at 20 and 5 leave MaxCmdSN at 20 but raise ExpCmdSN to 6. At 0x80000005 against 5 neither is
// greater, so nothing moves.
TEST(AdvanceCommandWindow, MovesTheWindowOnlyForwardAndIgnoresABrokenOne) {
  const WindowRow rows[] = {
      {"opens further", 10, 5, 20, 6, 20, 6},
      {"MaxCmdSN below ExpCmdSN - 1: both ignored", 8, 4, 5, 10, 8, 4},
      {"closed window (MaxCmdSN = ExpCmdSN - 1) is taken", 9, 9, 9, 10, 9, 10},
      {"a MaxCmdSN serially less is ignored", 20, 5, 15, 6, 20, 6},
      {"an ExpCmdSN serially less is ignored", 20, 10, 20, 8, 20, 10},
      {"the same window changes nothing", 20, 10, 20, 10, 20, 10},
      {"wrap-around raises MaxCmdSN", 0xFFFFFFF0, 0xFFFFFFE0, 3, 0xFFFFFFFE, 3, 0xFFFFFFFE},
      {"closed window at the wrap", 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
      {"broken window across the wrap", 0xFFFFFFF0, 0xFFFFFFF0, 0xFFFFFFFF, 2, 0xFFFFFFF0, 0xFFFFFFF0},
      {"half the circle from the session's values", 5, 5, 0x80000005, 0x80000005, 5, 5},
  };
  for (const WindowRow& row : rows) {
    SCOPED_TRACE(row.name);
    ISCSI_SESSION_STATE session{};
    // The window is stored after this call, and each row gets a new record so that no row sees the
    // window of the one before.
    InitSessionState(&session, /* ValuesOnly= */ FALSE);
    session.MaxCmdSN = row.maxCmdSN;
    session.ExpCmdSN = row.expCmdSN;
    AdvanceCommandWindow(&session, row.rxMax, row.rxExp);
    EXPECT_EQ(session.MaxCmdSN, row.wantMax);
    EXPECT_EQ(session.ExpCmdSN, row.wantExp);
    // CmdSN keeps its start value: moving the window must not touch the session's own command
    // counter.
    EXPECT_EQ(session.CmdSN, 1u);
  }
}

}  // namespace
