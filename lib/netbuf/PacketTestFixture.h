// Shared by the network-buffer tests: a hosted platform whose pool the
// library reaches, and a free callback that counts its calls.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/driver/LibGlobals.h"
#include "lib/netbuf/PacketBuffer.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"

namespace netbuf_test {

class PacketTest : public testing_support::LibraryTest {
 protected:
  hosted::Pool& pool() { return platform().pool(); }
};

// Passed as the free argument; counts how often the block let go of it.
struct FreeCounter {
  int calls = 0;
};
inline VOID CountFree(VOID* argument) { ++static_cast<FreeCounter*>(argument)->calls; }

// The buffer's data, gathered slice by slice without the library's help.
inline std::string DataOf(const PACKET_BUFFER* buffer) {
  std::string data;
  for (UINT32 i = 0; i < buffer->SliceCount; ++i) {
    const PACKET_SLICE& s = buffer->Slices[i];
    data.append(reinterpret_cast<const char*>(s.DataStart), s.Length);
  }
  return data;
}

inline std::vector<UINT32> SliceLengths(const PACKET_BUFFER* buffer) {
  std::vector<UINT32> lengths;
  for (UINT32 i = 0; i < buffer->SliceCount; ++i) lengths.push_back(buffer->Slices[i].Length);
  return lengths;
}

// Bytes 0, 1, 2, ... (mod 251, so no period of a power of two hides a
// misplaced copy).
inline std::vector<UINT8> Pattern(std::size_t length, std::size_t start = 0) {
  std::vector<UINT8> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = UINT8((start + i) % 251);
  return bytes;
}

}  // namespace netbuf_test
