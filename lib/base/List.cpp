/*
 * Keeps each list as a ring through its head, so linking and unlinking need no null or end checks,
 * provided ListInit has run on the head first.
 */
#include "lib/base/List.h"

LIST_LINK* ListInit(LIST_LINK* Head) {
  Head->Forward = Head;
  Head->Backward = Head;
  return Head;
}

LIST_LINK* ListInsertTail(LIST_LINK* Head, LIST_LINK* Entry) {
  Entry->Forward = Head;
  Entry->Backward = Head->Backward;
  // Must precede the next line, which overwrites the pointer to the old tail.
  Head->Backward->Forward = Entry;
  Head->Backward = Entry;
  return Head;
}

BOOLEAN ListIsEmpty(const LIST_LINK* Head) { return Head->Forward == Head ? TRUE : FALSE; }

LIST_LINK* ListRemove(LIST_LINK* Entry) {
  LIST_LINK* next = Entry->Forward;
  Entry->Backward->Forward = next;
  next->Backward = Entry->Backward;
  return next;
}

LIST_LINK* ListRemoveFirst(LIST_LINK* Head) {
  if (ListIsEmpty(Head)) return nullptr;
  LIST_LINK* first = Head->Forward;
  (void)ListRemove(first);
  return first;
}
