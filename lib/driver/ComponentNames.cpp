/*
 * Looks up a driver's display name by language and picks the best supported language for a series
 * of requests. Supported lists come in two forms: packed three-letter codes in ISO mode, otherwise
 * segments split by semicolons. Table rows use semicolons in both modes. A lookup hands out a
 * pointer into the caller's table, while a selection returns a pool copy that the caller frees.
 */
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/driver/DriverModel.h"

namespace {

constexpr UINTN ISO639_CODE_LENGTH = 3;

// Three-letter ISO 639-2 lists are walked code by code; a trailing partial
// code ends the list rather than being read past its terminator.
BOOLEAN HasWholeIsoCode(const CHAR8* Step) {
  // Stops at the first terminator, so nothing after it is read. "engde" yields "eng", then "de" is
  // dropped.
  for (UINTN i = 0; i < ISO639_CODE_LENGTH; ++i)
    if (Step[i] == '\0') return FALSE;
  return TRUE;
}

// Callers skip separators before measuring, so a segment has at least one character and their
// loops always advance.
const CHAR8* SkipSeparators(const CHAR8* Text) {
  while (*Text == ';') ++Text;
  return Text;
}

UINTN SegmentLength(const CHAR8* Segment) {
  UINTN length = 0;
  while (Segment[length] != '\0' && Segment[length] != ';') ++length;
  return length;
}

// Compares Length characters; a terminator in either string before that
// point is a mismatch unless both end together.
BOOLEAN SameOver(const CHAR8* A, const CHAR8* B, UINTN Length) {
  return Length == 0 || AsciiStrCompareN(A, B, Length) == 0;
}

BOOLEAN LanguageSupported(const CHAR8* Language, const CHAR8* Supported, BOOLEAN Iso639) {
  if (Iso639) {
    for (const CHAR8* step = Supported; HasWholeIsoCode(step); step += ISO639_CODE_LENGTH)
      if (SameOver(step, Language, ISO639_CODE_LENGTH)) return TRUE;
    return FALSE;
  }
  // Both lengths must agree, so "en" does not match a listed "en-US", nor the reverse.
  UINTN languageLength = AsciiStrLength(Language);
  for (const CHAR8* segment = SkipSeparators(Supported); *segment != '\0';) {
    UINTN length = SegmentLength(segment);
    if (length == languageLength && SameOver(segment, Language, length)) return TRUE;
    segment = SkipSeparators(segment + length);
  }
  return FALSE;
}

CHAR8* CopyLanguage(const CHAR8* Source, UINTN Length) {
  // The extra zeroed byte is the terminator.
  CHAR8* copy = static_cast<CHAR8*>(PoolAllocateZeroed(Length + 1));
  if (copy != nullptr) CopyBytes(copy, Source, Length);
  return copy;
}

// The supported RFC 4646 segment that starts with the first Length
// characters of Request, or null.
const CHAR8* FindRfcSegment(const CHAR8* Supported, const CHAR8* Request, UINTN Length, UINTN* SegmentSize) {
  for (const CHAR8* segment = SkipSeparators(Supported); *segment != '\0';) {
    UINTN size = SegmentLength(segment);
    // The first match in list order wins, so the list's order sets the preference. The whole
    // segment's size is reported: "fr" finds "fr-FR" with size 5.
    if (size >= Length && SameOver(segment, Request, Length)) {
      *SegmentSize = size;
      return segment;
    }
    segment = SkipSeparators(segment + size);
  }
  return nullptr;
}

CHAR8* SelectFor(const CHAR8* Supported, BOOLEAN Iso639, const CHAR8* Request) {
  if (Iso639) {
    UINTN length = AsciiStrLength(Request);
    // Between one and three characters are compared: "fr" and "fraud" both select "fra".
    if (length > ISO639_CODE_LENGTH) length = ISO639_CODE_LENGTH;
    for (const CHAR8* step = Supported; HasWholeIsoCode(step); step += ISO639_CODE_LENGTH)
      if (SameOver(step, Request, length)) return CopyLanguage(step, ISO639_CODE_LENGTH);
    return nullptr;
  }
  // A list passed as a request contributes only its first code.
  UINTN length = SegmentLength(Request);
  while (length > 0) {
    UINTN size = 0;
    const CHAR8* winner = FindRfcSegment(Supported, Request, length, &size);
    if (winner != nullptr) return CopyLanguage(winner, size);
    // Fall back from "fr-CA" to "fr".
    while (length > 0 && Request[length - 1] != '-') --length;
    // Drops the hyphen too. "en-GB-oed-x" goes from 11 characters to 10 at the hyphen, then to 9
    // for "en-GB-oed". The check keeps the unsigned length from wrapping when no hyphen is left.
    if (length > 0) --length;
  }
  return nullptr;
}

}  // namespace

EFI_STATUS LookupComponentName(const CHAR8* Language, const CHAR8* SupportedLanguages,
                               const COMPONENT_NAME_ENTRY* Table, CHAR16** Name, BOOLEAN Iso639) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (SupportedLanguages == nullptr || Table == nullptr) return EFI_UNSUPPORTED;
  // Checked before the table, so a name the table holds is still refused if the list omits its
  // language.
  if (!LanguageSupported(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;

  // The table must end with a row whose Languages is null, as nothing else bounds the walk.
  for (const COMPONENT_NAME_ENTRY* row = Table; row->Languages != nullptr; ++row) {
    for (const CHAR8* segment = SkipSeparators(row->Languages); *segment != '\0';) {
      UINTN length = SegmentLength(segment);
      // Compares over the row's code length, so "en" in a row also serves "en-US". The first
      // matching row wins.
      if (SameOver(segment, Language, length)) {
        *Name = const_cast<CHAR16*>(row->Name);
        return EFI_SUCCESS;
      }
      segment = SkipSeparators(segment + length);
    }
  }
  return EFI_UNSUPPORTED;
}

// Iso639 is a UINTN because va_start needs a last named parameter that default promotion leaves
// unchanged. The requests must end with a null pointer.
CHAR8* SelectBestLanguage(const CHAR8* SupportedLanguages, UINTN Iso639, ...) {
  if (SupportedLanguages == nullptr) return nullptr;
  __builtin_va_list args;
  __builtin_va_start(args, Iso639);
  CHAR8* result = nullptr;
  while (result == nullptr) {
    const CHAR8* request = __builtin_va_arg(args, const CHAR8*);
    if (request == nullptr) break;
    // An empty request is skipped, whereas a null one ends the list.
    if (*request == '\0') continue;
    result = SelectFor(SupportedLanguages, Iso639 != 0, request);
  }
  __builtin_va_end(args);
  return result;
}
