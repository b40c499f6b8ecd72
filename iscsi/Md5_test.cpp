/*
 * Checks the MD5 code against known digests, then checks how its running record behaves between
 * calls. Messages are hashed in one call or cut into pieces, and the result is compared as
 * lowercase hex text. The record's own fields are read too, so the tests depend on its layout and
 * on its rule for pending bytes. Each record goes through begin, absorb and end in that order, and
 * the last test goes on past the end to see further calls refused.
 */
#include "iscsi/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string Hex(const UINT8* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < count; ++i) {
    // Two digits and the terminator fill the three chars exactly; the zero padding keeps 0x05 as
    // "05", so the text is always twice the byte count.
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

std::string DigestOf(const void* bytes, std::size_t length) {
  MD5_RUNNING_DIGEST digest;
  Md5Begin(&digest);
  EXPECT_EQ(Md5Absorb(&digest, bytes, length), EFI_SUCCESS);
  UINT8 out[MD5_DIGEST_SIZE];
  EXPECT_EQ(Md5End(&digest, out), EFI_SUCCESS);
  return Hex(out, sizeof out);
}

// Bytes that differ from their neighbours and from block to block, so a
// block taken twice or out of order changes the digest.
std::vector<UINT8> Pattern(std::size_t length) {
  std::vector<UINT8> bytes(length);
  // The step of 31 is odd, so values repeat only after 256 bytes. Adjacent 64-byte blocks differ
  // by 192 modulo 256: byte 0 is 7 and byte 64 is 199.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = UINT8(i * 31 + 7);
  return bytes;
}

bool AllZero(const void* bytes, std::size_t length) {
  const UINT8* p = static_cast<const UINT8*>(bytes);
  for (std::size_t i = 0; i < length; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Row {
    const char* message;
    const char* digest;
  };
  const Row rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(DigestOf(row.message, std::string(row.message).size()), row.digest);
  }
}

// Lengths either side of the point where the padding and the bit count no
// longer fit in the last block, and of one and two whole blocks.
TEST(Md5, LengthsAroundTheBlockAndPaddingBoundaries) {
  struct Row {
    std::size_t length;
    const char* digest;
  };
  // With 55 bytes pending, the 0x80 marker brings the count to 56 and the 8-byte length still
  // fits. With 56 it becomes 57, so Md5End runs an extra block; 119 and 120 repeat this one block
  // later.
  const Row rows[] = {
      {55, "c9e512626618c9980ef21a96597af94c"},   {56, "ecde7caa08e9f5657c863df107cac60a"},
      {57, "b17b1a018dd6a4d1edda8aca15f17846"},   {63, "2f0301069e1c40af7f6c8f843b1b13f2"},
      {64, "b6bf87c24b1bc334e2541387a92b981b"},   {65, "f168246f08b6134d66bd2a10343fa9f1"},
      {119, "d5dc3d8264de3aa24dee105910ee27fe"},  {120, "bcc139b3848923904860d1eefd6e5923"},
      {127, "27670172396247fa5f68637f13f8933d"},  {128, "3e85b70ffc8df5c735ecf2a8f14f1bee"},
      {129, "e45ecac9930fe93de302f98ba673ba36"},  {1000, "2b1e78d5765de9e10495a01412a1cf22"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    std::vector<UINT8> message = Pattern(row.length);
    EXPECT_EQ(DigestOf(message.data(), message.size()), row.digest);
  }
}

TEST(Md5, PiecesOfEverySizeGiveTheSameDigest) {
  const std::vector<UINT8> message = Pattern(1000);
  // Going up to 130 covers pieces that only top up the pending block, pieces that complete it, and
  // pieces holding two whole blocks with bytes left over.
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    SCOPED_TRACE(piece);
    MD5_RUNNING_DIGEST digest;
    Md5Begin(&digest);
    for (std::size_t at = 0; at < message.size(); at += piece) {
      std::size_t take = std::min(piece, message.size() - at);
      ASSERT_EQ(Md5Absorb(&digest, message.data() + at, take), EFI_SUCCESS);
      // An empty piece with a null pointer must leave the count and the pending bytes alone,
      // whether or not a block is partly filled.
      ASSERT_EQ(Md5Absorb(&digest, nullptr, 0), EFI_SUCCESS);
      ASSERT_EQ(digest.ByteCount, at + take);
      ASSERT_EQ(digest.PendingLength, digest.ByteCount % MD5_BLOCK_SIZE);
    }
    UINT8 out[MD5_DIGEST_SIZE];
    ASSERT_EQ(Md5End(&digest, out), EFI_SUCCESS);
    EXPECT_EQ(Hex(out, sizeof out), "2b1e78d5765de9e10495a01412a1cf22");
  }
}

TEST(Md5, FinishedRecordIsWipedAndRefusesMore) {
  MD5_RUNNING_DIGEST digest;
  Md5Begin(&digest);
  // These 23 bytes are less than a block, so they sit in PendingBlock until Md5End, which makes
  // the zero check on it below meaningful.
  const std::string secret = "a secret of some length";
  ASSERT_EQ(Md5Absorb(&digest, secret.data(), secret.size()), EFI_SUCCESS);
  UINT8 out[MD5_DIGEST_SIZE];
  ASSERT_EQ(Md5End(&digest, out), EFI_SUCCESS);

  EXPECT_EQ(digest.Status, EFI_ALREADY_STARTED);
  EXPECT_EQ(digest.ByteCount, 0u);
  EXPECT_EQ(digest.PendingLength, 0u);
  EXPECT_TRUE(AllZero(digest.ChainState, sizeof digest.ChainState));
  EXPECT_TRUE(AllZero(digest.PendingBlock, sizeof digest.PendingBlock));

  EXPECT_EQ(Md5Absorb(&digest, "x", 1), EFI_ALREADY_STARTED);
  // The status is tested before the length, so even an empty piece is refused.
  EXPECT_EQ(Md5Absorb(&digest, nullptr, 0), EFI_ALREADY_STARTED);
  UINT8 again[MD5_DIGEST_SIZE];
  // A known fill makes any write by the refused call visible.
  std::fill(std::begin(again), std::end(again), UINT8(0xA5));
  EXPECT_EQ(Md5End(&digest, again), EFI_ALREADY_STARTED);
  EXPECT_EQ(Hex(again, sizeof again), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5") << "the output stays as it was";
  EXPECT_EQ(digest.Status, EFI_ALREADY_STARTED);

  // Begin makes the record usable again.
  Md5Begin(&digest);
  ASSERT_EQ(Md5Absorb(&digest, "abc", 3), EFI_SUCCESS);
  ASSERT_EQ(Md5End(&digest, out), EFI_SUCCESS);
  EXPECT_EQ(Hex(out, sizeof out), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
