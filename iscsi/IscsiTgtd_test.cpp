// The engine against Debian's tgtd, a real target on loopback: the login
// in each authentication mode and with wrong secrets, then patterns from
// one block to 1 MiB written and read back and compared with the target's
// backing file. The negotiation is moved on the target so immediate data,
// unsolicited Data-Out and R2T-solicited bursts are all used. Last, a busy
// session against a target that pings as production targets do.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "iscsi/IscsiEngineTestFixture.h"
#include "testing/Tcp4Interposer.h"
#include "testing/Tgtd.h"

namespace {

using engine_test::EngineTest;
using engine_test::Pattern;
using engine_test::Request;
using hosted::testing::Tgtd;
using hosted::testing::TgtdAccount;
using hosted::testing::TgtdOptions;

// Not optional: without tgtd these fail and say so.
#define REQUIRE_TGTD() ASSERT_TRUE(Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh"

const TgtdAccount kInitiatorAccount = {"fw-initiator", "init-secret-0001"};
const TgtdAccount kTargetAccount = {"tgtd-target", "target-secret-02"};
// The disk is LUN 1 (LUN 0 is the target's controller), in the
// single-level form of the LUN field.
const UINT8 kDiskLun[8] = {0x00, 0x01, 0, 0, 0, 0, 0, 0};

class TgtdTest : public EngineTest {
 protected:
  Tgtd& StartTgtd(TgtdOptions options = {}) {
    tgtd_ = std::make_unique<Tgtd>(std::move(options));
    EXPECT_TRUE(tgtd_->Ok()) << tgtd_->Error();
    // A daemon on a loaded machine may go unscheduled for longer than the
    // default second of real time the virtual clock waits before jumping to
    // the commands' deadlines; no test here waits for a time-out.
    platform().events().SetIdleGracePeriod(std::chrono::seconds(5));
    PointAt(tgtd_->Port(), tgtd_->TargetName());
    return *tgtd_;
  }
  void TearDown() override {
    EngineTest::TearDown();
    tgtd_.reset();
  }
  EFI_STATUS RunOnDisk(Request& request) {
    const UINT8 target = 0;
    return RunScsiRequest(port_, &target, kDiskLun, request.Packet());
  }
  // A fresh target reports its power-on as a unit attention on the first
  // command; TEST UNIT READY takes it, as a SCSI stack does.
  void ClearUnitAttention() {
    for (int i = 0; i < 3; ++i) {
      Request ready;
      ready.cdb = {0x00, 0, 0, 0, 0, 0};
      ready.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
      ASSERT_EQ(RunOnDisk(ready), EFI_SUCCESS);
      if (ready.packet.TargetStatus == 0) return;
      EXPECT_EQ(ready.packet.TargetStatus, 2);
      EXPECT_GT(ready.packet.SenseDataLength, 0);
    }
    ADD_FAILURE() << "the target never became ready";
  }
  std::unique_ptr<Tgtd> tgtd_;
};

TEST_F(TgtdTest, LogsInWithEachAuthenticationModeAndFailsOnAWrongSecret) {
  REQUIRE_TGTD();
  struct Row {
    const char* name;
    bool incoming;
    bool outgoing;
    UINT8 mode;
    std::string initiatorSecret;
    std::string targetSecret;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"no authentication", false, false, ISCSI_CHAP_NONE, "", "", EFI_SUCCESS},
      {"one-way CHAP", true, false, ISCSI_CHAP_ONE_WAY, kInitiatorAccount.secret, "", EFI_SUCCESS},
      {"mutual CHAP", true, true, ISCSI_CHAP_MUTUAL, kInitiatorAccount.secret, kTargetAccount.secret, EFI_SUCCESS},
      // The target refuses the initiator with Status-Class 2.
      {"a wrong initiator secret", true, false, ISCSI_CHAP_ONE_WAY, "not-the-secret-1", "", EFI_PROTOCOL_ERROR},
      {"no CHAP where the target wants it", true, false, ISCSI_CHAP_NONE, "", "", EFI_PROTOCOL_ERROR},
      // The target proves itself with a secret this side does not share.
      {"a wrong target secret", true, true, ISCSI_CHAP_MUTUAL, kInitiatorAccount.secret, "not-the-secret-2",
       EFI_SECURITY_VIOLATION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TgtdOptions options;
    if (row.incoming) options.incoming = kInitiatorAccount;
    if (row.outgoing) options.outgoing = kTargetAccount;
    StartTgtd(options);
    Chap(row.mode, kInitiatorAccount.user, row.initiatorSecret, kTargetAccount.user, row.targetSecret);
    EXPECT_EQ(LoginSession(port_), row.status);
    if (row.status == EFI_SUCCESS) {
      ClearUnitAttention();
      Request inquiry;
      inquiry.cdb = {0x12, 0, 0, 0, 96, 0};
      inquiry.in.assign(96, 0);
      inquiry.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
      inquiry.packet.InTransferLength = 96;
      EXPECT_EQ(RunOnDisk(inquiry), EFI_SUCCESS);
      EXPECT_EQ(inquiry.packet.TargetStatus, 0);
      EXPECT_EQ(inquiry.in[0] & 0x1F, 0) << "a disk";
    }
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
    tgtd_.reset();
  }
}

TEST_F(TgtdTest, PatternsFromOneBlockToOneMebibyteReachTheBackingFile) {
  REQUIRE_TGTD();
  struct Shape {
    const char* name;
    const char* initialR2T;
    const char* immediateData;
  };
  const Shape shapes[] = {
      {"immediate data, then R2Ts", "Yes", "Yes"},
      {"immediate data, unsolicited Data-Out, then R2Ts", "No", "Yes"},
      {"R2Ts only", "Yes", "No"},
  };
  const UINT32 sizes[] = {512, 4096, 8704, 65536, 73728, 262144, 266240, 1048576};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Tgtd& tgtd = StartTgtd();
    ASSERT_TRUE(tgtd.Tgtadm(
        {"--mode", "target", "--op", "update", "--tid", "1", "--name", "InitialR2T", "--value", shape.initialR2T}));
    ASSERT_TRUE(tgtd.Tgtadm({"--mode", "target", "--op", "update", "--tid", "1", "--name", "ImmediateData",
                             "--value", shape.immediateData}));
    ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
    EXPECT_EQ(Session().InitialR2T, std::string(shape.initialR2T) == "Yes" ? TRUE : FALSE);
    EXPECT_EQ(Session().ImmediateData, std::string(shape.immediateData) == "Yes" ? TRUE : FALSE);
    ClearUnitAttention();
    UINT32 lba = 16;
    for (UINT32 size : sizes) {
      SCOPED_TRACE(size);
      const std::vector<UINT8> data = Pattern(size, UINT8(size >> 9) ^ UINT8(lba));
      Request write = Request::Write(lba, data, /* timeout= */ 30 * hosted::testing::kSecond);
      ASSERT_EQ(RunOnDisk(write), EFI_SUCCESS);
      EXPECT_EQ(write.packet.TargetStatus, 0);
      EXPECT_EQ(tgtd.ReadBacking(UINT64(lba) * 512, size), data);
      Request read = Request::Read(lba, size, /* timeout= */ 30 * hosted::testing::kSecond);
      ASSERT_EQ(RunOnDisk(read), EFI_SUCCESS);
      EXPECT_EQ(read.packet.InTransferLength, size);
      EXPECT_EQ(read.in, data);
      lba += size / 512;
    }
    // What was on the disk before is read as it was.
    const std::vector<UINT8> before = Pattern(4096, 0x5A);
    ASSERT_TRUE(tgtd.WriteBacking(UINT64(30000) * 512, before));
    Request read = Request::Read(30000, 4096);
    ASSERT_EQ(RunOnDisk(read), EFI_SUCCESS);
    EXPECT_EQ(read.in, before);
    TearDownSession(&Session());
    ExpectNothingLeft();
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
    tgtd_.reset();
  }
}

// Counts the NOP-Outs handed to a TCP4 interposer: an immediate NOP-Out
// starts its first fragment with 0x40.
void CountNopOuts(hosted::testing::Tcp4Interposer& tcp, unsigned* nopOuts) {
  tcp.onTransmit = [nopOuts](const EFI_TCP4_TRANSMIT_DATA& tx) {
    if (tx.FragmentCount > 0 && tx.FragmentTable[0].FragmentLength >= 48 &&
        static_cast<const UINT8*>(tx.FragmentTable[0].FragmentBuffer)[0] == 0x40) {
      ++*nopOuts;
    }
  };
}

// tgtd set up as SAN admins do, pinging every second and dropping a
// connection after three unanswered pings, also while commands flow: a
// session kept busy for several seconds of real time (tgtd's pings are on
// the host's clock) answers every ping and keeps its one connection.
TEST_F(TgtdTest, ABusySessionAnswersTheTargetsPingsAndKeepsItsConnection) {
  REQUIRE_TGTD();
  Tgtd& tgtd = StartTgtd();
  for (const char* name : {"nop_interval", "nop_count"}) {
    ASSERT_TRUE(tgtd.Tgtadm({"--mode", "target", "--op", "update", "--tid", "1", "--name", name, "--value",
                             std::string(name) == "nop_interval" ? "1" : "3"}));
  }
  ASSERT_EQ(LoginSession(port_), EFI_SUCCESS);
  ClearUnitAttention();
  ISCSI_CONNECTION_STATE* connection = Connection();
  ASSERT_NE(connection, nullptr);
  const UINT16 cid = connection->CID;
  hosted::testing::Tcp4Interposer tcp;
  unsigned nopOuts = 0;
  CountNopOuts(tcp, &nopOuts);
  tcp.Wrap(&connection->Transport.Tcp4);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto busyFor = std::chrono::milliseconds(5500);
  unsigned commands = 0;
  UINT32 lba = 64;
  while (Clock::now() - start < busyFor) {
    const std::vector<UINT8> data = Pattern(65536, UINT8(commands));
    Request write = Request::Write(lba, data, /* timeout= */ 30 * hosted::testing::kSecond);
    ASSERT_EQ(RunOnDisk(write), EFI_SUCCESS) << "after " << commands << " commands";
    Request read = Request::Read(lba, 65536, /* timeout= */ 30 * hosted::testing::kSecond);
    ASSERT_EQ(RunOnDisk(read), EFI_SUCCESS) << "after " << commands << " commands";
    ASSERT_EQ(read.in, data);
    commands += 2;
    lba = 64 + (lba + 128) % 8192;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  ASSERT_EQ(Connection(), connection) << "the session was logged in again";
  EXPECT_EQ(connection->CID, cid);
  // One ping a second; the first may come a second after the login.
  EXPECT_GE(nopOuts, unsigned(seconds - 1)) << commands << " commands in " << seconds << " s";
  RecordProperty("nopOuts", int(nopOuts));
  RecordProperty("commands", int(commands));
  tcp.Unwrap();
}

}  // namespace
