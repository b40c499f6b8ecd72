// Splicing run-time opcodes into a registered form: the list is exported,
// the forms package holding the labels is rebuilt, and the list is handed
// back to the database whole.
//
// Package and opcode lengths come from the exported list; every one is
// checked against what holds it before it is followed, so a malformed form
// is left as it is instead of being read or written past its end.
#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/IfrOpcodes.h"

namespace {

constexpr UINTN kListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);

UINT32 PackageLengthAt(const UINT8* At) { return ReadLe32(At) & EFI_HII_PACKAGE_MAX_LENGTH; }
UINT8 PackageTypeAt(const UINT8* At) { return At[3]; }

// Length of the opcode at Offset of a Size-byte area, or 0 when it is not
// a whole opcode there.
UINTN OpcodeLengthAt(const UINT8* Data, UINTN Size, UINTN Offset) {
  if (Offset >= Size || Size - Offset < sizeof(EFI_IFR_OP_HEADER)) return 0;
  const UINTN length = Data[Offset + 1] & 0x7F;
  return length >= sizeof(EFI_IFR_OP_HEADER) && length <= Size - Offset ? length : 0;
}

// Length of the buffer's first opcode, or 0 when it has no whole one.
UINTN FirstOpcodeLength(const IFR_OPCODE_BUFFER* Buffer) {
  return Buffer == nullptr || Buffer->Data == nullptr ? 0 : OpcodeLengthAt(Buffer->Data, Buffer->Used, 0);
}

struct Output {
  UINT8* Data;
  UINTN Room;
  UINTN Used;

  BOOLEAN Put(const UINT8* Bytes, UINTN Count) {
    if (Room - Used < Count) return FALSE;
    (void)CopyBytes(Data + Used, Bytes, Count);
    Used += Count;
    return TRUE;
  }
};

EFI_STATUS ReplaceBetweenLabels(const UINT8* Package, UINTN PackageLength, const EFI_GUID* FormSetGuid,
                                EFI_FORM_ID FormId, const IFR_OPCODE_BUFFER* Start, const IFR_OPCODE_BUFFER* End,
                                Output& Out) {
  const UINTN startLength = FirstOpcodeLength(Start);
  const UINTN endLength = FirstOpcodeLength(End);
  Out.Used = 0;
  if (!Out.Put(Package, kPackageHeaderSize)) return EFI_OUT_OF_RESOURCES;
  BOOLEAN inFormSet = FormSetGuid == nullptr;
  BOOLEAN inForm = FALSE;
  for (UINTN at = kPackageHeaderSize; at < PackageLength;) {
    const UINTN length = OpcodeLengthAt(Package, PackageLength, at);
    if (length == 0) return EFI_NOT_FOUND;
    const UINT8* opcode = Package + at;
    if (opcode[0] == EFI_IFR_FORM_SET_OP && FormSetGuid != nullptr)
      inFormSet = length >= sizeof(EFI_IFR_GUID) &&
                  GuidsEqual(reinterpret_cast<const EFI_GUID*>(opcode + __builtin_offsetof(EFI_IFR_FORM_SET, Guid)),
                             FormSetGuid);
    if (opcode[0] == EFI_IFR_FORM_OP || opcode[0] == EFI_IFR_FORM_MAP_OP)
      inForm = length >= sizeof(EFI_IFR_FORM_MAP) && ReadLe16(opcode + 2) == FormId;
    if (!Out.Put(opcode, length)) return EFI_OUT_OF_RESOURCES;
    at += length;
    if (!inFormSet || !inForm || length != startLength || CompareBytes(opcode, Start->Data, length) != 0) continue;

    // The start label: what follows it up to the end label is replaced.
    UINTN rest = at;
    if (End != nullptr) {
      for (;;) {
        const UINTN skipped = OpcodeLengthAt(Package, PackageLength, rest);
        if (skipped == 0) return EFI_NOT_FOUND;
        if (skipped == endLength && CompareBytes(Package + rest, End->Data, skipped) == 0) break;
        rest += skipped;
      }
    }
    if (!Out.Put(Start->Data + startLength, Start->Used - startLength) ||
        !Out.Put(Package + rest, PackageLength - rest))
      return EFI_OUT_OF_RESOURCES;
    if (Out.Used > EFI_HII_PACKAGE_MAX_LENGTH) return EFI_OUT_OF_RESOURCES;
    WriteLe32(Out.Data, UINT32(Out.Used) | (UINT32(PackageTypeAt(Package)) << 24));
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

EFI_STATUS UpdateFormBetweenLabels(EFI_HII_HANDLE HiiHandle, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                   const IFR_OPCODE_BUFFER* StartOpcodes, const IFR_OPCODE_BUFFER* EndOpcodes) {
  if (LibHiiDatabase == nullptr) return EFI_UNSUPPORTED;
  if (FirstOpcodeLength(StartOpcodes) == 0 || (EndOpcodes != nullptr && FirstOpcodeLength(EndOpcodes) == 0))
    return EFI_INVALID_PARAMETER;

  UINTN exportedSize = 0;
  EFI_STATUS status = LibHiiDatabase->ExportPackageLists(LibHiiDatabase, HiiHandle, &exportedSize, nullptr);
  // A list that exports as nothing has no form to update.
  if (status == EFI_SUCCESS) return EFI_NOT_FOUND;
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  UINT8* exported = static_cast<UINT8*>(PoolAllocate(exportedSize));
  if (exported == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN room = exportedSize;
  status = LibHiiDatabase->ExportPackageLists(LibHiiDatabase, HiiHandle, &exportedSize,
                                              reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported));
  if (EFI_ERROR(status)) {
    PoolFree(exported);
    return status;
  }
  UINTN listLength = exportedSize <= room && exportedSize >= kListHeaderSize ? ReadLe32(exported + 16) : 0;
  if (listLength < kListHeaderSize || listLength > exportedSize) {
    PoolFree(exported);
    return EFI_NOT_FOUND;
  }

  // Each updated forms package grows by at most the start buffer, so the
  // new list has room for every forms package to be updated.
  UINTN formsPackages = 0;
  for (UINTN at = kListHeaderSize; listLength - at >= kPackageHeaderSize;) {
    const UINT32 length = PackageLengthAt(exported + at);
    if (length < kPackageHeaderSize || length > listLength - at) break;
    if (PackageTypeAt(exported + at) == EFI_HII_PACKAGE_FORMS) ++formsPackages;
    at += length;
  }
  const UINTN growth = StartOpcodes->Used * (formsPackages > 0 ? formsPackages : 1);
  Output list{static_cast<UINT8*>(PoolAllocateZeroed(exportedSize + growth)), exportedSize + growth, 0};
  Output package{static_cast<UINT8*>(PoolAllocateZeroed(exportedSize + StartOpcodes->Used)),
                 exportedSize + StartOpcodes->Used, 0};
  status = EFI_OUT_OF_RESOURCES;
  if (list.Data != nullptr && package.Data != nullptr) {
    BOOLEAN updated = FALSE;
    (void)list.Put(exported, kListHeaderSize);
    for (UINTN at = kListHeaderSize; listLength - at >= kPackageHeaderSize;) {
      const UINT32 length = PackageLengthAt(exported + at);
      if (length < kPackageHeaderSize || length > listLength - at) break;
      const UINT8* original = exported + at;
      if (PackageTypeAt(original) == EFI_HII_PACKAGE_FORMS &&
          ReplaceBetweenLabels(original, length, FormSetGuid, FormId, StartOpcodes, EndOpcodes, package) ==
              EFI_SUCCESS) {
        (void)list.Put(package.Data, package.Used);
        updated = TRUE;
      } else {
        (void)list.Put(original, length);
      }
      at += length;
    }
    if (!updated) {
      status = EFI_NOT_FOUND;
    } else {
      WriteLe32(list.Data + 16, UINT32(list.Used));
      status = LibHiiDatabase->UpdatePackageList(LibHiiDatabase, HiiHandle,
                                                 reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.Data));
    }
  }
  PoolFree(exported);
  PoolFree(list.Data);
  PoolFree(package.Data);
  return status;
}
