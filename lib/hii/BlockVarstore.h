// A buffer varstore of a form as its driver describes it, and the parts of
// EFI_HII_CONFIG_ACCESS_PROTOCOL that are the same for every such
// varstore: ExtractConfig's answer from a block (the whole block when the
// request names no offset), RouteConfig's acceptance or conversion of a
// configuration, and a Callback's round trip through the browser's copy.
// The drivers keep only their fields: what a block holds and what a
// change is allowed to do.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiConfigRouting.h"

struct HII_BLOCK_VARSTORE {
  const EFI_GUID* Guid;
  const CHAR16* Name;
  UINTN BlockSize;
  // A Callback goes on with a zeroed block when the browser's copy cannot
  // be fetched; otherwise it ends with EFI_NOT_FOUND.
  BOOLEAN FetchMayFail;
  // A Callback whose change succeeds hands the block back to the browser.
  BOOLEAN WriteBack;
};

// TRUE when the configuration string's GUID and NAME are the varstore's.
BOOLEAN BlockVarstoreMatches(const HII_BLOCK_VARSTORE* Store, const CHAR16* Config);

// ExtractConfig's answer from Block, for a Request that is null or
// addressed to the varstore: with a null Request, or one that names no
// OFFSET, the whole block under the varstore's header on DriverHandle;
// otherwise what Request asks for. *Progress is null for a null Request,
// the end of a Request without OFFSET, else where routing stopped.
// EFI_UNSUPPORTED without routing, EFI_OUT_OF_RESOURCES when the whole
// block's request cannot be made.
EFI_STATUS ExtractBlockConfig(EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing, const HII_BLOCK_VARSTORE* Store,
                              EFI_HANDLE DriverHandle, const CHAR16* Request, const UINT8* Block,
                              const CHAR16** Progress, EFI_STRING* Results);

// RouteConfig of a varstore that keeps nothing: a Configuration addressed
// to it is taken whole (*Progress at its end), any other is EFI_NOT_FOUND
// with *Progress at its start.
EFI_STATUS AcceptBlockConfig(const HII_BLOCK_VARSTORE* Store, const CHAR16* Configuration, const CHAR16** Progress);

// RouteConfig's conversion of a Configuration addressed to the varstore
// into Block (BlockSize bytes); routing's status and *Progress.
EFI_STATUS ConfigToVarstoreBlock(EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing, const HII_BLOCK_VARSTORE* Store,
                                 const CHAR16* Configuration, UINT8* Block, const CHAR16** Progress);

// The two ends of ChangeBrowserCopy. Take: the browser's copy in a new
// zeroed pool block, *Fetched telling whether it came; null with *Status
// EFI_OUT_OF_RESOURCES, or EFI_NOT_FOUND when the copy did not come and
// the varstore needs it. Give back: hands the block to the browser when
// Status is a success and the varstore writes back, then zeroes (it may
// have held secrets) and frees it; returns Status.
UINT8* TakeBrowserCopy(const HII_BLOCK_VARSTORE* Store, BOOLEAN* Fetched, EFI_STATUS* Status);
EFI_STATUS GiveBackBrowserCopy(const HII_BLOCK_VARSTORE* Store, UINT8* Block, EFI_STATUS Status);

// A Callback's sequence over the browser's copy: fetch it, let Change
// (Block, Fetched) -> EFI_STATUS check and convert the fields, and hand it
// back as the varstore says.
template <typename CHANGE>
EFI_STATUS ChangeBrowserCopy(const HII_BLOCK_VARSTORE* Store, CHANGE Change) {
  BOOLEAN fetched = FALSE;
  EFI_STATUS status = EFI_SUCCESS;
  UINT8* block = TakeBrowserCopy(Store, &fetched, &status);
  if (block == nullptr) return status;
  return GiveBackBrowserCopy(Store, block, Change(block, fetched));
}
