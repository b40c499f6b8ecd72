/*
 * Checks CHAP responses against fixed digests, the refusal of short secrets, and where
 * FillRandomBytes gets its bytes. The response tests need no platform. The others run on a hosted
 * platform that SetUp starts without a random number generator; a test that wants one stops that
 * platform and calls Start again. Setting the platform's clock makes the fallback's output
 * predictable, so the tests can tell it from the generator's.
 */
#include "iscsi/Chap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "lib/driver/LibGlobals.h"
#include "testing/PlatformFixture.h"
#include "uefi/protocol/Rng.h"

namespace {

std::string Hex(const UINT8* bytes, std::size_t count) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    text += pair;
  }
  return text;
}

std::string GuidText(const EFI_GUID& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::vector<UINT8> Bytes(const std::string& text) { return std::vector<UINT8>(text.begin(), text.end()); }

// The expected responses are MD5(identifier byte || secret || challenge)
// worked out apart from this code (Python's hashlib).
TEST(ComputeChapResponse, KnownResponses) {
  std::vector<UINT8> counting(16);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = UINT8(i);
  std::vector<UINT8> longChallenge(1024);
  for (std::size_t i = 0; i < longChallenge.size(); ++i) longChallenge[i] = UINT8(i * 7);

  struct Row {
    const char* name;
    UINT32 identifier;
    std::string secret;
    std::vector<UINT8> challenge;
    const char* response;
  };
  // The second and third rows share one response because 0x1A5 is cut to the byte 0xA5. In the
  // same way 0xFFFFFF00 is absorbed as the byte 0. The first secret has 11 characters, exactly
  // CHAP_SECRET_MIN_LENGTH.
  const Row rows[] = {
      {"shortest secret taken", 0x17, "abcdefghijk", counting, "AAB4744055DACFF0A3972FA41CCAE2A1"},
      {"longest secret of the form", 0xA5, "0123456789ABCDEF", {0x00, 0xFF, 0x10},
       "A2ECD1972CFE40DF3CD36BD5DDE114FE"},
      {"only the identifier's low byte counts", 0x1A5, "0123456789ABCDEF", {0x00, 0xFF, 0x10},
       "A2ECD1972CFE40DF3CD36BD5DDE114FE"},
      {"empty challenge", 0xFFFFFF00, "secretsecret", {}, "016E6DF1DFF955646F84313218B4161C"},
      {"challenge of the largest size received", 255, "secretsecret", longChallenge,
       "F77C64CF811E07A52CC6A95D5CAB91C8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<UINT8> secret = Bytes(row.secret);
    UINT8 response[CHAP_RESPONSE_SIZE] = {};
    // For the empty challenge data() may be null, so this call also covers a possibly null pointer
    // with length 0.
    ASSERT_EQ(ComputeChapResponse(row.identifier, secret.data(), secret.size(), row.challenge.data(),
                                  row.challenge.size(), response),
              EFI_SUCCESS);
    EXPECT_EQ(Hex(response, sizeof response), row.response);
  }
}

TEST(ComputeChapResponse, SecretsOfTenBytesOrFewerAreRefused) {
  const std::string secret = "0123456789ABCDEF";
  const UINT8 challenge[16] = {1, 2, 3};
  for (std::size_t length = 0; length <= 16; ++length) {
    SCOPED_TRACE(length);
    UINT8 response[CHAP_RESPONSE_SIZE];
    // The fill pattern shows whether a refused call wrote to Response, which the contract says is
    // left as it was.
    std::fill(std::begin(response), std::end(response), UINT8(0x5A));
    EFI_STATUS status = ComputeChapResponse(1, reinterpret_cast<const UINT8*>(secret.data()), length, challenge,
                                            sizeof challenge, response);
    if (length <= 10) {
      EXPECT_EQ(status, EFI_PROTOCOL_ERROR);
      EXPECT_EQ(Hex(response, sizeof response), "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
    }
  }
}

// The platform's clock plays the firmware's real-time clock, which stands
// still in virtual time. This firmware has no random number generator, so
// the clock-seeded bytes are what the initiator gets.
class FillRandomBytesTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override { Start(/* Rng= */ false); }
  // The library globals point into the platform, so they are cleared before the base class takes
  // it down.
  void TearDown() override {
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    PlatformTest::TearDown();
  }
  // Also used in the middle of a test, after StopPlatform(): the globals must then be set again,
  // as they still refer to the platform that was stopped.
  void Start(bool rng) {
    hosted::PlatformOptions options;
    options.rng = rng;
    StartPlatform(std::move(options));
    LibBootServices = bs();
    LibRuntimeServices = rt();
  }
};

// The expected byte can be worked out from the low bytes alone: for seed 0xF557140B, 0x0B * 0x6D +
// 0x39 = 0x4E8, so 0xE8, where 0x6D and 0x39 are the low bytes of 1103515245 and 12345. The
// reduction modulo 0xFFFFFFFF changes a step only when it equals 0xFFFFFFFF, which becomes 0.
TEST_F(FillRandomBytesTest, EveryByteIsOneGeneratorStepFromTheClockSeed) {
  struct Row {
    const char* name;
    EFI_TIME time;
    UINT8 byte;
  };
  const Row rows[] = {
      // seed 0xF557140B, step 0x49B112E8
      {"afternoon", {2024, 3, 15, 13, 45, 30, 0, 123456789, 0, 0, 0}, 0xE8},
      // seed 0xFF02B600, step 0x2B9BAE39
      {"midnight, no nanoseconds", {1900, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0x39},
      // seed 0xC98E26C4, step 0xE0EE69AD
      {"last nanosecond of a second", {2026, 12, 23, 13, 26, 59, 0, 999999999, 0, 0, 0}, 0xAD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EFI_TIME time = row.time;
    ASSERT_EQ(rt()->SetTime(&time), EFI_SUCCESS);
    for (std::size_t length : {std::size_t(1), std::size_t(16), std::size_t(1024)}) {
      SCOPED_TRACE(length);
      // One guard byte past the end, and every byte first the complement of
      // what it should become.
      std::vector<UINT8> buffer(length + 1, UINT8(~row.byte));
      FillRandomBytes(buffer.data(), length);
      for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(buffer[i], row.byte) << "byte " << i;
      EXPECT_EQ(buffer[length], UINT8(~row.byte));
    }
  }
  // A length of 0 returns before the generator or the clock is asked, so the byte keeps its value.
  UINT8 untouched = 0x77;
  FillRandomBytes(&untouched, 0);
  EXPECT_EQ(untouched, 0x77);
}

// With a generator the bytes are its own: they differ from the clock's and
// from one call to the next although the clock stands still.
TEST_F(FillRandomBytesTest, BytesComeFromThePlatformGeneratorWhenThereIsOne) {
  // SetUp has already started a platform without a generator; it has to go before one with a
  // generator can take its place.
  StopPlatform();
  Start(/* Rng= */ true);
  EFI_TIME time = {2024, 3, 15, 13, 45, 30, 0, 123456789, 0, 0, 0};
  ASSERT_EQ(rt()->SetTime(&time), EFI_SUCCESS);

  std::vector<UINT8> clock(16), first(16), second(16);
  // At this time the fallback gives sixteen bytes of 0xE8, so a FillRandomBytes that fell back
  // would return the same buffer and fail the first comparison below.
  FillClockSeededBytes(clock.data(), clock.size());
  FillRandomBytes(first.data(), first.size());
  FillRandomBytes(second.data(), second.size());
  EXPECT_NE(first, clock);
  EXPECT_NE(first, second);
  // Sixteen equal bytes from a real generator happen once in 2^120 calls.
  EXPECT_NE(std::count(first.begin(), first.end(), first[0]), 16);
}

TEST_F(FillRandomBytesTest, TheGeneratorListsRawAndRefusesOtherAlgorithms) {
  StopPlatform();
  Start(/* Rng= */ true);
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_SUCCESS);
  auto* rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
  EXPECT_EQ(GuidText(EFI_RNG_PROTOCOL_GUID), "3152BCA5-EADE-433D-862E-C01CDC291F44");
  EXPECT_EQ(GuidText(EFI_RNG_ALGORITHM_RAW), "E43176D7-B6E8-4827-B784-7FFDC4B68561");

  // A size of 0 asks how much room the list needs. The second call offers room for two entries,
  // and the size it returns shows that just one was filled in.
  UINTN size = 0;
  EXPECT_EQ(rng->GetInfo(rng, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EFI_RNG_ALGORITHM list[2] = {};
  size = sizeof list;
  ASSERT_EQ(rng->GetInfo(rng, &size, list), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GUID));
  EXPECT_EQ(GuidText(list[0]), GuidText(EFI_RNG_ALGORITHM_RAW));

  UINT8 bytes[32] = {};
  EFI_RNG_ALGORITHM raw = EFI_RNG_ALGORITHM_RAW;
  EXPECT_EQ(rng->GetRNG(rng, &raw, sizeof bytes, bytes), EFI_SUCCESS);
  // The protocol's own GUID serves as an algorithm identifier that is not in the list.
  EFI_RNG_ALGORITHM other = EFI_RNG_PROTOCOL_GUID;
  EXPECT_EQ(rng->GetRNG(rng, &other, sizeof bytes, bytes), EFI_UNSUPPORTED);
  // FillRandomBytes also passes a null algorithm, but returns early for length 0 and so does not
  // run into this refusal.
  EXPECT_EQ(rng->GetRNG(rng, nullptr, 0, bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rng->GetRNG(rng, nullptr, sizeof bytes, nullptr), EFI_INVALID_PARAMETER);
}

// Without a generator the locate fails and the fallback runs.
TEST_F(FillRandomBytesTest, AFirmwareWithoutAGeneratorHasNoneToLocate) {
  // SetUp's platform is the one asked here. This failed locate is what sends FillRandomBytes to
  // the clock in the generator step test above.
  VOID* interface = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface), EFI_NOT_FOUND);
}

}  // namespace
