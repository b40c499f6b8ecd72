/*
 * Compiles a line-based form description into a UEFI HII forms package (IFR opcodes) and a string
 * package, and prints both as C++ byte arrays. Compile hands the text to a Compiler, whose Run
 * gives ids to the declared strings, then passes the tokens of one line after another to a method
 * that checks them and appends opcodes to ifr_. Text turns a quoted or declared text into a string
 * id; scopes_ tracks what the end lines must close. References to forms and questions are checked
 * after the last line, since they may point forward. Errors are thrown as Fault.
 */
#include "tools/ifrgen/IfrGen.h"

#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace ifrgen {
namespace {

using Bytes = std::vector<std::uint8_t>;

// IFR opcodes and flags written here (the browser reads the same numbers).
enum : std::uint8_t {
  kForm = 0x01,
  kSubtitle = 0x02,
  kText = 0x03,
  kOneOf = 0x05,
  kCheckbox = 0x06,
  kNumeric = 0x07,
  kPassword = 0x08,
  kOption = 0x09,
  kSuppressIf = 0x0A,
  kAction = 0x0C,
  kFormSet = 0x0E,
  kRef = 0x0F,
  kEqIdVal = 0x12,
  kAnd = 0x15,
  kOr = 0x16,
  kNot = 0x17,
  kGrayOutIf = 0x19,
  kString = 0x1C,
  kVarStore = 0x24,
  kEnd = 0x29,
  kTrue = 0x46,
  kFalse = 0x47,
  kDefault = 0x5B,
  kDefaultStore = 0x5C,
  kGuid = 0x5F,
};
// Appended to the form set opcode when the description says class=platform-setup.
constexpr std::uint8_t kPlatformSetupClass[16] = {0x71, 0x99, 0x03, 0x93, 0x45, 0x85, 0x04, 0x4b,
                                                  0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e};
// Starts the vendor opcodes that carry a label, class code or subclass code; the byte after it (0,
// 3 or 4) tells them apart.
constexpr std::uint8_t kExtensionGuid[16] = {0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41,
                                             0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce};

// Carries just the message. Run's catch adds the file, line_, form set and current form, so those
// have to be up to date before a check can throw.
struct Fault {
  std::string message;
};

// A word, a key=value pair or a text. quoted tells an empty text from a missing value, and the
// text "$X" from a reference to string X.
struct Token {
  std::string key;  // empty for a bare word or text
  std::string value;
  bool quoted = false;
};

// Splits on blanks, with # starting a comment where a token could begin; inside a word or text it
// is an ordinary character. The line id=5 prompt="A b" gives two tokens: key id with value 5, and
// key prompt with the quoted value A b.
std::vector<Token> Tokenize(const std::string& line) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  auto readText = [&](std::string& out) {
    ++at;  // the opening quote
    for (;;) {
      if (at >= line.size()) throw Fault{"text without its closing quote"};
      char c = line[at++];
      if (c == '"') return;
      if (c == '\\') {
        if (at >= line.size()) throw Fault{"text without its closing quote"};
        char e = line[at++];
        if (e == 'n')
          c = '\n';
        else if (e == '"' || e == '\\')
          c = e;
        else
          throw Fault{std::string("unknown escape \\") + e};
      }
      out.push_back(c);
    }
  };
  while (at < line.size()) {
    if (line[at] == ' ' || line[at] == '\t' || line[at] == '\r') {
      ++at;
      continue;
    }
    if (line[at] == '#') break;
    Token t;
    if (line[at] == '"') {
      readText(t.value);
      t.quoted = true;
    } else {
      std::string word;
      while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '"' && line[at] != '\r')
        word.push_back(line[at++]);
      const std::size_t eq = word.find('=');
      // A lone != holds a = at index 1 and would be split without the exception. Comparisons need
      // blanks around them: q5==3 becomes key q5 with value =3, which Condition refuses.
      if (eq != std::string::npos && eq > 0 && word != "==" && word != "!=") {
        t.key = word.substr(0, eq);
        t.value = word.substr(eq + 1);
        if (t.value.empty() && at < line.size() && line[at] == '"') {
          readText(t.value);
          t.quoted = true;
        }
      } else {
        t.value = word;
      }
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// Reads decimal, or hexadecimal after 0x, and rejects signs, blanks and an empty text. A bare 0x
// is too short to count as hexadecimal and fails at the x.
std::uint64_t Number(const std::string& text, std::uint64_t max, const std::string& what) {
  if (text.empty()) throw Fault{what + " has no value"};
  std::uint64_t v = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      throw Fault{what + " is not a number: " + text};
    const std::uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, so v cannot wrap round. With decimal v = 1844674407370955161 a
    // next digit of 5 still fits UINT64_MAX, while 6 makes the limit one smaller and fails.
    if (v > (UINT64_MAX - std::uint64_t(d)) / base) throw Fault{what + " is out of range: " + text};
    v = v * base + std::uint64_t(d);
  }
  if (v > max) throw Fault{what + " is out of range: " + text};
  return v;
}

Bytes ParseGuid(const std::string& text) {
  // 8-4-4-4-12 hexadecimal digits; the first three fields are little-endian.
  static const int groups[] = {8, 4, 4, 4, 12};
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (int g : groups) {
    if (text.size() < at + std::size_t(g)) throw Fault{"malformed GUID: " + text};
    parts.push_back(text.substr(at, std::size_t(g)));
    at += std::size_t(g);
    if (g != 12) {
      if (at >= text.size() || text[at] != '-') throw Fault{"malformed GUID: " + text};
      ++at;
    }
  }
  if (at != text.size()) throw Fault{"malformed GUID: " + text};
  Bytes b;
  auto little = [&](const std::string& hex, int bytes) {
    // Number doubles as the check of the digits. A first field of 01020304 comes out as 04 03 02
    // 01, while the last two fields below keep the order in which they are written.
    const std::uint64_t v = Number("0x" + hex, UINT64_MAX, "GUID " + text);
    for (int i = 0; i < bytes; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  little(parts[0], 4);
  little(parts[1], 2);
  little(parts[2], 2);
  const std::string tail = parts[3] + parts[4];
  for (std::size_t i = 0; i < 16; i += 2) b.push_back(std::uint8_t(Number("0x" + tail.substr(i, 2), 255, "GUID")));
  return b;
}

// Converts UTF-8 to single 16-bit units; nothing becomes a surrogate pair, so a four-byte lead is
// refused. The bytes E2 82 AC build up as 0x02, 0x82 and then 0x20AC.
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else
      throw Fault{"text holds a character outside the 16-bit range or bad UTF-8"};
    if (i + n > s.size()) throw Fault{"text holds bad UTF-8"};
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) throw Fault{"text holds bad UTF-8"};
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A NUL would end the text early in the string package, where texts are NUL-terminated.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) throw Fault{"text holds a NUL or a surrogate"};
    out.push_back(char16_t(cp));
    i += n;
  }
  return out;
}

void Put16(Bytes& b, std::uint64_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void PutN(Bytes& b, std::uint64_t v, unsigned size) {
  for (unsigned i = 0; i < size; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void PutLe32At(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// "string NAME "text"" declares a string; "string id=..." is a question.
bool IsStringDeclaration(const std::vector<Token>& t) {
  // The second token decides: a bare name makes the line a declaration, a key such as id= makes it
  // a question.
  return t.size() >= 2 && t[0].key.empty() && !t[0].quoted && t[0].value == "string" && t[1].key.empty() &&
         !t[1].quoted;
}

// An open block that an end line must close. The line is where it began, for the message when the
// end is missing. The form set is not kept here.
struct Scope {
  std::string kind;  // "form", "oneof", "suppressif", "grayoutif", "question"
  int line;
};

struct VarStore {
  std::uint16_t size;
};

struct PendingRef {
  std::uint16_t form;
  int line;
};

// Holds the state of one compilation. Ids, scopes and ifr_ accumulate and are not reset, so Run is
// good for one call.
class Compiler {
 public:
  Compiler(const std::string& fileName) : file_(fileName) {}

  // Makes three passes: the name, the declared strings, then the lines themselves. Returns false
  // with error set at the first fault they meet. The packages are built after the checks have
  // passed, while stringIds is filled during the second pass, so after false out is not to be
  // used.
  bool Run(const std::string& text, FormPackages& out, std::string& error) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      lines.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    try {
      // The form set's name first, for messages about lines before it.
      for (const std::string& l : lines) {
        std::vector<Token> t;
        try {
          t = Tokenize(l);
        } catch (const Fault&) {
          continue;
        }
        if (t.size() >= 2 && t[0].key.empty() && t[0].value == "formset" && t[1].key.empty()) {
          name_ = t[1].value;
          break;
        }
      }
      // Declared strings next, so their ids do not depend on where the
      // quoted texts happen to be used.
      for (std::size_t i = 0; i < lines.size(); ++i) {
        line_ = int(i + 1);
        std::vector<Token> t;
        try {
          t = Tokenize(lines[i]);
        } catch (const Fault&) {
          continue;  // reported by the second pass, with the form set named
        }
        if (!IsStringDeclaration(t)) continue;
        if (t.size() != 3 || !t[2].quoted) throw Fault{"string wants a name and a quoted text"};
        if (declared_.count(t[1].value)) throw Fault{"string " + t[1].value + " is declared twice"};
        texts_.push_back(Utf16(t[2].value));
        // texts_ has already grown, so the first declared string gets 1 + 1 = 2; id 1 belongs to
        // the language name. Declared texts stay out of interned_, so the same words quoted
        // elsewhere get an id of their own.
        declared_[t[1].value] = std::uint16_t(texts_.size() + 1);
        out.stringIds.emplace_back(t[1].value, std::uint16_t(texts_.size() + 1));
      }
      for (std::size_t i = 0; i < lines.size(); ++i) {
        line_ = int(i + 1);
        Line(Tokenize(lines[i]));
      }
      line_ = int(lines.size());
      if (!sawFormSet_) throw Fault{"no formset line"};
      if (!scopes_.empty()) {
        line_ = scopes_.back().line;
        throw Fault{scopes_.back().kind + " is never closed with end"};
      }
      if (language_.empty()) throw Fault{"no language line"};
      for (const PendingRef& r : refs_) {
        if (!forms_.count(r.form)) {
          line_ = r.line;
          throw Fault{"goto names form " + std::to_string(r.form) + ", which does not exist"};
        }
      }
      for (const auto& [q, line] : conditionRefs_) {
        if (!questions_.count(q)) {
          line_ = line;
          throw Fault{"condition names question " + std::to_string(q) + ", which does not exist"};
        }
      }
      if (forms_.empty()) throw Fault{"the form set has no form"};
      // Closes the form set, whose scope no end line can close.
      ifr_.push_back(kEnd);
      ifr_.push_back(2);
    } catch (const Fault& f) {
      error = file_ + ":" + std::to_string(line_) + ": form set " + (name_.empty() ? "(unnamed)" : name_) +
              (form_ ? ", form " + std::to_string(*form_) : "") + ": " + f.message;
      return false;
    }
    out.name = name_;
    out.forms = Package(0x02, ifr_);
    out.strings = StringPackage();
    return true;
  }

 private:
  // Forms package and string package bytes, behind their length prefix.
  Bytes Package(std::uint8_t type, const Bytes& body) {
    // The layout is 4 bytes of total length counting themselves, the 4-byte package header with a
    // 24-bit length and the type in the top byte, then the body. A forms body of 100 bytes gives
    // 108 in the prefix and 0x02000068 (length 104) in the header.
    Bytes b(8, 0);
    b.insert(b.end(), body.begin(), body.end());
    if (b.size() - 4 > 0xFFFFFF) throw Fault{"package too large"};
    PutLe32At(b, 0, std::uint32_t(b.size()));
    PutLe32At(b, 4, std::uint32_t(b.size() - 4) | (std::uint32_t(type) << 24));
    return b;
  }

  Bytes StringPackage() {
    Bytes body;
    // 46 is the 4-byte package header, the two 4-byte values below, the 32 zero bytes and the
    // 2-byte name id; the language code and its NUL follow. For en-US that makes 52. The package
    // header is counted here although Package adds it later.
    const std::uint32_t hdrSize = std::uint32_t(46 + language_.size() + 1);
    PutN(body, hdrSize, 4);
    PutN(body, hdrSize, 4);  // string blocks right after the header
    body.resize(body.size() + 32, 0);
    Put16(body, 1);  // the language name is string 1
    body.insert(body.end(), language_.begin(), language_.end());
    body.push_back(0);
    // Blocks carry no ids: the position decides, so the language name goes first and texts_ must
    // keep the order in which ids were given.
    std::vector<std::u16string> all = {languageName_};
    all.insert(all.end(), texts_.begin(), texts_.end());
    for (const std::u16string& s : all) {
      body.push_back(0x14);  // UCS-2 string block
      for (char16_t c : s) Put16(body, c);
      Put16(body, 0);
    }
    body.push_back(0x00);  // end block
    return Package(0x04, body);
  }

  // noreturn lets callers leave a variable unset on the failing path, as Question does with the
  // size code.
  [[noreturn]] void Fail(const std::string& m) { throw Fault{m}; }

  // Returns the string id for a token, either of a declared string ($NAME) or of a quoted text.
  // Equal quoted texts share one id through interned_; new ones are numbered in order of first
  // use, so moving calls of Text changes the ids in the output.
  std::uint16_t Text(const Token& t, const std::string& what) {
    if (!t.quoted) {
      if (!t.value.empty() && t.value[0] == '$') {
        auto it = declared_.find(t.value.substr(1));
        if (it == declared_.end()) Fail(what + " names undeclared string " + t.value);
        return it->second;
      }
      Fail(what + " wants a quoted text or a $STRING");
    }
    std::u16string s = Utf16(t.value);
    auto it = interned_.find(s);
    if (it != interned_.end()) return it->second;
    texts_.push_back(s);
    if (texts_.size() + 1 > 0xFFFF) Fail("too many strings");
    const auto id = std::uint16_t(texts_.size() + 1);
    interned_[s] = id;
    return id;
  }

  // The key=value attributes of tokens[first...]; bare words as flags.
  struct Attributes {
    std::map<std::string, Token> named;
    std::vector<Token> bare;
    // Names that were asked for through Get. NoLeftovers reports the rest, which is how a misspelt
    // attribute is found.
    std::set<std::string> used;
    const Token* Get(const std::string& k) {
      auto it = named.find(k);
      if (it == named.end()) return nullptr;
      used.insert(k);
      return &it->second;
    }
  };
  Attributes Attrs(const std::vector<Token>& t, std::size_t first) {
    Attributes a;
    for (std::size_t i = first; i < t.size(); ++i) {
      if (t[i].key.empty()) {
        a.bare.push_back(t[i]);
      } else {
        if (a.named.count(t[i].key)) Fail("attribute " + t[i].key + " is given twice");
        a.named[t[i].key] = t[i];
      }
    }
    return a;
  }
  // To be called after the last Get or NumberAttr of a line; called earlier it would refuse
  // attributes that are still to be read.
  void NoLeftovers(Attributes& a, const std::string& what, std::size_t bareAllowed = 0) {
    for (const auto& [k, v] : a.named)
      if (!a.used.count(k)) Fail(what + " has no attribute " + k);
    if (a.bare.size() > bareAllowed)
      Fail(what + " does not take " +
           (a.bare[bareAllowed].quoted ? "\"" + a.bare[bareAllowed].value + "\"" : a.bare[bareAllowed].value));
  }
  const Token& Need(Attributes& a, const std::string& k, const std::string& what) {
    const Token* t = a.Get(k);
    if (t == nullptr) Fail(what + " needs " + k + "=");
    return *t;
  }
  // A missing attribute takes the fallback if there is one and is an error otherwise; the fallback
  // is not compared with max.
  std::uint64_t NumberAttr(Attributes& a, const std::string& k, std::uint64_t max, const std::string& what,
                           std::optional<std::uint64_t> fallback = std::nullopt) {
    const Token* t = a.Get(k);
    if (t == nullptr) {
      if (fallback) return *fallback;
      Fail(what + " needs " + k + "=");
    }
    return Number(t->value, max, what + " " + k);
  }

  // Appends one opcode: number, length byte, fields. The length includes the two leading bytes and
  // has seven bits, as the top bit marks an opcode that opens a scope. A form with its 4 field
  // bytes and a scope gets 6 | 0x80 = 0x86.
  void Op(std::uint8_t opcode, const Bytes& fields, bool scope) {
    const std::size_t length = fields.size() + 2;
    if (length > 0x7F) Fail("opcode of " + std::to_string(length) + " bytes, longer than 127");
    ifr_.push_back(opcode);
    ifr_.push_back(std::uint8_t(length | (scope ? 0x80 : 0)));
    ifr_.insert(ifr_.end(), fields.begin(), fields.end());
  }

  void NeedForm(const std::string& what) {
    if (!form_) Fail(what + " outside a form");
  }

  void Line(const std::vector<Token>& t) {
    if (t.empty()) return;
    if (!t[0].key.empty() || t[0].quoted) Fail("a line starts with a keyword");
    const std::string& k = t[0].value;
    // Ahead of the formset test, so strings may be declared before the formset line.
    if (IsStringDeclaration(t)) return;  // taken in the first pass
    if (k == "formset") return FormSet(t);
    if (!sawFormSet_) Fail("the formset line comes first");
    if (k == "language") return Language(t);
    if (k == "classcode" || k == "subclasscode") return ClassCode(t, k == "classcode" ? 3 : 4);
    if (k == "defaultstore") return DefaultStore(t);
    if (k == "varstore") return VarStoreLine(t);
    if (k == "form") return Form(t);
    if (k == "end") return End(t);
    if (k == "subtitle") return Subtitle(t);
    if (k == "text") return TextLine(t);
    if (k == "label") return Label(t);
    if (k == "suppressif" || k == "grayoutif") return Condition(t, k);
    if (k == "option") return Option(t);
    if (k == "checkbox" || k == "numeric" || k == "string" || k == "password" || k == "oneof" || k == "action" ||
        k == "goto")
      return Question(t, k);
    Fail("unknown keyword " + k);
  }

  void FormSet(const std::vector<Token>& t) {
    if (sawFormSet_) Fail("a second formset line");
    sawFormSet_ = true;
    if (t.size() < 2 || !t[1].key.empty() || t[1].quoted) Fail("formset wants a name");
    name_ = t[1].value;
    // The name becomes part of the array names in the generated code.
    for (char c : name_)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
        Fail("form set name " + name_ + " is not an identifier");
    Attributes a = Attrs(t, 2);
    guid_ = ParseGuid(Need(a, "guid", "formset").value);
    const std::uint16_t title = Text(Need(a, "title", "formset"), "formset title");
    const std::uint16_t help = Text(Need(a, "help", "formset"), "formset help");
    bool platformSetup = false;
    if (const Token* c = a.Get("class")) {
      if (c->value != "platform-setup") Fail("unknown class " + c->value);
      platformSetup = true;
    }
    NoLeftovers(a, "formset");
    Bytes f = guid_;
    Put16(f, title);
    Put16(f, help);
    f.push_back(platformSetup ? 1 : 0);
    if (platformSetup) f.insert(f.end(), kPlatformSetupClass, kPlatformSetupClass + 16);
    // This scope is not pushed on scopes_, so a stray end is refused instead of closing the form
    // set; Run writes the closing opcode.
    Op(kFormSet, f, true);
  }

  void Language(const std::vector<Token>& t) {
    if (!language_.empty()) Fail("a second language line");
    if (t.size() != 3 || t[1].quoted || !t[2].quoted) Fail("language wants a code and a quoted name");
    language_ = t[1].value;
    // The code is copied byte by byte into the string package, so it is held to plain ASCII
    // characters.
    for (char c : language_)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        Fail("language code " + language_ + " is malformed");
    languageName_ = Utf16(t[2].value);
  }

  void ClassCode(const std::vector<Token>& t, std::uint8_t ext) {
    if (form_) Fail(t[0].value + " inside a form");
    if (t.size() != 2) Fail(t[0].value + " wants one number");
    Bytes f(kExtensionGuid, kExtensionGuid + 16);
    f.push_back(ext);
    Put16(f, Number(t[1].value, 0xFFFF, t[0].value));
    Op(kGuid, f, false);
  }

  void DefaultStore(const std::vector<Token>& t) {
    if (form_) Fail("defaultstore inside a form");
    if (t.size() < 2 || !t[1].key.empty()) Fail("defaultstore wants an id");
    const auto id = std::uint16_t(Number(t[1].value, 0xFFFF, "defaultstore id"));
    Attributes a = Attrs(t, 2);
    // The name may be left out, yet the opcode needs a string id, so an empty quoted text is used
    // then.
    Token empty;
    empty.quoted = true;
    const Token* n = a.Get("name");
    const std::uint16_t name = Text(n ? *n : empty, "defaultstore name");
    NoLeftovers(a, "defaultstore");
    if (!defaultStores_.insert(id).second) Fail("defaultstore " + std::to_string(id) + " is declared twice");
    Bytes f;
    Put16(f, name);
    Put16(f, id);
    Op(kDefaultStore, f, false);
  }

  void VarStoreLine(const std::vector<Token>& t) {
    if (form_) Fail("varstore inside a form");
    if (t.size() < 3 || !t[1].key.empty() || !t[2].key.empty() || t[2].quoted) Fail("varstore wants an id and a name");
    const auto id = std::uint16_t(Number(t[1].value, 0xFFFF, "varstore id"));
    if (id == 0) Fail("varstore id 0 is reserved for questions without storage");
    const std::string name = t[2].value;
    Attributes a = Attrs(t, 3);
    const auto size = std::uint16_t(NumberAttr(a, "size", 0xFFFF, "varstore"));
    if (size == 0) Fail("varstore size 0");
    // Without guid= the store takes the form set's GUID, which is known by now because the formset
    // line must come first.
    Bytes guid = guid_;
    if (const Token* g = a.Get("guid")) guid = ParseGuid(g->value);
    NoLeftovers(a, "varstore");
    if (stores_.count(id)) Fail("varstore " + std::to_string(id) + " is declared twice");
    stores_[id] = VarStore{size};
    Bytes f = guid;
    Put16(f, id);
    Put16(f, size);
    // The name goes in as bytes with a closing NUL. With 22 bytes before it and the 127-byte limit
    // in Op, 104 characters fit.
    f.insert(f.end(), name.begin(), name.end());
    f.push_back(0);
    Op(kVarStore, f, false);
  }

  void Form(const std::vector<Token>& t) {
    if (form_) Fail("form inside a form");
    if (t.size() < 2 || !t[1].key.empty()) Fail("form wants an id");
    const auto id = std::uint16_t(Number(t[1].value, 0xFFFF, "form id"));
    if (id == 0) Fail("form id 0");
    if (!forms_.insert(id).second) Fail("form " + std::to_string(id) + " is declared twice");
    // Set before the attributes are read, so faults in this line already name the form.
    form_ = id;
    Attributes a = Attrs(t, 2);
    const std::uint16_t title = Text(Need(a, "title", "form"), "form title");
    NoLeftovers(a, "form");
    Bytes f;
    Put16(f, id);
    Put16(f, title);
    Op(kForm, f, true);
    scopes_.push_back({"form", line_});
  }

  void End(const std::vector<Token>& t) {
    if (t.size() != 1) Fail("end takes nothing");
    if (scopes_.empty()) Fail("end without a form, one-of or condition open");
    if (scopes_.back().kind == "oneof" && !optionSeen_) Fail("one-of without an option");
    // Scopes close innermost first, so when the form is reached its conditions are closed already,
    // and statements are refused until the next form.
    if (scopes_.back().kind == "form") form_.reset();
    scopes_.pop_back();
    Op(kEnd, {}, false);
  }

  void Subtitle(const std::vector<Token>& t) {
    NeedForm("subtitle");
    InStatementScope("subtitle");
    if (t.size() != 2 || !(t[1].key.empty() || t[1].key == "text")) Fail("subtitle wants one text");
    // A subtitle is not selected, so its help is never shown: its own text
    // serves, and the form gets no string it did not ask for.
    const std::uint16_t text = Text(t[1], "subtitle");
    Bytes f;
    Put16(f, text);
    Put16(f, text);
    f.push_back(0);
    Op(kSubtitle, f, false);
  }

  // For optional texts left out: the token is quoted, so Text accepts and interns it, and they
  // share one string.
  Token EmptyText() {
    Token e;
    e.quoted = true;
    return e;
  }

  void TextLine(const std::vector<Token>& t) {
    NeedForm("text");
    InStatementScope("text");
    Attributes a = Attrs(t, 1);
    Bytes f;
    Put16(f, Text(Need(a, "prompt", "text"), "text prompt"));
    const Token* h = a.Get("help");
    Put16(f, Text(h ? *h : EmptyText(), "text help"));
    const Token* two = a.Get("text2");
    Put16(f, Text(two ? *two : EmptyText(), "text text2"));
    NoLeftovers(a, "text");
    Op(kText, f, false);
  }

  void Label(const std::vector<Token>& t) {
    NeedForm("label");
    InStatementScope("label");
    if (t.size() != 2) Fail("label wants one number");
    Bytes f(kExtensionGuid, kExtensionGuid + 16);
    f.push_back(0);
    Put16(f, Number(t[1].value, 0xFFFF, "label"));
    Op(kGuid, f, false);
  }

  // Conditions are tested here too, so options cannot be wrapped in suppressif or grayoutif.
  void InStatementScope(const std::string& what) {
    if (!scopes_.empty() && scopes_.back().kind == "oneof") Fail(what + " inside a one-of (only options go there)");
  }

  // Conditions: or of ands of (not)* terms; a term is true, false,
  // qID == N, qID != N or a parenthesised condition. Written in postfix.
  void Condition(const std::vector<Token>& t, const std::string& kind) {
    NeedForm(kind);
    InStatementScope(kind);
    std::vector<std::string> words;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i].quoted || !t[i].key.empty()) Fail(kind + " condition holds " + t[i].key + "=" + t[i].value);
      // The word ((q1 becomes (, ( and q1, while 3)) becomes 3, ) and ). Closing ones are counted
      // from the end and added after the middle part to keep the order.
      std::string w = t[i].value;
      // Parentheses may touch the words next to them.
      std::size_t s = 0;
      while (s < w.size() && w[s] == '(') words.push_back("("), ++s;
      std::size_t e = w.size();
      int close = 0;
      while (e > s && w[e - 1] == ')') --e, ++close;
      if (e > s) words.push_back(w.substr(s, e - s));
      for (int c = 0; c < close; ++c) words.push_back(")");
    }
    if (words.empty()) Fail(kind + " needs a condition");
    Bytes expr;
    std::size_t at = 0;
    OrExpr(words, at, expr);
    // OrExpr stops at a word it cannot use; what is left, such as a surplus ), is an error.
    if (at != words.size()) Fail(kind + " condition: unexpected " + words[at]);
    // The opcode opens the scope, the expression follows directly, and the statements up to the
    // matching end come after it.
    Op(kind == "suppressif" ? kSuppressIf : kGrayOutIf, {}, true);
    ifr_.insert(ifr_.end(), expr.begin(), expr.end());
    scopes_.push_back({kind, line_});
  }
  // or binds loosest, then and, then not. Operands come before their operator, so q1 == 2 or not
  // q3 == 4 is written as EqIdVal(1, 2), EqIdVal(3, 4), Not, Or. These bytes bypass Op, hence the
  // length of 2 written by hand.
  void OrExpr(const std::vector<std::string>& w, std::size_t& at, Bytes& out) {
    AndExpr(w, at, out);
    while (at < w.size() && w[at] == "or") {
      ++at;
      AndExpr(w, at, out);
      out.insert(out.end(), {kOr, 2});
    }
  }
  void AndExpr(const std::vector<std::string>& w, std::size_t& at, Bytes& out) {
    NotExpr(w, at, out);
    while (at < w.size() && w[at] == "and") {
      ++at;
      NotExpr(w, at, out);
      out.insert(out.end(), {kAnd, 2});
    }
  }
  // Takes one term and leaves at just behind it. A repeated not recurses, so not not true gives
  // True, Not, Not; a parenthesis starts again at OrExpr.
  void NotExpr(const std::vector<std::string>& w, std::size_t& at, Bytes& out) {
    if (at >= w.size()) Fail("condition ends too early");
    if (w[at] == "not") {
      ++at;
      NotExpr(w, at, out);
      out.insert(out.end(), {kNot, 2});
      return;
    }
    if (w[at] == "(") {
      ++at;
      OrExpr(w, at, out);
      if (at >= w.size() || w[at] != ")") Fail("condition: ( without )");
      ++at;
      return;
    }
    if (w[at] == "true" || w[at] == "false") {
      out.insert(out.end(), {w[at] == "true" ? kTrue : kFalse, 2});
      ++at;
      return;
    }
    if (w[at].size() < 2 || w[at][0] != 'q') Fail("condition: expected qID, true, false, not or (, got " + w[at]);
    const auto q = std::uint16_t(Number(w[at].substr(1), 0xFFFF, "condition question"));
    ++at;
    if (at + 1 >= w.size() || (w[at] != "==" && w[at] != "!=")) Fail("condition: qID wants == N or != N");
    const bool negate = w[at] == "!=";
    const auto v = std::uint16_t(Number(w[at + 1], 0xFFFF, "condition value"));
    at += 2;
    conditionRefs_.push_back({q, line_});
    // Length 6 is the two leading bytes plus question id and value at 2 bytes each, which is why
    // both are limited to 0xFFFF. For != a Not follows.
    out.insert(out.end(), {kEqIdVal, 6});
    Put16(out, q);
    Put16(out, v);
    if (negate) out.insert(out.end(), {kNot, 2});
  }

  // Splits at | and combines the bits: callback|readonly gives 0x04 | 0x01 = 0x05. An empty part
  // between two bars is refused as an unknown flag.
  std::uint8_t QuestionFlags(Attributes& a) {
    const Token* f = a.Get("flags");
    if (f == nullptr) return 0;
    std::uint8_t flags = 0;
    std::string rest = f->value;
    while (!rest.empty()) {
      const std::size_t bar = rest.find('|');
      const std::string w = rest.substr(0, bar);
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
      if (w == "callback")
        flags |= 0x04;
      else if (w == "readonly")
        flags |= 0x01;
      else if (w == "reset")
        flags |= 0x10;
      else if (w == "reconnect")
        flags |= 0x40;
      else
        Fail("unknown question flag " + w);
    }
    return flags;
  }

  // Handles the statements that have a question id. The common fields (prompt, help, id, store,
  // offset, flags) come first, then those of the kind. width gathers how many bytes of the
  // variable store the value takes, to be checked against the store's size before the opcode is
  // written.
  void Question(const std::vector<Token>& t, const std::string& k) {
    NeedForm(k);
    InStatementScope(k);
    Attributes a = Attrs(t, 1);
    const auto id = std::uint16_t(NumberAttr(a, "id", 0xFFFF, k));
    if (id == 0) Fail(k + " id 0");
    // Ids are unique over the whole form set, not per form, since a condition names a question by
    // its id alone.
    if (!questions_.insert(id).second) Fail("question " + std::to_string(id) + " is declared twice");
    const std::uint16_t prompt = Text(Need(a, "prompt", k), k + " prompt");
    const Token* h = a.Get("help");
    const std::uint16_t help = Text(h ? *h : EmptyText(), k + " help");
    const std::uint8_t flags = QuestionFlags(a);
    const bool stored = k != "action" && k != "goto";
    // action and goto keep no value; they have store 0, the id that VarStoreLine refuses.
    std::uint16_t store = 0, offset = 0;
    if (stored) {
      if (stores_.empty()) Fail(k + " with no varstore declared");
      // store= may be left out when exactly one varstore has been declared so far.
      store = std::uint16_t(
          NumberAttr(a, "store", 0xFFFF, k,
                     stores_.size() == 1 ? std::optional<std::uint64_t>(stores_.begin()->first) : std::nullopt));
      if (!stores_.count(store)) Fail(k + " names varstore " + std::to_string(store) + ", which is not declared");
      offset = std::uint16_t(NumberAttr(a, "offset", 0xFFFF, k));
    }
    Bytes f;
    Put16(f, prompt);
    Put16(f, help);
    Put16(f, id);
    Put16(f, store);
    Put16(f, offset);
    f.push_back(flags);
    std::uint64_t width = 0;
    std::optional<std::pair<std::uint64_t, unsigned>> numericDefault;
    bool scope = false;
    std::uint8_t opcode = 0;
    if (k == "checkbox") {
      opcode = kCheckbox;
      width = 1;
      const std::uint64_t d = NumberAttr(a, "default", 1, k, 0);
      f.push_back(d ? 0x01 : 0x00);
    } else if (k == "numeric" || k == "oneof") {
      opcode = k == "numeric" ? kNumeric : kOneOf;
      const std::uint64_t size = NumberAttr(a, "size", 8, k);
      unsigned code;
      if (size == 1)
        code = 0;
      else if (size == 2)
        code = 1;
      else if (size == 4)
        code = 2;
      else if (size == 8)
        code = 3;
      else
        Fail(k + " size must be 1, 2, 4 or 8");
      width = size;
      // The largest value for the size, for instance 65535 for 2 bytes. Size 8 is separate because
      // shifting a 64-bit value by 64 is undefined.
      const std::uint64_t top = size == 8 ? UINT64_MAX : (std::uint64_t(1) << (8 * size)) - 1;
      std::uint8_t display = 0x10;
      std::uint64_t min = 0, max = top, step = 0;
      if (k == "numeric") {
        if (const Token* d = a.Get("display")) {
          if (d->value == "dec")
            display = 0x10;
          else if (d->value == "hex")
            display = 0x20;
          else if (d->value == "signed")
            display = 0x00;
          else
            Fail("numeric display must be dec, hex or signed");
        }
        min = NumberAttr(a, "min", top, k);
        max = NumberAttr(a, "max", top, k);
        step = NumberAttr(a, "step", top, k, 0);
        if (min > max) Fail("numeric min " + std::to_string(min) + " is above max " + std::to_string(max));
        if (a.named.count("default")) {
          const std::uint64_t d = NumberAttr(a, "default", top, k);
          if (d < min || d > max) Fail("numeric default outside min and max");
          numericDefault = {d, unsigned(size)};
          // The default is an opcode inside the numeric, so the numeric must open a scope. It is
          // closed further down in this method; the description has no end line for it.
          scope = true;
        }
      } else {
        oneOfSize_ = unsigned(size);
        optionSeen_ = false;
        scope = true;
      }
      f.push_back(std::uint8_t(code | (k == "numeric" ? display : 0)));
      PutN(f, min, unsigned(size));
      PutN(f, max, unsigned(size));
      PutN(f, step, unsigned(size));
    } else if (k == "string") {
      opcode = kString;
      const std::uint64_t min = NumberAttr(a, "min", 255, k);
      const std::uint64_t max = NumberAttr(a, "max", 255, k);
      if (min > max) Fail("string min " + std::to_string(min) + " is above max " + std::to_string(max));
      if (max == 0) Fail("string max 0 leaves no room for text");
      // Two bytes a character plus the closing NUL: max=20 takes 42 bytes, so at offset 60 the
      // varstore needs at least 102.
      width = 2 * (max + 1);
      f.push_back(std::uint8_t(min));
      f.push_back(std::uint8_t(max));
      f.push_back(0);
    } else if (k == "password") {
      opcode = kPassword;
      const std::uint64_t min = NumberAttr(a, "min", 0xFFFF, k);
      const std::uint64_t max = NumberAttr(a, "max", 0xFFFF, k);
      if (min > max) Fail("password min " + std::to_string(min) + " is above max " + std::to_string(max));
      if (max == 0) Fail("password max 0 leaves no room for text");
      width = 2 * (max + 1);
      Put16(f, min);
      Put16(f, max);
    } else if (k == "action") {
      opcode = kAction;
      Put16(f, 0);  // no question configuration string
    } else {        // goto
      opcode = kRef;
      const auto target = std::uint16_t(NumberAttr(a, "form", 0xFFFF, k));
      refs_.push_back({target, line_});
      Put16(f, target);
    }
    NoLeftovers(a, k);
    // Added in 64 bits, because offset and width together can exceed 16 bits and would wrap.
    if (stored && std::uint64_t(offset) + width > stores_[store].size)
      Fail(k + " " + std::to_string(id) + " at offset " + std::to_string(offset) + " with " + std::to_string(width) +
           " bytes runs past the " + std::to_string(stores_[store].size) + "-byte varstore " + std::to_string(store));
    Op(opcode, f, scope);
    if (numericDefault) {
      Bytes d;
      Put16(d, 0);  // the standard default store
      // Indexed by size in bytes: 1, 2, 4 and 8 give type 0, 1, 2 and 3. The zeros between are not
      // reached, as the size was checked above.
      static const std::uint8_t types[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
      d.push_back(types[numericDefault->second]);
      PutN(d, numericDefault->first, numericDefault->second);
      Op(kDefault, d, false);
      Op(kEnd, {}, false);
    }
    if (k == "oneof") scopes_.push_back({"oneof", line_});
  }

  // One oneOfSize_ and one optionSeen_ are enough for this, because InStatementScope keeps a
  // one-of out of another.
  void Option(const std::vector<Token>& t) {
    if (scopes_.empty() || scopes_.back().kind != "oneof") Fail("option outside a one-of");
    if (t.size() < 3 || t.size() > 4) Fail("option wants a text, a value and perhaps default");
    const std::uint16_t text = Text(t[1], "option text");
    const std::uint64_t top = oneOfSize_ == 8 ? UINT64_MAX : (std::uint64_t(1) << (8 * oneOfSize_)) - 1;
    const std::uint64_t value = Number(t[2].value, top, "option value");
    std::uint8_t flags = 0;
    if (t.size() == 4) {
      if (t[3].value != "default" || t[3].quoted) Fail("option does not take " + t[3].value);
      flags = 0x10;
    }
    static const std::uint8_t types[] = {0, 0, 1, 0, 2, 0, 0, 0, 3};
    Bytes f;
    Put16(f, text);
    f.push_back(flags);
    f.push_back(types[oneOfSize_]);
    PutN(f, value, oneOfSize_);
    Op(kOption, f, false);
    optionSeen_ = true;
  }

  std::string file_;
  // One-based. The passes keep it at the line being read, the later checks at the one to blame.
  int line_ = 0;
  std::string name_;
  bool sawFormSet_ = false;
  Bytes guid_;
  std::string language_;
  std::u16string languageName_;
  std::vector<std::u16string> texts_;  // ids 2, 3, ...
  // By name, filled before the lines are compiled, so $NAME may come ahead of its declaration.
  std::map<std::string, std::uint16_t> declared_;
  std::map<std::u16string, std::uint16_t> interned_;
  std::map<std::uint16_t, VarStore> stores_;
  std::set<std::uint16_t> defaultStores_;
  std::set<std::uint16_t> forms_;
  std::set<std::uint16_t> questions_;
  std::vector<PendingRef> refs_;
  std::vector<std::pair<std::uint16_t, int>> conditionRefs_;
  std::vector<Scope> scopes_;
  // Empty between forms. NeedForm tests it, and error messages take the form's number from it.
  std::optional<std::uint16_t> form_;
  unsigned oneOfSize_ = 1;
  bool optionSeen_ = false;
  Bytes ifr_;
};

// Sixteen bytes to a line, with a newline after the last byte even when the row is short. A cell
// takes 5 characters and a NUL.
std::string ByteTable(const Bytes& b) {
  std::string out;
  char cell[8];
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i % 16 == 0) out += "    ";
    std::snprintf(cell, sizeof cell, "0x%02x,", b[i]);
    out += cell;
    out += (i % 16 == 15 || i + 1 == b.size()) ? "\n" : " ";
  }
  return out;
}

}  // namespace

bool Compile(const std::string& text, const std::string& fileName, FormPackages& out, std::string& error) {
  Compiler c(fileName);
  return c.Run(text, out, error);
}

// Declared strings get a constant; quoted texts have ids but no names here. The array names must
// match those in GeneratedSource.
std::string GeneratedHeader(const FormPackages& p, const std::string& fileName) {
  std::string h = "// Generated by ifrgen from " + fileName + ": edit that file, not this one.\n";
  h += "#pragma once\n#include \"uefi/Base.h\"\n#include \"uefi/protocol/HiiString.h\"\n\n";
  h += "// Each package behind a 32-bit length that counts itself, for RegisterPackageList.\n";
  h += "extern const UINT8 " + p.name + "Strings[];\n";
  h += "extern const UINT8 " + p.name + "Forms[];\n";
  if (!p.stringIds.empty()) h += "\n";
  for (const auto& [name, id] : p.stringIds)
    h += "inline constexpr EFI_STRING_ID " + name + " = " + std::to_string(id) + ";\n";
  return h;
}

// headerName has to name the file made by GeneratedHeader: its extern declarations are what give
// these const arrays external linkage. alignas(4) suits the 32-bit length at the front.
std::string GeneratedSource(const FormPackages& p, const std::string& headerName) {
  std::string s = "// Generated by ifrgen: edit the form description, not this file.\n";
  s += "#include \"" + headerName + "\"\n\n";
  s += "alignas(4) constinit const UINT8 " + p.name + "Strings[] = {\n" + ByteTable(p.strings) + "};\n\n";
  s += "alignas(4) constinit const UINT8 " + p.name + "Forms[] = {\n" + ByteTable(p.forms) + "};\n";
  return s;
}

}  // namespace ifrgen
