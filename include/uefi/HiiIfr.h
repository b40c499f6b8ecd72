// IFR, the byte encoding of HII forms. Every opcode starts with a 2-byte
// header: the opcode, then its length (bits 0-6) and scope flag (bit 7) in
// one byte, kept as a byte with accessors rather than a bit-field. Opcodes
// are byte-packed and their 16-bit fields little-endian.
#pragma once
#include "uefi/Base.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiString.h"

// Opcodes the forms here build or look for.
inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_REF_OP = 0x0F;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_FORM_MAP_OP = 0x5D;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;

// Question flags.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;

// Checkbox flags.
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;

#pragma pack(push, 1)

struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 LengthAndScope;
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 VarStoreInfo;  // VarOffset for a buffer storage, VarName for name/value
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);

struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // Extension bytes follow, up to the header's length.
};
static_assert(sizeof(EFI_IFR_GUID) == 18);

struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15);

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);

struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;  // low two bits: how many class GUIDs follow
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(__builtin_offsetof(EFI_IFR_FORM_SET, Guid) == 2);

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6);

// A form-map opcode starts like a form: its id is in bytes 2-3.
struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 4);

struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  UINT8 Name[1];  // ASCII, NUL-terminated, runs to the opcode's end
};
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Size) == 20);
static_assert(__builtin_offsetof(EFI_IFR_VARSTORE, Name) == 22);

struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2);

#pragma pack(pop)

constexpr UINT8 IfrOpcodeLength(const EFI_IFR_OP_HEADER& h) { return h.LengthAndScope & 0x7F; }
constexpr bool IfrOpcodeOpensScope(const EFI_IFR_OP_HEADER& h) { return (h.LengthAndScope & 0x80) != 0; }
// Length is cut to 7 bits: no opcode is longer than 127 bytes.
constexpr EFI_IFR_OP_HEADER IfrOpcodeHeader(UINT8 opcode, UINT8 length, bool scope) {
  return EFI_IFR_OP_HEADER{opcode, UINT8((scope ? 0x80 : 0x00) | (length & 0x7F))};
}
static_assert(IfrOpcodeHeader(EFI_IFR_CHECKBOX_OP, 14, true).LengthAndScope == 0x8E);
static_assert(IfrOpcodeLength(IfrOpcodeHeader(EFI_IFR_END_OP, 2, false)) == 2);
