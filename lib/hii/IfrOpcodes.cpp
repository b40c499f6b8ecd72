/*
 * Builds IFR opcodes one after another in a growable pool buffer. Single opcodes go through
 * AppendOpcode, which checks the sizes, takes room from Reserve and writes header and body; the
 * typed builders lay out their fields in a local array and pass it as the template. A whole buffer
 * can also be copied behind another, which is how a checkbox gets its default opcodes. An append
 * that fails puts Used back where it was, so the opcodes before it stay whole.
 */
#include "lib/hii/IfrOpcodes.h"

#include "lib/base/ByteOrder.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"

namespace {

// The n bytes at Used, after growing the buffer when they do not fit; null
// with the buffer unchanged when it cannot grow.
UINT8* Reserve(IFR_OPCODE_BUFFER* Buffer, UINTN Count) {
  // Used never exceeds Capacity, so this subtraction cannot wrap, while Used + Count could for a
  // huge Count.
  if (Buffer->Capacity - Buffer->Used < Count) {
    // Room for the request plus a spare 512 bytes, so that small appends do not reallocate each
    // time: 15 bytes wanted with 510 of 512 used give 512 + 15 + 512 = 1039.
    const UINTN grown = Buffer->Capacity + Count + IFR_OPCODE_BUFFER_INITIAL;
    UINT8* data = static_cast<UINT8*>(PoolReallocate(Buffer->Capacity, grown, Buffer->Data));
    if (data == nullptr) return nullptr;
    Buffer->Data = data;
    Buffer->Capacity = grown;
  }
  UINT8* at = Buffer->Data + Buffer->Used;
  Buffer->Used += Count;
  return at;
}

}  // namespace

IFR_OPCODE_BUFFER* OpcodeBufferCreate() {
  IFR_OPCODE_BUFFER* buffer = static_cast<IFR_OPCODE_BUFFER*>(PoolAllocate(sizeof(IFR_OPCODE_BUFFER)));
  if (buffer == nullptr) return nullptr;
  buffer->Data = static_cast<UINT8*>(PoolAllocate(IFR_OPCODE_BUFFER_INITIAL));
  // Both allocations must succeed: the struct is given back here, or it would leak.
  if (buffer->Data == nullptr) {
    PoolFree(buffer);
    return nullptr;
  }
  buffer->Capacity = IFR_OPCODE_BUFFER_INITIAL;
  buffer->Used = 0;
  return buffer;
}

VOID OpcodeBufferFree(IFR_OPCODE_BUFFER* Buffer) {
  if (Buffer == nullptr) return;
  PoolFree(Buffer->Data);
  PoolFree(Buffer);
}

UINT8* AppendOpcode(IFR_OPCODE_BUFFER* Buffer, const VOID* OpcodeTemplate, UINT8 OpCode, UINTN OpcodeSize,
                    UINTN ExtensionSize, BOOLEAN Scope) {
  // A length the 7-bit field cannot hold would be cut and leave the rest
  // of the opcode to be read as further opcodes.
  if (Buffer == nullptr || OpcodeSize < sizeof(EFI_IFR_OP_HEADER) || OpcodeSize > IFR_OPCODE_MAX_LENGTH ||
      ExtensionSize > IFR_OPCODE_MAX_LENGTH - OpcodeSize)
    return nullptr;
  // At most 127 after the checks above, so the cast to UINT8 below loses nothing.
  const UINTN length = OpcodeSize + ExtensionSize;
  UINT8* at = Reserve(Buffer, length);
  if (at == nullptr) return nullptr;
  const EFI_IFR_OP_HEADER header = IfrOpcodeHeader(OpCode, UINT8(length), Scope != FALSE);
  (void)CopyBytes(at, &header, sizeof header);
  // The template's own first two bytes are skipped, since the header was just made from OpCode and
  // length; builders may leave them 0.
  if (OpcodeTemplate != nullptr)
    (void)CopyBytes(at + sizeof header, static_cast<const UINT8*>(OpcodeTemplate) + sizeof header,
                    OpcodeSize - sizeof header);
  else
    (void)ZeroBytes(at + sizeof header, OpcodeSize - sizeof header);
  (void)ZeroBytes(at + OpcodeSize, ExtensionSize);
  return at;
}

UINT8* AppendEndOpcode(IFR_OPCODE_BUFFER* Buffer) {
  return AppendOpcode(Buffer, nullptr, EFI_IFR_END_OP, sizeof(EFI_IFR_END), 0, FALSE);
}

UINT8* AppendOpcodeBuffer(IFR_OPCODE_BUFFER* Buffer, const IFR_OPCODE_BUFFER* Other) {
  // An empty Other gives null just as a failure does, so a caller that allows empty buffers has to
  // test Used first.
  if (Buffer == nullptr || Other == nullptr || Other->Used == 0) return nullptr;
  UINT8* at = Reserve(Buffer, Other->Used);
  if (at == nullptr) return nullptr;
  (void)CopyBytes(at, Other->Data, Other->Used);
  return at;
}

UINT8* AppendGuidOpcode(IFR_OPCODE_BUFFER* Buffer, const EFI_GUID* Guid, const VOID* GuidOpcode, UINTN OpcodeSize) {
  // The lower bound keeps OpcodeSize - 18 from wrapping; the upper one is left to AppendOpcode. A
  // 21-byte label becomes 18 + 3.
  if (Guid == nullptr || OpcodeSize < sizeof(EFI_IFR_GUID)) return nullptr;
  UINT8 opcode[sizeof(EFI_IFR_GUID)] = {};
  (void)CopyGuidValue(reinterpret_cast<EFI_GUID*>(opcode + __builtin_offsetof(EFI_IFR_GUID, Guid)), Guid);
  UINT8* at = AppendOpcode(Buffer, opcode, EFI_IFR_GUID_OP, sizeof(EFI_IFR_GUID), OpcodeSize - sizeof(EFI_IFR_GUID),
                           FALSE);
  // The GUID comes from Guid even when the template holds another; only the bytes behind it are
  // taken over.
  if (at != nullptr && GuidOpcode != nullptr)
    (void)CopyBytes(at + sizeof(EFI_IFR_GUID), static_cast<const UINT8*>(GuidOpcode) + sizeof(EFI_IFR_GUID),
                    OpcodeSize - sizeof(EFI_IFR_GUID));
  return at;
}

UINT8* AppendRefOpcode(IFR_OPCODE_BUFFER* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                       UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId) {
  UINT8 opcode[sizeof(EFI_IFR_REF)] = {};
  WriteLe16(opcode + 2, Prompt);
  WriteLe16(opcode + 4, Help);
  WriteLe16(opcode + 6, QuestionId);
  // Varstore id and varstore info (bytes 8-11) stay 0: a reference has no
  // storage.
  opcode[12] = QuestionFlags;
  WriteLe16(opcode + 13, FormId);
  return AppendOpcode(Buffer, opcode, EFI_IFR_REF_OP, sizeof opcode, 0, FALSE);
}

UINT8* AppendCheckboxOpcode(IFR_OPCODE_BUFFER* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags, const IFR_OPCODE_BUFFER* DefaultsOpcodes) {
  // Needed here because Used is read before AppendOpcode makes its own null check.
  if (Buffer == nullptr) return nullptr;
  UINT8 opcode[sizeof(EFI_IFR_CHECKBOX)] = {};
  WriteLe16(opcode + 2, Prompt);
  WriteLe16(opcode + 4, Help);
  WriteLe16(opcode + 6, QuestionId);
  WriteLe16(opcode + 8, VarStoreId);
  WriteLe16(opcode + 10, VarOffset);
  opcode[12] = QuestionFlags;
  opcode[13] = CheckboxFlags;
  // Kept as an offset, which stays right when a later append moves Data.
  const UINTN start = Buffer->Used;
  // An empty but non-null buffer still opens a scope, which then holds just the END.
  const BOOLEAN scoped = DefaultsOpcodes != nullptr;
  if (AppendOpcode(Buffer, opcode, EFI_IFR_CHECKBOX_OP, sizeof opcode, 0, scoped) == nullptr) return nullptr;
  if (scoped) {
    // A scope left open would swallow every later opcode of the form: when
    // its content or END cannot be added, the checkbox goes too.
    if ((DefaultsOpcodes->Used != 0 && AppendOpcodeBuffer(Buffer, DefaultsOpcodes) == nullptr) ||
        AppendEndOpcode(Buffer) == nullptr) {
      // Drops the checkbox and whatever followed it; capacity gained on the way is kept.
      Buffer->Used = start;
      return nullptr;
    }
  }
  // The appends after the checkbox may have moved the data.
  return Buffer->Data + start;
}
