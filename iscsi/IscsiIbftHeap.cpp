/*
 * Strings are packed from the top of the table down towards the structures, and each landing place
 * is written back into the owning structure. A list built with IbftAddString is measured by
 * IbftHeapBytes, then placed by HeapPutStrings through HeapAppendString, which lowers the shared
 * Top.
 */
#include "iscsi/IscsiIbftHeap.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"

VOID IbftAddString(IBFT_STRING_LIST* List, const CHAR8* Text, UINTN Length, UINTN LengthField, UINTN OffsetField) {
  if (List->Count >= IBFT_MAX_STRINGS) return;
  List->Strings[List->Count++] = {Text, Length, LengthField, OffsetField};
}

UINTN IbftHeapBytes(const IBFT_STRING_LIST* List) {
  UINTN bytes = 0;
  for (UINTN i = 0; i < List->Count; ++i) bytes += List->Strings[i].Length + 1;
  return bytes;
}

EFI_STATUS HeapAppendString(IBFT_HEAP* Heap, const CHAR8* Text, UINTN Length, UINT16* Offset) {
  // Top below Floor is ruled out first because the unsigned subtraction would wrap; with 48 bytes
  // free, 47 characters and their NUL still fit.
  if (Heap->Top < Heap->Floor || Length >= Heap->Top - Heap->Floor) return EFI_BUFFER_TOO_SMALL;
  Heap->Top -= Length + 1;
  (void)CopyBytes(Heap->Table + Heap->Top, Text, Length);
  Heap->Table[Heap->Top + Length] = 0;
  *Offset = UINT16(Heap->Top);
  return EFI_SUCCESS;
}

EFI_STATUS HeapPutStrings(IBFT_HEAP* Heap, UINT8* Structure, const IBFT_STRING_LIST* List) {
  if (Heap->Top < Heap->Floor || IbftHeapBytes(List) > Heap->Top - Heap->Floor) return EFI_BUFFER_TOO_SMALL;
  for (UINTN i = 0; i < List->Count; ++i) {
    const IBFT_STRING& s = List->Strings[i];
    UINT16 offset = 0;
    EFI_STATUS status = HeapAppendString(Heap, s.Text, s.Length, &offset);
    if (EFI_ERROR(status)) return status;
    WriteLe16(Structure + s.LengthField, UINT16(s.Length));
    WriteLe16(Structure + s.OffsetField, offset);
  }
  return EFI_SUCCESS;
}
