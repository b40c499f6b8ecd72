// IFR opcodes built at run time, and the splice of such opcodes into a
// registered form between two label opcodes.
#pragma once
#include "uefi/HiiIfr.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiDatabase.h"

// Marks the extension opcodes (labels, class and subclass) of the forms.
inline constexpr EFI_GUID IFR_EXTENSION_GUID = {
    0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
inline constexpr UINT8 IFR_EXTENSION_LABEL = 0;

// The form's insertion marks: a GUID opcode of IFR_EXTENSION_GUID with
// extension opcode 0 and a label number.
#pragma pack(push, 1)
struct IFR_LABEL_OPCODE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT8 Number[2];  // little-endian
};
#pragma pack(pop)
static_assert(sizeof(IFR_LABEL_OPCODE) == 21);
static_assert(__builtin_offsetof(IFR_LABEL_OPCODE, ExtendOpCode) == 18);
static_assert(__builtin_offsetof(IFR_LABEL_OPCODE, Number) == 19);

// A growable buffer of opcodes: Used <= Capacity, and the bytes before Used
// are whole opcodes. Positions handed out point into Data and are good
// only until the next append, which may move Data.
struct IFR_OPCODE_BUFFER {
  UINT8* Data;
  UINTN Capacity;
  UINTN Used;
};

inline constexpr UINTN IFR_OPCODE_BUFFER_INITIAL = 512;
// The longest opcode: the length field has 7 bits.
inline constexpr UINTN IFR_OPCODE_MAX_LENGTH = 0x7F;

IFR_OPCODE_BUFFER* OpcodeBufferCreate();
VOID OpcodeBufferFree(IFR_OPCODE_BUFFER* Buffer);

// Appends one opcode of OpcodeSize + ExtensionSize bytes: the header, then
// the template's bytes after it; the extension bytes are left zero for the
// caller. Null (nothing appended) when the sizes do not make an opcode of
// 2 to 127 bytes or memory runs out.
UINT8* AppendOpcode(IFR_OPCODE_BUFFER* Buffer, const VOID* OpcodeTemplate, UINT8 OpCode, UINTN OpcodeSize,
                    UINTN ExtensionSize, BOOLEAN Scope);
UINT8* AppendEndOpcode(IFR_OPCODE_BUFFER* Buffer);
// All opcodes of Other after those of Buffer; the position of the first.
UINT8* AppendOpcodeBuffer(IFR_OPCODE_BUFFER* Buffer, const IFR_OPCODE_BUFFER* Other);

// A GUID opcode of OpcodeSize bytes (18 to 127); with a template, its bytes
// from offset 18 on fill the extension.
UINT8* AppendGuidOpcode(IFR_OPCODE_BUFFER* Buffer, const EFI_GUID* Guid, const VOID* GuidOpcode, UINTN OpcodeSize);
UINT8* AppendRefOpcode(IFR_OPCODE_BUFFER* Buffer, EFI_FORM_ID FormId, EFI_STRING_ID Prompt, EFI_STRING_ID Help,
                       UINT8 QuestionFlags, EFI_QUESTION_ID QuestionId);
// With DefaultsOpcodes, the checkbox opens a scope holding those opcodes and
// closed by an END; the result is the checkbox's position after all of it.
UINT8* AppendCheckboxOpcode(IFR_OPCODE_BUFFER* Buffer, EFI_QUESTION_ID QuestionId, EFI_VARSTORE_ID VarStoreId,
                            UINT16 VarOffset, EFI_STRING_ID Prompt, EFI_STRING_ID Help, UINT8 QuestionFlags,
                            UINT8 CheckboxFlags, const IFR_OPCODE_BUFFER* DefaultsOpcodes);

// In form FormId of the form set FormSetGuid (null: any) of the list: the
// opcodes after the start label (StartOpcodes' first opcode) up to the end
// label (EndOpcodes' first opcode) become the rest of StartOpcodes; without
// EndOpcodes they are inserted after the start label and nothing is
// removed. EFI_NOT_FOUND when no forms package has the labels.
EFI_STATUS UpdateFormBetweenLabels(EFI_HII_HANDLE HiiHandle, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                   const IFR_OPCODE_BUFFER* StartOpcodes, const IFR_OPCODE_BUFFER* EndOpcodes);
