// fwhost bench as the command runs it: each command size and direction
// against the embedded target with the pool's working memory below the
// transfer, writes witnessed by tgtd's backing file, and its usage and
// failures in one line.
#include "tools/fwhost/Bench.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testing/Tgtd.h"
#include "tools/fwhost/Bench.h"
#include "tools/fwhost/FwhostTestSupport.h"

namespace {

using fwhost_test::Field;
using fwhost_test::Fwhost;
using fwhost_test::Outcome;

// Runs the embedded target, since no --target is given, and reads the figures back from the JSON.
// The text form gets one run of its own at the end.
TEST(FwhostBench, EachSizeAndDirectionRunsWithoutACopyOfThePayloadInThePool) {
  struct Row {
    const char* bs;
    bool write;
    const char* command;
    double bytes;
  };
  // bytes is what bs must parse to. The two 1048576 rows spell the size as 1M and 1MiB so that
  // both units are covered.
  const Row rows[] = {
      {"4K", false, "\"command\":\"READ(10)\"", 4096},
      {"4K", true, "\"command\":\"WRITE(10)\"", 4096},
      {"1M", false, "\"command\":\"READ(10)\"", 1048576},
      {"1MiB", true, "\"command\":\"WRITE(10)\"", 1048576},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.bs) + (row.write ? " write" : " read"));
    std::vector<std::string> args = {"bench", "--bs", row.bs, "--seconds", "0.2", "--json"};
    if (row.write) args.push_back("--write");
    const Outcome o = Fwhost(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(row.command), std::string::npos) << o.out;
    EXPECT_EQ(Field(o.out, "transferBytes"), row.bytes);
    EXPECT_GT(Field(o.out, "ios"), 0) << o.out;
    EXPECT_GT(Field(o.out, "mbPerSecond"), 0) << o.out;
    // Measure checks the clock only between commands, so the run may last longer than asked but
    // not end early.
    EXPECT_GE(Field(o.out, "seconds"), 0.2);
    // The session's working memory is its PDUs, never the caller's data.
    const double peak = Field(o.out, "poolHighWaterBytes");
    EXPECT_GE(peak, 0);
    // A quarter of 1M is 262144 bytes, which a copy of the payload in the pool would exceed. At 4K
    // the same bound would be just 1024 bytes, less than the session's own PDUs may need, so only
    // the large rows are held to it.
    if (row.bytes >= 1048576) {
      EXPECT_LT(peak, row.bytes / 4) << o.out;
    }
    // What the driver asked of the firmware per command, in steady state.
    EXPECT_GT(Field(o.out, "calls"), 0) << o.out;
    // The figure is an average over the whole run, rounded to two decimals, so an allocation made
    // for each command would show up as at least 1.
    EXPECT_EQ(Field(o.out, "poolAllocations"), 0) << o.out;
    EXPECT_EQ(Field(o.out, "eventsCreated"), 0) << o.out;
  }
  const Outcome text = Fwhost({"bench", "--bs", "64K", "--seconds", "0.1"});
  ASSERT_EQ(text.status, 0) << text.err;
  // 65536 / 512 = 128 blocks. The spacing is part of the match, so changing the report's column
  // layout breaks this check.
  EXPECT_NE(text.out.find("command     READ(10), 65536 bytes (128 blocks of 512) at queue depth 1"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(" MB/s, "), std::string::npos);
  EXPECT_NE(text.out.find("pool        high-water mark "), std::string::npos);
  EXPECT_NE(text.out.find("firmware    per command "), std::string::npos) << text.out;
}

TEST(FwhostBench, WritesAgainstTgtdLandInItsBackingFile) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(tgtd.Port()) + "/" + tgtd.TargetName() + "/1";
  // Clears the first 64K, so that the pattern found there later must have come from the bench and
  // not from an earlier content of the file.
  ASSERT_TRUE(tgtd.WriteBacking(0, std::vector<std::uint8_t>(65536, 0)));

  const Outcome write = Fwhost({"bench", "--target", url, "--bs", "64K", "--seconds", "0.2", "--write", "--json"});
  ASSERT_EQ(write.status, 0) << write.err;
  const std::vector<std::uint8_t> disk = tgtd.ReadBacking(0, 65536);
  ASSERT_EQ(disk.size(), 65536u);
  // Every command sends the same buffer, so the first 64K hold the pattern however often the run
  // wrapped. Byte 0 is 1, byte 36 is 253, and byte 37 is 260 modulo 256, which is 4.
  for (std::size_t i = 0; i < disk.size(); ++i) {
    ASSERT_EQ(disk[i], std::uint8_t(i * 7 + 1)) << "at byte " << i;
  }

  const Outcome read = Fwhost({"bench", "--target", url, "--bs", "4K", "--seconds", "0.2"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("READ(10), 4096 bytes (8 blocks of 512)"), std::string::npos) << read.out;
}

// tgtd killed by its pid in the middle of a 20-second verifying read and
// back a second later: the bench ends well, every block it read holds its
// LBA's stamp, and the commands the restart broke are reported as recovered.
TEST(FwhostBench, ATgtdRestartDuringTheRunIsRecoveredAndEveryBlockReadIsRight) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(tgtd.Port()) + "/" + tgtd.TargetName() + "/1";
  std::vector<std::uint8_t> disk(tgtd.DiskBytes());
  // Stamps the whole disk and not just its start, because a 20-second run can reach any block and
  // wrap round to the first again.
  for (std::uint64_t lba = 0; lba < disk.size() / 512; ++lba) fwhost::FillVerifyPattern(lba, 512, &disk[lba * 512]);
  ASSERT_TRUE(tgtd.WriteBacking(0, disk));

  const auto begun = std::chrono::steady_clock::now();
  // The 6 seconds count from before the bench starts, so they include its boot. That puts the
  // restart well inside the 20-second run, with time left to recover and read on.
  tgtd.RestartWhen([begun] { return std::chrono::steady_clock::now() > begun + std::chrono::seconds(6); });
  const Outcome o = Fwhost({"bench", "--target", url, "--bs", "64K", "--seconds", "20", "--verify", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(tgtd.Restarts(), 1);
  EXPECT_TRUE(tgtd.RestartErrors().empty());
  EXPECT_GE(Field(o.out, "recovered"), 1) << o.out;
  // 64K is 128 blocks of 512. A command that was retried adds to ios and to verifiedBlocks once,
  // when it finally succeeds, so the equality holds across the restart.
  EXPECT_EQ(Field(o.out, "verifiedBlocks"), Field(o.out, "ios") * 128) << o.out;
  // Guards against a run that recovers but then hardly reads anything.
  EXPECT_GT(Field(o.out, "ios"), 100) << o.out;
  // One line per recovered failure, naming the command, LBA, status and cause.
  EXPECT_NE(o.err.find("fwhost bench: READ(10) of LBA "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" failed: EFI_"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("; recovered after "), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("\"recoveries\":[{\"command\":\"READ(10)\""), std::string::npos) << o.out;
}

// A block that does not hold its stamp stops a verifying bench at once.
TEST(FwhostBench, AVerifyingReadStopsAtAWrongBlock) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(tgtd.Port()) + "/" + tgtd.TargetName() + "/1";
  // A single 1M command covers LBAs 0 to 2047, so even one write leaves both blocks used below
  // with their stamps.
  const Outcome write = Fwhost({"bench", "--target", url, "--bs", "1M", "--seconds", "0.5", "--write", "--verify"});
  ASSERT_EQ(write.status, 0) << write.err;
  std::vector<std::uint8_t> block(512);
  fwhost::FillVerifyPattern(21, 512, block.data());
  // Shows that the stamp computed here is byte for byte what the bench stored, so the wrong block
  // planted next is a valid stamp that is merely in the wrong place.
  ASSERT_EQ(tgtd.ReadBacking(21 * 512, 512), block);
  ASSERT_TRUE(tgtd.WriteBacking(20 * 512, block));  // LBA 21's stamp at LBA 20
  const Outcome read = Fwhost({"bench", "--target", url, "--bs", "4K", "--seconds", "1", "--verify"});
  EXPECT_EQ(read.status, 1);
  // 4K is 8 blocks, so the reads start at LBAs 0, 8 and 16. The third covers 16 to 23 and meets
  // the bad block, so the message names 16 for the command and 20 for the block.
  EXPECT_EQ(read.err,
            "fwhost bench: READ(10) of LBA 16 read wrong data: EFI_VOLUME_CORRUPTED (block 20 does not hold its LBA's "
            "stamp)\n");
}

TEST(FwhostBench, UsageAndFailuresAreOneLine) {
  // Each row holds a label, the arguments, the expected exit status and a piece of the expected
  // text. Most refusals come from option parsing, but two need a booted LUN: 1000 bytes is not a
  // multiple of 512, and 16M is 32768 blocks against the LUN's 8192. The last row expects 1 and
  // not 2, since its options are valid and the login is what fails.
  fwhost_test::ExpectUsage({
      {"help", {"bench", "--help"}, 0, "usage: fwhost bench"},
      {"the verb is listed", {"--help"}, 0, "bench     queue-depth-1"},
      {"no size", {"bench", "--seconds", "1"}, 2, "--bs SIZE is needed"},
      {"no time", {"bench", "--bs", "4K"}, 2, "--seconds N is needed"},
      {"a size of nothing", {"bench", "--bs", "0", "--seconds", "1"}, 2, "not '0'"},
      {"a size in no unit", {"bench", "--bs", "4X", "--seconds", "1"}, 2, "not '4X'"},
      {"a size past 16M", {"bench", "--bs", "17M", "--seconds", "1"}, 2, "not '17M'"},
      {"a negative time", {"bench", "--bs", "4K", "--seconds", "-1"}, 2, "not '-1'"},
      {"a time without end", {"bench", "--bs", "4K", "--seconds", "99999"}, 2, "not '99999'"},
      {"an iscsi-boot option of no use here", {"bench", "--read", "0:1"}, 2, "unknown option --read"},
      {"a value missing", {"bench", "--bs"}, 2, "--bs needs a value"},
      {"the machine's options are checked as iscsi-boot checks them",
       {"bench", "--bs", "4K", "--seconds", "1", "--local", "10.0.0.1"},
       2,
       "fwhost bench: --local is ADDR/PREFIX"},
      {"part of a block", {"bench", "--bs", "1000", "--seconds", "1"}, 2, "not a whole number of the LUN's 512-byte"},
      {"more than the LUN", {"bench", "--bs", "16M", "--seconds", "1"}, 2, "is larger than the LUN (8192 blocks"},
      {"no target behind the portal",
       {"bench", "--bs", "4K", "--seconds", "1", "--target", "iscsi://127.0.0.1:1/iqn.2026-12.org.example:none/0"},
       1,
       "fwhost bench: login failed: EFI_"},
  });
}

}  // namespace
