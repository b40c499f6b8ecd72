// Padding of outgoing data segments: a data segment is followed by zero
// bytes up to the next multiple of 4, which DataSegmentLength does not
// count.
#pragma once
#include "lib/netbuf/PacketBuffer.h"
#include "uefi/Status.h"

// TCP only reads from outgoing fragments, so one constant area can pad
// every segment.
inline constexpr UINT8 ISCSI_ZERO_PADDING[3] = {0, 0, 0};

// A buffer over the caller's Length bytes at Data followed by their padding,
// for immediate data and Data-Out payload: the bytes travel from the
// caller's memory, which is neither copied nor ever freed by the buffer.
// The caller's memory must outlive the buffer. Null when out of memory.
PACKET_BUFFER* WrapOutgoingData(const VOID* Data, UINT32 Length);

// Appends the zeroed padding of a data segment of DataSegmentLength bytes to
// the tail of Pdu, whose data ends with that segment. EFI_OUT_OF_RESOURCES,
// with nothing changed, when the buffer has no room for it.
EFI_STATUS AlignDataSegment(PACKET_BUFFER* Pdu, UINT32 DataSegmentLength);
