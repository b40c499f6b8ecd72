// The boot table's string heap. Strings are laid from the table's end
// downwards, and the heap refuses any string that would reach below the
// last structure. A structure's strings are described once, as a list: the
// same list gives the bytes the heap must hold when the table is sized and
// then fills the structure's length and offset fields when it is written,
// so the two passes cannot disagree about which strings go in.
#pragma once
#include "uefi/Status.h"

// One string of a structure: its bytes (the heap adds a NUL after them) and
// where, from the structure's start, its 16-bit length and offset fields are.
struct IBFT_STRING {
  const CHAR8* Text;
  UINTN Length;
  UINTN LengthField;
  UINTN OffsetField;
};

// A target has the most strings: its name and four CHAP values.
inline constexpr UINTN IBFT_MAX_STRINGS = 5;

struct IBFT_STRING_LIST {
  IBFT_STRING Strings[IBFT_MAX_STRINGS];
  UINTN Count;
};

// Adds a string to the list; the list is sized for every structure's strings.
VOID IbftAddString(IBFT_STRING_LIST* List, const CHAR8* Text, UINTN Length, UINTN LengthField, UINTN OffsetField);

// The heap bytes the list's strings take, their NULs included.
UINTN IbftHeapBytes(const IBFT_STRING_LIST* List);

struct IBFT_HEAP {
  UINT8* Table;
  UINTN Floor;  // where the structures end: no string starts below it
  UINTN Top;    // offset of the lowest string so far
};

// Moves the heap top down by Length + 1 and copies the text there with its
// NUL; *Offset is where it landed. EFI_BUFFER_TOO_SMALL, with nothing
// written, when it would reach below the floor.
EFI_STATUS HeapAppendString(IBFT_HEAP* Heap, const CHAR8* Text, UINTN Length, UINT16* Offset);

// Appends the list's strings in order and fills their fields in the
// structure. All or nothing: EFI_BUFFER_TOO_SMALL, with neither the heap
// nor the structure touched, when they do not all fit above the floor.
EFI_STATUS HeapPutStrings(IBFT_HEAP* Heap, UINT8* Structure, const IBFT_STRING_LIST* List);
