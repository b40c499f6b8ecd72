/*
 * Turns the binary forms package of a setup driver into IfrFormSet records, or into one error
 * text. Parser makes a single pass over the length-prefixed opcodes: Run checks each opcode's
 * bounds, then Opcode acts on it, handing anything that appears on a form to Statement. A stack of
 * open scopes tells what each end opcode closes, and pointers to the current form set, form and
 * question say where new data goes. Order therefore matters: a varstore has to come before the
 * questions stored in it, and a condition before the statements it governs. Malformed input throws
 * a Fault, which ParseFormsPackage turns into its false result.
 */
#include "platform/hii/BrowserIfr.h"

#include <cstdio>
#include <cstring>

#include "platform/hii/HiiBytes.h"

namespace hosted {
namespace {

// Thrown at the first malformed opcode and caught in ParseFormsPackage, so the parsing methods
// need no error returns. The message becomes the caller's error text.
struct Fault {
  std::string message;
};

std::string At(std::size_t offset) {
  char text[48];
  std::snprintf(text, sizeof text, "at byte %zu", offset);
  return text;
}

std::string Hex(unsigned v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// An opcode not listed here ends the condition being collected. A new operator also needs its
// stack effect in CheckCondition and, if it has operands, a length in MinimumLength.
bool IsExpression(UINT8 op) {
  switch (op) {
    case IFR_EQ_ID_VAL_OP:
    case IFR_EQ_ID_ID_OP:
    case IFR_EQ_ID_VAL_LIST_OP:
    case IFR_AND_OP:
    case IFR_OR_OP:
    case IFR_NOT_OP:
    case IFR_TRUE_OP:
    case IFR_FALSE_OP:
      return true;
    default:
      return false;
  }
}

// The shortest length each opcode the browser reads may have.
std::size_t MinimumLength(UINT8 op) {
  // Run checks these before dispatch, so Opcode and Statement can read the fixed fields without
  // testing bounds. A ref, for instance, has its target form in bytes 13 and 14, hence 15. Parts
  // of variable size (limits, option values, class GUIDs, value lists) are checked where they are
  // read.
  switch (op) {
    case EFI_IFR_FORM_SET_OP:
      return 23;
    case EFI_IFR_FORM_OP:
      return 6;
    case EFI_IFR_FORM_MAP_OP:
      return 4;
    case EFI_IFR_SUBTITLE_OP:
      return 7;
    case EFI_IFR_TEXT_OP:
      return 8;
    case EFI_IFR_CHECKBOX_OP:
      return 14;
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ONE_OF_OP:
      return 14;  // plus the size's limits, checked after
    case EFI_IFR_STRING_OP:
      return 16;
    case EFI_IFR_PASSWORD_OP:
      return 17;
    case EFI_IFR_ACTION_OP:
      return 13;
    case EFI_IFR_REF_OP:
      return 15;
    case EFI_IFR_ONE_OF_OPTION_OP:
      return 6;
    case EFI_IFR_VARSTORE_OP:
      return 23;
    case EFI_IFR_DEFAULTSTORE_OP:
      return 6;
    case EFI_IFR_DEFAULT_OP:
      return 5;
    case EFI_IFR_GUID_OP:
      return 18;
    case IFR_EQ_ID_VAL_OP:
      return 6;
    case IFR_EQ_ID_ID_OP:
      return 6;
    case IFR_EQ_ID_VAL_LIST_OP:
      return 6;
    default:
      return 2;
  }
}

// Little-endian read of n bytes, n at most 8: the bytes 34 12 with n = 2 give 0x1234. Each byte is
// widened before the shift, since shifting a 32-bit int by 32 or more is undefined.
UINT64 ReadLeN(const UINT8* p, unsigned n) {
  UINT64 v = 0;
  for (unsigned i = 0; i < n; ++i) v |= UINT64(p[i]) << (8 * i);
  return v;
}

// What an end opcode has to undo. Other covers scopes that carry no parser state but still need
// their end matched.
enum class ScopeKind { FormSet, Form, Condition, Question, Other };

// One opened scope not yet closed; the offset is kept for the message when the package ends first.
struct Scope {
  ScopeKind kind;
  std::size_t offset;
};

// Holds the state of one pass over one package. The bytes are borrowed and must outlive Run; what
// goes into the results is copied out of them.
class Parser {
 public:
  Parser(const UINT8* p, std::size_t size) : p_(p), size_(size) {}

  void Run(std::vector<IfrFormSet>& out) {
    if (size_ < 4) throw Fault{"the forms package is shorter than its header"};
    // The header packs the length into the low 24 bits and the package type into the top byte: 24
    // 00 00 02 is a forms package of 0x24 = 36 bytes. A package of just the header parses to no
    // form sets.
    const UINT32 length = ReadLe32(p_) & 0x00FFFFFF;
    if (length != size_)
      throw Fault{"the forms package header gives " + std::to_string(length) + " bytes, not " + std::to_string(size_)};
    if (p_[3] != 0x02) throw Fault{"not a forms package"};
    std::size_t at = 4;
    while (at < size_) {
      if (size_ - at < 2) throw Fault{"truncated opcode header " + At(at)};
      const UINT8 op = p_[at];
      // The second byte holds the length in its low seven bits and the scope flag in the top one:
      // 0x8E is 14 bytes and opens a scope. The length includes this two-byte header, so refusing
      // values below 2 also keeps the loop advancing.
      const std::size_t len = p_[at + 1] & 0x7F;
      const bool scope = (p_[at + 1] & 0x80) != 0;
      if (len < 2) throw Fault{"opcode " + Hex(op) + " " + At(at) + " has a length below 2"};
      if (len > size_ - at) throw Fault{"opcode " + Hex(op) + " " + At(at) + " runs past the end of the package"};
      if (len < MinimumLength(op))
        throw Fault{"opcode " + Hex(op) + " " + At(at) + " is truncated (" + std::to_string(len) + " bytes)"};
      Opcode(op, p_ + at, len, scope, at, out);
      at += len;
    }
    // This also catches a condition still being collected at the end, because its opener had to
    // open a scope.
    if (!scopes_.empty()) throw Fault{"the scope opened " + At(scopes_.back().offset) + " never closes"};
  }

 private:
  // Handles one opcode in three steps: settle a condition being collected, close a scope on an end
  // opcode, or act on the opcode and then push the scope it opens. The caller has checked that len
  // bytes are readable at o and that len reaches MinimumLength.
  void Opcode(UINT8 op, const UINT8* o, std::size_t len, bool scope, std::size_t at, std::vector<IfrFormSet>& out) {
    // Expression opcodes right after a condition opener make its condition.
    if (collecting_ != nullptr) {
      if (IsExpression(op)) {
        IfrExprOp e;
        e.opcode = op;
        if (op == IFR_EQ_ID_VAL_OP) {
          e.question = ReadLe16(o + 2);
          e.values.push_back(ReadLe16(o + 4));
        } else if (op == IFR_EQ_ID_ID_OP) {
          e.question = ReadLe16(o + 2);
          e.other = ReadLe16(o + 4);
        } else if (op == IFR_EQ_ID_VAL_LIST_OP) {
          e.question = ReadLe16(o + 2);
          const std::size_t count = ReadLe16(o + 4);
          // With the length capped at 127 bytes, a list holds at most (127 - 6) / 2 = 60 values.
          if (6 + 2 * count > len) throw Fault{"value list " + At(at) + " runs past its opcode"};
          for (std::size_t i = 0; i < count; ++i) e.values.push_back(ReadLe16(o + 6 + 2 * i));
        }
        if (scope) throw Fault{"expression opcode " + At(at) + " opens a scope"};
        collecting_->expression.push_back(std::move(e));
        return;
      }
      // The first opcode that is not an expression completes the condition. The pointer is dropped
      // before the switch below can push a nested condition, which may reallocate conditions_ and
      // leave it dangling.
      CheckCondition(*collecting_, conditionOffset_);
      collecting_ = nullptr;
    } else if (IsExpression(op)) {
      throw Fault{"expression opcode " + Hex(op) + " " + At(at) + " outside a condition"};
    }

    if (op == EFI_IFR_END_OP) {
      if (scopes_.empty()) throw Fault{"end " + At(at) + " closes no scope"};
      const Scope s = scopes_.back();
      scopes_.pop_back();
      // Each Condition scope pushed exactly one entry, so popping here keeps the two stacks in
      // step. Statements already parsed hold their own copies.
      if (s.kind == ScopeKind::Condition) conditions_.pop_back();
      if (s.kind == ScopeKind::Form) form_ = nullptr;
      if (s.kind == ScopeKind::FormSet) formSet_ = nullptr;
      if (s.kind == ScopeKind::Question) question_ = nullptr;
      return;
    }

    ScopeKind kind = ScopeKind::Other;
    switch (op) {
      case EFI_IFR_FORM_SET_OP: {
        // Refusing nesting also protects formSet_: out grows only while no form set is open, so
        // the pointer into it is not invalidated. The checks for forms and statements do the same
        // for form_ and question_.
        if (formSet_ != nullptr) throw Fault{"form set " + At(at) + " inside a form set"};
        if (!scope) throw Fault{"form set " + At(at) + " opens no scope"};
        out.emplace_back();
        formSet_ = &out.back();
        std::memcpy(&formSet_->guid, o + 2, sizeof(EFI_GUID));
        formSet_->title = ReadLe16(o + 18);
        formSet_->help = ReadLe16(o + 20);
        // The low two bits count the class GUIDs that follow, 0 to 3. Two of them need 23 + 32 =
        // 55 bytes.
        const std::size_t classes = o[22] & 0x03;
        if (23 + 16 * classes > len) throw Fault{"form set " + At(at) + " is shorter than its class GUIDs"};
        for (std::size_t i = 0; i < classes; ++i) {
          EFI_GUID g;
          std::memcpy(&g, o + 23 + 16 * i, sizeof g);
          formSet_->classGuids.push_back(g);
        }
        kind = ScopeKind::FormSet;
        break;
      }
      case EFI_IFR_VARSTORE_OP: {
        NeedFormSet("varstore", at);
        IfrVarStore v;
        std::memcpy(&v.guid, o + 2, sizeof(EFI_GUID));
        v.id = ReadLe16(o + 18);
        v.size = ReadLe16(o + 20);
        std::size_t i = 22;
        // The name is one byte a character and is widened here. Reaching len means no NUL was
        // found inside the opcode.
        for (; i < len && o[i] != 0; ++i) v.name.push_back(char16_t(o[i]));
        if (i == len) throw Fault{"varstore " + At(at) + " has a name without its NUL"};
        if (v.id == 0 || formSet_->Store(v.id) != nullptr)
          throw Fault{"varstore " + At(at) + " has id " + std::to_string(v.id) + ", which is 0 or taken"};
        formSet_->stores.push_back(std::move(v));
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP:
        NeedFormSet("default store", at);
        formSet_->defaultStores.push_back(ReadLe16(o + 4));
        break;
      case EFI_IFR_FORM_OP:
      case EFI_IFR_FORM_MAP_OP: {
        NeedFormSet("form", at);
        if (form_ != nullptr) throw Fault{"form " + At(at) + " inside a form"};
        if (!scope) throw Fault{"form " + At(at) + " opens no scope"};
        const EFI_FORM_ID id = ReadLe16(o + 2);
        if (formSet_->Form(id) != nullptr) throw Fault{"form " + std::to_string(id) + " " + At(at) + " appears twice"};
        formSet_->forms.emplace_back();
        form_ = &formSet_->forms.back();
        form_->id = id;
        // A form map is only required to have four bytes, enough for its id, so no title is read
        // from it.
        form_->title = op == EFI_IFR_FORM_OP ? ReadLe16(o + 4) : 0;
        kind = ScopeKind::Form;
        break;
      }
      case EFI_IFR_SUPPRESS_IF_OP:
      case EFI_IFR_GRAY_OUT_IF_OP:
        if (!scope) throw Fault{"condition " + At(at) + " opens no scope"};
        conditions_.push_back(IfrCondition{op == EFI_IFR_GRAY_OUT_IF_OP, {}});
        collecting_ = &conditions_.back();
        conditionOffset_ = at;
        kind = ScopeKind::Condition;
        break;
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP:
      case EFI_IFR_ACTION_OP:
      case EFI_IFR_REF_OP:
        Statement(op, o, len, at);
        kind = ScopeKind::Question;
        break;
      case EFI_IFR_ONE_OF_OPTION_OP: {
        if (question_ == nullptr || question_->opcode != EFI_IFR_ONE_OF_OP)
          throw Fault{"option " + At(at) + " outside a one-of"};
        IfrOption option;
        option.text = ReadLe16(o + 2);
        option.flags = o[4];
        // An option's value is as wide as its one-of, which question_ still points to because the
        // option lies in that question's scope.
        const std::size_t width = question_->width;
        if (6 + width > len) throw Fault{"option " + At(at) + " is shorter than its value"};
        option.value = ReadLeN(o + 6, unsigned(width));
        // A flagged option supplies the standard default only while none is set; a later default
        // opcode for store 0 replaces it.
        if ((option.flags & IFR_OPTION_DEFAULT) != 0 && !question_->standardDefault)
          question_->standardDefault = option.value;
        question_->options.push_back(option);
        break;
      }
      case EFI_IFR_DEFAULT_OP: {
        if (question_ == nullptr) throw Fault{"default " + At(at) + " outside a question"};
        const UINT16 store = ReadLe16(o + 2);
        const UINT8 type = o[4];
        // Value sizes indexed by type 0 to 4, so larger types must be turned away before the
        // lookup.
        static const unsigned sizes[] = {1, 2, 4, 8, 1};
        if (type == EFI_IFR_TYPE_STRING) {
          if (7 > len) throw Fault{"default " + At(at) + " is shorter than its value"};
          // The text default of the lowest store id wins, and among equal ids the last one.
          if (store <= question_->defaultTextStore) {
            question_->defaultText = ReadLe16(o + 5);
            question_->defaultTextStore = store;
          }
          break;
        }
        if (type > 4) break;  // a default of a kind the browser does not apply
        if (5 + sizes[type] > len) throw Fault{"default " + At(at) + " is shorter than its value"};
        if (store == 0) {
          question_->standardDefault = ReadLeN(o + 5, sizes[type]);
        } else if (store < question_->otherDefaultStore) {
          question_->otherDefault = ReadLeN(o + 5, sizes[type]);
          question_->otherDefaultStore = store;
        }
        break;
      }
      default:
        break;  // extension opcodes (labels, class markers) and others: nothing to show
    }
    // Pushed for unknown opcodes too; otherwise their end would close the wrong scope.
    if (scope) scopes_.push_back(Scope{kind, at});
    // A question's own scope holds its options and defaults; without one it
    // stands alone.
    if (kind == ScopeKind::Question && !scope) question_ = nullptr;
  }

  void NeedFormSet(const char* what, std::size_t at) {
    if (formSet_ == nullptr) throw Fault{std::string(what) + " " + At(at) + " outside a form set"};
  }

  // Builds a statement from its opcode, checks it and appends it to the open form. An open form
  // implies an open form set, since scopes nest, so formSet_ can be used here. The statement then
  // becomes question_, ready for options and defaults.
  void Statement(UINT8 op, const UINT8* o, std::size_t len, std::size_t at) {
    if (form_ == nullptr) throw Fault{"statement " + Hex(op) + " " + At(at) + " outside a form"};
    if (question_ != nullptr) throw Fault{"statement " + Hex(op) + " " + At(at) + " inside a question"};
    IfrStatement s;
    s.opcode = op;
    s.packageOffset = at;
    s.prompt = ReadLe16(o + 2);
    s.help = ReadLe16(o + 4);
    // Conditions still open, outermost first, including those opened around the whole form. They
    // are copied because conditions_ loses them when their scopes end.
    for (const IfrCondition& c : conditions_) s.conditions.push_back(c);
    if (op == EFI_IFR_SUBTITLE_OP) {
      // no further fields the browser uses
    } else if (op == EFI_IFR_TEXT_OP) {
      s.textTwo = ReadLe16(o + 6);
    } else {
      s.questionId = ReadLe16(o + 6);
      s.varStoreId = ReadLe16(o + 8);
      s.offset = ReadLe16(o + 10);
      s.flags = o[12];
      if (s.questionId == 0) throw Fault{"question " + At(at) + " has id 0"};
      switch (op) {
        case EFI_IFR_CHECKBOX_OP:
          s.width = 1;
          s.typeFlags = o[13];
          if ((s.typeFlags & EFI_IFR_CHECKBOX_DEFAULT) != 0) s.standardDefault = 1;
          if ((s.typeFlags & EFI_IFR_CHECKBOX_DEFAULT_MFG) != 0) {
            s.otherDefault = 1;
            s.otherDefaultStore = 1;
          }
          break;
        case EFI_IFR_NUMERIC_OP:
        case EFI_IFR_ONE_OF_OP: {
          s.typeFlags = o[13];
          // The size bits are an exponent: 0 to 3 give 1, 2, 4 or 8 bytes. For width 2 the minimum
          // is at byte 14, the maximum at 16 and the step at 18, so 20 bytes are needed.
          s.width = std::size_t(1) << (s.typeFlags & IFR_NUMERIC_SIZE_MASK);
          if (14 + 3u * s.width > len)
            throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " is shorter than its limits"};
          const auto w = unsigned(s.width);
          s.minimum = ReadLeN(o + 14, w);
          s.maximum = ReadLeN(o + 14 + w, w);
          s.step = ReadLeN(o + 14 + 2 * w, w);
          break;
        }
        case EFI_IFR_STRING_OP:
          s.minimum = o[13];
          s.maximum = o[14];
          s.typeFlags = o[15];
          break;
        case EFI_IFR_PASSWORD_OP:
          s.minimum = ReadLe16(o + 13);
          s.maximum = ReadLe16(o + 15);
          break;
        case EFI_IFR_REF_OP:
          s.refForm = ReadLe16(o + 13);
          break;
        default:
          break;
      }
      // Ids must be unique across the form set, not just the form. The new statement is not in the
      // list yet, so it cannot match itself.
      if (formSet_->Question(s.questionId) != nullptr || QuestionInForm(s.questionId))
        throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " appears twice"};
      CheckStorage(s, at);
    }
    form_->statements.push_back(std::move(s));
    question_ = &form_->statements.back();
  }

  bool QuestionInForm(EFI_QUESTION_ID id) const {
    for (const IfrStatement& s : form_->statements)
      if (s.questionId == id) return true;
    return false;
  }

  // Texts take two bytes a character and their NUL; the rest their width.
  void CheckStorage(IfrStatement& s, std::size_t at) {
    std::size_t bytes = s.width;
    if (s.opcode == EFI_IFR_STRING_OP || s.opcode == EFI_IFR_PASSWORD_OP) {
      if (s.maximum == 0) throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " has room for no text"};
      if (s.minimum > s.maximum) throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " has min above max"};
      bytes = 2 * (std::size_t(s.maximum) + 1);
      s.width = bytes;
    }
    if (s.opcode == EFI_IFR_ACTION_OP || s.opcode == EFI_IFR_REF_OP) {
      if (s.varStoreId == 0) return;
      bytes = 0;  // a ref or action may name storage it does not use
    }
    if (s.varStoreId == 0) {
      if (bytes != 0) throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " has no storage"};
      return;
    }
    const IfrVarStore* store = formSet_->Store(s.varStoreId);
    if (store == nullptr)
      throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " names varstore " + std::to_string(s.varStoreId) +
                  ", which is not declared before it"};
    // A value may end exactly at the store's end: 2 bytes at offset 6 fit an 8-byte store, at
    // offset 7 they do not.
    if (std::size_t(s.offset) + bytes > store->size)
      throw Fault{"question " + Hex(s.questionId) + " " + At(at) + " at offset " + std::to_string(s.offset) + " with " +
                  std::to_string(bytes) + " bytes runs past the " + std::to_string(store->size) + "-byte varstore " +
                  std::to_string(store->id)};
  }

  // A condition must leave exactly one value: the browser evaluates it.
  static void CheckCondition(const IfrCondition& c, std::size_t at) {
    int depth = 0;
    for (const IfrExprOp& e : c.expression) {
      switch (e.opcode) {
        case IFR_AND_OP:
        case IFR_OR_OP:
          if (depth < 2) throw Fault{"the condition " + At(at) + " is malformed"};
          --depth;
          break;
        case IFR_NOT_OP:
          if (depth < 1) throw Fault{"the condition " + At(at) + " is malformed"};
          break;
        default:
          ++depth;
      }
    }
    if (depth != 1) throw Fault{"the condition " + At(at) + " is malformed or empty"};
  }

  const UINT8* p_;
  std::size_t size_;
  std::vector<Scope> scopes_;
  // The conditions open at this point, innermost last.
  std::vector<IfrCondition> conditions_;
  // Points into conditions_ from a condition's opener until the first opcode that is not an
  // expression; null otherwise.
  IfrCondition* collecting_ = nullptr;
  std::size_t conditionOffset_ = 0;
  IfrFormSet* formSet_ = nullptr;
  IfrForm* form_ = nullptr;
  // The statement whose scope is open, null between statements. Texts and subtitles with a scope
  // count too.
  IfrStatement* question_ = nullptr;
};

}  // namespace

// Linear search; the pointer leads into the stores vector and lasts only until that changes. Null
// means no such id, which the parser relies on to detect duplicates. Form and Question work the
// same way.
const IfrVarStore* IfrFormSet::Store(EFI_VARSTORE_ID id) const {
  for (const IfrVarStore& s : stores)
    if (s.id == id) return &s;
  return nullptr;
}

const IfrForm* IfrFormSet::Form(EFI_FORM_ID id) const {
  for (const IfrForm& f : forms)
    if (f.id == id) return &f;
  return nullptr;
}

// Searches the statements of all forms, since a question id is unique in the form set.
const IfrStatement* IfrFormSet::Question(EFI_QUESTION_ID id) const {
  for (const IfrForm& f : forms)
    for (const IfrStatement& s : f.statements)
      if (s.questionId == id) return &s;
  return nullptr;
}

// The package must be readable for size bytes. On failure out is empty, never half filled, and
// error is set; on success error keeps its old content. Other exceptions, such as running out of
// memory, pass through to the caller.
bool ParseFormsPackage(const UINT8* package, std::size_t size, std::vector<IfrFormSet>& out, std::string& error) {
  out.clear();
  try {
    Parser p(package, size);
    p.Run(out);
    return true;
  } catch (const Fault& f) {
    out.clear();
    error = f.message;
    return false;
  }
}

}  // namespace hosted
