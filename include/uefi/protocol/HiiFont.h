// EFI_HII_FONT_PROTOCOL. Nothing here renders text through it; the members
// keep their slots as untyped pointers. EFI_FONT_INFO is typed because the
// HII string members take it.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_HII_FONT_PROTOCOL_GUID = {
    0xe9ca4775, 0x8657, 0x47fc, {0x97, 0xe7, 0x7e, 0xd6, 0x5a, 0x08, 0x43, 0x24}};

typedef UINT32 EFI_HII_FONT_STYLE;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_BOLD = 0x00000001;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_ITALIC = 0x00000002;

// FontName is NUL-terminated and runs past the record's end.
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
};
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontName) == 6);

struct EFI_HII_FONT_PROTOCOL {
  VOID* StringToImage;
  VOID* StringIdToImage;
  VOID* GetGlyph;
  VOID* GetFontInfo;
};
static_assert(sizeof(EFI_HII_FONT_PROTOCOL) == 32);
