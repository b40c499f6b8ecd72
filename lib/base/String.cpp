/*
 * Implements the string routines and number parsers for 16-bit and 8-bit characters. Length and
 * hexadecimal parsing are templates, so both widths behave alike. No routine tests a pointer for
 * null or knows how large a destination is; the caller must see to both.
 */
#include "lib/base/String.h"

namespace {

constexpr UINT64 kMaxUint64 = ~UINT64(0);

template <typename Char>
UINTN Length(const Char* s) {
  UINTN n = 0;
  while (s[n] != 0) ++n;
  return n;
}

template <typename Char>
bool IsBlank(Char c) {
  return c == ' ' || c == '\t';
}

// Value of a hexadecimal digit, or -1.
template <typename Char>
INTN HexDigit(Char c) {
  if (c >= '0' && c <= '9') return INTN(c - '0');
  if (c >= 'a' && c <= 'f') return INTN(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return INTN(c - 'A' + 10);
  return -1;
}

template <typename Char>
UINT64 ParseHex(const Char* s) {
  while (IsBlank(*s)) ++s;
  bool zeroSeen = false;
  // Taking every zero before the prefix test lets "00x10" give 16, while a plain "0" reaches the
  // digit loop and gives 0.
  while (*s == '0') {
    zeroSeen = true;
    ++s;
  }
  if (*s == 'x' || *s == 'X') {
    if (!zeroSeen) return 0;
    ++s;
  }
  UINT64 value = 0;
  for (INTN digit; (digit = HexDigit(*s)) >= 0; ++s) {
    // Beyond 60 bits the shift would drop the top digit. Sixteen F digits still fit, because the
    // check before the last one sees exactly the limit.
    if (value > (kMaxUint64 >> 4)) return kMaxUint64;
    value = (value << 4) | UINT64(digit);
  }
  return value;
}

}  // namespace

UINTN WideStrLength(const CHAR16* String) { return Length(String); }

CHAR16* WideStrCopy(CHAR16* Destination, const CHAR16* Source) {
  UINTN i = 0;
  do {
    Destination[i] = Source[i];
  } while (Source[i++] != 0);
  return Destination;
}

CHAR16* WideStrCopyN(CHAR16* Destination, const CHAR16* Source, UINTN N) {
  UINTN i = 0;
  for (; i < N && Source[i] != 0; ++i) Destination[i] = Source[i];
  for (; i < N; ++i) Destination[i] = 0;
  return Destination;
}

CHAR16* WideStrAppend(CHAR16* Destination, const CHAR16* Source) {
  (void)WideStrCopy(Destination + Length(Destination), Source);
  return Destination;
}

CHAR16* WideStrAppendN(CHAR16* Destination, const CHAR16* Source, UINTN N) {
  CHAR16* end = Destination + Length(Destination);
  (void)WideStrCopyN(end, Source, N);
  // WideStrCopyN fills end[0] to end[N-1] and may leave no terminator. After "abc" with N 3 this
  // writes index 6.
  end[N] = 0;
  return Destination;
}

const CHAR16* WideStrFind(const CHAR16* String, const CHAR16* Search) {
  if (*Search == 0) return String;
  for (; *String != 0; ++String) {
    // Each start is compared afresh: "aab" in "aaab" fails at offset 0 and matches at 1. The
    // comparison cannot run past String's terminator, which never equals a nonzero Search
    // character.
    UINTN i = 0;
    while (Search[i] != 0 && String[i] == Search[i]) ++i;
    if (Search[i] == 0) return String;
  }
  return nullptr;
}

CHAR16* WideStrFind(CHAR16* String, const CHAR16* Search) {
  return const_cast<CHAR16*>(WideStrFind(static_cast<const CHAR16*>(String), Search));
}

INTN WideStrCompare(const CHAR16* A, const CHAR16* B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return INTN(*A) - INTN(*B);
}

UINT64 WideHexToUint64(const CHAR16* String) { return ParseHex(String); }

UINTN AsciiStrLength(const CHAR8* String) { return Length(String); }

UINTN AsciiStrSize(const CHAR8* String) { return Length(String) + 1; }

CHAR8* AsciiStrCopy(CHAR8* Destination, const CHAR8* Source) {
  UINTN i = 0;
  do {
    Destination[i] = Source[i];
  } while (Source[i++] != 0);
  return Destination;
}

INTN AsciiStrCompare(const CHAR8* A, const CHAR8* B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return INTN(INT8(*A)) - INTN(INT8(*B));
}

INTN AsciiStrCompareN(const CHAR8* A, const CHAR8* B, UINTN N) {
  if (N == 0) return 0;
  // Stopping at N 1 leaves the last permitted character for the subtraction below: "abcX" and
  // "abcY" with N 3 end on 'c' and give 0.
  while (N > 1 && *A != 0 && *A == *B) {
    ++A;
    ++B;
    --N;
  }
  return INTN(INT8(*A)) - INTN(INT8(*B));
}

UINT64 AsciiHexToUint64(const CHAR8* String) { return ParseHex(String); }

UINT64 AsciiDecimalToUint64(const CHAR8* String) {
  const CHAR8* s = String;
  while (IsBlank(*s)) ++s;
  UINT64 value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    UINT64 digit = UINT64(*s - '0');
    // Tests value * 10 + digit without computing it. With value 1844674407370955161 a digit 5 just
    // fits; for digit 6 the limit drops to 1844674407370955160 and the result saturates.
    if (value > (kMaxUint64 - digit) / 10) return kMaxUint64;
    value = value * 10 + digit;
  }
  return value;
}
