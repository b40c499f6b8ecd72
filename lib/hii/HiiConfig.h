// Configuration strings of the setup forms and the form browser's copy of a
// storage. Every string returned is a new pool allocation the caller frees
// with PoolFree; null (or FALSE) is the only report of a failure, including
// a missing HII protocol.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/FormBrowser2.h"

// Located on first use of the browser; reset when the firmware changes.
extern EFI_FORM_BROWSER2_PROTOCOL* LibFormBrowser2;

// Put in front of browser data so that routing, which wants a whole
// configuration string, can convert it.
inline constexpr CHAR16 PLACEHOLDER_CONFIG_HEADER[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00";

// "GUID=<16 GUID bytes in memory order>&NAME=<each character as 4 digits>
// &PATH=<each byte of the handle's device path>", lower-case hexadecimal.
// A null Guid or Name leaves its value empty; a null DriverHandle leaves
// PATH empty; a handle without a (valid) device path gives null.
CHAR16* BuildConfigHeader(const EFI_GUID* Guid, const CHAR16* Name, EFI_HANDLE DriverHandle);
// TRUE when the GUID part (with a Guid) and the NAME part (with a Name) of
// ConfigString equal those of a header built from them. The comparison is
// case-sensitive: upper-case hexadecimal never matches.
BOOLEAN ConfigHeaderMatches(const CHAR16* ConfigString, const EFI_GUID* Guid, const CHAR16* Name);

// Fills Block from the browser's current data of the storage.
BOOLEAN GetBrowserBlock(const EFI_GUID* Guid, const CHAR16* Name, UINTN BlockSize, UINT8* Block);
// Hands Block to the browser: the part RequestElement names
// ("&OFFSET=...&WIDTH=..."), or the whole of it.
BOOLEAN SetBrowserBlock(const EFI_GUID* Guid, const CHAR16* Name, UINTN BlockSize, const UINT8* Block,
                        const CHAR16* RequestElement);

// The one path to the browser: with Results, writes them and gives Results
// back; without, gives the browser's data as a new string.
CHAR16* BrowserResults(const EFI_GUID* Guid, const CHAR16* Name, const CHAR16* Results);
// Routing's BlockToConfig of Request over Block: a new response, or null.
CHAR16* BlockToConfigString(const CHAR16* Request, const UINT8* Block, UINTN BlockSize);
// Inside every value (from a "=" to the next "&"), A-F become a-f.
VOID LowerCaseConfigValues(CHAR16* ConfigString);
