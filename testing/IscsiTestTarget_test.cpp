// The test target against a raw socket initiator: the login in each mode,
// the negotiated values in action, the disk commands, the scripted faults
// and the record of what the initiator did.
#include "testing/IscsiTestTarget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>

#include "testing/IscsiTestTargetClient.h"

namespace hosted::testing {
namespace {

// Taken from a default config, so the name the initiator asks for follows the one the target
// serves.
const std::string kTarget = IscsiTargetConfig{}.targetName;

// Login options that match a default target. The CHAP name and both secrets are filled in whatever
// the mode, so a test changes only the one value it wants to be different.
RawLoginOptions Options(TargetAuth auth = TargetAuth::None) {
  RawLoginOptions options;
  options.targetName = kTarget;
  options.auth = auth;
  options.chapName = IscsiTargetConfig{}.initiatorChapName;
  options.chapSecret = IscsiTargetConfig{}.initiatorChapSecret;
  options.targetSecret = IscsiTargetConfig{}.targetChapSecret;
  return options;
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  // The step of 7 repeats every 256 bytes, so on its own every 512-byte block would look alike.
  // Adding i >> 9 shifts each block by one: byte 0 is the seed, byte 512 the seed plus 1. Blocks
  // written to the wrong place therefore show up in a comparison.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(seed + i * 7 + (i >> 9));
  return bytes;
}

// A 10-byte read or write CDB: the LBA big-endian in bytes 2 to 5 and the block count in bytes 7
// and 8, where HandleCommand reads them.
std::vector<std::uint8_t> Rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
  return {op, 0, std::uint8_t(lba >> 24), std::uint8_t(lba >> 16), std::uint8_t(lba >> 8), std::uint8_t(lba), 0,
          std::uint8_t(blocks >> 8), std::uint8_t(blocks), 0};
}
// The 16-byte form, with a 64-bit LBA in bytes 2 to 9 and a 32-bit count in bytes 10 to 13.
std::vector<std::uint8_t> Rw16(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks) {
  std::vector<std::uint8_t> cdb(16, 0);
  cdb[0] = op;
  for (int i = 0; i < 8; ++i) cdb[2 + i] = std::uint8_t(lba >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) cdb[10 + i] = std::uint8_t(blocks >> (24 - 8 * i));
  return cdb;
}

TEST(IscsiTestTargetLogin, NoAuthenticationReachesFullFeaturePhaseWithEveryKeyAnswered) {
  IscsiTestTarget target;
  ASSERT_TRUE(target.Ok());
  RawInitiator initiator(target.Address(), target.Port());
  ASSERT_TRUE(initiator.Connected());
  RawLoginResult login = initiator.Login(Options());
  ASSERT_TRUE(login.completed) << int(login.statusClass) << "/" << int(login.statusDetail);
  EXPECT_EQ(FindKey(login.securityAnswer, "AuthMethod"), "None");
  EXPECT_EQ(FindKey(login.securityAnswer, "TargetPortalGroupTag"), "1");
  EXPECT_EQ(login.tsih, IscsiTargetConfig{}.tsih);
  // Every offered key answered once, by the negotiation rules.
  for (const auto& [key, offer] : Options().operational) {
    SCOPED_TRACE(key);
    // Only presence is checked for each key; the values that matter are compared one by one below.
    EXPECT_TRUE(FindKey(login.operationalAnswer, key).has_value());
  }
  EXPECT_EQ(FindKey(login.operationalAnswer, "MaxRecvDataSegmentLength"), "8192");
  EXPECT_EQ(FindKey(login.operationalAnswer, "InitialR2T"), "No");
  EXPECT_EQ(FindKey(login.operationalAnswer, "ImmediateData"), "Yes");
  // StatSN counts up from the first, TSIH only in the last answer.
  ASSERT_EQ(login.responses.size(), 2u);
  EXPECT_EQ(login.responses[0].Get32(iscsi_field::kStatSN), IscsiTargetConfig{}.firstStatSN);
  EXPECT_EQ(login.responses[1].Get32(iscsi_field::kStatSN), IscsiTargetConfig{}.firstStatSN + 1);
  // Bytes 14 and 15 hold the TSIH. It is still 0 in the first answer because the session exists
  // only once the login is complete.
  EXPECT_EQ(login.responses[0].Get16(14), 0);
  EXPECT_EQ(target.LoginsCompleted(), 1);
  EXPECT_TRUE(target.Violations().empty());
  // The record holds what the initiator sent.
  auto requests = target.Received(iscsi_op::kLoginRequest);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Key("InitiatorName"), Options().initiatorName);
  EXPECT_EQ(target.Sent(iscsi_op::kLoginResponse).back().StatusClass(), 0);
  // The second request carried the operational offers and nothing else, so its key count equals
  // the number of offers.
  EXPECT_EQ(requests[1].keys.size(), Options().operational.size());
}

// Runs each pairing of what the target demands with what the initiator offers, including one wrong
// secret. `targetAuth` configures the target, while `initiatorAuth` and `secret` shape the login.
TEST(IscsiTestTargetLogin, ChapModesAndWrongSecrets) {
  struct Case {
    const char* name;
    TargetAuth targetAuth;
    TargetAuth initiatorAuth;
    std::string secret;
    bool completes;
    std::uint8_t detail;
  };
  const std::string good = IscsiTargetConfig{}.initiatorChapSecret;
  const Case cases[] = {
      {"one-way", TargetAuth::Chap, TargetAuth::Chap, good, true, 0},
      {"mutual", TargetAuth::MutualChap, TargetAuth::MutualChap, good, true, 0},
      {"one-way target answers a mutual challenge", TargetAuth::Chap, TargetAuth::MutualChap, good, true, 0},
      {"wrong secret", TargetAuth::Chap, TargetAuth::Chap, good + "x", false, 0x01},
      {"mutual required, one-way offered", TargetAuth::MutualChap, TargetAuth::Chap, good, false, 0x01},
      {"CHAP required, None offered", TargetAuth::Chap, TargetAuth::None, good, false, 0x01},
      {"None only, CHAP offered", TargetAuth::None, TargetAuth::Chap, good, false, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IscsiTargetConfig config;
    config.auth = c.targetAuth;
    // A fresh target for each case, so no login state or record carries over from the one before.
    IscsiTestTarget target(config);
    RawInitiator initiator(target.Address(), target.Port());
    RawLoginOptions options = Options(c.initiatorAuth);
    options.chapSecret = c.secret;
    RawLoginResult login = initiator.Login(options);
    EXPECT_EQ(login.completed, c.completes);
    if (!c.completes) {
      // Class 2 blames the initiator, and detail 1 means that authentication failed. Each refused
      // case in the table expects this same pair.
      EXPECT_EQ(login.statusClass, 2);
      EXPECT_EQ(login.statusDetail, c.detail);
      // A failed login ends the connection.
      EXPECT_EQ(initiator.Socket().NextEvent(), "eof");
    }
    // Looks at the initiator's mode, not the target's: a target that asks only for one-way CHAP
    // still has to prove itself when it is challenged.
    if (c.completes && c.initiatorAuth == TargetAuth::MutualChap) {
      EXPECT_TRUE(login.targetProved);
    }
  }
}

// Drives the CHAP exchange by hand, because the challenge has to be the target's own sent back to
// it. A target that answered would compute a valid proof for its own challenge, which is what the
// test rules out.
TEST(IscsiTestTargetLogin, MutualChallengeReflectedBackIsRefused) {
  IscsiTargetConfig config;
  config.auth = TargetAuth::MutualChap;
  IscsiTestTarget target(config);
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult result;
  KeyPairs keys;
  (void)initiator.Exchange(initiator.LoginRequest(0, 1, false, {{"InitiatorName", "iqn.x:y"},
                                                                {"SessionType", "Normal"},
                                                                {"TargetName", kTarget},
                                                                {"AuthMethod", "CHAP"}}),
                           keys, result);
  KeyPairs challenge;
  (void)initiator.Exchange(initiator.LoginRequest(0, 1, false, {{"CHAP_A", "5"}}), challenge, result);
  auto id = FindKey(challenge, "CHAP_I");
  auto c = FindKey(challenge, "CHAP_C");
  ASSERT_TRUE(id && c);
  // The initiator's own response is correct, computed with the right secret, so the refusal can
  // only come from the reflected challenge.
  auto r = TargetChapResponse(std::uint8_t(std::stoul(*id)), config.initiatorChapSecret, *TargetHexBytes(*c));
  KeyPairs proof;
  (void)initiator.Exchange(initiator.LoginRequest(0, 1, true,
                                                  {{"CHAP_N", config.initiatorChapName},
                                                   {"CHAP_R", TargetHexText(r.data(), r.size())},
                                                   {"CHAP_I", *id},
                                                   {"CHAP_C", *c}}),
                           proof, result);
  EXPECT_EQ(result.statusClass, 2);
  // The refusal alone is not enough: the answer must not contain the computed response either.
  EXPECT_FALSE(FindKey(proof, "CHAP_R").has_value());
}

// The first login is sent elsewhere and the next one to the same target is served, so a redirect
// applies once and not to every login.
TEST(IscsiTestTargetLogin, RedirectsTheFirstLoginThenServes) {
  IscsiTargetConfig config;
  config.redirectAddresses = {"127.0.0.1:3261,1", "10.0.0.7"};
  IscsiTestTarget target(config);
  {
    RawInitiator initiator(target.Address(), target.Port());
    RawLoginResult login = initiator.Login(Options());
    // Class 1 is a redirection, and detail 1 says that the target has moved temporarily.
    EXPECT_EQ(login.statusClass, 1);
    EXPECT_EQ(login.statusDetail, 1);
    ASSERT_EQ(login.responses.size(), 1u);
    KeyPairs keys = login.responses[0].Keys();
    // One key for each configured address, in the order of the config.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], (std::pair<std::string, std::string>{"TargetAddress", "127.0.0.1:3261,1"}));
  }
  RawInitiator again(target.Address(), target.Port());
  EXPECT_TRUE(again.Login(Options()).completed);
}

TEST(IscsiTestTargetLogin, LongAnswersComeInPiecesWithTheContinueBit) {
  IscsiTargetConfig config;
  // Small enough that the answers, lengthened by the alias below, need several PDUs each.
  config.loginSplitBytes = 40;
  config.targetAlias = "a test target with a long alias";
  IscsiTestTarget target(config);
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult login = initiator.Login(Options());
  ASSERT_TRUE(login.completed);
  // The alias and the burst length can be found only if the pieces were joined correctly, also
  // where a key or value was cut in two.
  EXPECT_EQ(FindKey(login.operationalAnswer, "TargetAlias"), config.targetAlias);
  EXPECT_EQ(FindKey(login.operationalAnswer, "MaxBurstLength"), "262144");
  int continued = 0;
  for (const TargetPdu& r : login.responses) {
    EXPECT_LE(r.data.size(), 40u);
    // 0x40 is the C bit, more text to follow, and 0x80 the T bit, move to the next stage. A stage
    // cannot end while its text is incomplete, so a piece with C may not have T.
    if ((r.Flags() & 0x40) != 0) {
      ++continued;
      EXPECT_EQ(r.Flags() & 0x80, 0) << "C and T together";
      EXPECT_EQ(r.Get16(14), 0) << "TSIH before the last piece";
    }
  }
  EXPECT_GT(continued, 4);
  // The initiator asked for each further piece with an empty request.
  auto requests = target.Received(iscsi_op::kLoginRequest);
  // Login runs in strict turns, one request for each response. Equal counts show that no piece was
  // sent without being asked for.
  EXPECT_EQ(requests.size(), login.responses.size());
  EXPECT_TRUE(target.Violations().empty());
}

TEST(IscsiTestTargetLogin, HoldsTheOperationalStageAsTgtdDoes) {
  IscsiTargetConfig config;
  config.holdOperationalStage = 2;
  IscsiTestTarget target(config);
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult login = initiator.Login(Options());
  ASSERT_TRUE(login.completed);
  // One answer for the security stage, two that hold the operational stage and one that ends it: 1
  // + 2 + 1 = 4.
  ASSERT_EQ(login.responses.size(), 4u);
  for (int i : {1, 2}) {
    EXPECT_EQ(login.responses[i].Flags(), 0x05) << "T clear, still operational";
    EXPECT_EQ(login.responses[i].Get16(14), 0) << "no TSIH yet";
  }
  // 0x87 is T set, current stage 1 and next stage 3: the step from operational negotiation to full
  // feature phase. In the held answers 0x05 has T clear and stage 1 in both places.
  EXPECT_EQ(login.responses[3].Flags(), 0x87);
  EXPECT_TRUE(target.Violations().empty());
}

TEST(IscsiTestTargetLogin, AnswersCanBeOverriddenOmittedAndExtended) {
  IscsiTargetConfig config;
  config.answers["MaxBurstLength"] = "4096";
  // An empty optional removes the key from the answer, whereas a string replaces its value.
  config.answers["InitialR2T"] = std::nullopt;
  config.answers["TargetPortalGroupTag"] = std::nullopt;
  // MaxBurstLength is repeated on purpose: extra answers are added to the regular ones and do not
  // replace them, so an initiator can be shown the same key twice.
  config.extraOperationalAnswers = {{"X-Unknown", "1"}, {"MaxBurstLength", "8192"}};
  IscsiTestTarget target(config);
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult login = initiator.Login(Options());
  ASSERT_TRUE(login.completed);
  EXPECT_FALSE(FindKey(login.securityAnswer, "TargetPortalGroupTag").has_value());
  EXPECT_FALSE(FindKey(login.operationalAnswer, "InitialR2T").has_value());
  int bursts = 0;
  // Each comparison adds 0 or 1. The key is counted because FindKey returns a single value and
  // would hide the duplicate.
  for (const auto& [k, v] : login.operationalAnswer) bursts += k == "MaxBurstLength";
  EXPECT_EQ(bursts, 2);
  // FindKey is expected to return the overridden value, not the 8192 of the extra answer.
  EXPECT_EQ(FindKey(login.operationalAnswer, "MaxBurstLength"), "4096");
  EXPECT_EQ(FindKey(login.operationalAnswer, "X-Unknown"), "1");
}

// Holds a target and a raw initiator that is already logged in. The target is declared first, so
// at the end of a test the initiator is destroyed, and its connection with it, before the target.
class IscsiTestTargetDisk : public ::testing::Test {
 protected:
  // May be called again within a test, as the table-driven ones do; each call replaces both
  // objects. ASSERT_TRUE leaves only this helper, so the test body goes on even after a failed
  // login.
  void LogIn(IscsiTargetConfig config = {}, RawLoginOptions options = Options()) {
    target_ = std::make_unique<IscsiTestTarget>(config);
    initiator_ = std::make_unique<RawInitiator>(target_->Address(), target_->Port());
    ASSERT_TRUE(initiator_->Login(options).completed);
  }
  std::unique_ptr<IscsiTestTarget> target_;
  std::unique_ptr<RawInitiator> initiator_;
};

// Writes, checks the disk and reads back for each combination of InitialR2T and ImmediateData. The
// sizes are chosen so that the data has to travel by each of the three ways: with the command,
// unasked after it, and on request.
TEST_F(IscsiTestTargetDisk, WritesAndReadsBackThroughEachDataPath) {
  struct Case {
    const char* name;
    const char* initialR2T;
    const char* immediateData;
    std::uint32_t bytes;
    bool sixteen;
  };
  const Case cases[] = {
      {"immediate only", "Yes", "Yes", 4096, false},
      {"immediate, unsolicited and solicited", "No", "Yes", 131072, false},
      {"unsolicited and solicited", "No", "No", 131072, true},
      {"solicited only, several bursts", "Yes", "No", 600 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IscsiTargetConfig config;
    config.maxBurstLength = 262144;
    RawLoginOptions options = Options();
    for (auto& [k, v] : options.operational) {
      // The offers are edited before the login, so the paths are opened by negotiation and not by
      // settings on the initiator afterwards.
      if (k == "InitialR2T") v = c.initialR2T;
      if (k == "ImmediateData") v = c.immediateData;
    }
    LogIn(config, options);
    std::vector<std::uint8_t> data = Pattern(c.bytes, std::uint8_t(c.bytes));
    // The largest case is 614400 / 512 = 1200 blocks. With bursts of 262144 it takes three R2Ts:
    // two full ones and a last one for 90112 bytes.
    std::uint16_t blocks = std::uint16_t(c.bytes / 512);
    // Starting at block 8 instead of 0 means that a lost LBA would put the data in the wrong place
    // and be noticed.
    auto write = initiator_->Command(c.sixteen ? Rw16(0x8a, 8, blocks) : Rw10(0x2a, 8, blocks), 0, false, 0, data);
    ASSERT_TRUE(write.finished);
    EXPECT_EQ(write.status, 0);
    std::vector<std::uint8_t> disk = target_->Disk(0);
    // The disk is compared directly, not only through the read below, so an offset error made
    // alike in writing and reading cannot cancel itself out.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin() + 8 * 512));
    auto read = initiator_->Command(c.sixteen ? Rw16(0x88, 8, blocks) : Rw10(0x28, 8, blocks), 0, true, c.bytes);
    ASSERT_TRUE(read.finished);
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.data, data);
    // Data-In within the initiator's 65536 and bursts of MaxBurstLength.
    std::uint32_t inBurst = 0;
    for (const TargetPdu& pdu : read.pdus) {
      // Requiring Data-In for each PDU also shows that the good status came in the last of them
      // and no separate SCSI Response was sent.
      ASSERT_EQ(pdu.Opcode(), iscsi_op::kDataIn);
      EXPECT_LE(pdu.data.size(), 65536u);
      inBurst += std::uint32_t(pdu.data.size());
      EXPECT_LE(inBurst, config.maxBurstLength);
      // F ends a burst, so the sum starts again. If the target left F out, the sum would grow past
      // MaxBurstLength and fail the check above.
      if ((pdu.Flags() & 0x80) != 0) inBurst = 0;
    }
    // R2Ts asked for no more than MaxBurstLength each.
    for (const TargetPdu& pdu : write.pdus) {
      if (pdu.Opcode() == iscsi_op::kR2T) {
        EXPECT_LE(pdu.Get32(iscsi_field::kDesiredLength), config.maxBurstLength);
      }
    }
    // The streamed front() is evaluated only when the expectation fails, so it is not called on an
    // empty list.
    EXPECT_TRUE(target_->Violations().empty()) << target_->Violations().front();
  }
}

TEST_F(IscsiTestTargetDisk, AnswersTheDiskCommands) {
  IscsiTargetConfig config;
  config.blockCount = 1000;
  // The gap between the LUNs shows that units are looked up and not merely counted. LUN 5 serves
  // as the absent one below.
  config.luns = {0, 3};
  LogIn(config);
  auto inquiry = initiator_->Command({0x12, 0, 0, 0, 36, 0}, 0, true, 36);
  ASSERT_TRUE(inquiry.finished);
  EXPECT_EQ(inquiry.data[0], 0x00);
  EXPECT_EQ(std::string(inquiry.data.begin() + 8, inquiry.data.begin() + 16), "FWTEST  ");
  // INQUIRY to an absent unit is not an error: the answer arrives, and its first byte says that
  // nothing is there.
  auto absent = initiator_->Command({0x12, 0, 0, 0, 36, 0}, 5, true, 36);
  EXPECT_EQ(absent.data[0], 0x7f);
  auto ready = initiator_->Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0);
  EXPECT_EQ(ready.status, 0);
  // The last block is 999, or 0x3e7, and the block size 512, or 0x200, both big-endian. The
  // command goes to LUN 3, so the second unit is exercised as well.
  auto capacity = initiator_->Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, true, 8);
  EXPECT_EQ((std::vector<std::uint8_t>(capacity.data.begin(), capacity.data.end())),
            (std::vector<std::uint8_t>{0, 0, 0x03, 0xe7, 0, 0, 0x02, 0x00}));
  std::vector<std::uint8_t> sai(16, 0);
  sai[0] = 0x9e;
  sai[1] = 0x10;
  // The low byte of the allocation length in bytes 10 to 13. Left at 0 it would cut the whole
  // answer away.
  sai[13] = 32;
  auto capacity16 = initiator_->Command(sai, 0, true, 32);
  // Here the LBA takes 8 bytes, so its low byte is at 7, and the block size sits in bytes 8 to 11.
  EXPECT_EQ(capacity16.data[7], 0xe7);
  EXPECT_EQ(capacity16.data[11], 0x00);
  EXPECT_EQ(capacity16.data[10], 0x02);
  // Byte 8 of the CDB is the second lowest of the allocation length in bytes 6 to 9, so a 1 there
  // asks for 256 bytes.
  auto luns = initiator_->Command({0xa0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 0, true, 256);
  EXPECT_EQ(luns.data[3], 16);
  // An 8-byte header and one 8-byte entry come first, and a small LUN stands in the second byte of
  // its entry, hence index 17.
  EXPECT_EQ(luns.data[8 + 8 + 1], 3);
  EXPECT_EQ(luns.flags & 0x02, 0x02) << "underflow of a short answer";
  // The answer has 8 + 2 * 8 = 24 bytes, so 232 of the 256 expected ones stay unused.
  EXPECT_EQ(luns.residual, 256u - 24u);
  // Errors come back as CHECK CONDITION with fixed-format sense.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::uint64_t lun;
    std::uint8_t asc;
  };
  // Each command is wrong in one respect only: the read of LUN 5 is within the disk's range, and
  // the read past the end goes to a unit that exists. The sense code therefore points to the check
  // that refused it.
  const Case errors[] = {
      {"unknown opcode", {0xc7, 0, 0, 0, 0, 0}, 0, 0x20},
      {"read beyond the end", Rw10(0x28, 999, 2), 0, 0x21},
      {"unknown LUN", Rw10(0x28, 0, 1), 5, 0x25},
  };
  for (const Case& e : errors) {
    SCOPED_TRACE(e.name);
    auto result = initiator_->Command(e.cdb, e.lun, true, 1024);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.status, 2);
    ASSERT_EQ(result.sense.size(), 18u);
    EXPECT_EQ(result.sense[2], 0x05);
    EXPECT_EQ(result.sense[12], e.asc);
  }
}

// Breaks one rule per case and expects two things: the target writes it down, and the command
// still finishes. A test of an initiator can then examine the record after a complete run.
TEST_F(IscsiTestTargetDisk, NotesTheInitiatorsBrokenRulesAndServesOn) {
  struct Case {
    const char* name;
    const char* immediateData;  // offered at login
    std::uint32_t sendLimit;    // the data segments the initiator sends
    std::uint32_t bytes;
    // Changes the command PDU just before it is sent; an empty function leaves it alone, for cases
    // where the settings already break the rule.
    std::function<void(TargetPdu&)> tamper;
    const char* noted;
  };
  const Case cases[] = {
      {"data segment over the target's limit", "Yes", 16384, 16384, nullptr, "over the limit of 8192"},
      {"F clear with the first burst complete", "Yes", 8192, 4096, [](TargetPdu& c) { c.header[1] &= 0x7f; },
       "already complete"},
      {"CmdSN ahead", "Yes", 8192, 512, [](TargetPdu& c) { c.Set32(24, c.Get32(24) + 5); }, "CmdSN"},
      {"ExpStatSN behind", "Yes", 8192, 512, [](TargetPdu& c) { c.Set32(28, c.Get32(28) - 1); }, "ExpStatSN"},
      {"immediate data not agreed", "No", 8192, 512, nullptr, "ImmediateData is No"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLoginOptions options = Options();
    for (auto& [k, v] : options.operational) {
      if (k == "ImmediateData") v = c.immediateData;
    }
    LogIn({}, options);
    // Set after the login, so the initiator sends immediate data even when the negotiation said
    // No. The last case depends on this.
    initiator_->immediateData = true;
    // The initiator's idea of the target's limit. At 16384 it sends one segment of twice the 8192
    // that the target declared.
    initiator_->targetMaxRecv = c.sendLimit;
    auto write = initiator_->Command(Rw10(0x2a, 0, std::uint16_t(c.bytes / 512)), 0, false, 0,
                                     Pattern(c.bytes, 1), c.tamper);
    EXPECT_TRUE(write.finished) << "the target serves on";
    auto violations = target_->Violations();
    // Has to stop the test when the list is empty, because the next line reads its first entry.
    ASSERT_FALSE(violations.empty());
    // Looks at the first entry, so the rule broken on purpose has to be the first thing noted;
    // further notes that follow from it do no harm.
    EXPECT_NE(violations[0].find(c.noted), std::string::npos) << violations[0];
  }
}

TEST_F(IscsiTestTargetDisk, VerdictsAndUnitAttentionAnswerInsteadOfTheDisk) {
  IscsiTargetConfig config;
  config.unitAttentionAtLogin = true;
  // The verdict's members are, in order, the response code, the status, the sense data, the sense
  // length to claim and the data. Opcodes that are not listed return nothing and go on to the
  // disk.
  config.scsiHook = [](const std::vector<std::uint8_t>& cdb, std::uint64_t) -> std::optional<ScsiVerdict> {
    if (cdb[0] == 0xc0) return ScsiVerdict{0, 2, std::vector<std::uint8_t>(200, 0x71), std::nullopt, {}};
    if (cdb[0] == 0xc1) return ScsiVerdict{1, 0, {}, std::nullopt, {}};
    // Good status with 100 bytes of data, fewer than the 512 the initiator will ask for.
    if (cdb[0] == 0xc2) return ScsiVerdict{0, 0, {}, std::nullopt, std::vector<std::uint8_t>(100, 9)};
    // Three bytes of sense with a length field that claims 3000, for an initiator that must not
    // believe the field.
    if (cdb[0] == 0x2a) return ScsiVerdict{0, 2, {0x70, 0, 0x07}, std::uint16_t(3000), {}};
    return std::nullopt;
  };
  LogIn(config);
  // Sent first, while the unit attention is pending. It has to succeed and also leave the
  // condition for the next command.
  auto inquiry = initiator_->Command({0x12, 0, 0, 0, 36, 0}, 0, true, 36);
  EXPECT_EQ(inquiry.status, 0) << "INQUIRY passes a unit attention";
  auto first = initiator_->Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0);
  ASSERT_EQ(first.sense.size(), 18u);
  EXPECT_EQ(first.sense[2], 0x06);
  EXPECT_EQ(first.sense[12], 0x29);
  // The same command again now succeeds, since the attention is reported only once.
  EXPECT_EQ(initiator_->Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0).status, 0);

  auto longSense = initiator_->Command({0xc0, 0, 0, 0, 0, 0}, 0, true, 512);
  EXPECT_EQ(longSense.status, 2);
  // Sense longer than the usual 18 bytes comes through whole.
  EXPECT_EQ(longSense.sense.size(), 200u);
  auto failed = initiator_->Command({0xc1, 0, 0, 0, 0, 0}, 0, true, 512);
  EXPECT_EQ(failed.response, 1);
  auto shortRead = initiator_->Command({0xc2, 0, 0, 0, 0, 0}, 0, true, 512);
  EXPECT_EQ(shortRead.status, 0);
  EXPECT_EQ(shortRead.flags & 0x02, 0x02);
  // 512 expected less 100 produced.
  EXPECT_EQ(shortRead.residual, 412u);
  // A refused write still takes its data off the wire; its sense length
  // field may claim more than there is.
  initiator_->initialR2T = false;
  auto write = initiator_->Command(Rw10(0x2a, 0, 256), 0, false, 0, Pattern(128 * 1024, 3));
  ASSERT_TRUE(write.finished);
  EXPECT_EQ(write.status, 2);
  ASSERT_GE(write.pdus.size(), 1u);
  const TargetPdu& response = write.pdus.back();
  // A 2-byte length field and the 3 bytes of sense that exist, whatever the field claims.
  EXPECT_EQ(response.data.size(), 5u);
  EXPECT_EQ(response.data[0] << 8 | response.data[1], 3000);
  // For a refused write the target takes only what was already coming and asks for nothing more.
  for (const TargetPdu& pdu : write.pdus) EXPECT_NE(pdu.Opcode(), iscsi_op::kR2T);
  // The pattern begins with its seed, 3, so a 0 here shows that none of the refused data was
  // stored.
  EXPECT_EQ(target_->Disk(0)[0], 0);
}

TEST_F(IscsiTestTargetDisk, AnEmptiedR2TIsFollowedByARealOne) {
  LogIn();
  // The rule applies to the first R2T sent and clears its length, so it goes out asking for
  // nothing. The target goes by what it really sent and therefore asks again.
  target_->OnSent(iscsi_op::kR2T, 1, [](PduEvent& e) { e.pdu.Set32(iscsi_field::kDesiredLength, 0); });
  // With no unsolicited and no immediate data, every byte depends on an R2T.
  initiator_->initialR2T = true;
  initiator_->immediateData = false;
  std::vector<std::uint8_t> data = Pattern(8192, 5);
  auto write = initiator_->Command(Rw10(0x2a, 0, 16), 0, false, 0, data);
  ASSERT_TRUE(write.finished);
  EXPECT_EQ(write.status, 0);
  auto r2ts = target_->Sent(iscsi_op::kR2T);
  // 8192 bytes fit in one burst, so without the rule there would be a single R2T; the second
  // exists because the first was emptied.
  ASSERT_EQ(r2ts.size(), 2u);
  EXPECT_EQ(r2ts[0].Get32(iscsi_field::kDesiredLength), 0u);
  EXPECT_EQ(r2ts[1].Get32(iscsi_field::kDesiredLength), 8192u);
  EXPECT_EQ(r2ts[1].Get32(iscsi_field::kDataSN), 1u) << "R2TSN counts the emptied one";
  auto disk = target_->Disk(0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), disk.begin()));
}

TEST_F(IscsiTestTargetDisk, AWriteWhoseDataNeverAllArrivesChangesNothing) {
  LogIn();
  // The burst's only Data-Out lands outside the command's buffer.
  target_->OnReceived(iscsi_op::kDataOut, 1,
                      [](PduEvent& e) { e.pdu.Set32(iscsi_field::kBufferOffset, 1u << 20); });
  // All 4096 bytes must come by R2T. The burst is moved to offset 1048576, far outside the buffer,
  // so it is dropped, nothing counts as received, and the target gives up instead of asking again.
  initiator_->initialR2T = true;
  initiator_->immediateData = false;
  auto write = initiator_->Command(Rw10(0x2a, 0, 8), 0, false, 0, Pattern(4096, 9));
  ASSERT_TRUE(write.finished);
  EXPECT_EQ(write.status, 2);
  ASSERT_EQ(write.sense.size(), 18u);
  // Sense key 0x0b is ABORTED COMMAND, with which the target reports that the write did not take
  // place.
  EXPECT_EQ(write.sense[2], 0x0b);
  auto disk = target_->Disk(0);
  // The pattern starts with 9, so zeros throughout the range show that no part of it was stored.
  EXPECT_TRUE(std::all_of(disk.begin(), disk.begin() + 4096, [](std::uint8_t b) { return b == 0; }));
  auto violations = target_->Violations();
  // Searches the whole list, because the misplaced burst is noted for its offset before the write
  // is given up.
  EXPECT_NE(std::find_if(violations.begin(), violations.end(),
                         [](const std::string& v) { return v.find("never all arrived") != std::string::npos; }),
            violations.end());
}

TEST(IscsiTestTargetRules, RewriteInsertAndBreakTheConnection) {
  IscsiTestTarget target;
  // A Reject before the first SCSI Response, a StatSN gap in the second.
  target.OnSent(iscsi_op::kScsiResponse, 1, [](PduEvent& e) { e.before.push_back(e.Reject()); });
  // Adds a gap of 5 to the second SCSI Response only, as if status PDUs had been lost in between.
  target.OnSent(iscsi_op::kScsiResponse, 2, [](PduEvent& e) { e.pdu.Set32(iscsi_field::kStatSN, e.statSN + 5); });
  target.OnSent(iscsi_op::kDataIn, 1, [](PduEvent& e) {
    // Sends the first 30 bytes of the PDU, less than a 48-byte header, and then resets the
    // connection.
    e.action = PduEvent::Action::ResetMidPdu;
    e.cutAt = 30;
  });
  RawInitiator initiator(target.Address(), target.Port());
  ASSERT_TRUE(initiator.Login(Options()).completed);
  auto first = initiator.Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0);
  // Command ends at the Reject, so the real response is still unread and has to be fetched below.
  // Left there, it would be taken as the answer to the second command.
  ASSERT_EQ(first.pdus.size(), 1u);
  EXPECT_EQ(first.pdus[0].Opcode(), iscsi_op::kReject);
  // The Reject carries the 48-byte header of the PDU it refers to.
  EXPECT_EQ(first.pdus[0].data.size(), 48u);
  auto tail = initiator.Receive();  // the response behind the Reject
  ASSERT_TRUE(tail);
  std::uint32_t statSN = tail->Get32(iscsi_field::kStatSN);
  auto second = initiator.Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0);
  ASSERT_TRUE(second.finished);
  // One step for the next status and 5 from the rule, 6 in all after the first response.
  EXPECT_EQ(second.pdus[0].Get32(iscsi_field::kStatSN), statSN + 6);
  // The Data-In breaks off after 30 bytes with a reset.
  auto read = initiator.Command(Rw10(0x28, 0, 1), 0, true, 512);
  EXPECT_FALSE(read.finished);
  EXPECT_TRUE(read.pdus.empty());
  EXPECT_EQ(initiator.lastReceiveBytes, 30u);
  // A reset, not an orderly close: the initiator has to see an error and not the end of the
  // stream.
  EXPECT_EQ(initiator.lastReceiveErrno, ECONNRESET);
  auto sent = target.Sent(iscsi_op::kDataIn);
  // The PDU that was cut short is in the record of what was sent all the same.
  ASSERT_EQ(sent.size(), 1u);
}

// Reads raw bytes from the socket instead of parsed PDUs, since padding and a false length would
// be lost or misread by a parser. Each case compares the first PDU after the login with the exact
// bytes expected.
TEST(IscsiTestTargetRules, RulesShapeTheBytesOnTheWire) {
  struct Case {
    const char* name;
    std::function<void(PduEvent&)> apply;
    std::vector<std::uint8_t> expected;  // after the 48 header bytes
    std::uint32_t announced;
    std::uint8_t opcode;
  };
  // The first 5 bytes of the standard INQUIRY answer. The length is chosen because it is no
  // multiple of 4, so 3 bytes of padding are needed.
  const std::vector<std::uint8_t> inquiry5 = {0x00, 0x00, 0x05, 0x02, 31};
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> bytes = inquiry5;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  };
  const Case cases[] = {
      {"zero padding by default", nullptr, with({0, 0, 0}), 5, iscsi_op::kDataIn},
      {"padding of other bytes and length", [](PduEvent& e) { e.pdu.padding = 7, e.pdu.padValue = 0xee; },
       with(std::vector<std::uint8_t>(7, 0xee)), 5, iscsi_op::kDataIn},
      {"a length that claims more", [](PduEvent& e) { e.pdu.announcedLength = 4096; }, with({0, 0, 0}), 4096,
       iscsi_op::kDataIn},
      {"a Text Response first", [](PduEvent& e) { e.before.push_back(e.TextResponse("A=1")); },
       {'A', '=', '1', 0}, 4, iscsi_op::kTextResponse},
      {"an Asynchronous Message first", [](PduEvent& e) { e.before.push_back(e.AsyncMessage(4)); }, {}, 0,
       iscsi_op::kAsyncMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IscsiTestTarget target;
    // The first case has no function and so shows the PDU as it goes out without a rule.
    if (c.apply) target.OnSent(iscsi_op::kDataIn, 1, c.apply);
    RawInitiator initiator(target.Address(), target.Port());
    ASSERT_TRUE(initiator.Login(Options()).completed);
    TargetPdu command;
    command.header[0] = iscsi_op::kScsiCommand;
    // The F and R bits with the simple task attribute.
    command.header[1] = 0xc1;
    command.Set32(16, 7);
    // 5 bytes expected and, in byte 4 of the CDB below, 5 bytes allocated: the two agree, so no
    // residual comes in.
    command.Set32(20, 5);
    command.Set32(24, 1);
    command.header[32] = 0x12;
    command.header[36] = 5;
    ASSERT_TRUE(initiator.Send(command));
    // Exactly the header and the expected tail. Reading by the announced length would wait for
    // 4096 bytes in the case where the length is false.
    std::vector<std::uint8_t> bytes(48 + c.expected.size());
    ASSERT_TRUE(initiator.Socket().ReadExactly(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes[0] & 0x3f, c.opcode);
    // DataSegmentLength has three bytes and does not count padding, which is why 5 is announced
    // while 8 bytes follow.
    EXPECT_EQ(std::uint32_t(bytes[5] << 16 | bytes[6] << 8 | bytes[7]), c.announced);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 48, bytes.end()), c.expected);
  }
}

// The second login answer is held back and the target says nothing more, but it must go on
// reading, because tests wait on the record of what arrived.
TEST(IscsiTestTargetRules, SilenceStopsAnsweringButKeepsRecording) {
  IscsiTestTarget target;
  target.OnSent(iscsi_op::kLoginResponse, 2, [](PduEvent& e) { e.action = PduEvent::Action::Silence; });
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult result;
  KeyPairs keys;
  ASSERT_TRUE(initiator.Exchange(initiator.LoginRequest(0, 1, true, {{"InitiatorName", "iqn.x:y"},
                                                                       {"SessionType", "Normal"},
                                                                       {"TargetName", kTarget},
                                                                       {"AuthMethod", "None"}}),
                                 keys, result));
  ASSERT_TRUE(initiator.Send(initiator.LoginRequest(1, 3, true, Options().operational)));
  // Waits until the second request is in the record. Without this the poll below could pass merely
  // because the target had not read the request yet.
  EXPECT_TRUE(target.WaitUntil([&] { return target.Received(iscsi_op::kLoginRequest).size() == 2; }));
  pollfd p{initiator.Socket().Fd(), POLLIN, 0};
  // No data and no close within 200 ms: an end of the stream would also make the socket readable
  // and fail this.
  EXPECT_EQ(poll(&p, 1, 200), 0) << "a silent target sent something";
  // The answer that was held back is not counted as sent.
  EXPECT_EQ(target.Sent(iscsi_op::kLoginResponse).size(), 1u);
}

TEST(IscsiTestTargetRules, ClosedWindowAndRulesOnReceivedPdus) {
  IscsiTargetConfig config;
  config.cmdWindow = 0;
  IscsiTestTarget target(config);
  // A NOP-In answers the first command before anything else.
  target.OnReceived(iscsi_op::kScsiCommand, 1, [](PduEvent& e) { e.before.push_back(e.NopIn()); });
  RawInitiator initiator(target.Address(), target.Port());
  RawLoginResult login = initiator.Login(Options());
  ASSERT_TRUE(login.completed);
  const TargetPdu& last = login.responses.back();
  // With a window of 0, MaxCmdSN is one less than ExpCmdSN. Adding 1 to the left side keeps the
  // comparison right even if the numbers wrap.
  EXPECT_EQ(last.Get32(iscsi_field::kMaxCmdSN) + 1, last.Get32(iscsi_field::kExpCmdSN));
  // Sent although the window is closed. The raw initiator does not hold commands back, which gives
  // the target something to note.
  auto command = initiator.Command({0x00, 0, 0, 0, 0, 0}, 0, false, 0);
  ASSERT_GE(command.pdus.size(), 2u);
  EXPECT_EQ(command.pdus[0].Opcode(), iscsi_op::kNopIn);
  // The NOP-In shows the next StatSN without using it up, so the response after it carries the
  // same number.
  EXPECT_EQ(command.pdus[0].Get32(iscsi_field::kStatSN), command.pdus[1].Get32(iscsi_field::kStatSN));
  EXPECT_FALSE(target.Violations().empty()) << "a command beyond MaxCmdSN";
}

// A ping the initiator leaves unanswered closes the connection once the
// limit has passed on the target's clock, idle or not; before that the
// connection serves on.
TEST(IscsiTestTargetRules, APingLeftUnansweredPastTheLimitClosesTheConnection) {
  // The clock is moved by the test while the target's own threads read it, hence atomic. It is
  // declared before the target, whose config refers to it, and so outlives it.
  std::atomic<std::uint64_t> now{1000};
  IscsiTargetConfig config;
  config.pingAnswerLimitMs = 3000;
  config.clockMs = [&now] { return now.load(); };
  IscsiTestTarget target(config);
  // Puts a ping in front of the first Data-In. Its transfer tag, 0x77, is the 119 named in the
  // violation below.
  target.OnSent(iscsi_op::kDataIn, 1, [](PduEvent& e) { e.before.push_back(e.NopIn(0xffffffff, 0x77)); });
  RawInitiator initiator(target.Address(), target.Port());
  ASSERT_TRUE(initiator.Login(Options()).completed);
  const auto read = Rw10(0x28, 0, 1);
  ASSERT_TRUE(initiator.Command(read, 0, true, 512).finished) << "the raw initiator ignores the ping";
  // The ping went out at 1000, so 2999 ms have passed, one short of the limit. The finished
  // command shows that the target was still serving at that time.
  now = 3999;
  ASSERT_TRUE(initiator.Command(read, 0, true, 512).finished);
  EXPECT_EQ(target.ConnectionsClosed(), 0);
  now = 4000;
  // Nothing is sent after the clock moves, so the target has to notice the limit on its own and
  // not while handling a PDU.
  EXPECT_TRUE(target.WaitUntil([&] { return target.ConnectionsClosed() == 1; }));
  EXPECT_EQ(initiator.Socket().NextEvent(), "eof");
  auto violations = target.Violations();
  // Exactly one entry: the overdue ping is noted once, and the commands before it broke no rule.
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find("ping 119 unanswered for 3000 ms"), std::string::npos) << violations[0];
}

// One connection has logged in and the other has not sent anything, so stopping has to end
// connections in either state.
TEST(IscsiTestTargetLifetime, StopsWithConnectionsOpen) {
  auto target = std::make_unique<IscsiTestTarget>();
  RawInitiator a(target->Address(), target->Port());
  RawInitiator b(target->Address(), target->Port());
  ASSERT_TRUE(a.Login(Options()).completed);
  // A connect can succeed before the target has accepted it, so the test waits for both to be
  // counted. Otherwise the 2 closed connections expected below would depend on timing.
  EXPECT_TRUE(target->WaitUntil([&] { return target->ConnectionsAccepted() == 2; }));
  target->Stop();
  // Checked without waiting: the connections must already be closed and counted when Stop returns.
  EXPECT_EQ(target->ConnectionsClosed(), 2);
  EXPECT_EQ(a.Socket().NextEvent(), "eof");
  // Destroys a target that has already been stopped, so shutting down a second time has to work.
  target.reset();
}

// The client connects and stays quiet, without even a login, so the limit has to count from the
// connection itself.
TEST(IscsiTestTargetLifetime, AnIdleConnectionIsClosedAfterTheLimit) {
  IscsiTargetConfig config;
  config.idleLimitMs = 50;
  IscsiTestTarget target(config);
  RawInitiator initiator(target.Address(), target.Port());
  EXPECT_TRUE(target.WaitUntil([&] { return target.ConnectionsClosed() == 1; }));
  EXPECT_EQ(initiator.Socket().NextEvent(), "eof");
}

// Checks the target's own MD5, on which its CHAP answers rest, against known digests. The
// 80-character input is longer than one 64-byte block, so it also covers carrying state from one
// block to the next.
TEST(IscsiTestTargetMd5, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "0xD41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "0x900150983CD24FB0D6963F7D28E17F72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "0x57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto digest = TargetMd5(std::vector<std::uint8_t>(c.input.begin(), c.input.end()));
    EXPECT_EQ(TargetHexText(digest.data(), digest.size()), c.hex);
  }
  // With an odd number of digits the first one stands alone, as if a 0 came before it: abc is read
  // as 0a bc.
  EXPECT_EQ(TargetHexBytes("0xabc"), (std::vector<std::uint8_t>{0x0a, 0xbc}));
  // Text that is not hexadecimal gives no value at all, rather than the bytes up to the wrong
  // character.
  EXPECT_FALSE(TargetHexBytes("0xzz").has_value());
}

}  // namespace
}  // namespace hosted::testing
