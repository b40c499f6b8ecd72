// The recovering SCSI layer: which answers are sent again and after what
// wait on the platform's (virtual) clock, what is reported, and against a
// real peer a target that closes an idle connection.
#include "tools/fwhost/ScsiRecovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "testing/IscsiTestTarget.h"
#include "testing/PlatformFixture.h"
#include "tools/fwhost/IscsiBoot.h"

namespace {

// One scripted answer of the pass-thru interface.
struct Answer {
  EFI_STATUS status = EFI_SUCCESS;
  UINT8 targetStatus = 0;
  UINT8 senseKey = 0, asc = 0, ascq = 0;
};

// ScriptedPassThru is reached through a plain function pointer, so the script and the call count
// live at file level. Both must be set anew before each run, as the row loop does; a stale count
// would start in the middle of the next script.
std::vector<Answer> script;
std::size_t calls = 0;

EFI_STATUS EFIAPI ScriptedPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL*, UINT8*, UINT64,
                                   EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet, EFI_EVENT) {
  // Past the end of the script the answer is a default one, EFI_SUCCESS with target status 0
  // (GOOD), so a row lists just its failures and an empty script succeeds at the first call.
  const Answer a = calls < script.size() ? script[calls] : Answer{};
  ++calls;
  packet->TargetStatus = a.targetStatus;
  if (a.senseKey != 0) {
    auto* sense = static_cast<UINT8*>(packet->SenseData);
    std::memset(sense, 0, 18);
    // Fixed-format sense data for a current error: the key is in byte 2, the ASC in byte 12 and
    // the ASCQ in byte 13. Byte 7 counts the bytes that follow it, 18 - 8 = 10. The caller's sense
    // buffer needs room for all 18.
    sense[0] = 0x70;
    sense[2] = a.senseKey;
    sense[7] = 10;
    sense[12] = a.asc;
    sense[13] = a.ascq;
    packet->SenseDataLength = 18;
  } else {
    packet->SenseDataLength = 0;
  }
  return a.status;
}

class ScsiRecoveryTest : public testing_support::PlatformTest {};

TEST_F(ScsiRecoveryTest, WhatIsSentAgainAfterWhichWaitAndWhatIsReported) {
  // Failures come in two kinds: here PassThru itself succeeds and the target status carries the
  // failure, while `lost` fails in PassThru and leaves the target status at 0.
  const Answer busy{EFI_SUCCESS, 0x08};
  const Answer attention{EFI_SUCCESS, 0x02, 0x6, 0x29, 0x00};
  const Answer lost{EFI_DEVICE_ERROR};
  struct Row {
    const char* name;
    std::vector<Answer> answers;  // then GOOD
    bool good;
    unsigned retries;
    double waitedSeconds;  // on the platform's clock
    const char* report;    // the line, or "" for none
  };
  // Waits add up along the doubling sequence. Two lost sessions cost 0.1 + 0.2 = 0.3 s and the
  // unit attention after them is retried without a wait, so three retries still take 0.3 s. In the
  // last row the fifth wait reaches the 1 s limit: 1.5 s for the first four and six more of 1 s
  // make 7.5 s.
  const std::vector<Row> rows = {
      {"good at once", {}, true, 0, 0, ""},
      {"a unit attention alone is the target's news: sent again at once, not reported", {attention}, true, 1, 0, ""},
      {"a lost session, then the unit attention of the new login",
       {lost, lost, attention},
       true,
       3,
       0.3,
       "fwhost test: READ(10) of LBA 77 failed: EFI_DEVICE_ERROR (no session: the driver could not log in again); "
       "recovered after 3 retries in 0.3 s\n"},
      {"a reset connection", {Answer{EFI_CONNECTION_RESET}}, true, 1, 0.1, "EFI_CONNECTION_RESET (the connection was reset)"},
      {"no answer in time", {Answer{EFI_TIMEOUT}}, true, 1, 0.1, "EFI_TIMEOUT (no answer in time)"},
      {"busy twice", {busy, busy}, true, 2, 0.3, "EFI_DEVICE_ERROR (target status 0x08) (the target was busy)"},
      {"becoming ready", {Answer{EFI_SUCCESS, 0x02, 0x2, 0x04, 0x01}}, true, 1, 0.1, "NOT_READY / LOGICAL_UNIT_IS_IN_PROCESS_OF_BECOMING_READY (sense key 0x2, ASC 0x04 ASCQ 0x01)"},
      {"aborted by the target", {Answer{EFI_SUCCESS, 0x02, 0xB, 0x47, 0x00}}, true, 1, 0.1, "CHECK CONDITION: ABORTED_COMMAND / ASC/ASCQ (sense key 0xB, ASC 0x47 ASCQ 0x00)"},
      {"illegal request is final", {Answer{EFI_SUCCESS, 0x02, 0x5, 0x24, 0x00}}, false, 0, 0, ""},
      {"no medium is final", {Answer{EFI_SUCCESS, 0x02, 0x2, 0x3A, 0x00}}, false, 0, 0, ""},
      {"a refused argument is final", {Answer{EFI_INVALID_PARAMETER}}, false, 0, 0, ""},
      {"a buffer too small is final", {Answer{EFI_BAD_BUFFER_SIZE}}, false, 0, 0, ""},
      {"a session that never comes back: ten retries, the waits doubling up to a second",
       std::vector<Answer>(20, lost),
       false,
       10,
       0.1 + 0.2 + 0.4 + 0.8 + 6 * 1.0,
       ""},
  };
  // All members but PassThru stay zero, so the rows hold only while the layer uses nothing else of
  // the protocol.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL passThru{};
  passThru.PassThru = ScriptedPassThru;
  UINT8 target[TARGET_MAX_BYTES] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script = row.answers;
    calls = 0;
    std::ostringstream report;
    // A new layer for each row, because recoveries accumulate in it and the checks below expect at
    // most one.
    fwhost::ScsiRecovery scsi(&passThru, target, 0, platform(), &report, "test");
    UINT8 cdb[16];
    std::string name;
    const UINT8 length = fwhost::BuildReadWrite(false, false, 77, 1, cdb, name);
    std::vector<UINT8> data(512);
    const UINT64 before = platform().clock().Now();
    const fwhost::ScsiOutcome o = scsi.Run(cdb, length, false, data.data(), 512, name, 77);
    // The clock counts in units of 100 ns, so 1e7 of them are one second.
    const double waited = double(platform().clock().Now() - before) / 1e7;
    EXPECT_EQ(o.Good(), row.good);
    EXPECT_EQ(o.retries, row.retries);
    // The first attempt is not a retry, hence the + 1. The endless failure makes 11 calls out of
    // 20 scripted answers, so it never reaches the GOOD that follows a script.
    EXPECT_EQ(calls, row.retries + 1);
    EXPECT_NEAR(waited, row.waitedSeconds, 0.01);
    const bool reported = row.report[0] != 0;
    EXPECT_EQ(scsi.Recovered().size(), reported ? 1u : 0u);
    if (reported) {
      const std::string line = report.str();
      EXPECT_NE(line.find(row.report), std::string::npos) << line;
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
      EXPECT_NE(scsi.JsonFields().find(",\"recovered\":1,\"recoveries\":[{\"command\":\"READ(10)\",\"lba\":77,"),
                std::string::npos)
          << scsi.JsonFields();
    } else {
      EXPECT_EQ(report.str(), "");
      EXPECT_EQ(scsi.JsonFields(), ",\"recovered\":0,\"recoveries\":[]");
    }
  }
}

// The project's test target closes a connection that has been idle for a
// while; the next command finds it gone, the driver logs in again and the
// layer's retry completes the command.
TEST(ScsiRecoveryWithATarget, ATargetThatClosesAnIdleConnectionCostsTheNextCommandOneRetry) {
  hosted::testing::IscsiTargetConfig config;
  config.idleLimitMs = 300;
  config.blockCount = 64;
  hosted::testing::IscsiTestTarget target(config);
  ASSERT_TRUE(target.Ok());
  std::vector<std::uint8_t> disk(64 * 512);
  // i * 13 alone repeats every 256 bytes and would make all blocks alike; adding the block number
  // tells them apart. Block 8 starts with byte 8, block 9 with byte 9, so a read from the wrong
  // LBA shows.
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = std::uint8_t(i * 13 + i / 512);
  target.FillDisk(0, disk);
  const std::string url =
      "iscsi://127.0.0.1:" + std::to_string(target.Port()) + "/" + target.TargetName() + "/0";
  std::ostringstream out, err;
  std::vector<std::uint8_t> first, second;
  std::size_t recovered = 99;
  const int status = fwhost::WithBootedLun(
      {"test", "--target", url}, "test",
      [&](fwhost::BootedLun& lun) {
        auto read = [&](std::vector<std::uint8_t>& into) {
          // Cleared before each read, so the comparison below can't pass on bytes left from an
          // earlier one.
          into.assign(8 * 512, 0);
          UINT8 cdb[16];
          std::string name;
          const UINT8 length = fwhost::BuildReadWrite(false, false, 8, 8, cdb, name);
          return lun.scsi->Run(cdb, length, false, into.data(), UINT32(into.size()), name, 8).Good();
        };
        if (!read(first)) return 1;
        // Counted after the first read, so that connections closed earlier don't end the wait. The
        // return values 1, 2 and 3 tell which step failed.
        const int closedBefore = target.ConnectionsClosed();
        if (!target.WaitUntil([&] { return target.ConnectionsClosed() > closedBefore; }, 3000)) return 2;
        if (!read(second)) return 3;
        recovered = lun.scsi->Recovered().size();
        return 0;
      },
      out, err);
  ASSERT_EQ(status, 0) << err.str();
  // LBA 8 and 8 blocks of 512 bytes are bytes 4096 to 8191 of the disk.
  const std::vector<std::uint8_t> expected(disk.begin() + 8 * 512, disk.begin() + 16 * 512);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(recovered, 1u);
  // One login for the boot and one after the idle close; a third would mean that the session was
  // lost once more than intended.
  EXPECT_EQ(target.LoginsCompleted(), 2);
  // The text is cut after "EFI_" because the test leaves open which status the closed connection
  // gives.
  EXPECT_NE(err.str().find("fwhost test: READ(10) of LBA 8 failed: EFI_"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("; recovered after 1 retry in "), std::string::npos) << err.str();
}

}  // namespace
