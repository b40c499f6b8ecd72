// The stamp fwhost soak writes at the start of every block it writes, so
// a block read back tells which LBA, which write and which run it came
// from and whether its bytes are whole. The rest of the block is filled
// from those three values, and the checksum covers the whole block.
#pragma once
#include <cstddef>
#include <string>

#include "lib/base/ByteOrder.h"
#include "uefi/Base.h"

namespace fwhost {

#pragma pack(push, 1)
struct SOAK_BLOCK_STAMP {
  UINT8 Magic[8];                  // "FWSOAK" 0 1
  LittleEndian<UINT64> Lba;
  LittleEndian<UINT64> Pass;       // the number of the write that stamped it, from 1
  LittleEndian<UINT64> Run;        // the run's seed: an earlier run's blocks never pass
  LittleEndian<UINT32> BlockSize;
  LittleEndian<UINT32> Checksum;   // FNV-1a over the whole block with this field zero
};
#pragma pack(pop)
static_assert(sizeof(SOAK_BLOCK_STAMP) == 40);
static_assert(offsetof(SOAK_BLOCK_STAMP, Lba) == 8);
static_assert(offsetof(SOAK_BLOCK_STAMP, Pass) == 16);
static_assert(offsetof(SOAK_BLOCK_STAMP, Run) == 24);
static_assert(offsetof(SOAK_BLOCK_STAMP, BlockSize) == 32);
static_assert(offsetof(SOAK_BLOCK_STAMP, Checksum) == 36);

// blockSize is at least the stamp's size.
void StampBlock(UINT64 lba, UINT64 pass, UINT64 run, UINT32 blockSize, UINT8* block);

// Empty when the block holds the stamp of write `pass` of this run at
// `lba`; otherwise what it holds instead, in words.
std::string CheckStamp(UINT64 lba, UINT64 pass, UINT64 run, UINT32 blockSize, const UINT8* block);

}  // namespace fwhost
