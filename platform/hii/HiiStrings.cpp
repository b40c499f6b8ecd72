// The hosted HII string protocol and the string packages it works on.
//
// A string id, once handed out by NewString or present in any language of
// a list, is reserved in every language of that list: SetString may store
// a text under it for a language that has none yet, and GetString answers
// EFI_NOT_FOUND for a language that still has none.
#include <cstring>

#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"

namespace hosted {
namespace {

// The language tag starts at byte 46, after 4 bytes of package header, 4 of header size, 4 of
// string offset, 32 of language window and 2 of language name id.
constexpr std::size_t kStringHeaderFixed = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);

// Compares language tags ignoring ASCII case. Both must end together: "en" does not match "en-US",
// since the last test wants b's terminator right where a ends. b must not be null.
bool SameLanguage(const std::string& a, const CHAR8* b) {
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (y == '\0') return false;
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return b[i] == '\0';
}

// A bounded reader over one package; every read fails once past the end.
struct Cursor {
  const UINT8* data;
  std::size_t size;
  // Must not pass size: the reads compute size - at unsigned, which would wrap to a huge count.
  std::size_t at;
  bool ok = true;

  UINT8 U8() {
    // The comma expression clears ok and yields 0, so a caller can do several reads and test ok
    // once afterwards.
    if (!ok || size - at < 1) return ok = false, 0;
    return data[at++];
  }
  UINT16 U16() {
    if (!ok || size - at < 2) return ok = false, 0;
    UINT16 v = ReadLe16(data + at);
    at += 2;
    return v;
  }
  UINT32 U32() {
    if (!ok || size - at < 4) return ok = false, 0;
    UINT32 v = ReadLe32(data + at);
    at += 4;
    return v;
  }
  // Consumes the terminating zero unit. When the data ends first, ok is false and the partial text
  // comes back; AddPackage may store it, because it then drops the whole table.
  std::u16string Ucs2() {
    std::u16string s;
    while (ok) {
      UINT16 c = U16();
      if (!ok || c == 0) break;
      s.push_back(char16_t(c));
    }
    return s;
  }
  // Only the plain-text subset of SCSU: those bytes stand for themselves.
  std::u16string Scsu() {
    std::u16string s;
    while (ok) {
      UINT8 c = U8();
      if (!ok || c == 0) break;
      // A control byte other than tab, line feed and carriage return, or a byte from 0x80 up,
      // would need real SCSU decoding, so it fails the read.
      if (c >= 0x80 || (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D)) return ok = false, s;
      s.push_back(char16_t(c));
    }
    return s;
  }
};

}  // namespace

// Appends one package to the list; at least the 4 header bytes must be readable. Other types are
// kept as raw bytes. Strings are decoded into a StringTable and their Package holds only its
// index, so SerializeStrings has to rebuild the bytes.
EFI_STATUS Hii::AddPackage(const UINT8* bytes, UINT32 length, PackageList& out) {
  const UINT8 type = bytes[3];
  if (type != EFI_HII_PACKAGE_STRINGS) {
    out.packages.push_back(Package{type, std::vector<UINT8>(bytes, bytes + length), 0});
    return EFI_SUCCESS;
  }
  if (length < kStringHeaderFixed + 1) return EFI_INVALID_PARAMETER;
  const UINT32 hdrSize = ReadLe32(bytes + 4);
  const UINT32 infoOffset = ReadLe32(bytes + 8);
  // infoOffset may equal length: the first block read then fails and the package is refused. These
  // bounds also start the Cursor within its data.
  if (hdrSize < kStringHeaderFixed + 1 || hdrSize > length || infoOffset < hdrSize || infoOffset > length)
    return EFI_INVALID_PARAMETER;
  StringTable table;
  std::size_t i = kStringHeaderFixed;
  for (; i < hdrSize && bytes[i] != 0; ++i) table.language.push_back(char(bytes[i]));
  if (i == hdrSize || table.language.empty()) return EFI_INVALID_PARAMETER;
  for (std::size_t w = 0; w < 16; ++w) {
    UINT16 c = ReadLe16(bytes + 12 + 2 * w);
    if (c == 0) break;
    table.languageWindow.push_back(char16_t(c));
  }
  table.languageName = ReadLe16(bytes + 44);

  Cursor in{bytes, length, infoOffset};
  // The next id to assign, counted from 1, with its text at strings[id - 1]. It is wider than 16
  // bits so that it can stand at 0x10000 once id 0xFFFF is used.
  std::size_t id = 1;
  // Growing the table leaves skipped ids as empty entries: a text, a skip of 2 and another text
  // give ids 1 and 4, with 2 and 3 empty.
  auto put = [&](std::u16string text) {
    if (id > 0xFFFF) return false;
    if (table.strings.size() < id) table.strings.resize(id);
    table.strings[id - 1] = std::move(text);
    ++id;
    return true;
  };
  for (;;) {
    const UINT8 block = in.U8();
    if (!in.ok) return EFI_INVALID_PARAMETER;  // no end block
    bool stored = true;
    switch (block) {
      case EFI_HII_SIBT_END:
        // Leaves the switch and the loop at once.
        goto done;
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        (void)in.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_SCSU:
        stored = put(in.Scsu());
        break;
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        (void)in.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_SCSU:
        for (UINT16 n = in.U16(); in.ok && n > 0 && stored; --n) stored = put(in.Scsu());
        break;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
        (void)in.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
        stored = put(in.Ucs2());
        break;
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
        (void)in.U8();
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
        for (UINT16 n = in.U16(); in.ok && n > 0 && stored; --n) stored = put(in.Ucs2());
        break;
      case EFI_HII_SIBT_DUPLICATE: {
        const UINT16 of = in.U16();
        if (!in.ok || of == 0 || of >= id || !table.strings[of - 1]) return EFI_INVALID_PARAMETER;
        // The text is passed by value, so it is copied before put resizes the vector that holds
        // the source.
        stored = put(*table.strings[of - 1]);
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        id += in.U8();
        break;
      case EFI_HII_SIBT_SKIP2:
        id += in.U16();
        break;
      case EFI_HII_SIBT_EXT1:
      case EFI_HII_SIBT_EXT2:
      case EFI_HII_SIBT_EXT4: {
        // An extension block's length counts from its type byte, which has just been read, hence
        // one back.
        const std::size_t start = in.at - 1;
        (void)in.U8();
        const std::size_t blockLength =
            block == EFI_HII_SIBT_EXT1 ? in.U8() : block == EFI_HII_SIBT_EXT2 ? in.U16() : in.U32();
        // A length below the bytes already read would move the cursor backwards and could repeat
        // the block forever. For EXT1 the least is 3: type, second type and a one-byte length.
        if (!in.ok || blockLength < in.at - start || blockLength > length - start) return EFI_INVALID_PARAMETER;
        in.at = start + blockLength;
        break;
      }
      default:
        return EFI_INVALID_PARAMETER;
    }
    // An id of 0x10000 is still fine, as it means 0xFFFF was the last one taken; a skip beyond
    // that is refused.
    if (!in.ok || !stored || id > 0x10000) return EFI_INVALID_PARAMETER;
  }
done:
  // Skips at the end count too: two texts and a skip of 3 leave id at 6 and highestId at 5. The
  // list is first changed here, so a refused string package leaves it as it was.
  if (id - 1 > out.highestId) out.highestId = EFI_STRING_ID(id - 1);
  out.packages.push_back(Package{type, {}, out.tables.size()});
  out.tables.push_back(std::move(table));
  return EFI_SUCCESS;
}

// Writes every text as a single UCS-2 block, whatever block type it was read from, so the bytes
// may differ from those registered while the texts keep their ids.
std::vector<UINT8> Hii::SerializeStrings(const StringTable& table, EFI_STRING_ID) {
  const std::size_t hdrSize = kStringHeaderFixed + table.language.size() + 1;
  // The zero fill also supplies the language tag's terminator and the unused window entries.
  std::vector<UINT8> out(hdrSize, 0);
  WriteLe32(out.data() + 4, UINT32(hdrSize));
  WriteLe32(out.data() + 8, UINT32(hdrSize));
  for (std::size_t w = 0; w < table.languageWindow.size() && w < 16; ++w)
    WriteLe16(out.data() + 12 + 2 * w, UINT16(table.languageWindow[w]));
  WriteLe16(out.data() + 44, table.languageName);
  std::memcpy(out.data() + kStringHeaderFixed, table.language.data(), table.language.size());

  std::size_t skipped = 0;
  auto flushSkips = [&] {
    while (skipped > 0) {
      // One skip block covers at most 0xFFFF ids: a gap of 70000 would become 65535 and then 4465,
      // while a gap of 255 or less takes the one-byte form.
      const std::size_t n = skipped > 0xFFFF ? 0xFFFF : skipped;
      if (n <= 0xFF) {
        out.push_back(EFI_HII_SIBT_SKIP1);
        out.push_back(UINT8(n));
      } else {
        out.push_back(EFI_HII_SIBT_SKIP2);
        out.push_back(UINT8(n));
        out.push_back(UINT8(n >> 8));
      }
      skipped -= n;
    }
  };
  for (const auto& s : table.strings) {
    // An empty entry is a gap, unlike an empty text, which still gets a block of its own.
    if (!s) {
      ++skipped;
      continue;
    }
    flushSkips();
    out.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : *s) {
      out.push_back(UINT8(c));
      out.push_back(UINT8(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(EFI_HII_SIBT_END);
  // The header goes in last because it holds the total length.
  const EFI_HII_PACKAGE_HEADER h = HiiPackageHeader(UINT32(out.size()), EFI_HII_PACKAGE_STRINGS);
  std::memcpy(out.data(), h.LengthAndType, 4);
  return out;
}

// Returns the first match as a pointer into the list, so writing through it changes the list; null
// when the language has no table.
Hii::StringTable* Hii::TableFor(PackageList& list, const CHAR8* language) {
  for (StringTable& t : list.tables)
    if (SameLanguage(t.language, language)) return &t;
  return nullptr;
}

EFI_STATUS EFIAPI Hii::NewString(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                 EFI_STRING_ID* StringId, const CHAR8* Language, const CHAR16* LanguageName,
                                 const CHAR16* String, const EFI_FONT_INFO*) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("NewString", injected)) return injected;
  if (StringId == nullptr || Language == nullptr || String == nullptr || *Language == '\0')
    return EFI_INVALID_PARAMETER;
  // The struct keyword is needed because the parameter PackageList hides the type of that name.
  struct PackageList* list = self.Live(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  try {
    StringTable* table = TableFor(*list, Language);
    const std::size_t namesNeeded = table == nullptr && LanguageName != nullptr ? 1 : 0;
    // Checked before anything changes. With highestId at 0xFFFE one more text fits, but a new
    // language with a name needs two ids and is refused.
    if (std::size_t(list->highestId) + 1 + namesNeeded > 0xFFFF) return EFI_OUT_OF_RESOURCES;
    if (table == nullptr) {
      // A language the list has no package for gets a new string package.
      StringTable fresh;
      fresh.language = reinterpret_cast<const char*>(Language);
      list->tables.push_back(std::move(fresh));
      list->packages.push_back(Package{EFI_HII_PACKAGE_STRINGS, {}, list->tables.size() - 1});
      table = &list->tables.back();
      if (LanguageName != nullptr) {
        // The name takes an id before the text does: with highestId 3 it gets 4 and the text gets
        // 5.
        const EFI_STRING_ID nameId = ++list->highestId;
        table->strings.resize(nameId);
        table->strings[nameId - 1] = std::u16string(LanguageName);
        table->languageName = nameId;
      }
    }
    // Counting from the list's highest id, not this table's size, keeps the id unused in the other
    // languages as well.
    const EFI_STRING_ID id = EFI_STRING_ID(list->highestId + 1);
    table->strings.resize(id);
    table->strings[id - 1] = std::u16string(String);
    // Moved only once the text is stored, so a throw while storing it does not use up the id.
    list->highestId = id;
    *StringId = id;
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI Hii::GetString(const EFI_HII_STRING_PROTOCOL* This, const CHAR8* Language,
                                 EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId, EFI_STRING String,
                                 UINTN* StringSize, EFI_FONT_INFO** StringFontInfo) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("GetString", injected)) return injected;
  if (Language == nullptr || StringSize == nullptr) return EFI_INVALID_PARAMETER;
  if (String == nullptr && *StringSize != 0) return EFI_INVALID_PARAMETER;
  struct PackageList* list = self.Live(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  const StringTable* table = TableFor(*list, Language);
  if (table == nullptr) return EFI_INVALID_LANGUAGE;
  if (StringId == 0 || StringId > table->strings.size() || !table->strings[StringId - 1]) return EFI_NOT_FOUND;
  const std::u16string& text = *table->strings[StringId - 1];
  const UINTN needed = (text.size() + 1) * sizeof(CHAR16);
  // Sizes are in bytes with the terminator, so "World" needs 12. A null String came with size 0
  // and always stops here, before the copy.
  if (*StringSize < needed) {
    *StringSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, text.c_str(), needed);
  *StringSize = needed;
  if (StringFontInfo != nullptr) *StringFontInfo = nullptr;  // no font information is kept
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hii::SetString(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                 EFI_STRING_ID StringId, const CHAR8* Language, const CHAR16* String,
                                 const EFI_FONT_INFO*) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("SetString", injected)) return injected;
  if (Language == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  struct PackageList* list = self.Live(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  StringTable* table = TableFor(*list, Language);
  if (table == nullptr || StringId == 0 || StringId > list->highestId) return EFI_NOT_FOUND;
  try {
    // The language may have fewer entries than the list has ids; the ones between stay empty.
    if (table->strings.size() < StringId) table->strings.resize(StringId);
    table->strings[StringId - 1] = std::u16string(String);
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI Hii::GetLanguages(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                    CHAR8* Languages, UINTN* LanguagesSize) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("GetLanguages", injected)) return injected;
  if (LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Languages == nullptr && *LanguagesSize != 0) return EFI_INVALID_PARAMETER;
  const struct PackageList* list = self.Live(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  std::string all;
  // Goes through the packages, not the tables, so the tags come out in package order; p.table
  // means something only for string packages.
  for (const Package& p : list->packages) {
    if (p.type != EFI_HII_PACKAGE_STRINGS) continue;
    if (!all.empty()) all.push_back(';');
    all += list->tables[p.table].language;
  }
  // Needs at least 1 byte even with no languages, so a null buffer of size 0 does not reach the
  // copy.
  const UINTN needed = all.size() + 1;
  if (*LanguagesSize < needed) {
    *LanguagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, all.c_str(), needed);
  *LanguagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hii::GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL* This, EFI_HII_HANDLE PackageList,
                                             const CHAR8* PrimaryLanguage, CHAR8*, UINTN* SecondaryLanguagesSize) {
  Hii& self = Of(This);
  if (PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  struct PackageList* list = self.Live(PackageList);
  if (list == nullptr) return EFI_NOT_FOUND;
  // No package here names secondary languages.
  return TableFor(*list, PrimaryLanguage) == nullptr ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

}  // namespace hosted
