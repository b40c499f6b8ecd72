/*
 * Builds device paths as byte vectors and compares the results byte for byte. Node, Vlan and Join
 * assemble the input, AsPath views it as a path without copying, and Take turns a returned
 * allocation back into bytes and frees it. The tests that need no pool use plain TEST; the rest
 * use the fixture, whose pool shows leaks, counts attempts and injects failures.
 */
#include "lib/devicepath/DevicePath.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "platform/core/Pool.h"
#include "testing/LibraryFixture.h"

namespace {

using Bytes = std::vector<UINT8>;

// A node of the given type, sub-type and total length with filler data.
Bytes Node(UINT8 type, UINT8 subType, UINT16 length, UINT8 fill = 0xAB) {
  // A length below 4 still gets four bytes of storage while the length field keeps the small
  // value. Malformed nodes can thus be made whose header is readable.
  Bytes n(length < 4 ? 4 : length, fill);
  n[0] = type;
  n[1] = subType;
  // Low byte first: a length of 37 is stored as 25 00.
  n[2] = UINT8(length);
  n[3] = UINT8(length >> 8);
  return n;
}
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Vlan(UINT16 id) {
  // The 4-byte header plus a 16-bit id, low byte first, makes 6 bytes; id 100 ends in 64 00.
  Bytes n = Node(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6);
  n[4] = UINT8(id);
  n[5] = UINT8(id >> 8);
  return n;
}

// The result points into the vector's storage, so the vector must outlive it and must not be
// resized meanwhile.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

Bytes Contents(const EFI_DEVICE_PATH_PROTOCOL* p, UINTN size) {
  const UINT8* b = reinterpret_cast<const UINT8*>(p);
  return Bytes(b, b + size);
}

class DevicePathTest : public testing_support::LibraryTest {
 protected:
  // Takes ownership of a built path and returns its bytes.
  Bytes Take(EFI_DEVICE_PATH_PROTOCOL* p) {
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    // The bytes are copied out before the block is freed. An invalid path has size 0 and would
    // show up as an empty vector.
    Bytes b = Contents(p, PathSize(p));
    PoolFree(p);
    return b;
  }
};

TEST(DevicePathNodes, AccessorsReadAndWriteBytewise) {
  Bytes b(7, 0);
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(b.data() + 1);  // odd address
  node->Type = MESSAGING_DEVICE_PATH;
  node->SubType = MSG_MAC_ADDR_DP;
  SetNodeLength(node, 0x1234);
  // The node starts at index 1 and its length field lies 2 bytes in, so the two length bytes are
  // b[3] and b[4].
  EXPECT_EQ(b[3], 0x34);
  EXPECT_EQ(b[4], 0x12);
  EXPECT_EQ(NodeType(node), MESSAGING_DEVICE_PATH);
  EXPECT_EQ(NodeSubType(node), MSG_MAC_ADDR_DP);
  EXPECT_EQ(NodeLength(node), 0x1234);
  SetNodeLength(node, 6);
  // Index 1 plus length 6 is one past the 7-byte buffer. That is fine because NextNode computes
  // the address without reading there.
  EXPECT_EQ(reinterpret_cast<const UINT8*>(NextNode(node)), b.data() + 7);
  EXPECT_FALSE(IsEndOfPath(node));
  EXPECT_TRUE(IsEndOfPath(&END_OF_PATH_NODE));
  EXPECT_EQ(Contents(&END_OF_PATH_NODE, 4), kEnd);
  // Sub-type 01 ends only one instance of a path, so a walk has to carry on past it.
  const Bytes instanceEnd = {0x7F, 0x01, 0x04, 0x00};
  EXPECT_FALSE(IsEndOfPath(AsPath(instanceEnd)));
  EXPECT_EQ(PATH_NODE_COUNT_LIMIT, 0u);
}

TEST(DevicePathValidity, SizeAndValidity) {
  const Bytes pci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  const Bytes mac = Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37);
  struct Row {
    const char* name;
    Bytes path;
    UINTN size;  // 0 = invalid
  };
  // Sizes are the sums of the node lengths: 6 + 37 + 4 is 47, and the instance end adds 4 to give
  // 51. The malformed rows cover lengths that are too small and end nodes that are not exactly 4
  // bytes.
  const Row rows[] = {
      {"end node only", kEnd, 4},
      {"pci mac end", Join({pci, mac, kEnd}), 47},
      {"multi-instance", Join({pci, {0x7F, 0x01, 0x04, 0x00}, mac, kEnd}), 51},
      {"node of length 2", Join({Node(1, 1, 2), kEnd}), 0},
      {"node of length 0", Join({Node(1, 1, 0), kEnd}), 0},
      {"end node longer than 4", Join({pci, Node(0x7F, 0xFF, 8)}), 0},
      {"end node of length 0", Join({pci, Node(0x7F, 0xFF, 0)}), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PathSize(AsPath(row.path)), row.size);
    EXPECT_EQ(IsValidPath(AsPath(row.path), 0), row.size != 0);
  }
  EXPECT_EQ(PathSize(nullptr), 0u);
  EXPECT_FALSE(IsValidPath(nullptr, 0));
}

TEST(DevicePathValidity, MaximumSizeBoundsTheWalk) {
  const Bytes path = Join({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6), Vlan(5), kEnd});  // 16 bytes
  struct Row {
    const char* name;
    UINTN maxSize;
    bool valid;
  };
  const Row rows[] = {
      {"no maximum", 0, true}, {"exact size", 16, true}, {"room to spare", 100, true},
      {"one byte short", 15, false}, {"smaller than a header", 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsValidPath(AsPath(path), row.maxSize), row.valid);
  }

  // A path with no end node inside its buffer is refused without reading
  // past the buffer (the sanitizer build would report such a read).
  const Bytes unterminated = Join({Node(1, 1, 6), Node(1, 1, 6)});
  // The allocation is exactly 12 bytes, so a read beyond it leaves the heap block. After the first
  // node total is 6, within the limit of 8, and the second header is read; after the second total
  // is 12 and the walk stops.
  auto* heap = new UINT8[unterminated.size()];
  std::copy(unterminated.begin(), unterminated.end(), heap);
  EXPECT_FALSE(IsValidPath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(heap), unterminated.size()));
  delete[] heap;
}

TEST_F(DevicePathTest, DuplicateCopiesExactlyThePath) {
  const Bytes path = Join({Vlan(7), kEnd, Bytes{0xEE, 0xEE}});  // trailing bytes are not part of it
  EXPECT_EQ(Take(DuplicatePath(AsPath(path))), Join({Vlan(7), kEnd}));
  EXPECT_EQ(platform().pool().LiveBytes(), 0u);

  EXPECT_EQ(DuplicatePath(nullptr), nullptr);
  const Bytes invalid = Join({Node(1, 1, 2), kEnd});
  EXPECT_EQ(DuplicatePath(AsPath(invalid)), nullptr);
  // Only the valid path reached the pool; the null and the malformed one were refused before any
  // allocation.
  EXPECT_EQ(platform().pool().AllocationAttempts(), 1u);
}

TEST_F(DevicePathTest, AppendPath) {
  const Bytes first = Join({Vlan(1), kEnd});                                       // 10 bytes
  const Bytes second = Join({Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 10), kEnd});  // 14 bytes
  const Bytes joined = Take(AppendPath(AsPath(first), AsPath(second)));
  // 10 + 14 bytes less the first path's 4-byte end node.
  EXPECT_EQ(joined.size(), 20u);
  EXPECT_EQ(joined, Join({Vlan(1), Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, 10), kEnd}));

  EXPECT_EQ(Take(AppendPath(nullptr, nullptr)), kEnd);
  EXPECT_EQ(Take(AppendPath(AsPath(first), nullptr)), first);
  EXPECT_EQ(Take(AppendPath(nullptr, AsPath(second))), second);
  // Joining two empty paths copies no bytes from the first and 4 from the second, so a single end
  // node remains.
  EXPECT_EQ(Take(AppendPath(AsPath(kEnd), AsPath(kEnd))), kEnd);

  // The invalid path is tried in both positions and next to a null, since each case takes a
  // different way through AppendPath.
  const Bytes invalid = Join({Node(1, 1, 3), kEnd});
  EXPECT_EQ(AppendPath(AsPath(first), AsPath(invalid)), nullptr);
  EXPECT_EQ(AppendPath(AsPath(invalid), AsPath(first)), nullptr);
  EXPECT_EQ(AppendPath(nullptr, AsPath(invalid)), nullptr);
}

TEST_F(DevicePathTest, AppendNode) {
  // The parent is 6 + 37 + 4 = 47 bytes long; the 6-byte node has to go in before its end node,
  // not after it.
  const Bytes parent = Join({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6), Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37), kEnd});
  const Bytes vlan = Vlan(100);

  const Bytes alone = Take(AppendNode(nullptr, AsPath(vlan)));
  EXPECT_EQ(alone.size(), 10u);
  EXPECT_EQ(alone, Join({vlan, kEnd}));

  // Only the node's own length is taken, not what follows it in memory.
  const Bytes vlanThenJunk = Join({vlan, Bytes{1, 2, 3}});
  EXPECT_EQ(Take(AppendNode(AsPath(parent), AsPath(vlanThenJunk))),
            Join({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6), Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37), vlan, kEnd}));

  EXPECT_EQ(Take(AppendNode(AsPath(parent), nullptr)), parent);
  EXPECT_EQ(Take(AppendNode(nullptr, nullptr)), kEnd);

  // The node claims 2 bytes, less than its own header, and must be refused with or without a
  // parent path.
  const Bytes shortNode = Node(1, 1, 2);
  EXPECT_EQ(AppendNode(AsPath(parent), AsPath(shortNode)), nullptr);
  EXPECT_EQ(AppendNode(nullptr, AsPath(shortNode)), nullptr);
}

TEST_F(DevicePathTest, AllocationFailuresGiveNullAndLeakNothing) {
  const Bytes parent = Join({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6), kEnd});
  const Bytes vlan = Vlan(3);
  struct Row {
    const char* name;
    UINTN failAt;
  };
  // AppendNode allocates the one-node path first, then the result.
  const Row rows[] = {{"one-node path", 1}, {"result", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The count starts anew with each call, so 1 means the next allocation and 2 the one after it.
    platform().pool().FailAllocation(row.failAt);
    EXPECT_EQ(AppendNode(AsPath(parent), AsPath(vlan)), nullptr);
    EXPECT_TRUE(platform().pool().InjectedFailureFired());
    // In the second row the one-node path was already allocated when the result failed, so zero
    // live blocks proves that AppendNode freed it.
    EXPECT_EQ(platform().pool().LiveBlocks(), 0u);
  }
  platform().pool().FailAllocation(1);
  // AppendPath and DuplicatePath allocate once each, so failing the first request covers them.
  EXPECT_EQ(AppendPath(AsPath(parent), AsPath(parent)), nullptr);
  platform().pool().FailAllocation(1);
  EXPECT_EQ(DuplicatePath(AsPath(parent)), nullptr);
  // Leaves no injected failure armed for whatever allocates next.
  platform().pool().FailAllocation(0);
}

TEST_F(DevicePathTest, PathOfHandleReturnsTheInstalledInterface) {
  EXPECT_EQ(PathOfHandle(nullptr), nullptr);

  Bytes path = Join({Vlan(9), kEnd});
  // A null handle asks InstallProtocolInterface to create a new one and store it here.
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, path.data()),
            EFI_SUCCESS);
  // The pointers must be equal: the interface is handed out as installed, so the caller must not
  // free it.
  EXPECT_EQ(PathOfHandle(handle), AsPath(path));

  // A handle that carries something else has no path.
  UINT8 tag = 0;
  constexpr EFI_GUID kOtherGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&other, &kOtherGuid, EFI_NATIVE_INTERFACE, &tag), EFI_SUCCESS);
  EXPECT_EQ(PathOfHandle(other), nullptr);

  // Both interfaces point at local variables, so they are uninstalled before those go out of
  // scope.
  EXPECT_EQ(bs()->UninstallProtocolInterface(other, &kOtherGuid, &tag), EFI_SUCCESS);
  EXPECT_EQ(bs()->UninstallProtocolInterface(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.data()), EFI_SUCCESS);
}

}  // namespace
