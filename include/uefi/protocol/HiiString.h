// EFI_HII_STRING_PROTOCOL: the strings of registered package lists, by
// string id and RFC 4646 language. Sizes are in bytes, NUL included; a
// size of 0 asks for the size needed (EFI_BUFFER_TOO_SMALL).
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiFont.h"

inline constexpr EFI_GUID EFI_HII_STRING_PROTOCOL_GUID = {
    0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}};

typedef CHAR16* EFI_STRING;
typedef UINT16 EFI_STRING_ID;

struct EFI_HII_STRING_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID* StringId, const CHAR8* Language,
                                               const CHAR16* LanguageName, const CHAR16* String,
                                               const EFI_FONT_INFO* StringFontInfo);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* Language,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               EFI_STRING String, UINTN* StringSize,
                                               EFI_FONT_INFO** StringFontInfo);
typedef EFI_STATUS(EFIAPI* EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, const CHAR8* Language,
                                               const CHAR16* String, const EFI_FONT_INFO* StringFontInfo);
// Languages: ';'-separated RFC 4646 codes, NUL-terminated.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                                  CHAR8* Languages, UINTN* LanguagesSize);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL* This,
                                                      EFI_HII_HANDLE PackageList, const CHAR8* PrimaryLanguage,
                                                      CHAR8* SecondaryLanguages, UINTN* SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);

// The string package: a header naming one language, then string blocks
// that give consecutive string ids starting at 1. Multi-byte fields are
// little-endian and unaligned.
#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // this header with its language, NUL included
  UINT32 StringInfoOffset;  // where the first string block starts
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;  // id of the language's own name in this package
  CHAR8 Language[1];           // RFC 4646 code, NUL-terminated, runs on
};
#pragma pack(pop)
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// String block types: the first byte of every block.
inline constexpr UINT8 EFI_HII_SIBT_END = 0x00;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU = 0x10;
inline constexpr UINT8 EFI_HII_SIBT_STRING_SCSU_FONT = 0x11;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU = 0x12;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_SCSU_FONT = 0x13;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2 = 0x14;
inline constexpr UINT8 EFI_HII_SIBT_STRING_UCS2_FONT = 0x15;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2 = 0x16;
inline constexpr UINT8 EFI_HII_SIBT_STRINGS_UCS2_FONT = 0x17;
inline constexpr UINT8 EFI_HII_SIBT_DUPLICATE = 0x20;
inline constexpr UINT8 EFI_HII_SIBT_SKIP2 = 0x21;
inline constexpr UINT8 EFI_HII_SIBT_SKIP1 = 0x22;
inline constexpr UINT8 EFI_HII_SIBT_EXT1 = 0x30;  // type byte, then an 8-bit length of the whole block
inline constexpr UINT8 EFI_HII_SIBT_EXT2 = 0x31;  // type byte, then a 16-bit length
inline constexpr UINT8 EFI_HII_SIBT_EXT4 = 0x32;  // type byte, then a 32-bit length
// Second type byte of an EXT2 block that defines a font.
inline constexpr UINT8 EFI_HII_SIBT_FONT = 0x40;
