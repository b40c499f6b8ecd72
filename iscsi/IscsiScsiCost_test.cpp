// What one command asks of the firmware in steady state (a command of the
// same kind already went before it): the calls into boot services and
// protocol members the platform counted while the command ran, with the
// polls of its waits kept apart. Numbers the command path decides alone are
// exact; those that depend on how the peer's bytes arrive (a Data-In segment
// that TCP hands over in two receives) are upper bounds.
#include <gtest/gtest.h>

#include <cstdio>

#include "iscsi/IscsiScsi.h"
#include "iscsi/IscsiScsiTestFixture.h"
#include "platform/core/CallCounts.h"

namespace {

using engine_test::Pattern;
using engine_test::Request;
using engine_test::ScsiTest;
namespace op = hosted::testing::iscsi_op;

constexpr UINT32 kLba = engine_test::kScsiTestLba;
constexpr UINT64 kOneSecond = 10000000;  // a firmware SCSI stack's usual time-out
constexpr int kCommands = 8;

struct Measured {
  hosted::PerCommandCost cost;
  hosted::CallCountSnapshot delta;
};

std::string Describe(const Measured& m) {
  std::string text;
  char line[160];
  std::snprintf(line, sizeof line, "calls %.2f waitPolls %.2f poolAllocations %.2f eventsCreated %.2f tcp4Calls %.2f "
                "tcp4CallsPerDataIn %.2f\n", m.cost.calls, m.cost.waitPolls, m.cost.poolAllocations,
                m.cost.eventsCreated, m.cost.tcp4Calls, m.cost.tcp4CallsPerDataIn);
  text += line;
  for (const auto& [name, count] : m.delta) {
    std::snprintf(line, sizeof line, "  %-36s %.2f\n", name.c_str(), double(count) / kCommands);
    text += line;
  }
  return text;
}

// Pool allocations and events are the command path's alone: exact. Calls
// and TCP4 calls grow when TCP hands a segment over in pieces: at most.
struct Bounds {
  double calls;
  double poolAllocations;
  double eventsCreated;
  double tcp4Calls;
  double tcp4CallsPerDataIn;
};

void ExpectWithin(const Measured& m, const Bounds& b) {
  EXPECT_LE(m.cost.calls, b.calls) << Describe(m);
  EXPECT_EQ(m.cost.poolAllocations, b.poolAllocations) << Describe(m);
  EXPECT_EQ(m.cost.eventsCreated, b.eventsCreated) << Describe(m);
  EXPECT_LE(m.cost.tcp4Calls, b.tcp4Calls) << Describe(m);
  EXPECT_LE(m.cost.tcp4CallsPerDataIn, b.tcp4CallsPerDataIn) << Describe(m);
}

class ScsiCostTest : public ScsiTest {
 protected:
  // kCommands runs of `make` after a warm-up one.
  template <typename Make>
  Measured Measure(Make make) {
    Request warmUp = make();
    EXPECT_EQ(RunScsiRequest(port_, nullptr, lun_, warmUp.Packet()), EFI_SUCCESS);
    const std::size_t dataInBefore = target_->Sent(op::kDataIn).size();
    std::vector<Request> requests;
    for (int i = 0; i < kCommands; ++i) requests.push_back(make());
    const hosted::CallCountSnapshot before = hosted::TakeCallCounts();
    for (auto& request : requests) EXPECT_EQ(RunScsiRequest(port_, nullptr, lun_, request.Packet()), EFI_SUCCESS);
    const hosted::CallCountSnapshot after = hosted::TakeCallCounts();
    Measured m;
    m.delta = hosted::CallCountsSince(before, after);
    m.cost = hosted::PerCommandCostOf(m.delta, kCommands, target_->Sent(op::kDataIn).size() - dataInBefore);
    std::printf("%s", Describe(m).c_str());
    return m;
  }
  const UINT8 lun_[8] = {};
};

TEST_F(ScsiCostTest, ACommandInSteadyStateAsksTheFirmwareForNoMoreThanItNeeds) {
  LoggedIn();
  const Measured read4k = Measure([] { return Request::Read(kLba, 4096, kOneSecond); });
  const Measured write4k = Measure([] { return Request::Write(kLba, Pattern(4096, 3), kOneSecond); });
  const Measured read1m = Measure([] { return Request::Read(kLba, 1048576, kOneSecond); });
  const Measured write1m = Measure([] { return Request::Write(kLba, Pattern(1048576, 5), kOneSecond); });
  // A 4 KiB read is one Data-In carrying the status: the command goes out
  // in one Transmit, the header and the data segment come in one Receive
  // each, and the deadline is armed for the send, afresh for the PDU, and
  // cancelled. A 4 KiB write goes as immediate data and is answered by a
  // SCSI Response without data. A 1 MiB read is 16 Data-In of 64 KiB, the
  // deadline armed afresh for each.
  ExpectWithin(read4k, {.calls = 6, .poolAllocations = 0, .eventsCreated = 0, .tcp4Calls = 3,
                        .tcp4CallsPerDataIn = 3});
  ExpectWithin(write4k, {.calls = 5, .poolAllocations = 0, .eventsCreated = 0, .tcp4Calls = 2,
                         .tcp4CallsPerDataIn = 0});
  // A Receive more for each segment that TCP hands over in two pieces.
  ExpectWithin(read1m, {.calls = 51 + 4, .poolAllocations = 0, .eventsCreated = 0, .tcp4Calls = 33 + 4,
                        .tcp4CallsPerDataIn = 2 + 1.0 / 16 + 4.0 / 16});
  // A 1 MiB write: its bursts (unsolicited, then one per R2T) go out PDU
  // by PDU through the connection's one outgoing buffer.
  EXPECT_EQ(write1m.cost.poolAllocations, 0) << Describe(write1m);
  EXPECT_EQ(write1m.cost.eventsCreated, 0) << Describe(write1m);
  EXPECT_LE(read4k.cost.calls, 12) << "what a 4 KiB read may ask of the firmware at most";
  // Two TCP4 calls per Data-In and a constant; a segment that TCP hands
  // over in pieces (the peer's timing, on a loaded machine) costs a Receive
  // more, as above.
  EXPECT_LE(read1m.cost.tcp4Calls, 2 * 16 + 2 + 4) << "two TCP4 calls per Data-In and a constant";
  ExpectNoViolation();
}

}  // namespace
