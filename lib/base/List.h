// Circular doubly linked lists. A head is a LIST_LINK of its own; entries
// embed a LIST_LINK and are reached from it with LIST_CONTAINER.
#pragma once
#include "uefi/Base.h"

struct LIST_LINK {
  LIST_LINK* Forward;
  LIST_LINK* Backward;
};

// An empty list is a head whose two pointers point to itself.
LIST_LINK* ListInit(LIST_LINK* Head);
// Links Entry before Head, that is at the tail; returns Head.
LIST_LINK* ListInsertTail(LIST_LINK* Head, LIST_LINK* Entry);
BOOLEAN ListIsEmpty(const LIST_LINK* Head);
// Unlinks Entry and returns its old successor. Entry's own pointers keep
// their old values, so a walk may go on from the removed entry.
LIST_LINK* ListRemove(LIST_LINK* Entry);
// Unlinks and returns the first entry; null when the list is empty.
LIST_LINK* ListRemoveFirst(LIST_LINK* Head);

// The record of type Type whose member Field is the link Link.
#define LIST_CONTAINER(Link, Type, Field) \
  (reinterpret_cast<Type*>(reinterpret_cast<UINT8*>(Link) - __builtin_offsetof(Type, Field)))

// Walks a list. LIST_FOR_EACH_SAFE keeps the successor before the body runs,
// so the body may remove (and free) the entry it stands on.
#define LIST_FOR_EACH(Link, Head) for (LIST_LINK* Link = (Head)->Forward; Link != (Head); Link = Link->Forward)
#define LIST_FOR_EACH_SAFE(Link, Next, Head)                                       \
  for (LIST_LINK *Link = (Head)->Forward, *Next = Link->Forward; Link != (Head); \
       Link = Next, Next = Link->Forward)
