// Little-endian fields of HII records read and written in host byte buffers,
// and the hex digits that configuration strings carry them in.
#pragma once
#include <cstdint>

#include "uefi/Base.h"

namespace hosted {

inline UINT16 ReadLe16(const UINT8* p) { return UINT16(p[0] | (UINT16(p[1]) << 8)); }
inline UINT32 ReadLe32(const UINT8* p) {
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}
inline void WriteLe16(UINT8* p, UINT16 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
}
inline void WriteLe32(UINT8* p, UINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = UINT8(v >> (8 * i));
}

// The digit's value, or -1 for anything that is not a hex digit.
inline int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace hosted
