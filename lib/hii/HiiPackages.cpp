/*
 * Turns a driver's packages into one registered HII package list, and reads or stores strings in
 * such a list. RegisterPackageList assembles the list in a temporary buffer, and the handle it
 * returns is what the other functions take. Fetching a string, and storing one without named
 * languages, both start from GetSupportedLanguages. Each function returns early when the protocol
 * global it needs is null.
 */
#include "lib/hii/HiiPackages.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/driver/DriverModel.h"
#include "lib/driver/LibGlobals.h"
#include "lib/driver/Variables.h"

namespace {

constexpr UINTN kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN kEndPackageSize = sizeof(EFI_HII_PACKAGE_HEADER);

}  // namespace

// Walks the arguments twice, first to add up the sizes and then to copy. Lengths 10 and 24 give 6
// + 20 = 26 data bytes; the 20-byte list header and 4-byte end package make that a list of 50.
EFI_HII_HANDLE RegisterPackageList(const EFI_GUID* PackageListGuid, EFI_HANDLE DriverHandle, ...) {
  if (LibHiiDatabase == nullptr || PackageListGuid == nullptr) return nullptr;
  // The lengths come from the caller's package data: one below its own
  // prefix, or a sum beyond what a list header can state, registers nothing.
  UINT64 dataSize = 0;
  __builtin_va_list args;
  __builtin_va_start(args, DriverHandle);
  for (;;) {
    const UINT8* package = __builtin_va_arg(args, const UINT8*);
    if (package == nullptr) break;
    const UINT32 length = ReadLe32(package);
    // The test for less than 4 comes first because the subtraction is unsigned: 3 - 4 would become
    // 0xFFFFFFFF. The limit keeps the total within the list header's 32-bit length.
    if (length < 4 || dataSize + (length - 4) > 0xFFFFFFFFULL - kListHeaderSize - kEndPackageSize) {
      __builtin_va_end(args);
      return nullptr;
    }
    dataSize += length - 4;
  }
  __builtin_va_end(args);
  if (dataSize == 0) return nullptr;

  const UINTN total = UINTN(dataSize) + kListHeaderSize + kEndPackageSize;
  UINT8* list = static_cast<UINT8*>(PoolAllocateZeroed(total));
  if (list == nullptr) return nullptr;
  (void)CopyGuidValue(reinterpret_cast<EFI_GUID*>(list), PackageListGuid);
  WriteLe32(list + sizeof(EFI_GUID), UINT32(total));
  UINT8* at = list + kListHeaderSize;
  // The first walk used up its argument list, so a new va_start is needed to begin again at the
  // first package.
  __builtin_va_start(args, DriverHandle);
  for (;;) {
    const UINT8* package = __builtin_va_arg(args, const UINT8*);
    if (package == nullptr) break;
    const UINT32 length = ReadLe32(package) - 4;
    (void)CopyBytes(at, package + 4, length);
    at += length;
  }
  __builtin_va_end(args);
  const EFI_HII_PACKAGE_HEADER end = HiiPackageHeader(kEndPackageSize, EFI_HII_PACKAGE_END);
  (void)CopyBytes(at, &end, sizeof end);

  EFI_HII_HANDLE handle = nullptr;
  EFI_STATUS status = LibHiiDatabase->NewPackageList(
      LibHiiDatabase, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list), DriverHandle, &handle);
  if (EFI_ERROR(status)) handle = nullptr;
  // The buffer goes whether or not the database accepted the list, so nothing may point into it
  // afterwards.
  PoolFree(list);
  return handle;
}

VOID UnregisterPackageList(EFI_HII_HANDLE HiiHandle) {
  if (LibHiiDatabase == nullptr) return;
  (void)LibHiiDatabase->RemovePackageList(LibHiiDatabase, HiiHandle);
}

CHAR8* GetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  if (LibHiiString == nullptr) return nullptr;
  CHAR8 dummy = 0;
  UINTN size = 0;
  // A size of 0 makes the call report the bytes it needs. Any other status, even success, is taken
  // as no languages.
  if (LibHiiString->GetLanguages(LibHiiString, HiiHandle, &dummy, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  // A byte more than asked for keeps the list terminated whatever it holds.
  const UINTN room = size;
  CHAR8* languages = static_cast<CHAR8*>(PoolAllocateZeroed(room + 1));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(LibHiiString->GetLanguages(LibHiiString, HiiHandle, languages, &size)) || size > room) {
    PoolFree(languages);
    return nullptr;
  }
  return languages;
}

CHAR16* FetchPackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8* Language) {
  if (LibHiiString == nullptr) return nullptr;
  CHAR8* supported = GetSupportedLanguages(HiiHandle);
  if (supported == nullptr) return nullptr;

  // A variable's value need not end in a terminator: the text used is a
  // terminated copy.
  VOID* value = nullptr;
  UINTN valueSize = 0;
  CHAR8* platformLanguage = nullptr;
  if (!EFI_ERROR(ReadGlobalVariableAlloc(u"PlatformLang", &value, &valueSize)) && value != nullptr) {
    // A missing variable or a failed copy is not an error: the pointer stays null and the choice
    // goes on without a platform language.
    platformLanguage = static_cast<CHAR8*>(PoolAllocateZeroed(valueSize + 1));
    if (platformLanguage != nullptr) (void)CopyBytes(platformLanguage, value, valueSize);
  }
  PoolFree(value);

  const CHAR8 empty[] = "";
  // Candidates stand in falling priority, and the supported list itself comes last so that its
  // first language is the fallback. Null ends the candidates, so a missing language is passed as a
  // non-null text.
  CHAR8* best = SelectBestLanguage(supported, /* Iso639= */ 0, Language != nullptr ? Language : empty,
                                   platformLanguage != nullptr ? platformLanguage : empty, supported,
                                   static_cast<const CHAR8*>(nullptr));
  CHAR16* result = nullptr;
  if (best != nullptr) {
    CHAR16 dummy = 0;
    UINTN size = 0;
    if (LibHiiString->GetString(LibHiiString, best, HiiHandle, StringId, &dummy, &size, nullptr) ==
        EFI_BUFFER_TOO_SMALL) {
      const UINTN room = size;
      result = static_cast<CHAR16*>(PoolAllocateZeroed(room + sizeof(CHAR16)));
      if (result != nullptr &&
          (EFI_ERROR(LibHiiString->GetString(LibHiiString, best, HiiHandle, StringId, result, &size, nullptr)) ||
           size > room)) {
        PoolFree(result);
        result = nullptr;
      }
    }
  }
  PoolFree(supported);
  PoolFree(platformLanguage);
  PoolFree(best);
  return result;
}

EFI_STRING_ID StorePackageString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16* String,
                                 const CHAR8* Languages) {
  if (LibHiiString == nullptr || String == nullptr) return 0;
  // A caller's list is copied because the loop below writes terminators into it.
  CHAR8* list = Languages != nullptr ? static_cast<CHAR8*>(PoolAllocateCopy(AsciiStrSize(Languages), Languages))
                                     : GetSupportedLanguages(HiiHandle);
  if (list == nullptr) return 0;
  EFI_STRING_ID id = StringId;
  BOOLEAN stored = FALSE;
  BOOLEAN failed = FALSE;
  for (CHAR8* language = list; !failed && *language != '\0';) {
    CHAR8* end = language;
    while (*end != '\0' && *end != ';') ++end;
    // Has to be read before the separator is overwritten; afterwards a separator and the real end
    // look the same.
    const BOOLEAN last = *end == '\0';
    *end = '\0';
    if (end != language) {
      // With id 0 the first language creates the string and NewString fills in id, so the
      // following languages go through SetString under that id.
      EFI_STATUS status =
          id != 0 ? LibHiiString->SetString(LibHiiString, HiiHandle, id, language, String, nullptr)
                  : LibHiiString->NewString(LibHiiString, HiiHandle, &id, language, nullptr, String, nullptr);
      failed = EFI_ERROR(status);
      stored = !failed;
    }
    language = last ? end : end + 1;
  }
  PoolFree(list);
  return stored && !failed ? id : 0;
}
