// EFI_HII_IMAGE_PROTOCOL. The forms here carry no images; the members keep
// their slots as untyped pointers.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_HII_IMAGE_PROTOCOL_GUID = {
    0x31a6406a, 0x6bdf, 0x4e46, {0xb2, 0xa2, 0xeb, 0xaa, 0x89, 0xc4, 0x09, 0x20}};

typedef UINT16 EFI_IMAGE_ID;

struct EFI_HII_IMAGE_PROTOCOL {
  VOID* NewImage;
  VOID* GetImage;
  VOID* SetImage;
  VOID* DrawImage;
  VOID* DrawImageId;
};
static_assert(sizeof(EFI_HII_IMAGE_PROTOCOL) == 40);
