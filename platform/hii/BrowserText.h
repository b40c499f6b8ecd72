// Texts the form browser builds: configuration headers and widths, numbers
// shown and typed, status names for its messages.
#pragma once
#include <string>
#include <vector>

#include "uefi/Base.h"
#include "uefi/Status.h"

namespace hosted {

// GUID=...&NAME=...&PATH=... in lower-case hexadecimal: the GUID's bytes
// in memory order, four digits a name character, the path's bytes.
inline std::u16string ConfigHeader(const EFI_GUID& guid, const std::u16string& name, const std::vector<UINT8>& path) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string h = u"GUID=";
  const auto* g = reinterpret_cast<const UINT8*>(&guid);
  for (std::size_t i = 0; i < sizeof guid; ++i) {
    h.push_back(digits[g[i] >> 4]);
    h.push_back(digits[g[i] & 0xF]);
  }
  h += u"&NAME=";
  for (char16_t c : name)
    for (int shift = 12; shift >= 0; shift -= 4) h.push_back(digits[(c >> shift) & 0xF]);
  h += u"&PATH=";
  for (UINT8 b : path) {
    h.push_back(digits[b >> 4]);
    h.push_back(digits[b & 0xF]);
  }
  return h;
}

inline std::u16string HexWidth(std::uint64_t width) {
  static const char16_t digits[] = u"0123456789ABCDEF";
  std::u16string w;
  for (int shift = 60; shift >= 0; shift -= 4) w.push_back(digits[(width >> shift) & 0xF]);
  return w;
}

inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void AppendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) AppendUtf8(out, c);
  return out;
}

inline std::u16string NumberText(std::uint64_t v, bool hex) {
  std::u16string t;
  do {
    const unsigned d = unsigned(hex ? v % 16 : v % 10);
    t.insert(t.begin(), char16_t(d < 10 ? u'0' + d : u'A' + d - 10));
    v = hex ? v / 16 : v / 10;
  } while (v != 0);
  return t;
}

// False for no digits, a digit of the wrong base or more than 64 bits.
inline bool ParseNumber(const std::u16string& text, bool hex, UINT64& v) {
  v = 0;
  if (text.empty()) return false;
  const std::uint64_t base = hex ? 16 : 10;
  for (char16_t c : text) {
    unsigned d;
    if (c >= u'0' && c <= u'9')
      d = unsigned(c - u'0');
    else if (hex && c >= u'a' && c <= u'f')
      d = unsigned(c - u'a' + 10);
    else if (hex && c >= u'A' && c <= u'F')
      d = unsigned(c - u'A' + 10);
    else
      return false;
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  return true;
}

// The network port a form set belongs to, from the device path of the
// handle its package list was registered with: "MAC:00:11:22:AA:BB:CC",
// with " VLAN 100" for a VLAN device; empty for a path without a MAC node.
// `key`, when given, orders ports by MAC and then VLAN.
std::u16string PortOfDevicePath(const std::vector<UINT8>& path, std::vector<UINT8>* key = nullptr);

// The name of a status, as the UEFI specification spells it.
std::string StatusText(EFI_STATUS status);

}  // namespace hosted
