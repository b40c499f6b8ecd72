// Integers of wire and stored records, read and written byte by byte so that
// they may sit at any address and the byte order is stated at every use.
// iSCSI wire fields are big-endian; stored records and device-path nodes are
// little-endian.
#pragma once
#include "uefi/Base.h"

constexpr UINT16 ReadBe16(const UINT8* p) { return UINT16((UINT16(p[0]) << 8) | p[1]); }
constexpr UINT32 ReadBe24(const UINT8* p) { return (UINT32(p[0]) << 16) | (UINT32(p[1]) << 8) | p[2]; }
constexpr UINT32 ReadBe32(const UINT8* p) {
  return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3];
}
constexpr UINT64 ReadBe64(const UINT8* p) { return (UINT64(ReadBe32(p)) << 32) | ReadBe32(p + 4); }

constexpr void WriteBe16(UINT8* p, UINT16 v) {
  p[0] = UINT8(v >> 8);
  p[1] = UINT8(v);
}
// Only the low 24 bits are written (the DataSegmentLength of a PDU header).
constexpr void WriteBe24(UINT8* p, UINT32 v) {
  p[0] = UINT8(v >> 16);
  p[1] = UINT8(v >> 8);
  p[2] = UINT8(v);
}
constexpr void WriteBe32(UINT8* p, UINT32 v) {
  p[0] = UINT8(v >> 24);
  p[1] = UINT8(v >> 16);
  p[2] = UINT8(v >> 8);
  p[3] = UINT8(v);
}
constexpr void WriteBe64(UINT8* p, UINT64 v) {
  WriteBe32(p, UINT32(v >> 32));
  WriteBe32(p + 4, UINT32(v));
}

constexpr UINT16 ReadLe16(const UINT8* p) { return UINT16(p[0] | (UINT16(p[1]) << 8)); }
constexpr UINT32 ReadLe32(const UINT8* p) {
  return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
}
constexpr UINT64 ReadLe64(const UINT8* p) { return UINT64(ReadLe32(p)) | (UINT64(ReadLe32(p + 4)) << 32); }

constexpr void WriteLe16(UINT8* p, UINT16 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
}
constexpr void WriteLe32(UINT8* p, UINT32 v) {
  p[0] = UINT8(v);
  p[1] = UINT8(v >> 8);
  p[2] = UINT8(v >> 16);
  p[3] = UINT8(v >> 24);
}
constexpr void WriteLe64(UINT8* p, UINT64 v) {
  WriteLe32(p, UINT32(v));
  WriteLe32(p + 4, UINT32(v >> 32));
}

// Field types for packed records: an integer kept as bytes in a stated
// order, so a record member can only be reached through Get() and Set().
// UINT16, UINT32 and UINT64 only.
template <typename T>
struct BigEndian {
  UINT8 Bytes[sizeof(T)];

  constexpr T Get() const {
    T v = 0;
    for (UINTN i = 0; i < sizeof(T); ++i) v = T((v << 8) | Bytes[i]);
    return v;
  }
  constexpr void Set(T v) {
    for (UINTN i = sizeof(T); i > 0; --i) {
      Bytes[i - 1] = UINT8(v);
      v = T(v >> 8);
    }
  }
};

template <typename T>
struct LittleEndian {
  UINT8 Bytes[sizeof(T)];

  constexpr T Get() const {
    T v = 0;
    for (UINTN i = sizeof(T); i > 0; --i) v = T((v << 8) | Bytes[i - 1]);
    return v;
  }
  constexpr void Set(T v) {
    for (UINTN i = 0; i < sizeof(T); ++i) {
      Bytes[i] = UINT8(v);
      v = T(v >> 8);
    }
  }
};

// The three-byte DataSegmentLength of an iSCSI header; only the low 24 bits
// of a value are kept.
struct BigEndian24 {
  UINT8 Bytes[3];

  constexpr UINT32 Get() const { return ReadBe24(Bytes); }
  constexpr void Set(UINT32 v) { WriteBe24(Bytes, v); }
};

static_assert(sizeof(BigEndian<UINT32>) == 4 && alignof(BigEndian<UINT32>) == 1);
static_assert(sizeof(BigEndian24) == 3 && alignof(BigEndian24) == 1);
static_assert(sizeof(LittleEndian<UINT64>) == 8 && alignof(LittleEndian<UINT64>) == 1);
