#include "iscsi/Md5.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"

namespace {

// The sine table: entry i is the integer part of 4294967296 * |sin(i + 1)|.
constexpr UINT32 kSineTable[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// Left rotations of the four steps of each round, which repeat in every
// group of four steps.
constexpr UINT32 kRotations[4][4] = {
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
};

constexpr UINT32 kInitialChain[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

constexpr UINT32 RotateLeft(UINT32 value, UINT32 count) { return (value << count) | (value >> (32 - count)); }

// One 64-byte block into the chain state: four rounds of sixteen steps, each
// round with its own mixing function and its own order of the block's words.
VOID TransformBlock(UINT32 chain[4], const UINT8* block) {
  UINT32 words[16];
  for (UINTN i = 0; i < 16; ++i) words[i] = ReadLe32(block + 4 * i);

  UINT32 a = chain[0];
  UINT32 b = chain[1];
  UINT32 c = chain[2];
  UINT32 d = chain[3];
  for (UINT32 step = 0; step < 64; ++step) {
    const UINT32 round = step / 16;
    UINT32 mixed;
    UINT32 word;
    switch (round) {
      case 0:
        mixed = (b & c) | (~b & d);
        word = step;
        break;
      case 1:
        mixed = (b & d) | (c & ~d);
        word = (1 + 5 * step) % 16;
        break;
      case 2:
        mixed = b ^ c ^ d;
        word = (5 + 3 * step) % 16;
        break;
      default:
        mixed = c ^ (b | ~d);
        word = (7 * step) % 16;
        break;
    }
    // The register just computed becomes the next step's B; the others move
    // along one place (ABCD, DABC, CDAB, BCDA).
    const UINT32 sum = a + mixed + words[word] + kSineTable[step];
    const UINT32 next = b + RotateLeft(sum, kRotations[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;

  // The words are the caller's input (a secret, for a CHAP response).
  WipeSecretBytes(words, sizeof words);
}

}  // namespace

VOID WipeSecretBytes(VOID* Buffer, UINTN Length) {
  ZeroBytes(Buffer, Length);
  // Tells the compiler the zeros may be read, so they are stored even into a
  // buffer that is never looked at again.
  __asm__ __volatile__("" : : "r"(Buffer) : "memory");
}

VOID Md5Begin(MD5_RUNNING_DIGEST* Digest) {
  ZeroBytes(Digest, sizeof *Digest);
  for (UINTN i = 0; i < 4; ++i) Digest->ChainState[i] = kInitialChain[i];
}

EFI_STATUS Md5Absorb(MD5_RUNNING_DIGEST* Digest, const VOID* Bytes, UINTN Length) {
  if (EFI_ERROR(Digest->Status)) return Digest->Status;
  const UINT8* input = static_cast<const UINT8*>(Bytes);
  UINTN left = Length;

  if (Digest->PendingLength != 0) {
    UINTN room = MD5_BLOCK_SIZE - UINTN(Digest->PendingLength);
    UINTN take = left < room ? left : room;
    CopyBytes(Digest->PendingBlock + Digest->PendingLength, input, take);
    Digest->PendingLength += take;
    input += take;
    left -= take;
    if (Digest->PendingLength < MD5_BLOCK_SIZE) {
      Digest->ByteCount += Length;
      return EFI_SUCCESS;
    }
    TransformBlock(Digest->ChainState, Digest->PendingBlock);
    Digest->PendingLength = 0;
  }
  // Whole blocks are taken straight from the caller's bytes.
  for (; left >= MD5_BLOCK_SIZE; left -= MD5_BLOCK_SIZE, input += MD5_BLOCK_SIZE) {
    TransformBlock(Digest->ChainState, input);
  }
  if (left != 0) {
    CopyBytes(Digest->PendingBlock, input, left);
    Digest->PendingLength = left;
  }
  Digest->ByteCount += Length;
  return EFI_SUCCESS;
}

EFI_STATUS Md5End(MD5_RUNNING_DIGEST* Digest, UINT8 Output[MD5_DIGEST_SIZE]) {
  if (EFI_ERROR(Digest->Status)) return Digest->Status;

  // The length is taken before the padding goes in; RFC 1321 counts only the
  // low 64 bits of it.
  const UINT64 bitLength = Digest->ByteCount << 3;
  UINTN used = UINTN(Digest->PendingLength);
  Digest->PendingBlock[used++] = 0x80;
  if (used > MD5_BLOCK_SIZE - 8) {
    ZeroBytes(Digest->PendingBlock + used, MD5_BLOCK_SIZE - used);
    TransformBlock(Digest->ChainState, Digest->PendingBlock);
    used = 0;
  }
  ZeroBytes(Digest->PendingBlock + used, MD5_BLOCK_SIZE - 8 - used);
  WriteLe64(Digest->PendingBlock + MD5_BLOCK_SIZE - 8, bitLength);
  TransformBlock(Digest->ChainState, Digest->PendingBlock);

  for (UINTN i = 0; i < 4; ++i) WriteLe32(Output + 4 * i, Digest->ChainState[i]);

  // Status is set after the wipe: a zeroed record would read as one that
  // still takes input, and would go on from a chain of zeros.
  WipeSecretBytes(Digest, sizeof *Digest);
  Digest->Status = EFI_ALREADY_STARTED;
  return EFI_SUCCESS;
}
