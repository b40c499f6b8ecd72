// Device paths: byte-aligned nodes of {Type, SubType, Length (16-bit
// little-endian, header included)} and data, ending with an end-of-path
// node. The path operations return new pool allocations (null on failure)
// that the caller frees with PoolFree.
#pragma once
#include "uefi/DevicePath.h"

// The end-of-path node, 7F FF 04 00.
inline constexpr EFI_DEVICE_PATH_PROTOCOL END_OF_PATH_NODE = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};

// Most nodes IsValidPath accepts in one path, end node excluded; 0 means no
// limit.
inline constexpr UINT32 PATH_NODE_COUNT_LIMIT = 0;

UINT8 NodeType(const EFI_DEVICE_PATH_PROTOCOL* Node);
UINT8 NodeSubType(const EFI_DEVICE_PATH_PROTOCOL* Node);
UINT16 NodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node);
VOID SetNodeLength(EFI_DEVICE_PATH_PROTOCOL* Node, UINT16 Length);
EFI_DEVICE_PATH_PROTOCOL* NextNode(EFI_DEVICE_PATH_PROTOCOL* Node);
const EFI_DEVICE_PATH_PROTOCOL* NextNode(const EFI_DEVICE_PATH_PROTOCOL* Node);
// Type 0x7F, sub-type 0xFF: the end of the whole path (an end-of-instance
// node is not).
BOOLEAN IsEndOfPath(const EFI_DEVICE_PATH_PROTOCOL* Node);

// TRUE when every node up to the end of the path is at least 4 bytes long
// and the end node is exactly 4. With a MaxSize other than 0 the walk never
// reads beyond MaxSize bytes, so a path in a buffer of known size can be
// checked safely before it is used.
BOOLEAN IsValidPath(const EFI_DEVICE_PATH_PROTOCOL* Path, UINTN MaxSize);
// Bytes up to and including the end node; 0 for null or an invalid path.
UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);

EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* Path);
// First's nodes followed by Second's. Null for either means an empty path;
// both null give a lone end node.
EFI_DEVICE_PATH_PROTOCOL* AppendPath(const EFI_DEVICE_PATH_PROTOCOL* First, const EFI_DEVICE_PATH_PROTOCOL* Second);
// Path followed by the one node Node (its NodeLength bytes).
EFI_DEVICE_PATH_PROTOCOL* AppendNode(const EFI_DEVICE_PATH_PROTOCOL* Path, const EFI_DEVICE_PATH_PROTOCOL* Node);

// The handle's own device path interface, not a copy (never freed by the
// caller); null when the handle has none.
EFI_DEVICE_PATH_PROTOCOL* PathOfHandle(EFI_HANDLE Handle);
