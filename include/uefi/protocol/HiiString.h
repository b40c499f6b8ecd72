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
