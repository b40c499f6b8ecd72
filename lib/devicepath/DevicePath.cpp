/*
 * Walks, measures, copies and joins device paths. Each step of a walk trusts the length stored in
 * the node, so PathSize has IsValidPath check the path first and reports 0 for a bad one.
 * DuplicatePath and AppendPath take their sizes from PathSize and turn that 0 into null, while
 * AppendNode wraps its node as a path and hands it to AppendPath. The node accessors and NextNode
 * check nothing themselves.
 */
#include "lib/devicepath/DevicePath.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"

namespace {

constexpr UINTN kHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

UINT8* Bytes(EFI_DEVICE_PATH_PROTOCOL* p) { return reinterpret_cast<UINT8*>(p); }

}  // namespace

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL* Node) { return Node->Type; }

UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL* Node) { return Node->SubType; }

// The length is assembled from two bytes, so the node may lie at an odd address: 34 12 reads as
// 0x1234.
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) { return ReadLe16(Node->Length); }

VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL* Node, UINT16 Length) { WriteLe16(Node->Length, Length); }

EFI_DEVICE_PATH_PROTOCOL* NextNode(EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Bytes(Node) + NodeLength(Node));
}

const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // The cast only reaches the other overload, which does not write to the node.
  return NextNode(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Node));
}

BOOLEAN IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

BOOLEAN IsValidPath(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN MaxSize) {
  if (Path == nullptr) return FALSE;
  // Room for at least the end node's header before anything is read.
  if (MaxSize != 0 && MaxSize < kHeaderSize) return FALSE;
  UINTN total = 0;
  UINT32 count = 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = Path;
  while (!IsEndOfPath(node)) {
    UINTN length = NodeLength(node);
    // A length of 0 would keep the walk on the same node for ever, and 1 to 3 would put the next
    // node inside this header.
    if (length < kHeaderSize) return FALSE;
    // Two nodes of 6 bytes bring total to 12. A MaxSize of 16 allows 12 and leaves room for the
    // end node; 15 allows 11 and is refused.
    total += length;
    // Every node read so far, plus the header of the next one, stays
    // inside MaxSize.
    if (MaxSize != 0 && total > MaxSize - kHeaderSize) return FALSE;
    if (PATH_NODE_COUNT_LIMIT != 0 && ++count >= PATH_NODE_COUNT_LIMIT) return FALSE;
    node = NextNode(node);
  }
  // The loop stops on type and sub-type alone, so the end node's length is still unchecked here.
  return NodeLength(node) == kHeaderSize ? TRUE : FALSE;
}

UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  // With no maximum the walk is unbounded: Path must really contain an end node in readable
  // memory.
  if (!IsValidPath(Path, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL* node = Path;
  while (!IsEndOfPath(node)) node = NextNode(node);
  // Nodes of 6 and 37 bytes put the end node at offset 43, and its 4 bytes make 47.
  return UINTN(reinterpret_cast<const UINT8*>(node) - reinterpret_cast<const UINT8*>(Path)) + NodeLength(node);
}

EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN size = PathSize(Path);
  if (size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateCopy(size, Path));
}

EFI_DEVICE_PATH_PROTOCOL* AppendPath(const EFI_DEVICE_PATH_PROTOCOL* First, const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (First == nullptr && Second == nullptr) return DuplicatePath(&END_OF_PATH_NODE);
  if (First == nullptr) return DuplicatePath(Second);
  if (Second == nullptr) return DuplicatePath(First);

  UINTN firstSize = PathSize(First);
  UINTN secondSize = PathSize(Second);
  // This must come before the subtraction below, which would wrap around for a size of 0.
  if (firstSize == 0 || secondSize == 0) return nullptr;
  // The second path's nodes and end node replace the first path's end node.
  UINTN firstBody = firstSize - kHeaderSize;
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocate(firstBody + secondSize));
  if (path == nullptr) return nullptr;
  (void)CopyBytes(path, First, firstBody);
  (void)CopyBytes(Bytes(path) + firstBody, Second, secondSize);
  return path;
}

EFI_DEVICE_PATH_PROTOCOL* AppendNode(const EFI_DEVICE_PATH_PROTOCOL* Path, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node == nullptr) return DuplicatePath(Path != nullptr ? Path : &END_OF_PATH_NODE);

  // A node too short to hold its own header is refused here, before its
  // length decides how much is copied.
  UINTN nodeLength = NodeLength(Node);
  if (nodeLength < kHeaderSize) return nullptr;
  auto* single = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocate(nodeLength + kHeaderSize));
  if (single == nullptr) return nullptr;
  (void)CopyBytes(single, Node, nodeLength);
  (void)CopyBytes(Bytes(single) + nodeLength, &END_OF_PATH_NODE, kHeaderSize);

  // AppendPath also covers a null Path, and its result is a separate copy, so the one-node path is
  // freed whether or not joining succeeded.
  EFI_DEVICE_PATH_PROTOCOL* path = AppendPath(Path, single);
  PoolFree(single);
  return path;
}

EFI_DEVICE_PATH_PROTOCOL* PathOfHandle(EFI_HANDLE Handle) {
  if (LibBootServices == nullptr || Handle == nullptr) return nullptr;
  VOID* path = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
}
