#include "lib/base/Memory.h"

static_assert(__STDC_HOSTED__ == 0, "library code is built freestanding");

namespace {

// Word access to caller bytes: these types may alias any object, so reading
// and writing a byte buffer through them is defined as long as the address
// is aligned for the word, which every caller below checks first.
typedef UINT64 __attribute__((may_alias)) Word64;
typedef UINT32 __attribute__((may_alias)) Word32;

UINTN Misalignment(const VOID* p, UINTN unit) { return reinterpret_cast<UINTN>(p) & (unit - 1); }

// The fill byte is broadcast into a word once, so the inner loop is a plain
// aligned store.
VOID Fill(UINT8* d, UINTN length, UINT8 value) {
  const UINT64 word = 0x0101010101010101ull * value;
  while (length > 0 && Misalignment(d, 8) != 0) {
    *d++ = value;
    --length;
  }
  for (; length >= 8; length -= 8, d += 8) *reinterpret_cast<Word64*>(d) = word;
  if (length >= 4) {
    *reinterpret_cast<Word32*>(d) = UINT32(word);
    d += 4;
    length -= 4;
  }
  while (length-- > 0) *d++ = value;
}

// The largest unit (8, 4 or 1) in which both addresses can be brought to
// alignment together.
UINTN CommonUnit(const VOID* a, const VOID* b) {
  UINTN apart = reinterpret_cast<UINTN>(a) ^ reinterpret_cast<UINTN>(b);
  if ((apart & 7) == 0) return 8;
  if ((apart & 3) == 0) return 4;
  return 1;
}

VOID CopyForward(UINT8* d, const UINT8* s, UINTN length) {
  UINTN unit = CommonUnit(d, s);
  if (unit > 1) {
    while (length > 0 && Misalignment(d, unit) != 0) {
      *d++ = *s++;
      --length;
    }
    if (unit == 8) {
      for (; length >= 8; length -= 8, d += 8, s += 8)
        *reinterpret_cast<Word64*>(d) = *reinterpret_cast<const Word64*>(s);
    }
    for (; length >= 4; length -= 4, d += 4, s += 4)
      *reinterpret_cast<Word32*>(d) = *reinterpret_cast<const Word32*>(s);
  }
  while (length-- > 0) *d++ = *s++;
}

// From the top end down, for a destination that overlaps above its source.
VOID CopyBackward(UINT8* d, const UINT8* s, UINTN length) {
  d += length;
  s += length;
  UINTN unit = CommonUnit(d, s);
  if (unit > 1) {
    while (length > 0 && Misalignment(d, unit) != 0) {
      *--d = *--s;
      --length;
    }
    if (unit == 8) {
      for (; length >= 8; length -= 8) {
        d -= 8;
        s -= 8;
        *reinterpret_cast<Word64*>(d) = *reinterpret_cast<const Word64*>(s);
      }
    }
    for (; length >= 4; length -= 4) {
      d -= 4;
      s -= 4;
      *reinterpret_cast<Word32*>(d) = *reinterpret_cast<const Word32*>(s);
    }
  }
  while (length-- > 0) *--d = *--s;
}

}  // namespace

VOID* ZeroBytes(VOID* Buffer, UINTN Length) {
  Fill(static_cast<UINT8*>(Buffer), Length, 0);
  return Buffer;
}

VOID* FillBytes(VOID* Buffer, UINTN Length, UINT8 Value) {
  Fill(static_cast<UINT8*>(Buffer), Length, Value);
  return Buffer;
}

VOID* CopyBytes(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* d = static_cast<UINT8*>(Destination);
  const UINT8* s = static_cast<const UINT8*>(Source);
  if (d == s || Length == 0) return Destination;
  // Only a destination that starts inside the source range must go top down.
  UINTN from = reinterpret_cast<UINTN>(s);
  UINTN to = reinterpret_cast<UINTN>(d);
  if (to > from && to - from < Length)
    CopyBackward(d, s, Length);
  else
    CopyForward(d, s, Length);
  return Destination;
}

INTN CompareBytes(const VOID* A, const VOID* B, UINTN Length) {
  if (Length == 0 || A == B) return 0;
  const UINT8* a = static_cast<const UINT8*>(A);
  const UINT8* b = static_cast<const UINT8*>(B);
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return INTN(a[i]) - INTN(b[i]);
  }
  return 0;
}

EFI_GUID* CopyGuidValue(EFI_GUID* Destination, const EFI_GUID* Source) {
  UINT8* d = reinterpret_cast<UINT8*>(Destination);
  const UINT8* s = reinterpret_cast<const UINT8*>(Source);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) d[i] = s[i];
  return Destination;
}

BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  return CompareBytes(A, B, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

UINT8 Checksum8(const VOID* Buffer, UINTN Length) {
  const UINT8* p = static_cast<const UINT8*>(Buffer);
  UINT8 sum = 0;
  for (UINTN i = 0; i < Length; ++i) sum = UINT8(sum + p[i]);
  return UINT8(0x100 - sum);
}
