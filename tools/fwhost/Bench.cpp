/*
 * Times sequential SCSI reads or writes against the LUN of a booted machine and reports
 * throughput, pool use and the driver's firmware calls per command. Bench() turns the options into
 * a BenchOptions and gives the boot a callback, which runs Measure to fill a Result and then
 * Print, but only if Measure returned 0. Sizes are checked in two stages: the parsers check text
 * and limits before the boot, and Measure checks the transfer against the LUN's geometry once that
 * is known. The verify stamp depends only on the LBA and the place in the block, so one run can
 * write it and a later run check it.
 */
#include "tools/fwhost/Bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "iscsi/IscsiPdu.h"
#include "platform/Platform.h"
#include "platform/core/CallCounts.h"
#include "platform/core/Pool.h"
#include "tools/fwhost/IscsiBoot.h"
#include "tools/fwhost/JsonReport.h"
#include "tools/fwhost/ScsiRecovery.h"
#include "tools/fwhost/VerbCommandLine.h"
#include "lib/base/ByteOrder.h"

namespace fwhost {
namespace {

const char kUsage[] =
    "usage: fwhost bench [--target URL] --bs SIZE --seconds N [--write] [--verify] [--json]\n"
    "                    [--secret-from SRC] [--mutual USER[:SECRET]] [--mutual-secret-from SRC]\n"
    "                    [--initiator IQN] [--local ADDR/PREFIX[,GATEWAY] [--link IFACE[@NETNS]]\n"
    "                    | --dhcp IFACE[@NETNS]] [--vars FILE] [--images DIR]";

const char kDescription[] =
    "Boots a hosted machine from an iSCSI target as iscsi-boot does, then reads (or\n"
    "with --write writes) the LUN sequentially for N seconds of real time, one\n"
    "command at a time through the pass-thru interface, as the firmware's SCSI\n"
    "stack does: READ(10)/WRITE(10), or READ(16)/WRITE(16) when the LUN's blocks\n"
    "do not fit 32-bit addresses. At the end of the LUN it starts again at LBA 0.\n"
    "It prints MB/s (10^6 bytes), IOPS and the pool's high-water mark during the\n"
    "run above what was live before it: the session's working memory.\n"
    "A command that fails is sent again as a firmware SCSI disk driver does (a\n"
    "bounded number of retries with a wait between); each failure a retry\n"
    "recovered is reported in one line and counted in the result.\n"
    "Without --target it runs against the project's test target in-process.";

const char kFooter[] =
    "The machine's options are iscsi-boot's (see fwhost iscsi-boot --help).\n"
    "Exit status: 0 measured, 1 failed (the reason names the EFI status), 2 usage.";

const char kMachineGroup[] = "the machine's options, as iscsi-boot's";

// 16777216 bytes. It also bounds the host buffer Measure allocates and keeps the transfer length
// within the UINT32 handed to the SCSI layer.
constexpr std::uint64_t kMaxTransfer = 16u << 20;

// Serves the refusals Measure makes after the boot, when the command line has already been parsed.
// The returned 2 is the exit status for usage errors, so callers pass it straight on.
int Usage(std::ostream& err, const std::string& why) {
  err << "fwhost bench: " << why << " (see fwhost bench --help)\n";
  return 2;
}

// 4096, 64K, 64KiB, 1M, 1MiB.
bool ParseSize(const std::string& text, std::uint64_t& bytes) {
  std::size_t digits = text.find_first_not_of("0123456789");
  // npos means the text is all digits and has no unit; 0 means no number stands in front. The
  // 12-character limit keeps the arithmetic inside 64 bits: at most 11 digits with a one-letter
  // unit, so under 10^11 * 2^20, about 10^17.
  if (digits == 0 || text.size() > 12) return false;
  std::string unit = digits == std::string::npos ? "" : text.substr(digits);
  // For "64KiB" digits is 2, so n is 64, the unit is "KiB" and bytes becomes 65536.
  std::uint64_t n = std::stoull(text.substr(0, digits));
  std::uint64_t scale = 1;
  if (unit == "K" || unit == "k" || unit == "KiB") {
    scale = 1024;
  } else if (unit == "M" || unit == "m" || unit == "MiB") {
    scale = 1024 * 1024;
  } else if (!unit.empty()) {
    return false;
  }
  bytes = n * scale;
  // "17M" gives 17825792 and is refused. bytes has been written by then, so the caller must go by
  // the return value.
  return n != 0 && bytes <= kMaxTransfer;
}

bool ParseSeconds(const std::string& text, double& seconds) {
  // Letting only digits and dots through keeps out the signs, exponents, hex, "inf" and "nan" that
  // strtod would accept.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  // strtod stops at a second dot, so "1.2.3" leaves ".3" unread and is refused, as is a lone "."
  // where nothing is converted.
  return *end == 0 && seconds > 0 && seconds <= 3600;
}

// Filled in by the option callbacks and flags that Bench() registers; Measure and Print only read
// it. transfer is the bytes per command, and its 0 is never a valid request.
struct BenchOptions {
  std::uint64_t transfer = 0;
  double seconds = 0;
  bool write = false;
  bool verify = false;
  bool json = false;
};

// Measure fills this in as it goes, and a failing run leaves it partly filled, which is why Print
// runs only after status 0.
struct Result {
  std::string command;
  UINT32 blockSize = 0;
  UINT64 blocks = 0;
  std::uint64_t ios = 0;
  double elapsed = 0;
  std::size_t poolBefore = 0;
  std::size_t poolPeak = 0;  // above poolBefore
  // Counts block reads that passed, so a block read again after the LUN wraps counts again. It
  // stays 0 when writing.
  std::uint64_t verifiedBlocks = 0;
  hosted::PerCommandCost perCommand;  // what the driver asked of the firmware
};

// Memory from std::aligned_alloc must go back through std::free, not delete, so the buffer's
// unique_ptr gets this as its deleter.
void FreeAligned(void* p) { std::free(p); }

// One command at a time, each waited for, as a firmware block driver does.
int Measure(BootedLun& lun, const BenchOptions& b, Result& r, std::ostream& err) {
  r.blockSize = lun.blockSize;
  r.blocks = lun.blocks;
  // The block size is known only after the boot, so this usage error comes later than the
  // parser's. 1000 bytes on 512-byte blocks leaves 488 over and is refused.
  if (b.transfer % lun.blockSize != 0) {
    return Usage(err, "--bs " + std::to_string(b.transfer) + " is not a whole number of the LUN's " +
                          std::to_string(lun.blockSize) + "-byte blocks");
  }
  const UINT64 count = b.transfer / lun.blockSize;
  if (count > lun.blocks) {
    return Usage(err, "--bs " + std::to_string(b.transfer) + " is larger than the LUN (" +
                          std::to_string(lun.blocks) + " blocks of " + std::to_string(lun.blockSize) + " bytes)");
  }
  // The 10-byte commands reach 2^32 blocks with up to 65535 at a time.
  const bool sixteen = lun.blocks > 0x100000000ull || count > 0xFFFF;
  // The last LBA is blocks - 1, so a LUN of exactly 2^32 blocks still takes the 10-byte form. With
  // 512-byte blocks the largest transfer, 16M, is 32768 blocks, so there only the LUN's size can
  // call for the 16-byte form.
  r.command = std::string(b.write ? "WRITE" : "READ") + (sixteen ? "(16)" : "(10)");

  // An IoAlign of 0 or 1, or no Mode at all, means that the interface asks for no alignment.
  const UINT32 align = lun.passThru->Mode != nullptr && lun.passThru->Mode->IoAlign > 1 ? lun.passThru->Mode->IoAlign : 1;
  const std::size_t alignment = align > 64 ? align : 64;
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 512 bytes
  // at an alignment of 4096 become 4096. Commands still move only b.transfer bytes.
  const std::size_t bytes = (b.transfer + alignment - 1) / alignment * alignment;
  std::unique_ptr<UINT8, decltype(&FreeAligned)> buffer(static_cast<UINT8*>(std::aligned_alloc(alignment, bytes)),
                                                        &FreeAligned);
  if (!buffer) {
    err << "fwhost bench: no host memory for a " << b.transfer << "-byte buffer\n";
    return 1;
  }
  // The fixed pattern for --write without --verify: 1, 8, 15 and so on, modulo 256. It is laid
  // down once, before the clock starts, and each command then sends the same bytes.
  for (std::size_t i = 0; i < bytes; ++i) buffer.get()[i] = UINT8(i * 7 + 1);

  UINT8 cdb[16] = {};
  hosted::Pool& pool = lun.platform->pool();
  // Taken after the login and just before the loop, so the peak covers the run alone. The data
  // buffer comes from the host's heap and does not count toward the pool.
  r.poolBefore = pool.LiveBytes();
  pool.ResetPeak();

  const hosted::CallCountSnapshot callsBefore = hosted::TakeCallCounts();
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration<double>(b.seconds);
  UINT64 lba = 0;
  auto now = start;
  // The time is checked only between commands, so the last one runs to its end and elapsed comes
  // out at or past the requested seconds.
  while (now < stop) {
    // A tail shorter than one transfer is skipped. With 8192 blocks and a count of 3000 the LBAs
    // are 0 and 3000, then 6000 + 3000 passes the end and the run returns to 0, never touching
    // blocks 6000 to 8191.
    if (lba + count > lun.blocks) lba = 0;
    if (b.write && b.verify) {
      // The stamp depends on the LBA, so the buffer is refilled for each command. This work falls
      // inside the measured time, as does the check after a read.
      for (UINT64 i = 0; i < count; ++i) FillVerifyPattern(lba + i, lun.blockSize, buffer.get() + i * lun.blockSize);
    }
    std::string name;
    const UINT8 cdbLength = BuildReadWrite(b.write, sixteen, lba, UINT32(count), cdb, name);
    const ScsiOutcome o = lun.scsi->Run(cdb, cdbLength, b.write, buffer.get(), UINT32(b.transfer), name, lba);
    if (!o.Good()) {
      err << "fwhost bench: " << r.command << " of LBA " << lba << " failed: " << o.StatusText();
      // A command can fail to be Good while its EFI status is still EFI_SUCCESS; the cause is
      // added only when the EFI status itself is an error.
      if (o.status != EFI_SUCCESS) err << " (" << o.Cause() << ")";
      if (o.retries != 0) err << " after " << o.retries << (o.retries == 1 ? " retry" : " retries");
      err << "\n";
      return 1;
    }
    // A short transfer ends the run even when the command reports success, because the throughput
    // is worked out as ios times the full transfer.
    if (o.transferred != b.transfer) {
      err << "fwhost bench: " << r.command << " of LBA " << lba << " moved " << o.transferred << " of " << b.transfer
          << " bytes: EFI_BAD_BUFFER_SIZE\n";
      return 1;
    }
    if (!b.write && b.verify) {
      for (UINT64 i = 0; i < count; ++i) {
        if (!HoldsVerifyPattern(lba + i, lun.blockSize, buffer.get() + i * lun.blockSize)) {
          err << "fwhost bench: " << r.command << " of LBA " << lba << " read wrong data: EFI_VOLUME_CORRUPTED (block "
              << lba + i << " does not hold its LBA's stamp)\n";
          return 1;
        }
      }
      r.verifiedBlocks += count;
    }
    // Reached only by a command that moved all its data and passed any check, so a command that
    // needed retries still counts once.
    ++r.ios;
    lba += count;
    now = Clock::now();
  }
  r.elapsed = std::chrono::duration<double>(now - start).count();
  r.poolPeak = pool.PeakBytes() - r.poolBefore;
  // A read's data comes in Data-In PDUs of at most the segment length this
  // initiator declares, which is what a target fills them to.
  const std::uint64_t segment = ISCSI_INITIATOR_MAX_RECV_DATA_SEGMENT_LENGTH;
  // Rounds up per command: with a segment of 65536 bytes, a 1M read counts as 16 PDUs and a 4K
  // read as 1. Writes receive no Data-In, hence 0.
  const std::uint64_t dataIn = b.write ? 0 : r.ios * ((b.transfer + segment - 1) / segment);
  r.perCommand = hosted::PerCommandCostOf(hosted::CallCountsSince(callsBefore, hosted::TakeCallCounts()), r.ios, dataIn);
  return 0;
}

std::string Fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

// Returns an empty string for a key that was not negotiated, which the text report then prints as
// a blank.
std::string Negotiated(const BootedLun& lun, const std::string& key) {
  for (const auto& [k, v] : lun.negotiated) {
    if (k == key) return v;
  }
  return "";
}

void Print(const BootedLun& lun, const BenchOptions& b, const Result& r, std::ostream& out) {
  // 1000 commands of 65536 bytes in 2 seconds give 32.768, shown as 32.8 MB/s, and 500 IOPS. The
  // test for zero elapsed guards the division.
  const double mbs = r.elapsed > 0 ? double(r.ios) * double(b.transfer) / r.elapsed / 1e6 : 0;
  const double iops = r.elapsed > 0 ? double(r.ios) / r.elapsed : 0;
  if (b.json) {
    nlohmann::ordered_json j = {{"command", r.command},
                                {"transferBytes", b.transfer},
                                {"blockSize", r.blockSize},
                                {"blocks", r.blocks},
                                {"queueDepth", 1},
                                {"seconds", Rounded(r.elapsed, 3)},
                                {"ios", r.ios},
                                {"mbPerSecond", Rounded(mbs, 1)},
                                {"iops", std::uint64_t(Rounded(iops, 0))},
                                {"poolBytesBefore", r.poolBefore},
                                {"poolHighWaterBytes", r.poolPeak}};
    if (b.verify) {
      j["verify"] = true;
      j["verifiedBlocks"] = r.verifiedBlocks;
    }
    const hosted::PerCommandCost& c = r.perCommand;
    j["perCommand"] = {{"calls", Rounded(c.calls, 2)},
                       {"waitPolls", Rounded(c.waitPolls, 2)},
                       {"poolAllocations", Rounded(c.poolAllocations, 2)},
                       {"eventsCreated", Rounded(c.eventsCreated, 2)},
                       {"tcp4Calls", Rounded(c.tcp4Calls, 2)},
                       {"tcp4CallsPerDataIn", Rounded(c.tcp4CallsPerDataIn, 2)}};
    lun.scsi->AddJson(j);
    j["negotiated"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : lun.negotiated) j["negotiated"][key] = NumberOrText(value);
    WriteJson(out, j);
    return;
  }
  out << "command     " << r.command << ", " << b.transfer << " bytes (" << b.transfer / r.blockSize << " blocks of "
      << r.blockSize << ") at queue depth 1\n";
  out << "ran         " << Fixed(r.elapsed, 2) << " s, " << r.ios << " commands\n";
  out << "throughput  " << Fixed(mbs, 1) << " MB/s, " << Fixed(iops, 0) << " IOPS\n";
  out << "pool        high-water mark " << r.poolPeak << " bytes above the " << r.poolBefore
      << " live before the run (MaxRecvDataSegmentLength " << Negotiated(lun, "MaxRecvDataSegmentLength")
      << ", FirstBurstLength " << Negotiated(lun, "FirstBurstLength") << ", MaxBurstLength "
      << Negotiated(lun, "MaxBurstLength") << ")\n";
  const hosted::PerCommandCost& c = r.perCommand;
  out << "firmware    per command " << Fixed(c.calls, 2) << " calls besides " << Fixed(c.waitPolls, 2)
      << " polls of a wait; " << Fixed(c.poolAllocations, 2) << " pool allocations, " << Fixed(c.eventsCreated, 2)
      << " events created, " << Fixed(c.tcp4Calls, 2) << " TCP4 calls";
  if (!b.write) out << " (" << Fixed(c.tcp4CallsPerDataIn, 2) << " per Data-In)";
  out << "\n";
  if (b.verify && !b.write) out << "verified    " << r.verifiedBlocks << " blocks, each with its LBA's stamp\n";
  if (!lun.scsi->Recovered().empty()) {
    out << "recovered   " << CommandsText(lun.scsi->Recovered().size()) << ", each reported when it happened\n";
  }
}

}  // namespace

// Each 8-byte word of a block holds its LBA and its place in the block, so
// a block read from the wrong LBA, a stale or a shifted one never matches.
namespace {
// LBA 21, word 3 gives 0x150003 before the XOR. The word number has the low 16 bits to itself for
// blocks up to 512 KiB, and the XOR keeps different inputs different while an all-zero block does
// not pass as LBA 0.
UINT64 PatternWord(UINT64 lba, UINT64 word) { return ((lba << 16) | word) ^ 0x5A5AA5A5F00FF00Full; }
}  // namespace

// Words are stored little-endian whatever the host, so a stamped LUN reads the same elsewhere.
// Bytes after the last whole 8-byte word are left untouched, and HoldsVerifyPattern does not look
// at them.
void FillVerifyPattern(UINT64 lba, UINT32 blockSize, UINT8* block) {
  for (UINT32 w = 0; w < blockSize / 8; ++w) WriteLe64(block + 8 * w, PatternWord(lba, w));
}

bool HoldsVerifyPattern(UINT64 lba, UINT32 blockSize, const UINT8* block) {
  for (UINT32 w = 0; w < blockSize / 8; ++w) {
    if (ReadLe64(block + 8 * w) != PatternWord(lba, w)) return false;
  }
  return true;
}

int Bench(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  BenchOptions b;
  bool haveSize = false, haveSeconds = false;
  VerbCommandLine line("bench", kUsage, kDescription, kFooter, 21);
  line.AddChecked("--bs", "SIZE",
             "bytes per command: a number with an optional K or M (KiB, MiB),\n"
             "a whole number of the LUN's blocks, at most 16M",
             [&](const std::string& v) -> std::string {
               // An empty return accepts the value and any other text is the error to show, so the
               // have flags are set only on the accepting path.
               if (!ParseSize(v, b.transfer)) {
                 return "--bs is a size of 1 byte to 16M such as 4K or 1M, not '" + v + "'";
               }
               haveSize = true;
               return "";
             });
  line.AddChecked("--seconds", "N", "how long to run (a decimal number, at most 3600)",
             [&](const std::string& v) -> std::string {
               if (!ParseSeconds(v, b.seconds)) return "--seconds is a number of seconds up to 3600, not '" + v + "'";
               haveSeconds = true;
               return "";
             });
  line.AddFlag("--write", b.write, "write a fixed pattern instead of reading: this overwrites the LUN");
  line.AddFlag("--verify", b.verify,
               "with --write, write each block stamped with its LBA; without\n"
               "it, check that each block read holds that stamp (a LUN that\n"
               "bench --write --verify wrote), failing at the first that does not");
  line.AddFlag("--json", b.json, "the result as one JSON object");
  // Adds the machine's options to the same command line, so it has to be built before Parse runs.
  BootCommandLine boot(line, BootCommandLine::kMachine, kMachineGroup);
  // A status of 0 or more ends the run here, as --help does; a negative one means go on. The
  // needed options are checked afterwards so that --help works without them.
  if (const int status = line.Parse(args, out, err); status >= 0) return status;
  if (!haveSize) return line.Usage(err, "--bs SIZE is needed");
  if (!haveSeconds) return line.Usage(err, "--seconds N is needed");
  // Measure's 1 or 2 becomes the callback's status, and a failed measurement prints no result on
  // out.
  return boot.Run(
      [&](BootedLun& lun) {
        Result r;
        int status = Measure(lun, b, r, err);
        if (status == 0) Print(lun, b, r, out);
        return status;
      },
      out, err);
}

}  // namespace fwhost
