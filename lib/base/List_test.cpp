/*
 * Exercises the list functions and walk macros on records that embed a link, and the order in
 * which ScopeGuard actions run. The records are local variables that the list only links together,
 * so removing one frees nothing. Values reads the ring in both directions, so a link updated on
 * one side only is caught.
 */
#include "lib/base/List.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/base/ScopeGuard.h"

namespace {

struct Item {
  // Keeps Link away from offset 0, so LIST_CONTAINER must really subtract the offset to find the
  // record.
  UINT32 Signature;
  LIST_LINK Link;
  int Value;
};

std::vector<int> Values(LIST_LINK* head) {
  std::vector<int> out;
  LIST_FOR_EACH(link, head) out.push_back(LIST_CONTAINER(link, Item, Link)->Value);
  // The backward chain must mirror the forward one.
  std::vector<int> back;
  for (LIST_LINK* link = head->Backward; link != head; link = link->Backward)
    back.insert(back.begin(), LIST_CONTAINER(link, Item, Link)->Value);
  EXPECT_EQ(out, back);
  return out;
}

TEST(List, InsertTailKeepsOrderAndRemoveReturnsSuccessor) {
  LIST_LINK head;
  EXPECT_EQ(ListInit(&head), &head);
  EXPECT_TRUE(ListIsEmpty(&head));
  Item items[3] = {{1, {}, 10}, {1, {}, 20}, {1, {}, 30}};
  for (Item& item : items) EXPECT_EQ(ListInsertTail(&head, &item.Link), &head);
  EXPECT_FALSE(ListIsEmpty(&head));
  EXPECT_EQ(Values(&head), (std::vector<int>{10, 20, 30}));

  EXPECT_EQ(ListRemove(&items[1].Link), &items[2].Link);
  EXPECT_EQ(Values(&head), (std::vector<int>{10, 30}));
  // The removed entry still points where it did, so a walk can go on.
  EXPECT_EQ(items[1].Link.Forward, &items[2].Link);
  // The successor of the last entry is the head, not null.
  EXPECT_EQ(ListRemove(&items[2].Link), &head);
  EXPECT_EQ(Values(&head), (std::vector<int>{10}));
}

TEST(List, RemoveFirst) {
  LIST_LINK head;
  ListInit(&head);
  EXPECT_EQ(ListRemoveFirst(&head), nullptr);
  EXPECT_TRUE(ListIsEmpty(&head));
  // ListIsEmpty looks at Forward only, so Backward needs its own check.
  EXPECT_EQ(head.Backward, &head);

  Item a = {1, {}, 1};
  Item b = {1, {}, 2};
  ListInsertTail(&head, &a.Link);
  ListInsertTail(&head, &b.Link);
  EXPECT_EQ(ListRemoveFirst(&head), &a.Link);
  EXPECT_EQ(ListRemoveFirst(&head), &b.Link);
  EXPECT_EQ(ListRemoveFirst(&head), nullptr);
  EXPECT_TRUE(ListIsEmpty(&head));
  EXPECT_EQ(head.Backward, &head);
}

TEST(List, SafeWalkMayRemoveTheCurrentEntry) {
  LIST_LINK head;
  ListInit(&head);
  Item items[4] = {{1, {}, 1}, {1, {}, 2}, {1, {}, 3}, {1, {}, 4}};
  for (Item& item : items) ListInsertTail(&head, &item.Link);
  LIST_FOR_EACH_SAFE(link, next, &head) {
    Item* item = LIST_CONTAINER(link, Item, Link);
    if (item->Value % 2 == 0) {
      ListRemove(link);
      // The walk continues from next, saved before the body ran; LIST_FOR_EACH would follow the
      // null pointer here.
      link->Forward = link->Backward = nullptr;  // as if freed
    }
  }
  EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
}

TEST(ScopeGuard, RunsInReverseOrderUnlessDismissed) {
  std::vector<int> order;
  {
    ScopeGuard first([&] { order.push_back(1); });
    ScopeGuard second([&] { order.push_back(2); });
    ScopeGuard third([&] { order.push_back(3); });
    // Cancels only this action; at the closing brace the others run last to first, giving 3, 1.
    second.Dismiss();
  }
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

}  // namespace
