/*
 * Turns printf-like format strings and their arguments into bounded, terminated text in 8-bit or
 * 16-bit characters, and single numbers into wide text. The variadic entry points start an
 * argument list and hand it to the V forms, which copy it and call Run. Run copies plain text into
 * a Sink and passes control to Convert at a percent sign; Convert reads the flags, width and
 * precision, fetches the argument and prints it through PutNumber or PutText. The format pointer
 * and argument list are shared by reference, so arguments must be taken strictly in format order.
 * NumberToWide bypasses the Sink and shares only MakeDigits.
 */
#include "lib/base/Format.h"

#include "lib/base/ByteOrder.h"

namespace {

// Output of one formatting run: characters go in while there is room, and
// the run stops once the buffer is full, so no width, however large, makes
// a loop run past the end of the buffer.
template <typename Out>
struct Sink {
  Out* Buffer;
  UINTN Capacity;  // characters before the terminator
  // Also the index of the next free slot, which is where Run finally puts the terminator.
  UINTN Count;

  bool Full() const { return Count >= Capacity; }
  void PutByte(UINT8 c) {
    if (!Full()) Buffer[Count++] = Out(c);
  }
  void PutWide(CHAR16 c) {
    if (Full()) return;
    // Narrow output has no room for a 16-bit character, so one above 0x7F becomes a question mark
    // instead of being cut to its low byte.
    if constexpr (sizeof(Out) == 1)
      Buffer[Count++] = c > 0x7F ? Out('?') : Out(c);
    else
      Buffer[Count++] = Out(c);
  }
  void PutRepeated(CHAR16 c, UINTN n) {
    for (; n > 0 && !Full(); --n) PutWide(c);
  }
};

// On some targets va_list is an array type that decays to a pointer when passed to a function. The
// struct allows passing by reference, so an argument taken in ReadCount is also consumed for
// Convert.
struct ArgList {
  __builtin_va_list List;
};

// HasPrecision is separate from Precision because a stated precision of 0 differs from none: for
// text, 0 prints nothing and none prints the whole string.
struct Conversion {
  bool Left = false;
  bool Plus = false;
  bool Blank = false;
  bool Comma = false;
  bool Zero = false;
  bool HasPrecision = false;
  bool Wide64 = false;
  UINTN Width = 0;
  UINTN Precision = 0;
};

// Digits of a magnitude, least significant first, with a comma after every
// third decimal digit when grouping. 20 digits and 6 commas at most.
struct Digits {
  CHAR8 Text[32];
  UINTN Count;
};

// With grouping, 1234567 is stored as "765,432,1", which callers read backwards as 1,234,567. The
// do loop gives the value 0 its one digit, and a comma is stored only when another digit follows
// it.
Digits MakeDigits(UINT64 value, UINT32 base, bool comma) {
  Digits d{};
  UINTN inGroup = 0;
  do {
    if (comma && inGroup == 3) {
      d.Text[d.Count++] = ',';
      inGroup = 0;
    }
    UINT32 digit = UINT32(value % base);
    d.Text[d.Count++] = CHAR8(digit < 10 ? '0' + digit : 'A' + digit - 10);
    value /= base;
    ++inGroup;
  } while (value != 0);
  return d;
}

template <typename Out>
void PutNumber(Sink<Out>& out, UINT64 magnitude, bool negative, UINT32 base, const Conversion& c) {
  CHAR8 sign = 0;
  if (negative)
    sign = '-';
  else if (c.Plus)
    sign = '+';
  else if (c.Blank)
    sign = ' ';
  const bool comma = c.Comma && base == 10;
  Digits d = MakeDigits(magnitude, base, comma);

  UINTN zeros = 0;
  // A precision sets the minimum digit count and switches off padding from the zero flag: 42 with
  // precision 5 gives 00042. Without one, the zero flag fills the width after the sign, so -42 at
  // width 6 needs 3 zeros and gives -00042. Left alignment and comma grouping keep blanks as the
  // padding.
  if (c.HasPrecision) {
    if (c.Precision > d.Count) zeros = c.Precision - d.Count;
  } else if (c.Zero && !c.Left && !comma) {
    UINTN used = d.Count + (sign != 0 ? 1 : 0);
    if (c.Width > used) zeros = c.Width - used;
  }
  UINTN length = d.Count + zeros + (sign != 0 ? 1 : 0);
  UINTN blanks = c.Width > length ? c.Width - length : 0;

  if (!c.Left) out.PutRepeated(u' ', blanks);
  if (sign != 0) out.PutByte(UINT8(sign));
  out.PutRepeated(u'0', zeros);
  for (UINTN i = d.Count; i > 0; --i) out.PutByte(UINT8(d.Text[i - 1]));
  if (c.Left) out.PutRepeated(u' ', blanks);
}

// A string argument of either width, cut at its terminator or at the
// precision; nothing beyond the precision is read.
template <typename Out, typename Char>
void PutText(Sink<Out>& out, const Char* text, const Conversion& c) {
  // The precision test comes before the character is read, so text without a terminator is
  // acceptable when a precision bounds it. Width 6 and precision 3 turn "abcdef" into three blanks
  // and "abc".
  UINTN length = 0;
  while ((!c.HasPrecision || length < c.Precision) && text[length] != 0) ++length;
  UINTN blanks = c.Width > length ? c.Width - length : 0;
  if (!c.Left) out.PutRepeated(u' ', blanks);
  for (UINTN i = 0; i < length && !out.Full(); ++i) {
    // The cast to UINT8 keeps a byte above 0x7F from being sign-extended in wide output: 0xE9
    // becomes 0x00E9.
    if constexpr (sizeof(Char) == 1)
      out.PutByte(UINT8(text[i]));
    else
      out.PutWide(text[i]);
  }
  if (c.Left) out.PutRepeated(u' ', blanks);
}

// Fixed-width upper-case hexadecimal into a small text buffer.
CHAR8* AppendHex(CHAR8* p, UINT64 value, UINTN digits) {
  // Digits above the requested count are dropped. The result points past the last digit and no
  // terminator is written, so calls can be chained.
  for (UINTN i = digits; i > 0; --i) {
    UINT32 digit = UINT32((value >> (4 * (i - 1))) & 0xF);
    *p++ = CHAR8(digit < 10 ? '0' + digit : 'A' + digit - 10);
  }
  return p;
}

// Decimal with at least `digits` digits.
CHAR8* AppendDecimal(CHAR8* p, UINT64 value, UINTN digits) {
  Digits d = MakeDigits(value, 10, false);
  for (UINTN i = d.Count; i < digits; ++i) *p++ = '0';
  for (UINTN i = d.Count; i > 0; --i) *p++ = d.Text[i - 1];
  return p;
}

// The GUID is read byte by byte: the pointer comes from the caller and need
// not be aligned. Data1..Data3 are stored little-endian.
void GuidText(CHAR8* p, const EFI_GUID* guid) {
  const UINT8* b = reinterpret_cast<const UINT8*>(guid);
  p = AppendHex(p, ReadLe32(b), 8);
  *p++ = '-';
  p = AppendHex(p, ReadLe16(b + 4), 4);
  *p++ = '-';
  p = AppendHex(p, ReadLe16(b + 6), 4);
  *p++ = '-';
  // The last eight bytes are printed in stored order; the dash before byte 10 completes the
  // 8-4-4-4-12 grouping.
  for (UINTN i = 8; i < 16; ++i) {
    if (i == 10) *p++ = '-';
    p = AppendHex(p, b[i], 2);
  }
  *p = 0;
}

void TimeText(CHAR8* p, const EFI_TIME* time) {
  p = AppendDecimal(p, time->Month, 2);
  *p++ = '/';
  p = AppendDecimal(p, time->Day, 2);
  *p++ = '/';
  p = AppendDecimal(p, time->Year, 4);
  *p++ = ' ';
  *p++ = ' ';
  p = AppendDecimal(p, time->Hour, 2);
  *p++ = ':';
  p = AppendDecimal(p, time->Minute, 2);
  *p = 0;
}

// At least eight digits, and more only while higher bits remain: 0x100000000 takes nine. The shift
// stays below 64 because the digit limit is tested first.
void StatusText(CHAR8* p, EFI_STATUS status) {
  UINTN digits = 8;
  while (digits < 16 && (status >> (4 * digits)) != 0) ++digits;
  p = AppendHex(p, status, digits);
  *p = 0;
}

// Width and precision digits; a run of digits too long for any buffer is
// held at a bound rather than wrapped around.
template <typename Fmt>
UINTN ReadCount(const Fmt*& f, ArgList& args) {
  // A star takes the count from the arguments as a full UINTN, so the caller must pass that type,
  // ahead of the value to be printed.
  if (*f == '*') {
    ++f;
    return __builtin_va_arg(args.List, UINTN);
  }
  UINTN n = 0;
  for (; *f >= '0' && *f <= '9'; ++f) {
    // Once the bound is reached further digits are still skipped, so they are not mistaken for the
    // conversion type.
    if (n < 0x10000000) n = n * 10 + UINTN(*f - '0');
  }
  return n;
}

template <typename Out, typename Fmt>
void Convert(Sink<Out>& out, const Fmt*& f, ArgList& args) {
  Conversion c;
  // Flags may come in any order and may repeat. A leading 0 is consumed here, so "08" means zero
  // padding with width 8.
  for (;; ++f) {
    if (*f == '-')
      c.Left = true;
    else if (*f == '+')
      c.Plus = true;
    else if (*f == ' ')
      c.Blank = true;
    else if (*f == ',')
      c.Comma = true;
    else if (*f == '0')
      c.Zero = true;
    else
      break;
  }
  c.Width = ReadCount(f, args);
  if (*f == '.') {
    ++f;
    c.HasPrecision = true;
    c.Precision = ReadCount(f, args);
  }
  if (*f == 'l' || *f == 'L') {
    c.Wide64 = true;
    ++f;
  }
  const Fmt type = *f;
  // The pointer stays on the terminator, so the loop in Run ends there.
  if (type == 0) return;  // a "%" that ends the format prints nothing
  ++f;

  CHAR8 text[48];
  switch (type) {
    case 'a': {
      const CHAR8* s = __builtin_va_arg(args.List, const CHAR8*);
      PutText(out, s != nullptr ? s : "<null string>", c);
      break;
    }
    case 's':
    case 'S': {
      const CHAR16* s = __builtin_va_arg(args.List, const CHAR16*);
      if (s != nullptr)
        PutText(out, s, c);
      else
        PutText(out, "<null string>", c);
      break;
    }
    case 'c': {
      CHAR16 s[2] = {CHAR16(__builtin_va_arg(args.List, int)), 0};
      if (s[0] == 0) {
        // A NUL character is still one character of output.
        out.PutRepeated(u' ', c.Width > 1 && !c.Left ? c.Width - 1 : 0);
        out.PutWide(0);
        out.PutRepeated(u' ', c.Width > 1 && c.Left ? c.Width - 1 : 0);
      } else {
        // Without this, a precision of 0 would suppress the character.
        c.HasPrecision = false;
        PutText(out, s, c);
      }
      break;
    }
    case 'd': {
      // The l prefix must match the size of the argument passed, since it decides which type is
      // fetched from the list.
      INT64 v = c.Wide64 ? __builtin_va_arg(args.List, INT64) : INT64(__builtin_va_arg(args.List, INT32));
      // The magnitude is taken in unsigned arithmetic, which also holds the
      // most negative value.
      UINT64 magnitude = v < 0 ? 0 - UINT64(v) : UINT64(v);
      PutNumber(out, magnitude, v < 0, 10, c);
      break;
    }
    case 'x':
    case 'X': {
      UINT64 v = c.Wide64 ? __builtin_va_arg(args.List, UINT64) : UINT64(__builtin_va_arg(args.List, UINT32));
      // The upper-case form pads with zeros even without the flag: 0x1F at width 8 prints
      // 0000001F.
      if (type == 'X') c.Zero = true;
      PutNumber(out, v, false, 16, c);
      break;
    }
    case 'p': {
      const VOID* p = __builtin_va_arg(args.List, const VOID*);
      PutNumber(out, UINT64(UINTN(p)), false, 16, c);
      break;
    }
    case 'g': {
      const EFI_GUID* g = __builtin_va_arg(args.List, const EFI_GUID*);
      if (g != nullptr) GuidText(text, g);
      PutText(out, g != nullptr ? text : "<null guid>", c);
      break;
    }
    case 't': {
      const EFI_TIME* t = __builtin_va_arg(args.List, const EFI_TIME*);
      if (t != nullptr) TimeText(text, t);
      PutText(out, t != nullptr ? text : "<null time>", c);
      break;
    }
    case 'r': {
      EFI_STATUS status = __builtin_va_arg(args.List, EFI_STATUS);
      const CHAR8* name = StatusName(status);
      if (name == nullptr) StatusText(text, status);
      PutText(out, name != nullptr ? name : text, c);
      break;
    }
    // An unknown type prints itself and fetches no value, which is also how a doubled percent sign
    // yields one.
    default:
      if constexpr (sizeof(Fmt) == 1)
        out.PutByte(UINT8(type));
      else
        out.PutWide(type);
      break;
  }
}

template <typename Out, typename Fmt>
UINTN Run(Out* buffer, UINTN bufferSize, const Fmt* format, ArgList& args) {
  if (buffer == nullptr || bufferSize < sizeof(Out)) return 0;
  // The size is in bytes: 10 bytes of CHAR16 hold 4 characters and the terminator.
  Sink<Out> out{buffer, bufferSize / sizeof(Out) - 1, 0};
  const Fmt* f = format;
  while (f != nullptr && *f != 0 && !out.Full()) {
    if (*f == '\n' || (*f == '\r' && f[1] == '\n')) {
      // "\n", "\n\r" and "\r\n" are each one line break on the console.
      bool pair = (f[0] == '\n' && f[1] == '\r') || f[0] == '\r';
      // A lone carriage return never gets here and is copied as an ordinary character.
      f += pair ? 2 : 1;
      out.PutByte('\r');
      out.PutByte('\n');
    } else if (*f == '%') {
      ++f;
      Convert(out, f, args);
    } else {
      if constexpr (sizeof(Fmt) == 1)
        out.PutByte(UINT8(*f));
      else
        out.PutWide(*f);
      ++f;
    }
  }
  buffer[out.Count] = 0;
  return out.Count;
}

}  // namespace

UINTN FormatWideV(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, __builtin_va_list Args) {
  ArgList args;
  // Working on a copy leaves the caller's list where it was.
  __builtin_va_copy(args.List, Args);
  UINTN n = Run(Buffer, BufferSize, Format, args);
  __builtin_va_end(args.List);
  return n;
}

UINTN FormatAsciiV(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, __builtin_va_list Args) {
  ArgList args;
  __builtin_va_copy(args.List, Args);
  UINTN n = Run(Buffer, BufferSize, Format, args);
  __builtin_va_end(args.List);
  return n;
}

UINTN FormatWide(CHAR16* Buffer, UINTN BufferSize, const CHAR16* Format, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, Format);
  UINTN n = FormatWideV(Buffer, BufferSize, Format, args);
  __builtin_va_end(args);
  return n;
}

UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, Format);
  UINTN n = FormatAsciiV(Buffer, BufferSize, Format, args);
  __builtin_va_end(args);
  return n;
}

// No buffer size is passed, so the caller must provide room for the padded width or the longest
// number, whichever is greater, plus the terminator. Hexadecimal shows the raw 64 bits, so -1
// prints sixteen F digits.
UINTN NumberToWide(CHAR16* Buffer, UINTN Flags, INT64 Value, UINTN Width) {
  const bool hex = (Flags & NUMBER_HEX) != 0;
  const bool comma = !hex && (Flags & NUMBER_GROUP_COMMA) != 0;
  bool zeroPad = (Flags & NUMBER_ZERO_PAD) != 0 && Width != 0 && !comma;
  if (Width > NUMBER_TEXT_MAX) Width = NUMBER_TEXT_MAX;

  UINTN count = 0;
  UINT64 magnitude = UINT64(Value);
  if (!hex && Value < 0) {
    Buffer[count++] = u'-';
    magnitude = 0 - UINT64(Value);
    // The sign uses up one place of the width: -5 zero-padded to 4 gives -005.
    if (Width > 0) --Width;
  }
  Digits d = MakeDigits(magnitude, hex ? 16 : 10, comma);
  if (zeroPad) {
    for (UINTN i = d.Count; i < Width; ++i) Buffer[count++] = u'0';
  }
  for (UINTN i = d.Count; i > 0; --i) Buffer[count++] = CHAR16(d.Text[i - 1]);
  Buffer[count] = 0;
  return count;
}
