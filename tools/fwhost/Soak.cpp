/*
 * Runs a timed random write and read load against a booted LUN and judges whether data, retries
 * and pool memory held up. Soak parses the options, optionally starts a fault proxy in front of
 * the target, boots through it and hands the LUN to Run. Run stamps and writes blocks, remembers
 * in a table which write each block holds, checks reads against that table and fills a SoakResult.
 * Soak then turns the result into error lines, a report from Print and the exit status. The proxy
 * must be listening before the boot is redirected to it, and it is armed only once the load
 * starts.
 */
#include "tools/fwhost/Soak.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>

#include "platform/Platform.h"
#include "platform/core/Pool.h"
#include "tools/fwhost/FaultProxy.h"
#include "tools/fwhost/IscsiBoot.h"
#include "tools/fwhost/JsonReport.h"
#include "tools/fwhost/ScsiRecovery.h"
#include "tools/fwhost/SoakStamp.h"
#include "tools/fwhost/VerbCommandLine.h"

namespace fwhost {
namespace {

const char kUsage[] =
    "usage: fwhost soak --target URL [--minutes N | --seconds N] [--faults LIST] [--seed N] [--json]\n"
    "                   [--secret-from SRC] [--mutual USER[:SECRET]] [--mutual-secret-from SRC]\n"
    "                   [--initiator IQN] [--local ADDR/PREFIX[,GATEWAY]] [--vars FILE] [--images DIR]";

const char kDescription[] =
    "Boots a hosted machine from an iSCSI target as iscsi-boot does, then for N\n"
    "minutes writes and reads the LUN at random (LBAs and sizes from 1 block to\n"
    "1 MiB), one command at a time through the pass-thru interface and the\n"
    "firmware's retries. Every block written is stamped with its LBA, the number\n"
    "of the write and a checksum; every block read that this run wrote is\n"
    "checked, and at the end every block written is read back once more.\n"
    "This overwrites the LUN's first 64 MiB (or all of a smaller LUN).";

const char kFooter[] =
    "It prints the commands done, the failures the retries recovered, the blocks\n"
    "that read back wrong (mismatches, which must be 0) and the pool's high-water\n"
    "mark above what was live before the run, and whether the pool came back to\n"
    "that baseline. The machine's options are iscsi-boot's (see fwhost iscsi-boot\n"
    "--help); --target is needed.\n"
    "Exit status: 0 all well, 1 a failure not recovered, a mismatch or pool not\n"
    "given back (each named in one line), 2 usage.";

const char kMachineGroup[] = "the machine's options, as iscsi-boot's";

// With 512-byte blocks the region is 131072 blocks and the largest command 2048 blocks.
constexpr UINT64 kRegionBytes = 64u << 20;
constexpr UINT32 kLargestCommandBytes = 1u << 20;
constexpr unsigned kMismatchesShown = 10;

// The character check comes first because strtod also takes signs, exponents, hex, "inf" and
// leading spaces. What it leaves over is caught by the end pointer: "1.2.3" stops at the second
// dot and "." converts nothing. Zero is refused, `limit` itself is accepted. `value` may be
// changed even when the result is false, so callers pass a temporary.
bool ParseDecimal(const std::string& text, double limit, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == 0 && value > 0 && value <= limit;
}

// Splits at commas and sets one flag for each name, so repeating a name changes nothing. An empty
// name is refused, which covers an empty list and a trailing comma: "reset," gives "reset", then
// "". On false the plan may already hold some flags and should be dropped.
bool ParseFaults(const std::string& list, FaultPlan& plan) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (name == "reset") {
      plan.resets = true;
    } else if (name == "half-close") {
      plan.halfCloses = true;
    } else if (name == "delay") {
      plan.delays = true;
    } else if (name == "restart") {
      plan.restarts = true;
    } else {
      return false;
    }
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

std::string Fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Without a value in `faults` no proxy is started. `faultNames` keeps the list as typed, for the
// text report.
struct SoakOptions {
  double seconds = 60;
  std::optional<FaultPlan> faults;
  std::string faultNames;
  std::uint64_t seed = 0;
  bool json = false;
};

// `commands` counts every command sent, including one that failed; `writes` and `reads` count
// those that succeeded. `elapsed` includes the final read-back, so it may exceed the time asked
// for. `poolPeak` is relative to `poolBaseline`, while `poolEnd` is absolute.
struct SoakResult {
  double elapsed = 0;
  std::uint64_t commands = 0, writes = 0, reads = 0, blocksChecked = 0;
  std::uint64_t mismatches = 0;
  UINT64 regionBlocks = 0;
  UINT32 blockSize = 0;
  std::size_t poolBaseline = 0, poolEnd = 0, poolPeak = 0;
  // Also set for a short transfer or when the buffer can't be allocated. Empty means none of these
  // happened.
  std::string failure;  // a command the retries did not recover
};

// Memory from std::aligned_alloc must go back through std::free; unique_ptr's default delete would
// be undefined behaviour.
void FreeAligned(void* p) { std::free(p); }

// The run itself, on the booted LUN.
void Run(BootedLun& lun, const SoakOptions& o, FaultProxy* proxy, SoakResult& r, std::ostream& err) {
  r.blockSize = lun.blockSize;
  // The inner max keeps the quotient from becoming 0 for a very large block size; the outer min
  // keeps the region inside a LUN smaller than 64 MiB.
  r.regionBlocks = std::min<UINT64>(lun.blocks, std::max<UINT64>(1, kRegionBytes / lun.blockSize));
  // Limited to the region too, so that a command of any size drawn below fits in it.
  const UINT32 largest = UINT32(std::min<UINT64>(r.regionBlocks, std::max<UINT32>(1, kLargestCommandBytes / lun.blockSize)));
  // The 10-byte CDB has 32 bits for the LBA and 16 for the block count. The LUN's whole size
  // decides, not the region's, so a LUN of more than 2^32 blocks is driven with the 16-byte forms
  // although the LBAs used here are low.
  const bool sixteen = lun.blocks > 0x100000000ull || largest > 0xFFFF;
  std::vector<UINT64> written(r.regionBlocks, 0);  // the write each block holds; 0: not written by this run
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 3
  // blocks of 512 bytes are 1536 and become 4096, while 1 MiB stays as it is.
  const std::size_t bufferBytes = (std::size_t(largest) * lun.blockSize + 4095) / 4096 * 4096;
  std::unique_ptr<UINT8, decltype(&FreeAligned)> buffer(static_cast<UINT8*>(std::aligned_alloc(4096, bufferBytes)),
                                                        &FreeAligned);
  if (!buffer) {
    r.failure = "no host memory for the buffer: EFI_OUT_OF_RESOURCES";
    return;
  }
  // All choices of the load come from this one generator, so adding, removing or reordering a draw
  // changes everything a given seed produces after it.
  std::mt19937_64 random(o.seed);
  // `n` must be at least 1; 0 would wrap to the full 64-bit range.
  auto below = [&](UINT64 n) { return std::uniform_int_distribution<UINT64>(0, n - 1)(random); };
  // Mostly small commands, as a boot loader's reads are, some medium, a few
  // of the largest.
  auto size = [&]() -> UINT32 {
    // 70 in 100 commands have 1 to 16 blocks, 25 have 1 to 256 and 5 have up to `largest`. The min
    // below holds the first two kinds to a small LUN's size.
    const UINT64 kind = below(100);
    const UINT32 cap = kind < 70 ? 16 : kind < 95 ? 256 : largest;
    return UINT32(1 + below(std::min(cap, largest)));
  };

  auto check = [&](const std::string& name, UINT64 lba, UINT32 blocks) {
    for (UINT32 i = 0; i < blocks; ++i) {
      // Blocks this run has not written hold unknown data and are skipped, so a read may cover
      // written and unwritten blocks alike. For the others the table gives the write number
      // expected in the stamp.
      const UINT64 pass = written[lba + i];
      if (pass == 0) continue;
      ++r.blocksChecked;
      const std::string wrong = CheckStamp(lba + i, pass, o.seed, lun.blockSize, buffer.get() + i * lun.blockSize);
      if (wrong.empty()) continue;
      // Every mismatch is counted but only the first ten are printed; Soak adds one line with the
      // number of the rest.
      if (++r.mismatches <= kMismatchesShown) {
        err << "fwhost soak: " << name << " of LBA " << lba << ": block " << lba + i << " holds " << wrong
            << ": EFI_VOLUME_CORRUPTED\n";
      }
    }
  };
  // One command through the firmware's retries; false when it failed for good.
  auto command = [&](bool write, UINT64 lba, UINT32 blocks) {
    UINT8 cdb[16];
    std::string name;
    const UINT8 length = BuildReadWrite(write, sixteen, lba, blocks, cdb, name);
    const UINT32 bytes = blocks * lun.blockSize;
    const ScsiOutcome outcome = lun.scsi->Run(cdb, length, write, buffer.get(), bytes, name, lba);
    ++r.commands;
    if (!outcome.Good()) {
      // The cause is added only when PassThru itself failed; for a target status, StatusText
      // already gives the status and sense codes.
      r.failure = name + " of LBA " + std::to_string(lba) + " failed: " + outcome.StatusText() +
                  (outcome.status != EFI_SUCCESS ? " (" + outcome.Cause() + ")" : "") + " after " +
                  std::to_string(outcome.retries) + " retries";
      return false;
    }
    // A good status with fewer bytes moved ends the run as well. The test stands before the check
    // because after a short read the rest of the buffer would still hold an earlier command's
    // data.
    if (outcome.transferred != bytes) {
      r.failure = name + " of LBA " + std::to_string(lba) + " moved " + std::to_string(outcome.transferred) + " of " +
                  std::to_string(bytes) + " bytes: EFI_BAD_BUFFER_SIZE";
      return false;
    }
    if (!write) check(name, lba, blocks);
    return true;
  };

  hosted::Pool& pool = lun.platform->pool();
  // Taken after the boot and before the first command, so the peak and the final comparison cover
  // the load and not what the boot left live. The block buffer comes from the host's heap and
  // doesn't count.
  r.poolBaseline = pool.LiveBytes();
  pool.ResetPeak();
  if (proxy != nullptr) proxy->Arm();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration<double>(o.seconds);
  // The time is looked at between commands only, so a command with its retries may run past the
  // end.
  while (Clock::now() < stop) {
    const UINT32 blocks = size();
    // `blocks` is at most `regionBlocks`, so the argument is at least 1. With 131072 blocks and a
    // command of 16, the LBA is 0 to 131056 and the last block touched is 131071.
    const UINT64 lba = below(r.regionBlocks - blocks + 1);
    // The first command has to be a write, or reads would have nothing to compare with; after that
    // it is an even chance.
    const bool write = r.writes == 0 || below(2) == 0;
    if (write) {
      // Write numbers start at 1, which leaves 0 free to mean "not written" in the table.
      const UINT64 pass = r.writes + 1;
      for (UINT32 i = 0; i < blocks; ++i) StampBlock(lba + i, pass, o.seed, lun.blockSize, buffer.get() + i * lun.blockSize);
      if (!command(true, lba, blocks)) break;
      ++r.writes;
      // Recorded only after the write succeeded. Later writes replace the number for just the
      // blocks they cover: if write 1 covers LBAs 0 to 15 and write 2 covers 8 to 11, a read
      // expects 2 in those four and 1 in the others. A failed write leaves its blocks uncertain,
      // but it also ends the run, so they are not checked.
      for (UINT32 i = 0; i < blocks; ++i) written[lba + i] = pass;
    } else {
      if (!command(false, lba, blocks)) break;
      ++r.reads;
    }
  }
  // Disarmed before the read-back, which comes after the timed load.
  if (proxy != nullptr) proxy->Disarm();
  // Every block written, read back once more.
  for (UINT64 lba = 0; r.failure.empty() && lba < r.regionBlocks; lba += largest) {
    const UINT32 blocks = UINT32(std::min<UINT64>(largest, r.regionBlocks - lba));
    // A stretch without any written block isn't read. One with at least one is read whole, and the
    // check passes over the unwritten blocks.
    bool any = false;
    for (UINT32 i = 0; i < blocks && !any; ++i) any = written[lba + i] != 0;
    if (any && command(false, lba, blocks)) ++r.reads;
  }
  r.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  r.poolEnd = pool.LiveBytes();
  r.poolPeak = pool.PeakBytes() - r.poolBaseline;
}

// The JSON form always has the fault counts, all 0 without a proxy, while the text form leaves
// that line out. With --json nothing but the one object is written.
void Print(const SoakOptions& o, const SoakResult& r, const ScsiRecovery& scsi, const FaultProxy* proxy, bool ok,
           std::ostream& out) {
  const FaultCounts f = proxy != nullptr ? proxy->Injected() : FaultCounts{};
  if (o.json) {
    nlohmann::ordered_json j = {{"ok", ok},
                                {"seconds", Rounded(r.elapsed, 1)},
                                {"seed", o.seed},
                                {"blockSize", r.blockSize},
                                {"regionBlocks", r.regionBlocks},
                                {"commands", r.commands},
                                {"writes", r.writes},
                                {"reads", r.reads},
                                {"blocksChecked", r.blocksChecked}};
    scsi.AddJson(j);
    j["mismatches"] = r.mismatches;
    j["faults"] = {{"resets", f.resets}, {"halfCloses", f.halfCloses}, {"delays", f.delays}, {"restarts", f.restarts}};
    j["poolBaselineBytes"] = r.poolBaseline;
    j["poolEndBytes"] = r.poolEnd;
    j["poolHighWaterBytes"] = r.poolPeak;
    WriteJson(out, j);
    return;
  }
  out << "soak        " << Fixed(r.elapsed, 1) << " s, seed " << o.seed << ", LBAs 0 to " << r.regionBlocks - 1
      << " (" << r.blockSize << "-byte blocks)\n";
  if (proxy != nullptr) {
    out << "faults      " << o.faultNames << " through the fault injector: " << f.Total() << " injected (" << f.resets
        << " resets, " << f.halfCloses << " half-closes, " << f.delays << " delays, " << f.restarts << " restarts)\n";
  }
  out << "commands    " << r.commands << " (" << r.writes << " writes, " << r.reads << " reads), " << r.blocksChecked
      << " blocks checked\n";
  out << "recovered   " << CommandsText(scsi.Recovered().size()) << "\n";
  out << "mismatches  " << r.mismatches << "\n";
  out << "pool        high-water mark " << r.poolPeak << " bytes above the " << r.poolBaseline
      << " live before the run; " << r.poolEnd << " live at the end\n";
}

}  // namespace

int Soak(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  SoakOptions o;
  // Kept apart from the seed's value so that --seed 0 is honoured and not taken for a missing
  // option.
  bool seeded = false;
  VerbCommandLine line("soak", kUsage, kDescription, kFooter, 21);
  // A checker returns an empty string to accept the value, or the message to show. Minutes are
  // converted at once, so the rest of the code knows seconds only.
  line.AddChecked("--minutes", "N", "how long to run (a decimal number, default 1, at most 1440)",
             [&o](const std::string& v) -> std::string {
               double d = 0;
               if (!ParseDecimal(v, 1440, d)) return "--minutes is a number up to 1440, not '" + v + "'";
               o.seconds = d * 60;
               return "";
             });
  line.AddChecked("--seconds", "N", "the same in seconds (at most 86400)", [&o](const std::string& v) -> std::string {
    double d = 0;
    if (!ParseDecimal(v, 86400, d)) return "--seconds is a number up to 86400, not '" + v + "'";
    o.seconds = d;
    return "";
  });
  line.AddChecked("--faults", "LIST",
             "put fwhost's fault injector, a TCP proxy on loopback, between\n"
             "the machine and the target once it has booted; LIST is one or\n"
             "more of reset (every connection reset), half-close (closed\n"
             "toward the initiator), delay (the path stalls for up to 0.8 s),\n"
             "restart (connections reset and refused for 1.5 s, as a\n"
             "restarting target), separated by commas; they take turns,\n"
             "one every 2 to 6 s",
             [&o](const std::string& v) -> std::string {
               FaultPlan plan;
               if (!ParseFaults(v, plan)) {
                 return "--faults is a list of reset, half-close, delay and restart, not '" + v + "'";
               }
               // Copied only once the whole list has been accepted.
               o.faults = plan;
               o.faultNames = v;
               return "";
             });
  line.AddChecked("--seed", "N", "the random choices' seed (default: a fresh one, printed)",
             [&](const std::string& v) -> std::string {
               // Nineteen digits at most, because the largest such number, 9999999999999999999, is
               // still below 2^64 and stoull can't overflow. The digit check keeps it from
               // throwing on other text.
               if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
                 return "--seed is a number, not '" + v + "'";
               }
               o.seed = std::stoull(v);
               seeded = true;
               return "";
             });
  line.AddFlag("--json", o.json, "the result as one JSON object");
  // The fault injector listens on loopback: the machine's port stays there
  // too, so --dhcp is not among these.
  BootCommandLine boot(line, BootCommandLine::kLogin | BootCommandLine::kAddress | BootCommandLine::kStore,
                       kMachineGroup);
  // A status of 0 or more ends the verb here; a negative one means carry on.
  if (const int status = line.Parse(args, out, err); status >= 0) return status;
  // Both options set the same field, so a second one, even of the same name, would silently
  // replace the first.
  if (line.Count("--minutes") + line.Count("--seconds") > 1) {
    return line.Usage(err, "give --minutes or --seconds, once");
  }
  std::string host;
  UINT16 port = 0;
  if (!boot.TargetPortal(host, port)) return line.Usage(err, "--target URL is needed");
  if (!seeded) o.seed = std::random_device{}() | (std::uint64_t(std::random_device{}()) << 32);

  // Declared outside the boot so that it outlives the machine connected through it. Without
  // --faults it stays empty and Run and Print get a null pointer.
  std::unique_ptr<FaultProxy> proxy;
  if (o.faults) {
    FaultPlan plan = *o.faults;
    // The injector gets the run's seed, so the one printed number belongs to the load and the
    // faults alike.
    plan.seed = o.seed;
    proxy = std::make_unique<FaultProxy>(host, port, plan);
    if (!proxy->Ok()) {
      err << "fwhost soak: the fault injector could not start: " << proxy->Error() << "\n";
      return 1;
    }
    // `host` and `port` were read before this, so the proxy knows the real target while the
    // machine is sent to loopback.
    boot.RedirectTarget("127.0.0.1", proxy->Port());
  }
  return boot.Run(
      [&](BootedLun& lun) {
        SoakResult r;
        Run(lun, o, proxy.get(), r, err);
        if (r.mismatches > kMismatchesShown) {
          err << "fwhost soak: " << r.mismatches - kMismatchesShown << " more blocks read back wrong\n";
        }
        if (!r.failure.empty()) err << "fwhost soak: " << r.failure << "\n";
        // Compared for equality, so a pool that ends below its baseline counts as a failure too.
        const bool poolBack = r.poolEnd == r.poolBaseline;
        if (!poolBack) {
          err << "fwhost soak: the pool holds " << r.poolEnd << " bytes after the run, " << r.poolBaseline
              << " before it\n";
        }
        // One verdict for the report's "ok" and the exit status. The report is printed after a
        // failure as well, with the counts reached by then.
        const bool ok = r.failure.empty() && r.mismatches == 0 && poolBack;
        Print(o, r, *lun.scsi, proxy.get(), ok, out);
        return ok ? 0 : 1;
      },
      out, err);
}

}  // namespace fwhost
