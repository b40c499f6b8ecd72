// The form browser's reading of IFR: a forms package parsed into form sets,
// forms and statements, with the suppress-if and gray-out-if conditions
// that enclose each statement. Parsing refuses, with a message naming the
// byte offset, every package it could otherwise only read past: opcodes
// that run past the package or are shorter than their kind, scopes that
// never close or close what was never opened, questions outside a form or
// whose storage does not exist or is too small for them, and conditions it
// cannot evaluate.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "uefi/HiiIfr.h"
#include "uefi/protocol/HiiConfigAccess.h"

namespace hosted {

// Opcodes the browser reads beyond those of uefi/HiiIfr.h.
inline constexpr UINT8 IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 IFR_EQ_ID_ID_OP = 0x13;
inline constexpr UINT8 IFR_EQ_ID_VAL_LIST_OP = 0x14;
inline constexpr UINT8 IFR_AND_OP = 0x15;
inline constexpr UINT8 IFR_OR_OP = 0x16;
inline constexpr UINT8 IFR_NOT_OP = 0x17;
inline constexpr UINT8 IFR_TRUE_OP = 0x46;
inline constexpr UINT8 IFR_FALSE_OP = 0x47;
inline constexpr UINT8 IFR_OPTION_DEFAULT = 0x10;
inline constexpr UINT8 IFR_NUMERIC_SIZE_MASK = 0x03;
inline constexpr UINT8 IFR_DISPLAY_MASK = 0x30;
inline constexpr UINT8 IFR_DISPLAY_INT_DEC = 0x00;
inline constexpr UINT8 IFR_DISPLAY_UINT_HEX = 0x20;

// One step of a condition in postfix order.
struct IfrExprOp {
  UINT8 opcode = 0;
  EFI_QUESTION_ID question = 0;
  EFI_QUESTION_ID other = 0;   // EQ_ID_ID
  std::vector<UINT16> values;  // EQ_ID_VAL: one; EQ_ID_VAL_LIST: the list
};

struct IfrCondition {
  bool grayOut = false;  // false: suppress
  std::vector<IfrExprOp> expression;
};

struct IfrOption {
  EFI_STRING_ID text = 0;
  UINT64 value = 0;
  UINT8 flags = 0;
};

struct IfrStatement {
  UINT8 opcode = 0;
  std::size_t packageOffset = 0;  // where the opcode starts, for messages
  EFI_STRING_ID prompt = 0;
  EFI_STRING_ID help = 0;
  EFI_STRING_ID textTwo = 0;
  // Questions.
  EFI_QUESTION_ID questionId = 0;
  EFI_VARSTORE_ID varStoreId = 0;
  UINT16 offset = 0;
  UINT8 flags = 0;
  std::size_t width = 0;  // bytes of storage the value takes (0: none); texts: 2 * (max + 1)
  UINT8 typeFlags = 0;    // numeric and one-of size and display; checkbox flags; string flags
  UINT64 minimum = 0;
  UINT64 maximum = 0;
  UINT64 step = 0;
  std::vector<IfrOption> options;
  std::optional<UINT64> standardDefault;  // from a DEFAULT opcode of default store 0, an option or a flag
  // The default of the lowest other default store, for a question without
  // a standard one (a manufacturing default, say).
  std::optional<UINT64> otherDefault;
  UINT16 otherDefaultStore = 0xFFFF;
  EFI_STRING_ID defaultText = 0;  // a string question's default (a DEFAULT opcode of type string)
  UINT16 defaultTextStore = 0xFFFF;
  EFI_FORM_ID refForm = 0;
  std::vector<IfrCondition> conditions;  // outermost first
  bool IsQuestion() const { return questionId != 0; }
};

struct IfrForm {
  EFI_FORM_ID id = 0;
  EFI_STRING_ID title = 0;
  std::vector<IfrStatement> statements;
};

struct IfrVarStore {
  EFI_VARSTORE_ID id = 0;
  EFI_GUID guid{};
  UINT16 size = 0;
  std::u16string name;
};

struct IfrFormSet {
  EFI_GUID guid{};
  EFI_STRING_ID title = 0;
  EFI_STRING_ID help = 0;
  std::vector<EFI_GUID> classGuids;
  std::vector<UINT16> defaultStores;
  std::vector<IfrVarStore> stores;
  std::vector<IfrForm> forms;

  const IfrVarStore* Store(EFI_VARSTORE_ID id) const;
  const IfrForm* Form(EFI_FORM_ID id) const;
  const IfrStatement* Question(EFI_QUESTION_ID id) const;
};

// Every form set of one forms package (its 4-byte header included); false
// with a message on the first fault.
bool ParseFormsPackage(const UINT8* package, std::size_t size, std::vector<IfrFormSet>& out, std::string& error);

}  // namespace hosted
