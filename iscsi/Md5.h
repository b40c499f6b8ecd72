// The MD5 message digest (RFC 1321), computed over input given in pieces of
// any size. It carries the CHAP responses, so the running state holds
// secret-derived bytes: it is wiped once the digest is out.
#pragma once
#include "uefi/Base.h"
#include "uefi/Status.h"

inline constexpr UINTN MD5_DIGEST_SIZE = 16;
inline constexpr UINTN MD5_BLOCK_SIZE = 64;

// Invariant while Status is EFI_SUCCESS: PendingLength == ByteCount % 64,
// and PendingBlock[0, PendingLength) holds the input after the last whole
// block. Once the digest has been produced everything but Status is zero.
struct MD5_RUNNING_DIGEST {
  EFI_STATUS Status;  // EFI_ALREADY_STARTED once Md5End has run
  UINT64 ByteCount;
  UINT32 ChainState[4];  // A, B, C, D
  UINT8 PendingBlock[MD5_BLOCK_SIZE];
  UINT64 PendingLength;
};

VOID Md5Begin(MD5_RUNNING_DIGEST* Digest);
// EFI_ALREADY_STARTED after Md5End. A Length of 0 takes no bytes.
EFI_STATUS Md5Absorb(MD5_RUNNING_DIGEST* Digest, const VOID* Bytes, UINTN Length);
// Writes the 16 digest bytes and wipes the record, which stays finished:
// a second Md5End and any further input are EFI_ALREADY_STARTED, and the
// output is then left as it was.
EFI_STATUS Md5End(MD5_RUNNING_DIGEST* Digest, UINT8 Output[MD5_DIGEST_SIZE]);

// Zeroes memory that held a secret or something derived from one. Unlike a
// plain store into a buffer that is about to go out of scope, the compiler
// may not drop it.
VOID WipeSecretBytes(VOID* Buffer, UINTN Length);
