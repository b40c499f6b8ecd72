// Login key texts: writing pairs into a request within its text area,
// splitting received texts, the operational offer and the check and merge
// of the target's answers, and redirection by TargetAddress.
#include "iscsi/IscsiLoginKeys.h"

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "lib/netbuf/PacketTestFixture.h"

namespace {

using netbuf_test::DataOf;

// A login request as the login builds it: a header reserved and zeroed in a
// buffer of Capacity bytes.
PACKET_BUFFER* NewRequest(UINT32 capacity = ISCSI_LOGIN_REQUEST_CAPACITY) {
  // A failed allocation comes back as null instead of failing here, so each caller checks the
  // result with ASSERT_NE before using it.
  PACKET_BUFFER* pdu = PacketBufferAllocate(capacity);
  if (pdu == nullptr) return nullptr;
  // The header is taken at the tail of the empty buffer. AppendTextKey later reserves at the tail
  // as well, so the pairs land directly behind these 48 bytes.
  UINT8* header = PacketBufferReserve(pdu, ISCSI_BHS_LENGTH, /* FromHead= */ FALSE);
  // The zeroing gives DataSegmentLength its start value of 0. AppendTextKey adds to that field, so
  // the tests can compare it with the plain sum of the pair lengths.
  std::memset(header, 0, ISCSI_BHS_LENGTH);
  return pdu;
}

// Reads the header through a pointer to byte 0 of the buffer. This relies on the whole header
// lying in one contiguous piece, which NewRequest ensures by reserving it in a single call.
UINT32 DataSegmentLengthOf(PACKET_BUFFER* pdu) {
  return reinterpret_cast<ISCSI_LOGIN_REQUEST*>(PacketBufferByteAt(pdu, 0, nullptr))->DataSegmentLength.Get();
}

// Cuts the header off the flattened data. The request must hold at least the 48 header bytes,
// because substr throws when its start lies beyond the end of the string.
std::string TextOf(PACKET_BUFFER* pdu) { return DataOf(pdu).substr(ISCSI_BHS_LENGTH); }

// "k=v\0" for every pair, in order.
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Serves both as the expected form of a written request and as the source of received texts. A
// pair {"A", "1"} becomes the four bytes A, =, 1 and NUL.
std::string Text(const Pairs& pairs) {
  std::string text;
  // The NUL is added as a one-character std::string because appending the literal "\0" would stop
  // at its terminator and add nothing.
  for (const auto& [key, value] : pairs) text += key + "=" + value + std::string(1, '\0');
  return text;
}

// The pairs of a split list, in order, without taking them.
Pairs PairsOf(LIST_LINK* list) {
  // Key and Value are copied into strings of their own, so the result stays valid after
  // DiscardTextKeys and after the text is gone. The copy of a key ends where the splitter turned
  // "=" into NUL.
  Pairs pairs;
  LIST_FOR_EACH(link, list) {
    TEXT_KEY_ENTRY* entry = LIST_CONTAINER(link, TEXT_KEY_ENTRY, Link);
    pairs.emplace_back(entry->Key, entry->Value);
  }
  return pairs;
}

using LoginKeysTest = netbuf_test::PacketTest;

// The three pairs take 33, 7 and 6 bytes, NULs included, so DataSegmentLength must end at 46. That
// is not a multiple of four, which shows that padding is neither written into the text nor
// counted.
TEST_F(LoginKeysTest, AppendTextKeyWritesWholePairsAndCountsThemInTheHeader) {
  PACKET_BUFFER* pdu = NewRequest();
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(AppendTextKey(pdu, "InitiatorName", "iqn.2026-12.test:x"), EFI_SUCCESS);
  EXPECT_EQ(AppendTextKey(pdu, "Empty", ""), EFI_SUCCESS);
  EXPECT_EQ(AppendTextKey(pdu, "V", "a=b"), EFI_SUCCESS);
  const std::string expected = Text({{"InitiatorName", "iqn.2026-12.test:x"}, {"Empty", ""}, {"V", "a=b"}});
  EXPECT_EQ(TextOf(pdu), expected);
  EXPECT_EQ(DataSegmentLengthOf(pdu), expected.size());
  PacketBufferFree(pdu);
}

TEST_F(LoginKeysTest, AppendTextKeyNeedsAWholeHeader) {
  PACKET_BUFFER* pdu = PacketBufferAllocate(ISCSI_LOGIN_REQUEST_CAPACITY);
  ASSERT_NE(pdu, nullptr);
  // One byte short of a header, in a buffer with plenty of room left. The refusal therefore comes
  // from the missing header byte and not from a lack of space, and the status tells the two apart.
  ASSERT_NE(PacketBufferReserve(pdu, ISCSI_BHS_LENGTH - 1, FALSE), nullptr);
  EXPECT_EQ(AppendTextKey(pdu, "A", "1"), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH - 1);
  PacketBufferFree(pdu);
  EXPECT_EQ(AppendTextKey(nullptr, "A", "1"), EFI_PROTOCOL_ERROR);
}

// The text area holds exactly ISCSI_LOGIN_TEXT_MAX bytes: a pair that ends
// on the last byte of the room fits, one byte more is refused with nothing
// written, whether the buffer's tail room or the text area ends first.
TEST_F(LoginKeysTest, AppendTextKeyStopsAtTheEndOfTheRoom) {
  // Each row pairs a buffer size with the text bytes it can really take, which is the smaller of
  // the buffer's tail room after the header and the text area.
  struct Row {
    const char* name;
    UINT32 capacity;
    UINT32 room;  // for text
  };
  // Traced for the row with 300 bytes of room: "A=", 200 characters and a NUL take 203 bytes and
  // leave 97. A value of 95 characters needs 98 bytes and is refused, and one of 94 needs exactly
  // 97 and fills the room.
  const Row rows[] = {
      {"login request buffer", ISCSI_LOGIN_REQUEST_CAPACITY, ISCSI_LOGIN_TEXT_MAX},
      {"buffer larger than the text area", 2 * ISCSI_LOGIN_REQUEST_CAPACITY, ISCSI_LOGIN_TEXT_MAX},
      {"buffer smaller than the text area", ISCSI_BHS_LENGTH + 300, 300},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PACKET_BUFFER* pdu = NewRequest(row.capacity);
    ASSERT_NE(pdu, nullptr);
    // Leaves 97 bytes of room: "B=", 94 characters and the NUL.
    ASSERT_EQ(AppendTextKey(pdu, "A", std::string(row.room - 97 - 3, 'x').c_str()), EFI_SUCCESS);
    // The whole packet is kept, header included, so the comparison after the refusal shows that
    // neither text bytes nor DataSegmentLength were touched.
    const std::string before = DataOf(pdu);
    EXPECT_EQ(AppendTextKey(pdu, "B", std::string(95, 'y').c_str()), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(DataOf(pdu), before);
    EXPECT_EQ(DataSegmentLengthOf(pdu), row.room - 97);
    EXPECT_EQ(AppendTextKey(pdu, "B", std::string(94, 'y').c_str()), EFI_SUCCESS);
    EXPECT_EQ(DataSegmentLengthOf(pdu), row.room);
    EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.room);
    // Even an empty key with an empty value needs two bytes, "=" and NUL. With the room used up
    // this smallest possible pair must be refused too.
    EXPECT_EQ(AppendTextKey(pdu, "", ""), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH + row.room);
    PacketBufferFree(pdu);
  }
  // A value longer than the whole area is refused before any length is
  // added up.
  PACKET_BUFFER* pdu = NewRequest(4 * ISCSI_LOGIN_REQUEST_CAPACITY);
  // The buffer is four request capacities long, more than the header and the value of three text
  // areas together. Tail room is therefore no obstacle, and the refusal must come from the limit
  // on the text area.
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(AppendTextKey(pdu, "A", std::string(3 * ISCSI_LOGIN_TEXT_MAX, 'x').c_str()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pdu->TotalLength, ISCSI_BHS_LENGTH);
  PacketBufferFree(pdu);
}

// One text and what the splitter must make of it. When ok is false the result must be null and
// pairs is not looked at.
struct SplitRow {
  const char* name;
  std::string text;
  bool ok;
  Pairs pairs;
};

TEST_F(LoginKeysTest, SplitTextKeysTakesWellFormedTextsOnlyAndReadsNothingBeyondTheirLength) {
  // Texts with a NUL in the middle are built with an explicit length, since a std::string made
  // from a bare literal would end at the first NUL. "A=1\0B=2" with length 7, for instance, keeps
  // its second pair but has no NUL after the 2.
  const SplitRow rows[] = {
      {"empty text", "", true, {}},
      {"one pair", Text({{"A", "1"}}), true, {{"A", "1"}}},
      {"pairs in order, a value with =, an empty value",
       Text({{"A", "1"}, {"TargetAddress", "a=b=c"}, {"E", ""}}),
       true,
       {{"A", "1"}, {"TargetAddress", "a=b=c"}, {"E", ""}}},
      {"a repeated key is kept twice", Text({{"A", "1"}, {"A", "2"}}), true, {{"A", "1"}, {"A", "2"}}},
      {"last value without its NUL", std::string("A=1\0B=2", 7), false, {}},
      {"extra NUL after the last pair", Text({{"A", "1"}}) + std::string(1, '\0'), false, {}},
      {"pair without =", std::string("A=1\0B\0", 6), false, {}},
      {"key that runs to the end", "AB", false, {}},
      {"empty key", std::string("=1\0", 3), false, {}},
      {"NUL inside a key", std::string("A\0B=1\0", 6), false, {}},
      {"padding after the text", Text({{"A", "1"}}) + std::string(3, '\0'), false, {}},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Exactly the text's bytes, so a read beyond them is caught.
    std::unique_ptr<CHAR8[]> text(new CHAR8[row.text.size() + (row.text.empty() ? 1 : 0)]);
    std::memcpy(text.get(), row.text.data(), row.text.size());
    // Taken after the text block is allocated, so the block is part of both accounts. A list head
    // or an entry left behind by the splitter then shows up as a difference.
    const hosted::PlatformAccount before = platform().TakeAccount();
    LIST_LINK* list = SplitTextKeys(text.get(), UINT32(row.text.size()));
    // A refused text yields no list, so there is nothing to discard. The splitter itself must have
    // freed the entries it made for the good pairs ahead of the malformed one.
    if (!row.ok) {
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(platform().TakeAccount(), before);
      continue;
    }
    ASSERT_NE(list, nullptr);
    // The pairs have to be compared before DiscardTextKeys frees the entries, and while the block
    // is still alive, because the entries point into it.
    EXPECT_EQ(PairsOf(list), row.pairs);
    DiscardTextKeys(list);
    EXPECT_EQ(platform().TakeAccount(), before);
  }
}

// Random texts over the bytes that matter to the splitter, each in a block
// of exactly its size: a split that succeeds gives back the text pair by
// pair, and one fails exactly when some pair is malformed.
TEST_F(LoginKeysTest, RandomTextsSplitIntoTheirPairsOrFail) {
  // The fixed seed makes a failure repeatable. The raw generator output is reduced with % instead
  // of a library distribution, so the sequence of texts does not depend on the standard library in
  // use.
  std::mt19937 random(20261223);
  const char alphabet[] = {'K', 'v', '=', '\0'};
  int splits = 0;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 23, so empty texts occur too. The next line replaces the filler
    // characters.
    std::string text(random() % 24, 'K');
    for (char& c : text) c = alphabet[random() % 4];
    // Well formed: every NUL-ended piece has a key before its first "=",
    // and the text ends with a NUL.
    bool wellFormed = text.empty() || text.back() == '\0';
    // An independent model of the splitter's rules. For "K=v\0K\0" the first piece has its NUL at
    // 3 and "=" at 1, so it passes and start moves to 4. The second piece has no "=" left, and the
    // text counts as malformed.
    for (std::size_t start = 0; wellFormed && start < text.size();) {
      // This search always finds a NUL, because a text that does not end with one was ruled out
      // before the loop. So end + 1 cannot wrap around, and the loop ends at the text's size.
      std::size_t end = text.find('\0', start);
      // The search may run past this piece into a later one. In "K\0K=\0" it finds the "=" at 3
      // while the piece ends at 1, which is why the next line also demands equals < end. The test
      // equals > start rejects an empty key.
      std::size_t equals = text.find('=', start);
      wellFormed = equals != std::string::npos && equals < end && equals > start;
      start = end + 1;
    }
    std::unique_ptr<CHAR8[]> block(new CHAR8[text.size() + (text.empty() ? 1 : 0)]);
    std::memcpy(block.get(), text.data(), text.size());
    LIST_LINK* list = SplitTextKeys(block.get(), UINT32(text.size()));
    // Checks both directions at once: no malformed text may be accepted and no well-formed one
    // refused. The round number is printed to find the text again.
    ASSERT_EQ(list != nullptr, wellFormed) << round;
    if (list == nullptr) continue;
    ++splits;
    // Joining the pairs again must give the original bytes. This fails if a later "=" of a value
    // were also overwritten, or if a pair were lost, repeated or moved.
    EXPECT_EQ(Text(PairsOf(list)), text) << round;
    DiscardTextKeys(list);
  }
  // Without a lower bound the test could pass on refusals almost alone and say little about the
  // pairs of a successful split.
  EXPECT_GT(splits, 100);
}

TEST_F(LoginKeysTest, SplitTextKeysStopsAtTheGivenLength) {
  std::string text = Text({{"A", "1"}, {"B", "2"}});
  // The string holds eight bytes, and the NUL that would end B's value is there, just outside the
  // six bytes passed. Null shows that the splitter goes by the length and does not look for a
  // terminator further on.
  EXPECT_EQ(SplitTextKeys(text.data(), 6), nullptr);  // "A=1\0B=": B's value has no NUL
  // The refused call may have turned "=" into NUL in place, so the text is built anew before it is
  // split again.
  text = Text({{"A", "1"}, {"B", "2"}});
  // Four bytes end exactly behind the first pair's NUL. The second pair is then not part of the
  // text at all, so the split succeeds with one entry.
  LIST_LINK* list = SplitTextKeys(text.data(), 4);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(PairsOf(list), (Pairs{{"A", "1"}}));
  DiscardTextKeys(list);
}

// Four near misses of one name: a repeated key, one that differs only in case, a longer key and,
// in the lookup of "Ke", a shorter one. The match must neither fold case nor stop at a common
// prefix.
TEST_F(LoginKeysTest, TakeTextKeyTakesEachOccurrenceOnceByExactKey) {
  std::string text = Text({{"Key", "1"}, {"key", "2"}, {"Key", "3"}, {"KeyX", "4"}});
  LIST_LINK* list = SplitTextKeys(text.data(), UINT32(text.size()));
  ASSERT_NE(list, nullptr);
  // The returned value points into the text and not into the entry, so it can still be read
  // although its pair has left the list.
  EXPECT_STREQ(TakeTextKey(list, "Key"), "1");
  EXPECT_STREQ(TakeTextKey(list, "Key"), "3");
  EXPECT_EQ(TakeTextKey(list, "Key"), nullptr);
  EXPECT_EQ(TakeTextKey(list, "Ke"), nullptr);
  // The pairs that did not match stay in their original order, which a caller relies on when it
  // takes repeated keys one after another.
  EXPECT_EQ(PairsOf(list), (Pairs{{"key", "2"}, {"KeyX", "4"}}));
  DiscardTextKeys(list);
  DiscardTextKeys(nullptr);
}

TEST_F(LoginKeysTest, SplitTextKeysLeavesNothingWhenMemoryRunsOut) {
  const std::string original = Text({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  int failures = 0;
  // Fails the first allocation, then the second and so on, until a round passes in which no
  // failure fires. That round is the complete split and ends the loop, so every allocation made by
  // the split has been failed once.
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    // A fresh copy for each round, since a split that fails halfway leaves the earlier "="
    // overwritten and the next round would see a malformed text.
    std::string text = original;
    const hosted::PlatformAccount before = platform().TakeAccount();
    pool().FailAllocation(nth);
    LIST_LINK* list = SplitTextKeys(text.data(), UINT32(text.size()));
    // Whether the failure fired is read before the injection is switched off with 0, and the
    // switch comes before the checks so that their own allocations are not affected.
    const bool injected = pool().InjectedFailureFired();
    pool().FailAllocation(0);
    if (!injected) {
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(PairsOf(list), (Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
      DiscardTextKeys(list);
      EXPECT_EQ(platform().TakeAccount(), before);
      break;
    }
    ++failures;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(platform().TakeAccount(), before);
    // Ends the test if the failures never stop, instead of letting the loop run on.
    ASSERT_LT(nth, 20u);
  }
  EXPECT_EQ(failures, 4);  // the head and one entry per pair
}

// A session with its start values and one connection on it, as the login
// has them when the operational stage begins.
class NegotiationTest : public netbuf_test::PacketTest {
 protected:
  // Sets up the state CheckOperationalReply reads: a session with its start values, a connection
  // that points to it, and an empty reply queue. Both structures are zeroed before their fields
  // are filled in.
  void SetUp() override {
    PacketTest::SetUp();
    session_ = std::make_unique<ISCSI_SESSION_STATE>();
    std::memset(session_.get(), 0, sizeof *session_);
    // The full initialisation, done once per test. Tests that need the start values again inside a
    // loop pass TRUE on this same session.
    InitSessionState(session_.get(), /* ValuesOnly= */ FALSE);
    connection_ = std::make_unique<ISCSI_CONNECTION_STATE>();
    std::memset(connection_.get(), 0, sizeof *connection_);
    connection_->Signature = ISCSI_CONNECTION_SIGNATURE;
    connection_->Session = session_.get();
    PacketQueueInit(&connection_->ReplyParts);
    // The value that counts until the target declares its own limit, 8192 here. Rows in which the
    // target names no number expect to find it unchanged.
    connection_->MaxRecvDataSegmentLength = ISCSI_DEFAULT_MAX_RECV_DATA_SEGMENT_LENGTH;
    connection_->HeaderDigest = ISCSI_DIGEST_NONE;
    connection_->DataDigest = ISCSI_DIGEST_NONE;
  }
  // CheckOperationalReply leaves the queue alone, so the parts of the last answer are still there.
  // They are released before the base fixture is taken down.
  void TearDown() override {
    PacketQueueFlush(&connection_->ReplyParts);
    PacketTest::TearDown();
  }

  // Queues the answer as the reply parts of one response, cut at the
  // given offsets as a response that continues over several PDUs is.
  void Queue(const std::string& text, std::vector<std::size_t> cuts = {}) {
    // The text's end is added as the last cut, so the rest after the final offset becomes a part
    // of its own. The offsets must ascend and stay within the text, since to - from is unsigned. A
    // cut at 100 in a text of 300 bytes gives parts of 100 and 200.
    cuts.push_back(text.size());
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      // The extra byte keeps the allocation above zero when a part is empty, as it is for the row
      // with an empty answer.
      PACKET_BUFFER* part = PacketBufferAllocate(UINT32(to - from + 1));
      // In a helper this assertion leaves only the helper. The test goes on with the parts queued
      // so far, although it is marked as failed.
      ASSERT_NE(part, nullptr);
      std::memcpy(PacketBufferReserve(part, UINT32(to - from), FALSE), text.data() + from, to - from);
      PacketQueueAppend(&connection_->ReplyParts, part);
      from = to;
    }
  }

  ISCSI_SESSION_STATE& session() { return *session_; }
  ISCSI_CONNECTION_STATE& connection() { return *connection_; }

 private:
  std::unique_ptr<ISCSI_SESSION_STATE> session_;
  std::unique_ptr<ISCSI_CONNECTION_STATE> connection_;
};

TEST_F(NegotiationTest, TheOfferCarriesTheStartValuesAndThenTheMergedOnes) {
  PACKET_BUFFER* pdu = NewRequest();
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(PutOperationalKeys(&connection(), pdu), EFI_SUCCESS);
  // The request is compared byte for byte, so the order of the keys counts as well as their
  // values. The indices used further down to patch the merged values rely on this order.
  const Pairs offer = {
      {"HeaderDigest", "None"},     {"DataDigest", "None"},         {"ErrorRecoveryLevel", "0"},
      {"InitialR2T", "No"},         {"ImmediateData", "Yes"},       {"MaxRecvDataSegmentLength", "65536"},
      {"MaxBurstLength", "262144"}, {"FirstBurstLength", "65536"},  {"MaxConnections", "1"},
      {"DataPDUInOrder", "Yes"},    {"DataSequenceInOrder", "Yes"}, {"DefaultTime2Wait", "2"},
      {"DefaultTime2Retain", "20"}, {"MaxOutstandingR2T", "1"},
  };
  EXPECT_EQ(TextOf(pdu), Text(offer));
  EXPECT_EQ(DataSegmentLengthOf(pdu), Text(offer).size());
  PacketBufferFree(pdu);

  // A repeated request offers what was merged; the initiator's own receive
  // limit stays what it declares, whatever the target's is.
  session().InitialR2T = TRUE;
  // These assignments stand in for a merge. PutOperationalKeys reads the fields anew on each call,
  // so the next request must show them without any other step.
  session().ImmediateData = FALSE;
  session().MaxBurstLength = 65536;
  session().FirstBurstLength = 512;
  session().DefaultTime2Wait = 3600;
  session().DefaultTime2Retain = 0;
  connection().MaxRecvDataSegmentLength = 16777215;
  pdu = NewRequest();
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(PutOperationalKeys(&connection(), pdu), EFI_SUCCESS);
  Pairs merged = offer;
  // The patched entries are InitialR2T, ImmediateData, MaxBurstLength, FirstBurstLength,
  // DefaultTime2Wait and DefaultTime2Retain. Entry 5, MaxRecvDataSegmentLength, is left at 65536
  // on purpose although the connection now holds 16777215.
  merged[3].second = "Yes";
  merged[4].second = "No";
  merged[6].second = "65536";
  merged[7].second = "512";
  merged[11].second = "3600";
  merged[12].second = "0";
  EXPECT_EQ(TextOf(pdu), Text(merged));
  PacketBufferFree(pdu);
}

TEST_F(NegotiationTest, AnOfferThatDoesNotFitIsReportedNotCutShort) {
  // With 100 bytes for text the first five pairs take 18, 16, 21, 14 and 18 bytes, 87 together.
  // MaxRecvDataSegmentLength=65536 needs 31 more, so the sixth pair is the one that no longer
  // fits.
  PACKET_BUFFER* pdu = NewRequest(ISCSI_BHS_LENGTH + 100);
  ASSERT_NE(pdu, nullptr);
  EXPECT_EQ(PutOperationalKeys(&connection(), pdu), EFI_OUT_OF_RESOURCES);
  PacketBufferFree(pdu);
}

// The answers a target gives when it takes every offer as it is.
const Pairs kPlainAnswer = {
    {"HeaderDigest", "None"},     {"DataDigest", "None"},         {"ErrorRecoveryLevel", "0"},
    {"InitialR2T", "No"},         {"ImmediateData", "Yes"},       {"MaxRecvDataSegmentLength", "32768"},
    {"MaxBurstLength", "262144"}, {"FirstBurstLength", "65536"},  {"MaxConnections", "1"},
    {"DataPDUInOrder", "Yes"},    {"DataSequenceInOrder", "Yes"}, {"DefaultTime2Wait", "2"},
    {"DefaultTime2Retain", "20"}, {"MaxOutstandingR2T", "1"},
};

// The pairs with the value of Key replaced; a key they lack is added.
Pairs With(Pairs pairs, const std::string& key, const std::string& value) {
  // Works on its own copy of the pairs and replaces the value in place, so the key keeps its
  // position in the answer.
  for (auto& pair : pairs) {
    if (pair.first == key) {
      pair.second = value;
      return pairs;
    }
  }
  pairs.emplace_back(key, value);
  return pairs;
}
Pairs Without(Pairs pairs, const std::string& key) {
  // Removes every pair with this key, not just the first, so the key is certain to be unanswered
  // afterwards.
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == key; });
  return pairs;
}
Pairs Plus(Pairs pairs, const std::string& key, const std::string& value) {
  // Appends without looking for the key. This is how the rows produce an answer given twice, where
  // With would overwrite the first one.
  pairs.emplace_back(key, value);
  return pairs;
}

// Every negotiated field, printed so a mismatch shows all of them.
std::string Negotiated(const ISCSI_SESSION_STATE& s, const ISCSI_CONNECTION_STATE& c) {
  // Takes in the session's values as well as those of the connection, so a merge that changes a
  // field it should leave alone is noticed too. Booleans appear as numbers.
  return "ERL " + std::to_string(s.ErrorRecoveryLevel) + ", InitialR2T " + std::to_string(s.InitialR2T) +
         ", ImmediateData " + std::to_string(s.ImmediateData) + ", MRDSL " +
         std::to_string(c.MaxRecvDataSegmentLength) + ", MaxBurst " + std::to_string(s.MaxBurstLength) +
         ", FirstBurst " + std::to_string(s.FirstBurstLength) + ", MaxConnections " + std::to_string(s.MaxConnections) +
         ", PDUInOrder " + std::to_string(s.DataPDUInOrder) + ", SequenceInOrder " +
         std::to_string(s.DataSequenceInOrder) + ", T2W " + std::to_string(s.DefaultTime2Wait) + ", T2R " +
         std::to_string(s.DefaultTime2Retain) + ", MaxR2T " + std::to_string(s.MaxOutstandingR2T) + ", digests " +
         std::to_string(c.HeaderDigest) + "/" + std::to_string(c.DataDigest);
}

// One answer with its outcome. A null change on a successful row means that the merge must leave
// the start values as they are, apart from the target's receive limit.
struct AnswerRow {
  const char* name;
  Pairs answer;
  EFI_STATUS status;
  // What the merge changes from the start values (with the target's
  // MaxRecvDataSegmentLength 32768 already taken); only on success.
  std::function<void(ISCSI_SESSION_STATE&, ISCSI_CONNECTION_STATE&)> change;
};

// Runs every row from the same start, queued by Queue.
void RunAnswerRows(const std::vector<AnswerRow>& rows, ISCSI_SESSION_STATE& session, ISCSI_CONNECTION_STATE& connection,
                   const std::function<void(const std::string&)>& queue) {
  // The start values are kept as plain byte copies. The copies serve to restore the session and to
  // derive expected values, and no copied connection is ever passed to the check.
  ISCSI_SESSION_STATE startSession;
  std::memcpy(&startSession, &session, sizeof startSession);
  ISCSI_CONNECTION_STATE startConnection;
  std::memcpy(&startConnection, &connection, sizeof startConnection);
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::memcpy(&session, &startSession, sizeof session);
    // Only this field of the connection is put back. Copying the whole structure would overwrite
    // the live reply queue inside it and lose track of the parts it holds.
    connection.MaxRecvDataSegmentLength = startConnection.MaxRecvDataSegmentLength;
    // Drops the previous row's answer. Otherwise the new one would be appended to it and both
    // would be checked as a single text with repeated keys.
    PacketQueueFlush(&connection.ReplyParts);
    queue(Text(row.answer));
    const std::string queued = Text(row.answer);
    EXPECT_EQ(CheckOperationalReply(&connection), row.status);
    // The queue is the login's to flush.
    EXPECT_EQ(connection.ReplyParts.TotalLength, queued.size());
    // A refused answer may have merged some values before the broken rule, so there is no fixed
    // state to compare with. The next row restores the start values.
    if (row.status != EFI_SUCCESS) continue;
    ISCSI_SESSION_STATE expectedSession;
    std::memcpy(&expectedSession, &startSession, sizeof expectedSession);
    ISCSI_CONNECTION_STATE expectedConnection;
    std::memcpy(&expectedConnection, &startConnection, sizeof expectedConnection);
    // The common baseline, since the plain answer declares 32768. Rows in which the target
    // declares nothing or another number set their own value through change.
    expectedConnection.MaxRecvDataSegmentLength = 32768;
    if (row.change) row.change(expectedSession, expectedConnection);
    EXPECT_EQ(Negotiated(session, connection), Negotiated(expectedSession, expectedConnection));
  }
}

TEST_F(NegotiationTest, EachAnswerIsMergedByItsOwnRule) {
  using S = ISCSI_SESSION_STATE;
  using C = ISCSI_CONNECTION_STATE;
  // The rows show the direction of each merge. DefaultTime2Wait takes the larger value, so 5
  // against the offered 2 gives 5 and 1 leaves 2. DefaultTime2Retain takes the smaller, so 60
  // leaves 20 and 10 gives 10. Refused numbers often sit right beside an accepted bound, like 3601
  // next to 3600. The wrapping ones, such as 4294967298, would pass as 2 if cut to 32 bits before
  // the range check.
  const std::vector<AnswerRow> rows = {
      {"every offer taken as it is", kPlainAnswer, EFI_SUCCESS, nullptr},
      {"no MaxRecvDataSegmentLength keeps 8192", Without(kPlainAnswer, "MaxRecvDataSegmentLength"), EFI_SUCCESS,
       [](S&, C& c) { c.MaxRecvDataSegmentLength = 8192; }},
      {"MaxRecvDataSegmentLength 512", With(kPlainAnswer, "MaxRecvDataSegmentLength", "512"), EFI_SUCCESS,
       [](S&, C& c) { c.MaxRecvDataSegmentLength = 512; }},
      {"MaxRecvDataSegmentLength 16777215", With(kPlainAnswer, "MaxRecvDataSegmentLength", "16777215"), EFI_SUCCESS,
       [](S&, C& c) { c.MaxRecvDataSegmentLength = 16777215; }},
      {"DefaultTime2Wait 0", With(kPlainAnswer, "DefaultTime2Wait", "0"), EFI_SUCCESS,
       [](S& s, C&) { s.DefaultTime2Wait = 0; }},
      {"DefaultTime2Wait 5 is the larger", With(kPlainAnswer, "DefaultTime2Wait", "5"), EFI_SUCCESS,
       [](S& s, C&) { s.DefaultTime2Wait = 5; }},
      {"DefaultTime2Wait 1 keeps 2", With(kPlainAnswer, "DefaultTime2Wait", "1"), EFI_SUCCESS, nullptr},
      {"DefaultTime2Wait 3600", With(kPlainAnswer, "DefaultTime2Wait", "3600"), EFI_SUCCESS,
       [](S& s, C&) { s.DefaultTime2Wait = 3600; }},
      {"DefaultTime2Retain 0", With(kPlainAnswer, "DefaultTime2Retain", "0"), EFI_SUCCESS,
       [](S& s, C&) { s.DefaultTime2Retain = 0; }},
      {"DefaultTime2Retain 60 keeps 20", With(kPlainAnswer, "DefaultTime2Retain", "60"), EFI_SUCCESS, nullptr},
      {"DefaultTime2Retain 10 is the smaller", With(kPlainAnswer, "DefaultTime2Retain", "10"), EFI_SUCCESS,
       [](S& s, C&) { s.DefaultTime2Retain = 10; }},
      {"ImmediateData No", With(kPlainAnswer, "ImmediateData", "No"), EFI_SUCCESS,
       [](S& s, C&) { s.ImmediateData = FALSE; }},
      {"InitialR2T Yes", With(kPlainAnswer, "InitialR2T", "Yes"), EFI_SUCCESS, [](S& s, C&) { s.InitialR2T = TRUE; }},
      {"DataPDUInOrder No keeps Yes", With(kPlainAnswer, "DataPDUInOrder", "No"), EFI_SUCCESS, nullptr},
      {"DataSequenceInOrder No keeps Yes", With(kPlainAnswer, "DataSequenceInOrder", "No"), EFI_SUCCESS, nullptr},
      {"ErrorRecoveryLevel 2 keeps 0", With(kPlainAnswer, "ErrorRecoveryLevel", "2"), EFI_SUCCESS, nullptr},
      {"MaxBurstLength 65536 lowers it", With(kPlainAnswer, "MaxBurstLength", "65536"), EFI_SUCCESS,
       [](S& s, C&) { s.MaxBurstLength = 65536; }},
      {"MaxBurstLength 1048576 keeps 262144", With(kPlainAnswer, "MaxBurstLength", "1048576"), EFI_SUCCESS, nullptr},
      {"MaxBurstLength 16777215", With(kPlainAnswer, "MaxBurstLength", "16777215"), EFI_SUCCESS, nullptr},
      {"FirstBurstLength 512", With(kPlainAnswer, "FirstBurstLength", "512"), EFI_SUCCESS,
       [](S& s, C&) { s.FirstBurstLength = 512; }},
      {"MaxConnections 4 keeps 1", With(kPlainAnswer, "MaxConnections", "4"), EFI_SUCCESS, nullptr},
      {"MaxOutstandingR2T 65535 keeps 1", With(kPlainAnswer, "MaxOutstandingR2T", "65535"), EFI_SUCCESS, nullptr},
      {"leading blanks and zeros", With(kPlainAnswer, "MaxBurstLength", " \t0065536"), EFI_SUCCESS,
       [](S& s, C&) { s.MaxBurstLength = 65536; }},
      {"TargetAlias, TargetPortalGroupTag and SessionType are taken",
       Plus(Plus(Plus(kPlainAnswer, "TargetAlias", "disk"), "TargetPortalGroupTag", "1"), "SessionType", "Normal"),
       EFI_SUCCESS, nullptr},
      {"answers in another order", Pairs(kPlainAnswer.rbegin(), kPlainAnswer.rend()), EFI_SUCCESS, nullptr},

      {"DefaultTime2Wait 3601", With(kPlainAnswer, "DefaultTime2Wait", "3601"), EFI_PROTOCOL_ERROR, nullptr},
      {"DefaultTime2Retain 3601", With(kPlainAnswer, "DefaultTime2Retain", "3601"), EFI_PROTOCOL_ERROR, nullptr},
      {"ErrorRecoveryLevel 3", With(kPlainAnswer, "ErrorRecoveryLevel", "3"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxConnections 0", With(kPlainAnswer, "MaxConnections", "0"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxConnections 65536", With(kPlainAnswer, "MaxConnections", "65536"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxConnections that wraps 64 bits to 1", With(kPlainAnswer, "MaxConnections", "18446744073709551617"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"MaxOutstandingR2T 0", With(kPlainAnswer, "MaxOutstandingR2T", "0"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxOutstandingR2T 65536", With(kPlainAnswer, "MaxOutstandingR2T", "65536"), EFI_PROTOCOL_ERROR, nullptr},
      {"DefaultTime2Wait that wraps 32 bits to 2", With(kPlainAnswer, "DefaultTime2Wait", "4294967298"),
       EFI_PROTOCOL_ERROR, nullptr},
      // A burst that cannot carry a block would fail every later write.
      {"MaxBurstLength 0", With(kPlainAnswer, "MaxBurstLength", "0"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength 511", With(kPlainAnswer, "MaxBurstLength", "511"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength 16777216", With(kPlainAnswer, "MaxBurstLength", "16777216"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength beyond 64 bits", With(kPlainAnswer, "MaxBurstLength", "184467440737095516160"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"FirstBurstLength 0", With(kPlainAnswer, "FirstBurstLength", "0"), EFI_PROTOCOL_ERROR, nullptr},
      {"FirstBurstLength 511", With(kPlainAnswer, "FirstBurstLength", "511"), EFI_PROTOCOL_ERROR, nullptr},
      {"FirstBurstLength that wraps 32 bits to 512", With(kPlainAnswer, "FirstBurstLength", "4294967808"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"MaxRecvDataSegmentLength 0", With(kPlainAnswer, "MaxRecvDataSegmentLength", "0"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxRecvDataSegmentLength 511", With(kPlainAnswer, "MaxRecvDataSegmentLength", "511"), EFI_PROTOCOL_ERROR,
       nullptr},
      {"MaxRecvDataSegmentLength 16777216", With(kPlainAnswer, "MaxRecvDataSegmentLength", "16777216"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"MaxRecvDataSegmentLength that wraps 32 bits to 8192",
       With(kPlainAnswer, "MaxRecvDataSegmentLength", "4294975488"), EFI_PROTOCOL_ERROR, nullptr},
      {"HeaderDigest CRC32", With(kPlainAnswer, "HeaderDigest", "CRC32"), EFI_PROTOCOL_ERROR, nullptr},
      {"DataDigest CRC32", With(kPlainAnswer, "DataDigest", "CRC32"), EFI_PROTOCOL_ERROR, nullptr},
      {"HeaderDigest CRC32,None", With(kPlainAnswer, "HeaderDigest", "CRC32,None"), EFI_PROTOCOL_ERROR, nullptr},
      {"a key never offered", Plus(kPlainAnswer, "X-com.example.Vendor", "1"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength twice", Plus(kPlainAnswer, "MaxBurstLength", "65536"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxRecvDataSegmentLength twice", Plus(kPlainAnswer, "MaxRecvDataSegmentLength", "8192"), EFI_PROTOCOL_ERROR,
       nullptr},
      {"TargetAlias twice", Plus(Plus(kPlainAnswer, "TargetAlias", "a"), "TargetAlias", "b"), EFI_PROTOCOL_ERROR,
       nullptr},
      {"keys in another case", With(Without(kPlainAnswer, "HeaderDigest"), "headerdigest", "None"), EFI_PROTOCOL_ERROR,
       nullptr},
      {"empty answer", {}, EFI_PROTOCOL_ERROR, nullptr},
  };
  // Queue is a protected member of the fixture, so the free function gets it through a lambda.
  // Each answer is queued uncut, as one part.
  RunAnswerRows(rows, session(), connection(), [&](const std::string& text) { Queue(text); });
}

// The protocol's special answers: a boolean counts as Yes only when it
// says so; a number must be a number, except that "Irrelevant" leaves the
// value as it was.
TEST_F(NegotiationTest, RejectIrrelevantAndNotUnderstoodAnswers) {
  using S = ISCSI_SESSION_STATE;
  using C = ISCSI_CONNECTION_STATE;
  // For a boolean, text other than "Yes" acts as No, and the key's own rule does the rest.
  // InitialR2T is an OR and stays at the offered No, while ImmediateData is an AND and falls to
  // No. A digest must be answered with exactly "None", so "Irrelevant" does not help there.
  const std::vector<AnswerRow> rows = {
      {"InitialR2T Reject stays No", With(kPlainAnswer, "InitialR2T", "Reject"), EFI_SUCCESS, nullptr},
      {"ImmediateData NotUnderstood becomes No", With(kPlainAnswer, "ImmediateData", "NotUnderstood"), EFI_SUCCESS,
       [](S& s, C&) { s.ImmediateData = FALSE; }},
      {"ImmediateData Irrelevant becomes No", With(kPlainAnswer, "ImmediateData", "Irrelevant"), EFI_SUCCESS,
       [](S& s, C&) { s.ImmediateData = FALSE; }},
      {"ImmediateData yes in lower case becomes No", With(kPlainAnswer, "ImmediateData", "yes"), EFI_SUCCESS,
       [](S& s, C&) { s.ImmediateData = FALSE; }},
      {"FirstBurstLength Irrelevant keeps 65536", With(kPlainAnswer, "FirstBurstLength", "Irrelevant"), EFI_SUCCESS,
       nullptr},
      {"DefaultTime2Wait Irrelevant keeps 2", With(kPlainAnswer, "DefaultTime2Wait", "Irrelevant"), EFI_SUCCESS,
       nullptr},
      {"MaxRecvDataSegmentLength Irrelevant keeps 8192", With(kPlainAnswer, "MaxRecvDataSegmentLength", "Irrelevant"),
       EFI_SUCCESS, [](S&, C& c) { c.MaxRecvDataSegmentLength = 8192; }},
      {"HeaderDigest Reject", With(kPlainAnswer, "HeaderDigest", "Reject"), EFI_PROTOCOL_ERROR, nullptr},
      {"DataDigest NotUnderstood", With(kPlainAnswer, "DataDigest", "NotUnderstood"), EFI_PROTOCOL_ERROR, nullptr},
      {"HeaderDigest Irrelevant", With(kPlainAnswer, "HeaderDigest", "Irrelevant"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength Reject", With(kPlainAnswer, "MaxBurstLength", "Reject"), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxRecvDataSegmentLength NotUnderstood", With(kPlainAnswer, "MaxRecvDataSegmentLength", "NotUnderstood"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"DefaultTime2Retain Reject", With(kPlainAnswer, "DefaultTime2Retain", "Reject"), EFI_PROTOCOL_ERROR, nullptr},
      {"ErrorRecoveryLevel NotUnderstood", With(kPlainAnswer, "ErrorRecoveryLevel", "NotUnderstood"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength empty", With(kPlainAnswer, "MaxBurstLength", ""), EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength with a trailing letter", With(kPlainAnswer, "MaxBurstLength", "8192x"), EFI_PROTOCOL_ERROR,
       nullptr},
      {"MaxConnections negative", With(kPlainAnswer, "MaxConnections", "-1"), EFI_PROTOCOL_ERROR, nullptr},
  };
  RunAnswerRows(rows, session(), connection(), [&](const std::string& text) { Queue(text); });
}

// FirstBurstLength must not exceed MaxBurstLength: a target that leaves it
// so would be sent a larger unsolicited burst than any burst it takes.
TEST_F(NegotiationTest, TheUnsolicitedBurstNeverExceedsTheBurst) {
  using S = ISCSI_SESSION_STATE;
  using C = ISCSI_CONNECTION_STATE;
  // The smallest burst the range check lets through, so an error in the rows built on it comes
  // from the relation between the two lengths and not from the range.
  const Pairs smallBurst = With(kPlainAnswer, "MaxBurstLength", "512");
  // The relation is checked on merged values, not on raw answers. FirstBurstLength 262144 against
  // the offered 65536 merges to 65536, which fits under a burst of 131072. A target that answers
  // 65536 with a burst of 65535 is refused, but after "Irrelevant" it has named no length, and the
  // value is lowered to the burst instead.
  const std::vector<AnswerRow> rows = {
      {"MaxBurstLength 512 under FirstBurstLength 65536", smallBurst, EFI_PROTOCOL_ERROR, nullptr},
      {"MaxBurstLength 65535 under FirstBurstLength 65536", With(kPlainAnswer, "MaxBurstLength", "65535"),
       EFI_PROTOCOL_ERROR, nullptr},
      {"both 512", With(smallBurst, "FirstBurstLength", "512"), EFI_SUCCESS, [](S& s, C&) {
         s.MaxBurstLength = 512;
         s.FirstBurstLength = 512;
       }},
      {"both 65536", With(With(kPlainAnswer, "MaxBurstLength", "65536"), "FirstBurstLength", "65536"), EFI_SUCCESS,
       [](S& s, C&) { s.MaxBurstLength = 65536; }},
      {"a FirstBurstLength answer above the burst that the offer brings under it",
       With(With(kPlainAnswer, "MaxBurstLength", "131072"), "FirstBurstLength", "262144"), EFI_SUCCESS,
       [](S& s, C&) { s.MaxBurstLength = 131072; }},
      {"FirstBurstLength Irrelevant is made to fit", With(smallBurst, "FirstBurstLength", "Irrelevant"), EFI_SUCCESS,
       [](S& s, C&) {
         s.MaxBurstLength = 512;
         s.FirstBurstLength = 512;
       }},
  };
  RunAnswerRows(rows, session(), connection(), [&](const std::string& text) { Queue(text); });
}

// With the start values DataPDUInOrder and DataSequenceInOrder are offered
// as Yes: under their OR rule the outcome is Yes whatever the answer, so a
// target may leave them out. InitialR2T (OR, offered No) and ImmediateData
// (AND, offered Yes) depend on the answer and must have one.
TEST_F(NegotiationTest, EveryOfferedKeyMustBeAnsweredUnlessTheOfferDecidesIt) {
  // Leaves out one key of the plain answer at a time, so each key's duty to be answered is tested
  // alone.
  for (const auto& [key, value] : kPlainAnswer) {
    SCOPED_TRACE(key);
    // The previous round may have merged values before it failed. Without the reset those would
    // become the offer of this round and could change which keys may be omitted.
    InitSessionState(&session(), /* ValuesOnly= */ TRUE);
    PacketQueueFlush(&connection().ReplyParts);
    Queue(Text(Without(kPlainAnswer, key)));
    // MaxRecvDataSegmentLength is declared by each side for itself and so needs no answer. The
    // other two are OR keys offered as Yes.
    const bool optional = key == "MaxRecvDataSegmentLength" || key == "DataPDUInOrder" || key == "DataSequenceInOrder";
    EXPECT_EQ(CheckOperationalReply(&connection()), optional ? EFI_SUCCESS : EFI_PROTOCOL_ERROR);
  }
}

// The offers that decide the outcome by themselves, as a repeated request
// carries them once a first answer merged them: InitialR2T Yes and
// ImmediateData No may go unanswered too, and keep their value.
TEST_F(NegotiationTest, AnOmittedAnswerToADecidingOfferKeepsTheOffer) {
  // The two booleans are what the session holds before the check, and therefore the offer the
  // answers are judged against. The omitted key is taken out of an otherwise plain answer.
  struct Row {
    const char* name;
    bool initialR2T;
    bool immediateData;
    const char* omitted;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"InitialR2T offered Yes", true, true, "InitialR2T", EFI_SUCCESS},
      {"ImmediateData offered No", false, false, "ImmediateData", EFI_SUCCESS},
      {"InitialR2T offered No", false, true, "InitialR2T", EFI_PROTOCOL_ERROR},
      {"ImmediateData offered Yes", false, true, "ImmediateData", EFI_PROTOCOL_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InitSessionState(&session(), /* ValuesOnly= */ TRUE);
    // CheckOperationalReply finds the offered values in the session, the same place
    // PutOperationalKeys writes them from. Setting the field is thus enough to act as if that
    // value had been offered.
    session().InitialR2T = row.initialR2T ? TRUE : FALSE;
    session().ImmediateData = row.immediateData ? TRUE : FALSE;
    PacketQueueFlush(&connection().ReplyParts);
    Queue(Text(Without(kPlainAnswer, row.omitted)));
    EXPECT_EQ(CheckOperationalReply(&connection()), row.status);
    if (row.status != EFI_SUCCESS) continue;
    // Both fields are compared, so the key that was answered must come out right as well. In the
    // second row InitialR2T is offered and answered as No and stays No.
    EXPECT_EQ(session().InitialR2T, row.initialR2T ? TRUE : FALSE);
    EXPECT_EQ(session().ImmediateData, row.immediateData ? TRUE : FALSE);
  }
}

TEST_F(NegotiationTest, AnAnswerOverSeveralPartsIsCheckedAsOneText) {
  // Both changed answers differ from the offer, so a merge that loses or misreads them cannot pass
  // for a correct one.
  Pairs answer = With(With(kPlainAnswer, "MaxBurstLength", "65536"), "ImmediateData", "No");
  // The first "=No" of the text is the start of "=None" in the HeaderDigest pair, so the second
  // cut is at offset 13. The first "65536" is the MaxBurstLength value, which is split into "65"
  // and "536".
  const std::string text = Text(answer);
  // Cuts inside a key, right after an "=", inside a value and after a NUL.
  Queue(text, {5, text.find("=No") + 1, text.find("65536") + 2, text.find("MaxConnections")});
  // Four cuts and the end of the text give five parts. This makes sure the answer really was
  // divided before the check is judged.
  EXPECT_EQ(connection().ReplyParts.BufferCount, 5u);
  EXPECT_EQ(CheckOperationalReply(&connection()), EFI_SUCCESS);
  EXPECT_EQ(session().MaxBurstLength, 65536u);
  EXPECT_EQ(session().ImmediateData, FALSE);
  EXPECT_EQ(connection().MaxRecvDataSegmentLength, 32768u);
}

TEST_F(NegotiationTest, AMalformedAnswerIsAProtocolError) {
  // The additional NUL forms a last piece without "=", so the text is malformed even though the
  // full set of valid answers precedes it.
  Queue(Text(kPlainAnswer) + std::string(1, '\0'));
  EXPECT_EQ(CheckOperationalReply(&connection()), EFI_PROTOCOL_ERROR);
  // The check leaves its queue as it was, so the first answer must be removed before the second is
  // queued.
  PacketQueueFlush(&connection().ReplyParts);
  // Only the final NUL is cut off. The last value, the 1 of MaxOutstandingR2T, then has no end
  // within the text.
  Queue(Text(kPlainAnswer).substr(0, Text(kPlainAnswer).size() - 1));
  EXPECT_EQ(CheckOperationalReply(&connection()), EFI_PROTOCOL_ERROR);
}

TEST_F(NegotiationTest, ValuesMergedBeforeABrokenRuleStayMerged) {
  // ImmediateData and MaxRecvDataSegmentLength are merged before MaxConnections is found to be 0,
  // so both changes remain. A caller must not take EFI_PROTOCOL_ERROR to mean that session and
  // connection are unchanged.
  Queue(Text(With(With(kPlainAnswer, "ImmediateData", "No"), "MaxConnections", "0")));
  EXPECT_EQ(CheckOperationalReply(&connection()), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(session().ImmediateData, FALSE);
  EXPECT_EQ(connection().MaxRecvDataSegmentLength, 32768u);
  EXPECT_EQ(session().DefaultTime2Wait, 2u);
}

TEST_F(NegotiationTest, CheckOperationalReplyLeavesNothingWhenMemoryRunsOut) {
  // One cut gives two parts, so the check has to join them into a copy of its own before
  // splitting. The parts are queued once and serve every round.
  Queue(Text(With(kPlainAnswer, "MaxBurstLength", "65536")), {100});
  int failures = 0;
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    InitSessionState(&session(), /* ValuesOnly= */ TRUE);
    // The queued parts are already included here. The equal account afterwards therefore shows
    // that the check freed its copy and list and also kept the parts.
    const hosted::PlatformAccount before = platform().TakeAccount();
    pool().FailAllocation(nth);
    EFI_STATUS status = CheckOperationalReply(&connection());
    const bool injected = pool().InjectedFailureFired();
    pool().FailAllocation(0);
    EXPECT_EQ(platform().TakeAccount(), before);
    EXPECT_EQ(connection().ReplyParts.BufferCount, 2u);
    if (!injected) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(session().MaxBurstLength, 65536u);
      break;
    }
    ++failures;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // The start value is still there because the copy and all list entries are allocated before
    // anything is merged. Running out of memory thus leaves this value untouched, unlike a broken
    // rule found halfway.
    EXPECT_EQ(session().MaxBurstLength, 262144u);
    ASSERT_LT(nth, 40u);
  }
  // The seventeenth round is the first without a failure, so sixteen allocations were failed
  // before it.
  EXPECT_EQ(failures, 2 + 14);  // the copy, the list head and one entry per answer
}

class TargetAddressTest : public NegotiationTest {
 protected:
  // Starts from a target that differs in address and port from each one the rows redirect to. The
  // port is not the default 3260 either, so an unwanted change of one half is visible.
  void SetUp() override {
    NegotiationTest::SetUp();
    SetTarget({192, 0, 2, 1}, 1234);
  }
  void SetTarget(EFI_IPv4_ADDRESS address, UINT16 port) {
    session().Settings.TargetIpAddress = address;
    session().Settings.TargetTcpPort.Set(port);
  }
  // Address and port are joined into one string, so a single comparison shows whether they changed
  // together or not at all.
  std::string Target() {
    const UINT8* a = session().Settings.TargetIpAddress.Addr;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]) +
           ":" + std::to_string(session().Settings.TargetTcpPort.Get());
  }
};

TEST_F(TargetAddressTest, TheFirstUsableAddressBecomesTheTarget) {
  struct Row {
    const char* name;
    Pairs text;
    EFI_STATUS status;
    const char* target;  // after the call
  };
  // A fault in the port only makes the value skipped and ends in EFI_NOT_FOUND. 70000, for one,
  // must not be cut to 16 bits and used as 4464. An address part of 300 gives
  // EFI_INVALID_PARAMETER, which stands even if a value skipped for another reason follows, but a
  // later usable value still wins over both.
  const Row rows[] = {
      {"address, port and portal group", {{"TargetAddress", "10.0.0.7:3261,1"}}, EFI_SUCCESS, "10.0.0.7:3261"},
      {"address and port", {{"TargetAddress", "10.0.0.7:3261"}}, EFI_SUCCESS, "10.0.0.7:3261"},
      {"address alone goes to 3260", {{"TargetAddress", "10.0.0.7"}}, EFI_SUCCESS, "10.0.0.7:3260"},
      {"highest port", {{"TargetAddress", "10.0.0.7:65535,2"}}, EFI_SUCCESS, "10.0.0.7:65535"},
      {"among other keys",
       {{"TargetPortalGroupTag", "1"}, {"TargetAddress", "10.0.0.7:3262"}, {"TargetAlias", "x"}},
       EFI_SUCCESS,
       "10.0.0.7:3262"},
      {"portal group without port", {{"TargetAddress", "10.0.0.7,1"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"host name", {{"TargetAddress", "target.example:3260,1"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"IPv6 address", {{"TargetAddress", "[2001:db8::1]:3260,1"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"port 70000", {{"TargetAddress", "10.0.0.7:70000"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"port beyond 64 bits", {{"TargetAddress", "10.0.0.7:99999999999999999999999"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"port 0", {{"TargetAddress", "10.0.0.7:0,1"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"empty port", {{"TargetAddress", "10.0.0.7:"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"port with a letter", {{"TargetAddress", "10.0.0.7:32x"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"empty value", {{"TargetAddress", ""}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"no TargetAddress", {{"TargetAlias", "10.0.0.7"}}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"empty text", {}, EFI_NOT_FOUND, "192.0.2.1:1234"},
      {"address that does not parse, with a port, changes nothing",
       {{"TargetAddress", "10.0.0.300:3261"}},
       EFI_INVALID_PARAMETER,
       "192.0.2.1:1234"},
      {"five parts", {{"TargetAddress", "10.0.0.7.1"}}, EFI_INVALID_PARAMETER, "192.0.2.1:1234"},
      {"a skipped value before a usable one",
       {{"TargetAddress", "target.example:3260,1"}, {"TargetAddress", "10.0.0.8:3263,1"}},
       EFI_SUCCESS,
       "10.0.0.8:3263"},
      {"a bad address before a usable one",
       {{"TargetAddress", "10.0.0.300:3261"}, {"TargetAddress", "10.0.0.9"}},
       EFI_SUCCESS,
       "10.0.0.9:3260"},
      {"the first usable of two wins",
       {{"TargetAddress", "10.0.0.7:3261"}, {"TargetAddress", "10.0.0.8:3262"}},
       EFI_SUCCESS,
       "10.0.0.7:3261"},
      {"a bad address, then a skipped one",
       {{"TargetAddress", "10.0.0.300:3261"}, {"TargetAddress", "10.0.0.7,1"}},
       EFI_INVALID_PARAMETER,
       "192.0.2.1:1234"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A successful row has replaced the target, so it is set back before the next one. Otherwise a
    // refused row would be compared with the wrong address.
    SetTarget({192, 0, 2, 1}, 1234);
    std::string text = Text(row.text);
    std::unique_ptr<CHAR8[]> exact(new CHAR8[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    const hosted::PlatformAccount before = platform().TakeAccount();
    EXPECT_EQ(ApplyTargetAddress(&session(), exact.get(), UINT32(text.size())), row.status);
    // Checked for refused rows as well, where it shows that a good port next to a bad address was
    // not taken over alone.
    EXPECT_EQ(Target(), row.target);
    // The pairs after the one that was used must be freed too, and so must those of a text in
    // which nothing was usable.
    EXPECT_EQ(platform().TakeAccount(), before);
  }
}

TEST_F(TargetAddressTest, AMalformedRedirectionTextIsAProtocolError) {
  // The count of 29 ends right after the last character. The string's own terminator follows in
  // memory but lies outside the length passed, so the value has no NUL as far as the splitter is
  // concerned.
  std::string text = std::string("TargetAddress=10.0.0.7:3261,1", 29);  // no NUL within the length
  EXPECT_EQ(ApplyTargetAddress(&session(), text.data(), UINT32(text.size())), EFI_PROTOCOL_ERROR);
  // The address in this text would be usable on its own. It must not be applied, since the text as
  // a whole is refused.
  EXPECT_EQ(Target(), "192.0.2.1:1234");
}

TEST_F(TargetAddressTest, ApplyTargetAddressLeavesNothingWhenMemoryRunsOut) {
  const std::string original = Text({{"TargetAlias", "x"}, {"TargetAddress", "10.0.0.7:3261,1"}});
  int failures = 0;
  for (std::size_t nth = 1;; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth));
    // The text is split in place, so each round starts from an unspoiled copy.
    std::string text = original;
    const hosted::PlatformAccount before = platform().TakeAccount();
    pool().FailAllocation(nth);
    EFI_STATUS status = ApplyTargetAddress(&session(), text.data(), UINT32(text.size()));
    const bool injected = pool().InjectedFailureFired();
    pool().FailAllocation(0);
    EXPECT_EQ(platform().TakeAccount(), before);
    if (!injected) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(Target(), "10.0.0.7:3261");
      break;
    }
    ++failures;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    // The pair with the address comes last in the text, and its entry is the third allocation.
    // Until the whole list stands, no part of the target may change.
    EXPECT_EQ(Target(), "192.0.2.1:1234");
    ASSERT_LT(nth, 20u);
  }
  // The list head and one entry for each of the two pairs. Unlike the check of the operational
  // answers, no copy of the text is made here.
  EXPECT_EQ(failures, 3);
}

}  // namespace
