/*
 * Runs a table of buffer operations against a pool that can be told to fail a chosen allocation.
 * Each attempt builds fresh inputs, records the pool and block state, arms the failure, runs the
 * operation and compares the state afterwards.
 */
#include <functional>

#include "lib/netbuf/PacketBuffer.h"
#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

using PacketFailureTest = PacketTest;

// Inputs an operation works on, made before failures are injected.
struct Inputs {
  std::vector<UINT8> a = Pattern(10), b = Pattern(100, 10);
  PACKET_FRAGMENT fragments[2] = {{10, a.data()}, {100, b.data()}};
  PACKET_BUFFER* source = nullptr;
  LIST_LINK list;
  FreeCounter counter;
};

// The nth allocation of every allocating operation fails in turn, until one
// run needs no more; each failed run returns null, leaves the pool as it
// was and has not run the free callback.
TEST_F(PacketFailureTest, EveryAllocationFailureLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<PACKET_BUFFER*(Inputs&)> run;
  };
  const Case cases[] = {
      {"allocate", [](Inputs&) { return PacketBufferAllocate(64); }},
      {"allocate nothing", [](Inputs&) { return PacketBufferAllocate(0); }},
      {"fragments with header copy and head space",
       [](Inputs& in) { return PacketBufferFromFragments(in.fragments, 2, 16, 48, CountFree, &in.counter); }},
      {"fragments as they are",
       [](Inputs& in) { return PacketBufferFromFragments(in.fragments, 2, 0, 0, CountFree, &in.counter); }},
      {"join a list", [](Inputs& in) { return PacketBufferFromList(&in.list, 8, 48, CountFree, &in.counter); }},
      {"clone", [](Inputs& in) { return PacketBufferClone(in.source); }},
      {"duplicate", [](Inputs& in) { return PacketBufferDuplicate(in.source, 32); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // An operation that allocates three times fails in runs 1 to 3; run 4 finds nothing left to
    // fail, must succeed and ends the loop.
    for (std::size_t nth = 1;; ++nth) {
      SCOPED_TRACE(nth);
      Inputs in;
      in.source = PacketBufferFromFragments(in.fragments, 2, 0, 48, nullptr, nullptr);
      ASSERT_NE(in.source, nullptr);
      (void)ListInit(&in.list);
      (void)ListInsertTail(&in.list, &in.source->Link);
      const std::size_t blocks = pool().LiveBlocks();
      const INTN blockRefs = in.source->Block->RefCount;

      // Armed only after the source exists and the counts are taken, so the inputs' own
      // allocations are not the ones that fail.
      pool().FailAllocation(nth);
      PACKET_BUFFER* result = row.run(in);
      const bool fired = pool().InjectedFailureFired();
      // Disarmed at once, so a failure that did not fire cannot hit the setup of the next run.
      pool().FailAllocation(0);

      if (fired) {
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(pool().LiveBlocks(), blocks);
        // A clone shares the source's block, so a failed one must not leave an extra reference on
        // it.
        EXPECT_EQ(in.source->Block->RefCount, blockRefs);
        EXPECT_EQ(in.counter.calls, 0);
      } else {
        EXPECT_NE(result, nullptr);
      }
      // Joined and cloned results point into the source's memory, so the result is freed before
      // the source.
      PacketBufferFree(result);
      (void)ListRemove(&in.source->Link);
      PacketBufferFree(in.source);
      if (!fired) {
        // Stopping at the first run would mean no allocation was ever made to fail, and the row
        // would have tested nothing.
        EXPECT_GT(nth, 1u) << "the operation allocates";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace netbuf_test
