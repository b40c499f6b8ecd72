// Random, repeatable sequences of buffer operations against a model of each
// buffer's bytes, checking after every step the invariants of every live
// buffer, block and queue, and at the end that every block went exactly once.
#include <map>
#include <memory>
#include <random>

#include "lib/netbuf/PacketBuffer.h"
#include "lib/netbuf/PacketTestFixture.h"

namespace netbuf_test {
namespace {

// Byte values run from 0 to 255, so -1 cannot be mistaken for one.
constexpr int kUnknown = -1;  // a reserved byte the test did not write

// The model holds one int for each data byte of the buffer, so bytes.size() must always match the
// buffer's TotalLength.
struct Tracked {
  PACKET_BUFFER* buffer;
  std::vector<int> bytes;
};

// Owns the pieces of a joined buffer until its callback releases them.
struct JoinOwner {
  LIST_LINK head;
  int calls = 0;
};

// Runs as the free callback of a joined buffer's block. The pieces stay allocated until then
// because the joined buffer may look straight into their bytes, and freeing them drops their hold
// on their own blocks.
VOID ReleaseJoin(VOID* argument) {
  auto* owner = static_cast<JoinOwner*>(argument);
  ++owner->calls;
  PacketBufferFreeList(&owner->head);
}

class PacketPropertyTest : public PacketTest {
 protected:
  void Run(std::uint32_t seed, int steps);

 private:
  // Both ends are included. Each call advances the one generator, so adding, removing or
  // reordering a call changes every later step of a given seed.
  UINT32 Pick(UINT32 low, UINT32 high) { return std::uniform_int_distribution<UINT32>(low, high)(random_); }
  // Needs a live buffer: with none, size() - 1 would wrap to a huge upper bound. Run keeps to this
  // by choosing a creating step whenever live_ is empty.
  std::size_t PickLive() { return Pick(0, UINT32(live_.size() - 1)); }

  void Allocate();
  void Reserve();
  void Trim();
  void Clone();
  void Duplicate();
  void FromFragments();
  void FromList();
  void QueueAppend();
  void QueueRemove();
  void QueueCopy();
  void FreeOne();
  void ByteAtAndFragments();

  void CheckBuffer(const PACKET_BUFFER* buffer, std::map<const PACKET_BLOCK*, INTN>& users);
  void CheckAll();
  void ExpectBytes(const Tracked& tracked);

  std::mt19937 random_;
  std::vector<UINT8> external_ = Pattern(4096, 7);  // caller memory; never written
  // A buffer the test still has to free sits either here or in queued_, or hangs on the list of a
  // JoinOwner; the steps move it between these and never keep it in two.
  std::vector<Tracked> live_;
  std::vector<Tracked> queued_;
  PACKET_QUEUE queue_;
  // Blocks keep the raw address of an owner or counter as their free argument, so each is
  // allocated on its own and stays put when the vector grows.
  std::vector<std::unique_ptr<JoinOwner>> owners_;
  std::vector<std::unique_ptr<FreeCounter>> counters_;
};

// A count above 1 means another buffer looks at the same block, and a free callback means the
// bytes may belong to external_ or to joined pieces. Writing in either case could change bytes
// that another model entry expects.
bool Exclusive(const PACKET_BUFFER* buffer) {
  // Only then are the bytes under the buffer seen by no other buffer.
  return buffer->Block->RefCount == 1 && buffer->Block->FreeCallback == nullptr;
}

// A new buffer is all room and no data, so its model starts empty whatever size was picked, zero
// included.
void PacketPropertyTest::Allocate() { live_.push_back({PacketBufferAllocate(Pick(0, 160)), {}}); }

void PacketPropertyTest::Reserve() {
  Tracked& t = live_[PickLive()];
  const BOOLEAN fromHead = Pick(0, 1) ? TRUE : FALSE;
  const UINT32 length = Pick(0, 48);
  const UINT32 before = t.buffer->TotalLength;
  const std::string dataBefore = DataOf(t.buffer);
  UINT8* start = PacketBufferReserve(t.buffer, length, fromHead);
  if (start == nullptr) {
    EXPECT_EQ(DataOf(t.buffer), dataBefore) << "a refused reserve changes nothing";
    return;
  }
  ASSERT_EQ(t.buffer->TotalLength, before + length);
  // The new bytes start at offset 0 for the head and at the old length for the tail. A reserve of
  // zero bytes at the tail has no byte at that offset to compare with.
  if (length != 0) {
    EXPECT_EQ(start, PacketBufferByteAt(t.buffer, fromHead ? 0 : before, nullptr));
  }
  std::vector<int> added(length, kUnknown);
  // Reserving after a trim can expose bytes that another buffer on the same block still shows.
  // Such room is left unwritten and its bytes stay kUnknown, so only their number is checked.
  if (Exclusive(t.buffer)) {
    for (UINT32 i = 0; i < length; ++i) {
      start[i] = UINT8(Pick(0, 255));
      added[i] = start[i];
    }
  }
  t.bytes.insert(fromHead ? t.bytes.begin() : t.bytes.end(), added.begin(), added.end());
}

void PacketPropertyTest::Trim() {
  Tracked& t = live_[PickLive()];
  const BOOLEAN fromHead = Pick(0, 1) ? TRUE : FALSE;
  const UINT32 length = Pick(0, 64);
  // Trimming more than there is empties the buffer: 64 asked of a 10-byte buffer must return 10.
  const UINT32 expected = std::min<UINT32>(length, UINT32(t.bytes.size()));
  EXPECT_EQ(PacketBufferTrim(t.buffer, length, fromHead), expected);
  if (fromHead) {
    t.bytes.erase(t.bytes.begin(), t.bytes.begin() + expected);
  } else {
    t.bytes.resize(t.bytes.size() - expected);
  }
}

void PacketPropertyTest::Clone() {
  const Tracked& t = live_[PickLive()];
  Tracked copy{PacketBufferClone(t.buffer), t.bytes};
  // The reference t points into live_ and may dangle once push_back has made the vector grow, so
  // the copy is finished first.
  live_.push_back(copy);
}

void PacketPropertyTest::Duplicate() {
  const Tracked& t = live_[PickLive()];
  Tracked copy{PacketBufferDuplicate(t.buffer, Pick(0, 32)), t.bytes};
  live_.push_back(copy);
}

void PacketPropertyTest::FromFragments() {
  PACKET_FRAGMENT fragments[4];
  const UINT32 count = Pick(0, 4);
  std::vector<int> bytes;
  for (UINT32 i = 0; i < count; ++i) {
    // The furthest fragment ends at 4000 + 90 = 4090, inside the 4096 bytes of external_.
    // Fragments may overlap, which does no harm as nothing writes to them.
    UINT32 offset = Pick(0, 4000), length = Pick(0, 90);
    // An empty fragment carries a null pointer, so the library must accept one without reading it.
    fragments[i] = {length, length != 0 ? external_.data() + offset : nullptr};
    bytes.insert(bytes.end(), external_.begin() + offset, external_.begin() + offset + length);
  }
  counters_.push_back(std::make_unique<FreeCounter>());
  PACKET_BUFFER* buffer =
      PacketBufferFromFragments(fragments, count, Pick(0, 24), Pick(0, 64), CountFree, counters_.back().get());
  ASSERT_NE(buffer, nullptr);
  // Past a copied header every slice is a view of the caller's memory.
  const UINT32 first = (buffer->Block->Flags & PACKET_BLOCK::OwnsFirstExtent) != 0 ? 1 : 0;
  // With no fragments there is no caller memory to compare with, and an empty slice shows no
  // bytes, so both are passed over.
  for (UINT32 i = first; i < buffer->SliceCount && count != 0; ++i) {
    if (buffer->Slices[i].Length == 0) continue;
    EXPECT_GE(buffer->Slices[i].DataStart, external_.data());
    EXPECT_LE(buffer->Slices[i].DataEnd, external_.data() + external_.size());
  }
  live_.push_back({buffer, bytes});
}

void PacketPropertyTest::FromList() {
  auto owner = std::make_unique<JoinOwner>();
  (void)ListInit(&owner->head);
  std::vector<int> bytes;
  // Stops early when fewer buffers are live than were picked. A piece may itself be a joined
  // buffer, so joins can nest.
  for (UINT32 n = Pick(1, 3); n > 0 && !live_.empty(); --n) {
    std::size_t i = PickLive();
    (void)ListInsertTail(&owner->head, &live_[i].buffer->Link);
    bytes.insert(bytes.end(), live_[i].bytes.begin(), live_[i].bytes.end());
    // From here the owner's list holds the piece, and ReleaseJoin frees it. Leaving it in live_
    // would free it twice.
    live_.erase(live_.begin() + i);
  }
  PACKET_BUFFER* joined = PacketBufferFromList(&owner->head, Pick(0, 16), Pick(0, 64), ReleaseJoin, owner.get());
  ASSERT_NE(joined, nullptr);
  live_.push_back({joined, bytes});
  owners_.push_back(std::move(owner));
}

// Ownership passes to the queue, and adding at the back of queued_ keeps the model in the queue's
// own order.
void PacketPropertyTest::QueueAppend() {
  std::size_t i = PickLive();
  PacketQueueAppend(&queue_, live_[i].buffer);
  queued_.push_back(live_[i]);
  live_.erase(live_.begin() + i);
}

void PacketPropertyTest::QueueRemove() {
  // Called even when the model is empty, because an empty queue has to answer with null.
  PACKET_BUFFER* first = PacketQueueRemoveFirst(&queue_);
  if (queued_.empty()) {
    EXPECT_EQ(first, nullptr);
    return;
  }
  ASSERT_EQ(first, queued_.front().buffer);
  live_.push_back(queued_.front());
  queued_.erase(queued_.begin());
}

void PacketPropertyTest::QueueCopy() {
  std::vector<int> all;
  for (const Tracked& t : queued_) all.insert(all.end(), t.bytes.begin(), t.bytes.end());
  // The offset reaches up to 8 bytes past the queued data, so reads starting at or beyond the end
  // are tried too.
  const UINT32 offset = Pick(0, UINT32(all.size()) + 8), length = Pick(0, 300);
  // The extra byte gives the check after the copy a valid place to look even when all of length is
  // copied.
  std::vector<UINT8> out(length + 1, 0xEE);
  // With 100 bytes queued, offset 90 and length 300 give 10, while offset 100 gives 0.
  const UINT32 expected = offset >= all.size() ? 0 : std::min<UINT32>(length, UINT32(all.size()) - offset);
  ASSERT_EQ(PacketQueueCopyOut(&queue_, offset, length, out.data()), expected);
  for (UINT32 i = 0; i < expected; ++i) {
    if (all[offset + i] != kUnknown) {
      ASSERT_EQ(out[i], all[offset + i]) << "queue byte " << offset + i;
    }
  }
  EXPECT_EQ(out[expected], 0xEE);
}

void PacketPropertyTest::FreeOne() {
  std::size_t i = PickLive();
  PacketBufferFree(live_[i].buffer);
  live_.erase(live_.begin() + i);
}

void PacketPropertyTest::ByteAtAndFragments() {
  const Tracked& t = live_[PickLive()];
  // TotalLength itself is a possible pick: it is one past the last byte and must yield null.
  const UINT32 offset = Pick(0, t.buffer->TotalLength);
  UINT8* byte = PacketBufferByteAt(t.buffer, offset, nullptr);
  if (offset == t.buffer->TotalLength) {
    EXPECT_EQ(byte, nullptr);
  } else if (t.bytes[offset] != kUnknown) {
    ASSERT_NE(byte, nullptr);
    EXPECT_EQ(*byte, t.bytes[offset]);
  }
  std::vector<PACKET_FRAGMENT> table(t.buffer->SliceCount);
  // Goes in as the table's capacity and comes back as the number of entries filled. SliceCount is
  // enough, since empty slices get no entry: lengths 5, 0 and 7 give two fragments.
  UINT32 count = UINT32(table.size());
  ASSERT_EQ(PacketBufferToFragments(t.buffer, table.data(), &count), EFI_SUCCESS);
  UINT32 written = 0;
  for (UINT32 i = 0; i < t.buffer->SliceCount; ++i) {
    const PACKET_SLICE& s = t.buffer->Slices[i];
    if (s.Length == 0) continue;
    ASSERT_LT(written, count);
    EXPECT_EQ(table[written].Data, s.DataStart);
    EXPECT_EQ(table[written].Length, s.Length);
    ++written;
  }
  EXPECT_EQ(written, count);
}

void PacketPropertyTest::CheckBuffer(const PACKET_BUFFER* buffer, std::map<const PACKET_BLOCK*, INTN>& users) {
  ASSERT_EQ(buffer->Signature, PACKET_BUFFER_SIGNATURE);
  // No step here takes a second reference to a buffer; sharing happens between blocks only.
  EXPECT_EQ(buffer->RefCount, 1);
  ASSERT_GE(buffer->SliceCount, 1u);
  const PACKET_BLOCK* block = buffer->Block;
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(block->Signature, PACKET_BLOCK_SIGNATURE);
  // Adds one user for each buffer visited; CheckAll compares the sums with the blocks' own counts
  // once all buffers have been seen.
  ++users[block];
  ASSERT_EQ(block->ExtentCount, buffer->SliceCount);
  UINT64 total = 0, extents = 0;
  for (UINT32 i = 0; i < buffer->SliceCount; ++i) {
    const PACKET_SLICE& s = buffer->Slices[i];
    const PACKET_FRAGMENT& e = block->Extents[i];
    EXPECT_EQ(s.ExtentStart, e.Data) << "slice " << i;
    EXPECT_EQ(s.ExtentEnd, static_cast<UINT8*>(e.Data) + e.Length) << "slice " << i;
    EXPECT_LE(s.ExtentStart, s.DataStart) << "slice " << i;
    EXPECT_LE(s.DataStart, s.DataEnd) << "slice " << i;
    EXPECT_LE(s.DataEnd, s.ExtentEnd) << "slice " << i;
    EXPECT_EQ(UINTN(s.DataEnd - s.DataStart), s.Length) << "slice " << i;
    total += s.Length;
    extents += e.Length;
  }
  EXPECT_EQ(total, buffer->TotalLength);
  EXPECT_EQ(extents, block->Length);
  // The callback tells what type the free argument has, so it is compared before the cast. A block
  // still in use must not have been released, hence zero calls.
  if (block->FreeCallback == CountFree) {
    EXPECT_EQ(static_cast<FreeCounter*>(block->FreeArgument)->calls, 0);
  }
  if (block->FreeCallback == ReleaseJoin) {
    EXPECT_EQ(static_cast<JoinOwner*>(block->FreeArgument)->calls, 0);
  }
}

void PacketPropertyTest::CheckAll() {
  std::map<const PACKET_BLOCK*, INTN> users;
  for (const Tracked& t : live_) {
    CheckBuffer(t.buffer, users);
    // A buffer outside the queue and the join lists must have a link that is in no list.
    EXPECT_TRUE(ListIsEmpty(&t.buffer->Link));
    ExpectBytes(t);
  }
  ASSERT_EQ(queue_.Signature, PACKET_QUEUE_SIGNATURE);
  UINT64 queuedBytes = 0;
  std::size_t index = 0;
  LIST_FOR_EACH(link, &queue_.Buffers) {
    const PACKET_BUFFER* buffer = LIST_CONTAINER(link, PACKET_BUFFER, Link);
    // Stops before queued_ is read out of range if the queue holds more buffers than the model;
    // the comparison after the loop catches one that holds fewer.
    ASSERT_LT(index, queued_.size());
    EXPECT_EQ(buffer, queued_[index].buffer);
    CheckBuffer(buffer, users);
    ExpectBytes(queued_[index]);
    queuedBytes += buffer->TotalLength;
    ++index;
  }
  EXPECT_EQ(index, queued_.size());
  EXPECT_EQ(queue_.BufferCount, queued_.size());
  EXPECT_EQ(queue_.TotalLength, queuedBytes);
  for (const auto& owner : owners_) {
    // The pieces of a released join have been freed, so its list must not be walked again.
    if (owner->calls != 0) {
      EXPECT_EQ(owner->calls, 1);
      continue;
    }
    // Pieces count as users as well: a block shared by one live buffer and one joined piece has to
    // show a count of 2.
    LIST_FOR_EACH(link, &owner->head) CheckBuffer(LIST_CONTAINER(link, PACKET_BUFFER, Link), users);
  }
  for (const auto& [block, count] : users) EXPECT_EQ(block->RefCount, count) << "block reference count";
  for (const auto& counter : counters_) EXPECT_LE(counter->calls, 1);
}

void PacketPropertyTest::ExpectBytes(const Tracked& t) {
  ASSERT_EQ(t.buffer->TotalLength, t.bytes.size());
  const std::string data = DataOf(t.buffer);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (t.bytes[i] != kUnknown) {
      // Plain char may be signed, in which case a byte of 200 would compare as -56 without the
      // cast.
      ASSERT_EQ(UINT8(data[i]), t.bytes[i]) << "byte " << i;
    }
  }
}

void PacketPropertyTest::Run(std::uint32_t seed, int steps) {
  random_.seed(seed);
  PacketQueueInit(&queue_);
  const std::size_t blocks = pool().LiveBlocks();
  for (int step = 0; step < steps; ++step) {
    // Choice 0 always creates a buffer, so the other steps can rely on one being live. Choices 8
    // to 11 create only while fewer than four are live and otherwise fall to Reserve; above 40
    // live buffers, 86 to 99 free one instead of inspecting.
    const UINT32 choice = live_.empty() ? 0 : Pick(0, 99);
    if (choice < 8 || (choice < 12 && live_.size() < 4)) {
      if (Pick(0, 1)) Allocate(); else FromFragments();
    } else if (choice < 30) {
      Reserve();
    } else if (choice < 45) {
      Trim();
    } else if (choice < 50) {
      Clone();
    } else if (choice < 54) {
      Duplicate();
    } else if (choice < 58) {
      FromList();
    } else if (choice < 64) {
      QueueAppend();
    } else if (choice < 68) {
      QueueRemove();
    } else if (choice < 74) {
      QueueCopy();
    } else if (choice < 76) {
      PacketQueueFlush(&queue_);
      queued_.clear();
    } else if (choice < 86 || live_.size() > 40) {
      FreeOne();
    } else {
      ByteAtAndFragments();
    }
    CheckAll();
    // A failed ASSERT leaves only the helper it is in, so the failure is looked for here, before
    // later steps build on a broken state.
    if (HasFailure()) FAIL() << "seed " << seed << ", step " << step;
  }

  // Once the live and the queued buffers are gone nothing holds a block, nested joins included, so
  // each callback must have run and the pool must be back at its starting count.
  for (const Tracked& t : live_) PacketBufferFree(t.buffer);
  live_.clear();
  PacketQueueFlush(&queue_);
  queued_.clear();
  for (const auto& counter : counters_) EXPECT_EQ(counter->calls, 1) << "fragment callback";
  for (const auto& owner : owners_) EXPECT_EQ(owner->calls, 1) << "join callback";
  EXPECT_EQ(pool().LiveBlocks(), blocks);
  EXPECT_EQ(pool().BadFrees(), 0u);
}

TEST_F(PacketPropertyTest, RandomSequencesKeepEveryInvariant) {
  for (std::uint32_t seed : {1u, 2u, 20240611u}) {
    SCOPED_TRACE(seed);
    Run(seed, 4000);
    // FAIL inside Run returns only from Run. Seeds can share the fixture because Run drains both
    // lists, and counters left from an earlier seed stay at one call.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace netbuf_test
