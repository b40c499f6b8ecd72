/*
 * Drives the service through its protocol members, as a driver would, and checks the order, the
 * levels and the refusals. A queued procedure receives nothing but a context pointer, so the
 * results go into the static members of Seen. SetUp clears those and points them at the fresh
 * service before each test body runs.
 */
#include "platform/net/DeferredCallService.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/PlatformFixture.h"

namespace {

struct Seen {
  static inline std::vector<int> order;
  static inline std::vector<EFI_TPL> levels;
  static inline hosted::DeferredCallService* service = nullptr;
  static inline EFI_BOOT_SERVICES* bs = nullptr;
};

// Records its tag and the level it ran at.
VOID EFIAPI Record(VOID* context) {
  Seen::order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(context)));
  // RaiseTPL returns the level it replaces, so the pair reads the level this procedure was started
  // at.
  EFI_TPL now = Seen::bs->RaiseTPL(TPL_HIGH_LEVEL);
  Seen::bs->RestoreTPL(now);
  Seen::levels.push_back(now);
}

// Queues a follow-up, as a consumer answering an event does.
VOID EFIAPI QueueAnother(VOID* context) {
  Record(context);
  (void)Seen::service->Protocol()->QueueCall(Seen::service->Protocol(), TPL_CALLBACK, Record,
                                             reinterpret_cast<VOID*>(intptr_t(99)));
}

class DeferredCallServiceTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    service_ = std::make_unique<hosted::DeferredCallService>(platform());
    ASSERT_EQ(service_->Status(), EFI_SUCCESS);
    Seen::order.clear();
    Seen::levels.clear();
    Seen::service = service_.get();
    Seen::bs = bs();
  }
  void TearDown() override {
    // The service's destructor calls the platform's boot services, so it runs before the base
    // fixture is torn down.
    service_.reset();
    PlatformTest::TearDown();
  }
  EFI_STATUS Queue(EFI_TPL tpl, int tag, DEFERRED_PROCEDURE procedure = Record) {
    // The tag travels as the pointer value itself and is never dereferenced.
    return service_->Protocol()->QueueCall(service_->Protocol(), tpl, procedure, reinterpret_cast<VOID*>(intptr_t(tag)));
  }
  EFI_STATUS Dispatch() { return service_->Protocol()->DispatchCalls(service_->Protocol()); }

  std::unique_ptr<hosted::DeferredCallService> service_;
};

TEST_F(DeferredCallServiceTest, IsFoundByItsGuid) {
  VOID* found = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&DEFERRED_CALL_PROTOCOL_GUID, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, service_->Protocol());
}

TEST_F(DeferredCallServiceTest, RunsHighestLevelFirstAtItsOwnLevelAndCallsQueuedMeanwhile) {
  ASSERT_EQ(Queue(TPL_CALLBACK, 1), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, 2), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_CALLBACK, 3, QueueAnother), EFI_SUCCESS);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // Tag 2 leads by level, then 1 and 3 follow in queued order. Tag 3 queues 99 while the loop is
  // running, and the same Dispatch picks it up.
  EXPECT_EQ(Seen::order, (std::vector<int>{2, 1, 3, 99}));
  EXPECT_EQ(Seen::levels, (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_CALLBACK, TPL_CALLBACK, TPL_CALLBACK}));
  EXPECT_EQ(service_->Pending(), 0u);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
}

TEST_F(DeferredCallServiceTest, CallsBelowTheCallersLevelWaitForALowerDispatch) {
  ASSERT_EQ(Queue(TPL_CALLBACK, 1), EFI_SUCCESS);
  ASSERT_EQ(Queue(TPL_NOTIFY, 2), EFI_SUCCESS);
  // At TPL_NOTIFY only tag 2 qualifies. Tag 1 stays queued until the level is restored.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_EQ(Seen::order, (std::vector<int>{2}));
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Seen::order, (std::vector<int>{2, 1}));
}

TEST_F(DeferredCallServiceTest, RefusesWhatCannotRun) {
  EXPECT_EQ(service_->Protocol()->QueueCall(service_->Protocol(), TPL_CALLBACK, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // One step past either end; the two limits themselves are accepted.
  EXPECT_EQ(Queue(TPL_HIGH_LEVEL + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Queue(TPL_APPLICATION - 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service_->Pending(), 0u);
}

}  // namespace
