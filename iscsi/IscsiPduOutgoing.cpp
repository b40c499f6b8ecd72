#include "iscsi/IscsiPduOutgoing.h"

#include "iscsi/IscsiPdu.h"
#include "lib/base/Memory.h"

PACKET_BUFFER* WrapOutgoingData(const VOID* Data, UINT32 Length) {
  PACKET_FRAGMENT fragments[2] = {
      {Length, const_cast<VOID*>(Data)},
      {IscsiPaddingLength(Length), const_cast<UINT8*>(ISCSI_ZERO_PADDING)},
  };
  UINT32 count = fragments[1].Length == 0 ? 1 : 2;
  // No free callback: neither the caller's bytes nor the padding are the
  // buffer's to release.
  return PacketBufferFromFragments(fragments, count, /* HeadSpace= */ 0, /* HeaderLength= */ 0, nullptr, nullptr);
}

EFI_STATUS AlignDataSegment(PACKET_BUFFER* Pdu, UINT32 DataSegmentLength) {
  UINT32 padding = IscsiPaddingLength(DataSegmentLength);
  if (padding == 0) return EFI_SUCCESS;
  UINT8* tail = PacketBufferReserve(Pdu, padding, /* FromHead= */ FALSE);
  if (tail == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)ZeroBytes(tail, padding);
  return EFI_SUCCESS;
}
