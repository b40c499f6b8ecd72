/*
 * Writes and checks disk blocks that say where they came from. StampBlock lays down the 40-byte
 * header, fills the rest from the LBA, pass and run, and adds the checksum last because it covers
 * both. CheckStamp goes by the header and checksum alone and does not rebuild the fill.
 */
#include "tools/fwhost/SoakStamp.h"

#include <cstring>

namespace fwhost {
namespace {

constexpr UINT8 kMagic[8] = {'F', 'W', 'S', 'O', 'A', 'K', 0, 1};

// Passing an earlier result as hash continues it, so pieces hashed in turn give the same value as
// one pass over the joined bytes.
UINT32 Fnv1a(const UINT8* bytes, std::size_t n, UINT32 hash = 2166136261u) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// The checksum with the checksum field taken as zero.
UINT32 BlockChecksum(const UINT8* block, UINT32 blockSize) {
  constexpr std::size_t at = offsetof(SOAK_BLOCK_STAMP, Checksum);
  const UINT8 zero[4] = {};
  UINT32 hash = Fnv1a(block, at);
  hash = Fnv1a(zero, sizeof zero, hash);
  return Fnv1a(block + at + 4, blockSize - at - 4, hash);
}

}  // namespace

void StampBlock(UINT64 lba, UINT64 pass, UINT64 run, UINT32 blockSize, UINT8* block) {
  SOAK_BLOCK_STAMP stamp{};
  std::memcpy(stamp.Magic, kMagic, sizeof kMagic);
  stamp.Lba.Set(lba);
  stamp.Pass.Set(pass);
  stamp.Run.Set(run);
  stamp.BlockSize.Set(blockSize);
  std::memcpy(block, &stamp, sizeof stamp);
  // xorshift from the three values: every write's fill differs.
  UINT64 x = (lba * 0x9E3779B97F4A7C15ull) ^ (pass * 0xC2B2AE3D27D4EB4Full) ^ run ^ 1;
  // A 512-byte block takes (512 - 40) / 8 = 59 words; a last piece shorter than 8 bytes is cut to
  // fit.
  for (UINT32 i = sizeof stamp; i < blockSize; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    UINT8 word[8];
    WriteLe64(word, x);
    std::memcpy(block + i, word, blockSize - i < 8 ? blockSize - i : 8);
  }
  WriteLe32(block + offsetof(SOAK_BLOCK_STAMP, Checksum), BlockChecksum(block, blockSize));
}

std::string CheckStamp(UINT64 lba, UINT64 pass, UINT64 run, UINT32 blockSize, const UINT8* block) {
  SOAK_BLOCK_STAMP stamp;
  std::memcpy(&stamp, block, sizeof stamp);
  // The order of the tests decides the wording: identity is compared before the checksum, so
  // damage inside the Lba or Pass field is reported as another write.
  if (std::memcmp(stamp.Magic, kMagic, sizeof kMagic) != 0) return "no stamp";
  if (stamp.Run.Get() != run) return "the stamp of another run";
  if (stamp.Lba.Get() != lba || stamp.Pass.Get() != pass) {
    return "write " + std::to_string(stamp.Pass.Get()) + " of LBA " + std::to_string(stamp.Lba.Get()) +
           " instead of write " + std::to_string(pass);
  }
  if (stamp.BlockSize.Get() != blockSize || stamp.Checksum.Get() != BlockChecksum(block, blockSize)) {
    return "the right stamp over damaged bytes";
  }
  return "";
}

}  // namespace fwhost
