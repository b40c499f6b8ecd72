/*
 * Puts a recording fake behind the global LibDpc and checks that arguments and statuses pass
 * through the two wrappers unchanged, and that a null LibDpc is answered without a call.
 */
#include "lib/net/DeferredCall.h"

#include <gtest/gtest.h>

#include "lib/driver/LibGlobals.h"

namespace {

// A stand-in queue that records what reached it.
struct FakeQueue {
  // Must stay the first member: the fakes cast the protocol pointer they receive back to the whole
  // FakeQueue.
  DEFERRED_CALL_PROTOCOL protocol;
  EFI_TPL tpl = 0;
  DEFERRED_PROCEDURE procedure = nullptr;
  VOID* context = nullptr;
  int dispatches = 0;
};

EFI_STATUS EFIAPI FakeQueueCall(DEFERRED_CALL_PROTOCOL* This, EFI_TPL Tpl, DEFERRED_PROCEDURE Procedure,
                                VOID* Context) {
  auto* q = reinterpret_cast<FakeQueue*>(This);
  q->tpl = Tpl;
  q->procedure = Procedure;
  q->context = Context;
  return EFI_OUT_OF_RESOURCES;  // something other than success, to see it passed up
}

EFI_STATUS EFIAPI FakeDispatch(DEFERRED_CALL_PROTOCOL* This) {
  ++reinterpret_cast<FakeQueue*>(This)->dispatches;
  return EFI_SUCCESS;
}

VOID EFIAPI Nothing(VOID*) {}

class DeferredCallTest : public ::testing::Test {
 protected:
  // The global would otherwise keep pointing at a test's local queue after that test has ended.
  void TearDown() override { LibDpc = nullptr; }
};

TEST_F(DeferredCallTest, WithoutTheServiceBothAnswerNotFound) {
  LibDpc = nullptr;
  EXPECT_EQ(QueueDeferredCall(TPL_CALLBACK, Nothing, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(DispatchDeferredCalls(), EFI_NOT_FOUND);
}

TEST_F(DeferredCallTest, CallsAndStatusesGoThroughUnchanged) {
  // Function order follows the protocol: queueing first, then dispatching.
  FakeQueue queue{{FakeQueueCall, FakeDispatch}};
  LibDpc = &queue.protocol;
  int marker = 0;
  EXPECT_EQ(QueueDeferredCall(TPL_NOTIFY, Nothing, &marker), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(queue.tpl, TPL_NOTIFY);
  EXPECT_EQ(queue.procedure, &Nothing);
  EXPECT_EQ(queue.context, &marker);
  EXPECT_EQ(DispatchDeferredCalls(), EFI_SUCCESS);
  EXPECT_EQ(queue.dispatches, 1);
}

}  // namespace
