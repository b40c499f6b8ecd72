// Package bytes for HII tests: string and forms packages, package lists,
// and the length-prefixed layout in which a build tool emits a driver's
// packages.
#pragma once
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

namespace hii_test {

using Bytes = std::vector<UINT8>;

inline void PutLe16(Bytes& b, UINT16 v) {
  b.push_back(UINT8(v));
  b.push_back(UINT8(v >> 8));
}
inline void PutLe32(Bytes& b, UINT32 v) {
  for (int i = 0; i < 4; ++i) b.push_back(UINT8(v >> (8 * i)));
}
inline void SetPackageHeader(Bytes& b, UINT8 type) {
  const EFI_HII_PACKAGE_HEADER h = HiiPackageHeader(UINT32(b.size()), type);
  std::memcpy(b.data(), h.LengthAndType, 4);
}

// A string package of one language whose strings get ids 1, 2, ... in
// order, each as a UCS-2 block.
inline Bytes StringPackage(const std::string& language, const std::vector<std::u16string>& strings) {
  Bytes b(4, 0);
  const UINT32 hdrSize = UINT32(46 + language.size() + 1);
  PutLe32(b, hdrSize);
  PutLe32(b, hdrSize);
  b.resize(46, 0);  // language window and language name id 0
  b.insert(b.end(), language.begin(), language.end());
  b.push_back(0);
  for (const auto& s : strings) {
    b.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : s) PutLe16(b, UINT16(c));
    PutLe16(b, 0);
  }
  b.push_back(EFI_HII_SIBT_END);
  SetPackageHeader(b, EFI_HII_PACKAGE_STRINGS);
  return b;
}

// A forms package holding the given opcode bytes.
inline Bytes FormsPackage(const Bytes& opcodes) {
  Bytes b(4, 0);
  b.insert(b.end(), opcodes.begin(), opcodes.end());
  SetPackageHeader(b, EFI_HII_PACKAGE_FORMS);
  return b;
}

inline Bytes PackageList(const EFI_GUID& guid, const std::vector<Bytes>& packages) {
  Bytes b(sizeof(EFI_GUID));
  std::memcpy(b.data(), &guid, sizeof guid);
  PutLe32(b, 0);
  for (const auto& p : packages) b.insert(b.end(), p.begin(), p.end());
  const EFI_HII_PACKAGE_HEADER end = HiiPackageHeader(4, EFI_HII_PACKAGE_END);
  b.insert(b.end(), end.LengthAndType, end.LengthAndType + 4);
  const UINT32 total = UINT32(b.size());
  for (int i = 0; i < 4; ++i) b[16 + i] = UINT8(total >> (8 * i));
  return b;
}

// A package behind a 32-bit length that counts itself.
inline Bytes WithLengthPrefix(const Bytes& package) {
  Bytes b;
  PutLe32(b, UINT32(package.size() + 4));
  b.insert(b.end(), package.begin(), package.end());
  return b;
}

inline const EFI_HII_PACKAGE_LIST_HEADER* AsList(const Bytes& b) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(b.data());
}

}  // namespace hii_test
