#include "lib/hii/BlockVarstore.h"

#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/hii/HiiConfig.h"

BOOLEAN BlockVarstoreMatches(const HII_BLOCK_VARSTORE* Store, const CHAR16* Config) {
  return ConfigHeaderMatches(Config, Store->Guid, Store->Name);
}

EFI_STATUS ExtractBlockConfig(EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing, const HII_BLOCK_VARSTORE* Store,
                              EFI_HANDLE DriverHandle, const CHAR16* Request, const UINT8* Block,
                              const CHAR16** Progress, EFI_STRING* Results) {
  if (Routing == nullptr) return EFI_UNSUPPORTED;
  const BOOLEAN whole = Request == nullptr || WideStrFind(Request, u"OFFSET") == nullptr;
  CHAR16* own = nullptr;
  if (whole) {
    CHAR16* header = BuildConfigHeader(Store->Guid, Store->Name, DriverHandle);
    if (header == nullptr) return EFI_OUT_OF_RESOURCES;
    // "&OFFSET=0&WIDTH=", sixteen digits and the terminator.
    const UINTN bytes = (WideStrLength(header) + 33) * sizeof(CHAR16);
    own = static_cast<CHAR16*>(PoolAllocateZeroed(bytes));
    if (own != nullptr) (void)FormatWide(own, bytes, u"%s&OFFSET=0&WIDTH=%016LX", header, UINT64(Store->BlockSize));
    PoolFree(header);
    if (own == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  const CHAR16* progress = nullptr;
  EFI_STATUS status =
      Routing->BlockToConfig(Routing, whole ? own : Request, Block, Store->BlockSize, Results, &progress);
  PoolFree(own);
  if (Request == nullptr)
    *Progress = nullptr;
  else if (whole)
    *Progress = Request + WideStrLength(Request);
  else
    *Progress = progress;
  return status;
}

EFI_STATUS AcceptBlockConfig(const HII_BLOCK_VARSTORE* Store, const CHAR16* Configuration, const CHAR16** Progress) {
  *Progress = Configuration;
  if (!BlockVarstoreMatches(Store, Configuration)) return EFI_NOT_FOUND;
  *Progress = Configuration + WideStrLength(Configuration);
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToVarstoreBlock(EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing, const HII_BLOCK_VARSTORE* Store,
                                 const CHAR16* Configuration, UINT8* Block, const CHAR16** Progress) {
  if (Routing == nullptr) return EFI_UNSUPPORTED;
  UINTN size = Store->BlockSize;
  return Routing->ConfigToBlock(Routing, Configuration, Block, &size, Progress);
}

UINT8* TakeBrowserCopy(const HII_BLOCK_VARSTORE* Store, BOOLEAN* Fetched, EFI_STATUS* Status) {
  auto* block = static_cast<UINT8*>(PoolAllocateZeroed(Store->BlockSize));
  if (block == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  *Fetched = GetBrowserBlock(Store->Guid, Store->Name, Store->BlockSize, block);
  if (!*Fetched && !Store->FetchMayFail) {
    (void)ZeroBytes(block, Store->BlockSize);
    PoolFree(block);
    *Status = EFI_NOT_FOUND;
    return nullptr;
  }
  *Status = EFI_SUCCESS;
  return block;
}

EFI_STATUS GiveBackBrowserCopy(const HII_BLOCK_VARSTORE* Store, UINT8* Block, EFI_STATUS Status) {
  if (!EFI_ERROR(Status) && Store->WriteBack)
    (void)SetBrowserBlock(Store->Guid, Store->Name, Store->BlockSize, Block, nullptr);
  (void)ZeroBytes(Block, Store->BlockSize);
  PoolFree(Block);
  return Status;
}
