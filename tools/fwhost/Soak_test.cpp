// fwhost soak: against tgtd through the fault injector with tgtd
// restarted under it (FWHOST_SOAK_SECONDS long, 60 by default; make soak
// runs it longer), the stamps it checks, and its usage.
#include "tools/fwhost/Soak.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testing/IscsiTestTarget.h"
#include "testing/Tgtd.h"
#include "tools/fwhost/FwhostTestSupport.h"
#include "tools/fwhost/SoakStamp.h"

namespace {

using fwhost_test::Field;
using fwhost_test::Fwhost;
using fwhost_test::Outcome;

int SoakSeconds() {
  const char* text = std::getenv("FWHOST_SOAK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// Resets, half-closes, stalls and a restarting target from the fault
// injector, and tgtd itself killed by its pid and started again once in
// every two minutes of the run (once in a short one): every block reads
// back as written, every failure is recovered, the pool comes back to
// where it was.
TEST(FwhostSoak, AgainstTgtdThroughFaultsAndRestartsEveryBlockReadsBackRight) {
  ASSERT_TRUE(hosted::testing::Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  hosted::testing::Tgtd tgtd;
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Error();
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(tgtd.Port()) + "/" + tgtd.TargetName() + "/1";
  const int seconds = SoakSeconds();
  const int restarts = seconds / 120 > 1 ? seconds / 120 : 1;
  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < restarts; ++i) {
    const auto at = begun + std::chrono::milliseconds(std::int64_t(1000.0 * seconds * (i + 0.5) / restarts));
    tgtd.RestartWhen([at] { return std::chrono::steady_clock::now() >= at; });
  }
  const Outcome o = Fwhost({"soak", "--target", url, "--seconds", std::to_string(seconds), "--faults",
                            "reset,half-close,delay,restart", "--json"});
  std::cout << "soak result: " << o.out;
  ASSERT_EQ(o.status, 0) << o.err << o.out;
  EXPECT_EQ(tgtd.Restarts(), restarts);
  EXPECT_TRUE(tgtd.RestartErrors().empty());
  EXPECT_EQ(Field(o.out, "mismatches"), 0) << o.out;
  EXPECT_EQ(Field(o.out, "poolEndBytes"), Field(o.out, "poolBaselineBytes")) << o.out;
  EXPECT_GT(Field(o.out, "commands"), 100) << o.out;
  EXPECT_GT(Field(o.out, "blocksChecked"), 0) << o.out;
  // tgtd's restart broke at least one command; the injector did its part
  // (a fault that lands while the driver waits to log in again breaks
  // nothing more, so the two counts are not tied).
  EXPECT_GE(Field(o.out, "recovered"), 1) << o.out;
  EXPECT_GE(Field(o.out, "resets"), 1) << o.out;
  EXPECT_NE(o.out.find("\"ok\":true"), std::string::npos) << o.out;
}

// A short soak without faults against the project's test target, in words.
TEST(FwhostSoak, AShortRunSaysWhatItDid) {
  hosted::testing::IscsiTargetConfig config;
  config.blockCount = 2048;
  hosted::testing::IscsiTestTarget target(config);
  ASSERT_TRUE(target.Ok());
  const std::string url = "iscsi://127.0.0.1:" + std::to_string(target.Port()) + "/" + target.TargetName() + "/0";
  const Outcome o = Fwhost({"soak", "--target", url, "--seconds", "1", "--seed", "7"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("soak        "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" s, seed 7, LBAs 0 to 2047 (512-byte blocks)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("recovered   0 failed commands\nmismatches  0\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("faults"), std::string::npos) << o.out;
}

// What a block read back may hold instead of the stamp expected, one field
// of a good stamp changed at a time.
TEST(FwhostSoak, AStampTellsWhatABlockHoldsInstead) {
  std::vector<UINT8> block(512);
  fwhost::StampBlock(9, 4, 1234, 512, block.data());
  EXPECT_EQ(fwhost::CheckStamp(9, 4, 1234, 512, block.data()), "");
  struct Row {
    const char* name;
    UINT64 lba, pass, run;
    std::size_t flip;  // a byte flipped, or 0 for none
    const char* says;
  };
  const Row rows[] = {
      {"another LBA's block", 10, 4, 1234, 0, "write 4 of LBA 9 instead of write 4"},
      {"an older write", 9, 5, 1234, 0, "write 4 of LBA 9 instead of write 5"},
      {"another run's block", 9, 4, 99, 0, "the stamp of another run"},
      {"a damaged byte past the stamp", 9, 4, 1234, 300, "the right stamp over damaged bytes"},
      {"no stamp at all", 9, 4, 1234, 1, "no stamp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UINT8> copy = block;
    if (row.flip != 0) copy[row.flip] ^= 0x40;
    EXPECT_EQ(fwhost::CheckStamp(row.lba, row.pass, row.run, 512, copy.data()), row.says);
  }
}

// soak reads --target as iscsi-boot does, with the fault injector before
// the target as without it: the same URLs refused with the same words.
TEST(FwhostSoak, TakesAndRefusesTargetsAsIscsiBootDoes) {
  auto reason = [](const Outcome& r, const std::string& verb) {
    const std::string head = "fwhost " + verb + ": ", tail = " (see fwhost " + verb + " --help)\n";
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    EXPECT_GE(r.err.size(), head.size() + tail.size()) << r.err;
    if (r.err.size() < head.size() + tail.size()) return std::string();
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    return r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
  };
  for (const char* url : {"http://127.0.0.1/iqn.x/0", "iscsi://127.0.0.1/iqn.x", "iscsi://127.0.0.1:70000/iqn.x/0",
                          "iscsi://127.0.0.1:/iqn.x/0", "iscsi://[::1]:3260/iqn.x/0", "iscsi:///iqn.x/0",
                          "iscsi://127.0.0.1/not-an-iqn/0", "iscsi://nosuch.invalid/iqn.x/0"}) {
    SCOPED_TRACE(url);
    const std::string boot = reason(Fwhost({"iscsi-boot", "--target", url}), "iscsi-boot");
    EXPECT_FALSE(boot.empty());
    EXPECT_EQ(reason(Fwhost({"soak", "--seconds", "1", "--target", url}), "soak"), boot);
    EXPECT_EQ(reason(Fwhost({"soak", "--seconds", "1", "--faults", "reset", "--target", url}), "soak"), boot);
  }
}

TEST(FwhostSoak, UsageIsOneLine) {
  fwhost_test::ExpectUsage({
      {"help", {"soak", "--help"}, 0, "usage: fwhost soak --target URL"},
      {"the verb is listed", {"--help"}, 0, "soak      random reads and writes"},
      {"no target", {"soak", "--seconds", "1"}, 2, "fwhost soak: --target URL is needed"},
      {"an unknown fault", {"soak", "--target", "iscsi://127.0.0.1/iqn.x/0", "--faults", "reset,fire"}, 2,
       "--faults is a list of reset, half-close, delay and restart, not 'reset,fire'"},
      {"an empty fault", {"soak", "--target", "iscsi://127.0.0.1/iqn.x/0", "--faults", "reset,"}, 2, "not 'reset,'"},
      {"minutes without end", {"soak", "--minutes", "2000"}, 2, "--minutes is a number up to 1440, not '2000'"},
      {"both times", {"soak", "--minutes", "1", "--seconds", "5"}, 2, "give --minutes or --seconds, once"},
      {"a seed of words", {"soak", "--seed", "abc"}, 2, "--seed is a number, not 'abc'"},
      {"a bench option", {"soak", "--bs", "4K"}, 2, "unknown option --bs"},
      {"a value missing", {"soak", "--target"}, 2, "--target needs a value"},
      {"no target behind the portal",
       {"soak", "--seconds", "1", "--target", "iscsi://127.0.0.1:1/iqn.2026-12.org.example:none/0"},
       1,
       "fwhost soak: login failed: EFI_"},
  });
}

}  // namespace
