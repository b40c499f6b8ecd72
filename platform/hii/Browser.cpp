// The form browser's sessions: loading a form set and its storages, changes
// with the driver's callbacks around them, action requests, submission and
// the keys of a form. Drawing is in BrowserScreen.cpp.
#include "platform/hii/Browser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "platform/console/Console.h"
#include "platform/hii/BrowserText.h"
#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"
#include "uefi/DevicePath.h"

namespace hosted {
namespace {

// The one registered browser. SendFormService is a static function with no object of its own and
// finds the instance here; null means there is nobody to serve.
FormBrowser* gBrowser = nullptr;

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Assembles a little-endian number: bytes 34 12 with n = 2 give 0x1234. Bytes past the eighth are
// ignored, as they would not fit the result.
UINT64 ReadLeN(const UINT8* p, std::size_t n) {
  UINT64 v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= UINT64(p[i]) << (8 * i);
  return v;
}

// Copies the handle's device path, end node included. A node is a type byte, a subtype byte and a
// two-byte length that counts these four. The answer is empty when there is no path, when a length
// is malformed or when no end node turns up within 4096 nodes.
std::vector<UINT8> DevicePathOf(EFI_BOOT_SERVICES* bs, EFI_HANDLE handle) {
  VOID* dp = nullptr;
  if (handle == nullptr || EFI_ERROR(bs->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp))) return {};
  const auto* p = static_cast<const UINT8*>(dp);
  std::size_t at = 0;
  for (int nodes = 0; nodes < 4096; ++nodes) {
    const std::size_t length = ReadLe16(p + at + 2);
    // A length below 4 cannot cover the node's own header, and 0 would keep the loop on the same
    // node.
    if (length < 4) return {};
    const bool end = p[at] == 0x7F && p[at + 1] == 0xFF;
    at += length;
    if (end) return std::vector<UINT8>(p, p + at);
  }
  return {};
}

bool IsDecimal(CHAR16 c) { return c >= u'0' && c <= u'9'; }
bool IsHex(CHAR16 c) { return IsDecimal(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool IsPrintable(CHAR16) { return true; }

}  // namespace

// Registers this object and hooks SendFormService into the HII services. On a platform without HII
// it returns before either step, so gBrowser stays null and status_ is not set to success.
FormBrowser::FormBrowser(Platform& platform) : platform_(platform) {
  if (gBrowser != nullptr) {
    std::fprintf(stderr, "hosted platform: a second form browser was created\n");
    std::abort();
  }
  if (platform_.hii() == nullptr) return;
  gBrowser = this;
  platform_.hii()->SetSendForm(SendFormService);
  status_ = EFI_SUCCESS;
}

FormBrowser::~FormBrowser() {
  // Unhooks only what this object registered. Platform::Exists is asked first because platform_ is
  // a reference and must not be used once the platform is gone.
  if (gBrowser == this) {
    if (Platform::Exists() && platform_.hii() != nullptr) platform_.hii()->SetSendForm(nullptr);
    gBrowser = nullptr;
  }
}

// Entry point in the protocol's calling convention. It drops the protocol pointer and the screen
// descriptor, which are not used, and forwards the rest to the registered browser.
EFI_STATUS EFIAPI FormBrowser::SendFormService(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE* Handle,
                                               UINTN HandleCount, const EFI_GUID* FormSetGuid, EFI_FORM_ID FormId,
                                               const EFI_SCREEN_DESCRIPTOR*,
                                               EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (gBrowser == nullptr) return EFI_UNSUPPORTED;
  return gBrowser->SendForm(Handle, HandleCount, FormSetGuid, FormId, ActionRequest);
}

// Runs the first form set that fits, trying the handles in order, and returns when the user has
// left it. EFI_NOT_FOUND from RunFormSet means "try the next handle"; another status, success or
// error, ends the search. With two handles and the wanted form set in the second, the first is
// passed over silently.
EFI_STATUS FormBrowser::SendForm(EFI_HII_HANDLE* handles, UINTN handleCount, const EFI_GUID* formSetGuid,
                                 EFI_FORM_ID formId, EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  // Set before the checks, so the caller reads a defined value after an early error too.
  if (actionRequest != nullptr) *actionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (handles == nullptr || handleCount == 0) return EFI_INVALID_PARAMETER;
  if (session_ != nullptr) return EFI_ALREADY_STARTED;  // one form set at a time
  // ended_ sticks once the keys have run out. A new call starts afresh, except while
  // waitingInSetup_ is set.
  if (!waitingInSetup_) ended_ = false;
  try {
    for (UINTN i = 0; i < handleCount; ++i) {
      if (!platform_.hii()->IsPackageList(handles[i])) continue;
      EFI_STATUS status = RunFormSet(handles[i], formSetGuid, formId, actionRequest);
      if (status != EFI_NOT_FOUND) return status;
    }
  } catch (...) {
    // A C++ exception must not travel through the EFI caller, so it becomes a status here.
    // RunFormSet's local guard has already closed the session on the way out.
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_NOT_FOUND;
}

// ---------------------------------------------------------------- loading

bool FormBrowser::Load(Session& s, const EFI_GUID* formSetGuid) {
  Hii& hii = *platform_.hii();
  const std::vector<UINT8> list = hii.ExportBytes(s.hii);
  // The list header is 20 bytes, a GUID and a length, and the first package header takes 4 more;
  // less than 24 bytes holds no package.
  if (list.size() < 24) {
    lastError_ = "the package list is gone";
    return false;
  }
  bool found = false;
  std::size_t at = 20;
  while (at + 4 <= list.size()) {
    // A package header packs the length into the low 24 bits and the type into the top byte:
    // 0x02000120 is a package of type 2 and 0x120 bytes.
    const UINT32 length = ReadLe32(&list[at]) & 0x00FFFFFF;
    const UINT8 type = list[at + 3];
    // A length below 4 would not move the loop past the header, and one beyond the rest of the
    // list would read outside it. The walk stops there, and a form set found earlier still counts.
    if (length < 4 || length > list.size() - at) break;
    if (type == 0x02) {
      std::vector<IfrFormSet> sets;
      std::string error;
      if (!ParseFormsPackage(&list[at], length, sets, error)) {
        lastError_ = "malformed forms package: " + error;
        return false;
      }
      for (IfrFormSet& set : sets) {
        // The first match wins, and a null GUID matches the first form set there is. Later forms
        // packages are still parsed, so a malformed one fails the load even after a match.
        if (found || (formSetGuid != nullptr && !SameGuid(set.guid, *formSetGuid))) continue;
        s.set = std::move(set);
        found = true;
      }
    }
    at += length;
  }
  if (!found) {
    lastError_ = "no such form set in the package list";
    return false;
  }
  if (s.set.forms.empty()) {
    lastError_ = "the form set has no form";
    return false;
  }
  s.driverHandle = hii.DriverHandleOf(s.hii);
  s.devicePath = DevicePathOf(platform_.BootServices(), s.driverHandle);
  s.port = PortOfDevicePath(s.devicePath);
  VOID* access = nullptr;
  // A driver without this interface is no error: the form set is still shown, and CallDriver
  // answers EFI_UNSUPPORTED for its questions.
  if (s.driverHandle != nullptr && !EFI_ERROR(platform_.BootServices()->HandleProtocol(
                                       s.driverHandle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access)))
    s.access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
  // Strings in en-US when the list has it, else in its first language.
  EFI_HII_STRING_PROTOCOL* strings = hii.Strings();
  CHAR8 probe = 0;
  UINTN size = 0;
  s.language.clear();
  std::string languages;
  // The first call offers no room and is expected to fail with the needed size; another answer
  // leaves the language empty.
  if (strings->GetLanguages(strings, s.hii, &probe, &size) == EFI_BUFFER_TOO_SMALL) {
    languages.assign(size + 1, '\0');
    if (EFI_ERROR(strings->GetLanguages(strings, s.hii, reinterpret_cast<CHAR8*>(languages.data()), &size)))
      languages.clear();
  }
  if (!languages.empty()) {
    const std::string all(languages.c_str());
    s.language = all.substr(0, all.find(';'));
    // The semicolons around both sides make this a match of a whole entry: "fr-FR;en-US" matches,
    // while a longer tag that merely starts with en-US does not.
    if ((";" + all + ";").find(";en-US;") != std::string::npos) s.language = "en-US";
  }
  // The reference point for noticing later changes: RunFormSet and Activate compare the current
  // count with it and call Reparse when they differ.
  s.updates = hii.UpdateCount();
  return true;
}

// Reads the form set again after its package list changed. It loads into a separate session, so a
// failure leaves the old form set in place; on success the forms and the update count are taken
// over, while storages, saved copies and marks of changes stay. Pointers into the old s.set are
// dangling afterwards, which is why callers work on copies of a statement.
bool FormBrowser::Reparse(Session& s) {
  Session fresh;
  fresh.hii = s.hii;
  if (!Load(fresh, &s.set.guid)) return false;
  s.set = std::move(fresh.set);
  s.updates = fresh.updates;
  // A form that went away takes the user back to the first form.
  while (!s.forms.empty() && s.set.Form(s.forms.back()) == nullptr) s.forms.pop_back();
  // Load refuses a form set without forms, so front() exists and s.forms is not left empty.
  if (s.forms.empty()) s.forms.push_back(s.set.forms.front().id);
  return true;
}

std::u16string FormBrowser::String(const Session& s, EFI_STRING_ID id) const {
  // Id 0 means "no string". Failures below give an empty text as well, so callers need no error
  // path.
  if (id == 0) return u"";
  EFI_HII_STRING_PROTOCOL* strings = platform_.hii()->Strings();
  UINTN size = 0;
  CHAR16 probe = 0;
  EFI_STATUS status = strings->GetString(strings, s.language.c_str(), s.hii, id, &probe, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return u"";
  // One character more than asked for keeps a NUL behind the text. For a five-letter string size
  // is 12 bytes: 7 characters are allocated, and the resize below cuts them to 5.
  std::u16string text(size / sizeof(CHAR16) + 1, u'\0');
  if (EFI_ERROR(strings->GetString(strings, s.language.c_str(), s.hii, id, text.data(), &size, nullptr))) return u"";
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

// ---------------------------------------------------------------- storages

std::vector<UINT8> FormBrowser::StoreBytes(const Session&, const IfrVarStore& store) const {
  auto bytes = platform_.hii()->BrowserStorage(store.guid, store.name);
  std::vector<UINT8> out = bytes ? *bytes : std::vector<UINT8>();
  // A storage that is not open reads as zeros, and the result has the declared size in each case,
  // so offsets within the store can be indexed.
  out.resize(store.size, 0);
  return out;
}

// Replaces the whole block. To alter one question, read the block with StoreBytes, patch it and
// hand it back, as WriteNumber and WriteText do.
void FormBrowser::SetStoreBytes(Session&, const IfrVarStore& store, std::vector<UINT8> bytes) {
  bytes.resize(store.size, 0);
  platform_.hii()->OpenBrowserStorage(store.guid, store.name, std::move(bytes));
}

// Fills a browser-side copy of each store, by asking the driver for the whole block or else from
// the form's defaults. s.saved gets one entry per store in the same order as s.set.stores; Submit
// and Discard pair the two by index.
void FormBrowser::OpenStorages(Session& s) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = platform_.hii()->Routing();
  s.saved.clear();
  for (const IfrVarStore& store : s.set.stores) {
    std::vector<UINT8> block(store.size, 0);
    bool read = false;
    const std::u16string request =
        ConfigHeader(store.guid, store.name, s.devicePath) + u"&OFFSET=0&WIDTH=" + HexWidth(store.size);
    const CHAR16* progress = nullptr;
    EFI_STRING results = nullptr;
    // Without a device path the request could not name the driver's storage, so the driver is not
    // asked and the defaults are used.
    if (!s.devicePath.empty() && routing->ExtractConfig(routing, request.c_str(), &progress, &results) == EFI_SUCCESS &&
        results != nullptr) {
      std::size_t size = block.size(), at = 0;
      read = Hii::ConfigToBlockBytes(results, block.data(), size, at) == EFI_SUCCESS;
      (void)platform_.BootServices()->FreePool(results);
    }
    if (!read) {
      // A storage its driver will not give: the form's defaults, as a
      // firmware shows a storage it has never seen.
      std::fill(block.begin(), block.end(), 0);
    }
    // The storage has to be open before defaults are loaded, because WriteNumber reads and
    // replaces the open copy.
    platform_.hii()->OpenBrowserStorage(store.guid, store.name, block);
    if (!read) LoadDefaultsOf(s, store.id);
    // With defaults in use, the block that includes them becomes the baseline. Showing them is
    // therefore no change, and Submit sends nothing until a byte differs from them.
    s.saved.push_back(read ? block : StoreBytes(s, store));
  }
  s.storagesOpen = true;
}

void FormBrowser::CloseStorages(Session& s) {
  // The flag makes a second call harmless and skips sessions whose storages were not opened.
  if (!s.storagesOpen) return;
  for (const IfrVarStore& store : s.set.stores) platform_.hii()->CloseBrowserStorage(store.guid, store.name);
  s.storagesOpen = false;
}

// Sends each store that differs from its saved copy to the driver as one configuration string. A
// store that fails is reported and the loop goes on, so others may be saved although the result is
// an error; with several failures the last status is returned. With currentFormOnly, stores that
// the current form uses are sent whole, including changes made to them on other forms.
EFI_STATUS FormBrowser::Submit(Session& s, bool currentFormOnly) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = platform_.hii()->Routing();
  const IfrForm* form = s.set.Form(s.forms.back());
  EFI_STATUS result = EFI_SUCCESS;
  for (std::size_t i = 0; i < s.set.stores.size() && i < s.saved.size(); ++i) {
    const IfrVarStore& store = s.set.stores[i];
    if (currentFormOnly && form != nullptr) {
      bool used = false;
      for (const IfrStatement& st : form->statements) used = used || st.varStoreId == store.id;
      if (!used) continue;
    }
    const std::vector<UINT8> now = StoreBytes(s, store);
    // The user's changes to this store are saved (or were undone by hand).
    auto settled = [&] {
      // Clears the change marks of this store's questions, and those of questions that no longer
      // exist. erase returns the next iterator, so the loop must not advance again after it.
      for (auto q = s.changed.begin(); q != s.changed.end();) {
        const IfrStatement* st = s.set.Question(*q);
        q = st == nullptr || st->varStoreId == store.id ? s.changed.erase(q) : std::next(q);
      }
    };
    // A value changed and then set back leaves equal bytes: nothing is sent, but the marks still
    // have to go.
    if (now == s.saved[i]) {
      settled();
      continue;
    }
    std::u16string config;
    std::size_t progress = 0;
    EFI_STATUS status = Hii::BlockToConfigText(
        ConfigHeader(store.guid, store.name, s.devicePath) + u"&OFFSET=0&WIDTH=" + HexWidth(store.size), now.data(),
        now.size(), config, progress);
    const CHAR16* at = nullptr;
    if (!EFI_ERROR(status)) status = routing->RouteConfig(routing, config.c_str(), &at);
    // The saved copy and the marks stay as they were, so the next submit tries this store again.
    if (EFI_ERROR(status)) {
      result = status;
      Message({u"The changes could not be saved:", Widen(StatusText(status))});
      continue;
    }
    // Questions that need a reset or a reconnect once their change is kept.
    for (const IfrForm& f : s.set.forms)
      for (const IfrStatement& st : f.statements) {
        if (st.varStoreId != store.id || st.width == 0) continue;
        // Compares against the old baseline, so it has to run before s.saved[i] is replaced below;
        // afterwards no question would look changed and no reset or reconnect would be asked for.
        if (std::memcmp(&now[st.offset], &s.saved[i][st.offset], st.width) == 0) continue;
        if ((st.flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) resetRequired_ = true;
        if ((st.flags & EFI_IFR_FLAG_RECONNECT_REQUIRED) != 0) s.reconnect = true;
      }
    s.saved[i] = now;
    settled();
  }
  return result;
}

// Puts the stores back to their last saved bytes, on all forms and not just the current one. The
// driver is not called.
void FormBrowser::Discard(Session& s) {
  for (std::size_t i = 0; i < s.set.stores.size() && i < s.saved.size(); ++i)
    SetStoreBytes(s, s.set.stores[i], s.saved[i]);
  s.changed.clear();
}

// Writes the standard defaults given in the form itself, without asking the driver and without
// marking questions as changed. Text defaults and questions wider than 8 bytes are left alone.
void FormBrowser::LoadDefaultsOf(Session& s, EFI_VARSTORE_ID store) {
  for (const IfrForm& f : s.set.forms)
    for (const IfrStatement& st : f.statements)
      if (st.standardDefault && st.varStoreId == store && st.width <= 8) WriteNumber(s, st, *st.standardDefault);
}

// ---------------------------------------------------------------- values

UINT64 FormBrowser::NumberValue(const Session& s, const IfrStatement& st) const {
  const IfrVarStore* store = s.set.Store(st.varStoreId);
  // Also 0 for a question without a store or with a width that is no number, so the caller cannot
  // tell these from a stored 0.
  if (store == nullptr || st.width == 0 || st.width > 8) return 0;
  const std::vector<UINT8> bytes = StoreBytes(s, *store);
  return ReadLeN(&bytes[st.offset], st.width);
}

std::u16string FormBrowser::TextValue(const Session& s, const IfrStatement& st) const {
  const IfrVarStore* store = s.set.Store(st.varStoreId);
  if (store == nullptr) return u"";
  const std::vector<UINT8> bytes = StoreBytes(s, *store);
  std::u16string text;
  // Reads two-byte characters up to the NUL or the end of the field. The i + 1 bound keeps an odd
  // last byte from being read as half a character.
  for (std::size_t i = 0; i + 1 < st.width; i += 2) {
    const CHAR16 c = CHAR16(ReadLe16(&bytes[st.offset + i]));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// Stores the low st.width bytes, lowest first: 0x1234 in a one-byte question becomes 34. The rest
// of the block is written back as read, so neighbouring questions keep their values.
void FormBrowser::WriteNumber(Session& s, const IfrStatement& st, UINT64 value) {
  const IfrVarStore* store = s.set.Store(st.varStoreId);
  if (store == nullptr || st.width == 0 || st.width > 8) return;
  std::vector<UINT8> bytes = StoreBytes(s, *store);
  for (std::size_t i = 0; i < st.width; ++i) bytes[st.offset + i] = UINT8(value >> (8 * i));
  SetStoreBytes(s, *store, std::move(bytes));
}

// Text that does not fit is cut. A field of 8 bytes takes 3 characters, since 2 * i + 2 < 8 holds
// for i up to 2, and the fourth place remains the terminator.
void FormBrowser::WriteText(Session& s, const IfrStatement& st, const std::u16string& text) {
  const IfrVarStore* store = s.set.Store(st.varStoreId);
  if (store == nullptr || st.width < 2) return;
  std::vector<UINT8> bytes = StoreBytes(s, *store);
  // Clears the field first, so a shorter text leaves no tail of the old one behind.
  std::fill(bytes.begin() + st.offset, bytes.begin() + st.offset + std::ptrdiff_t(st.width), 0);
  // The last two bytes stay the NUL.
  for (std::size_t i = 0; i < text.size() && 2 * i + 2 < st.width; ++i) WriteLe16(&bytes[st.offset + 2 * i], text[i]);
  SetStoreBytes(s, *store, std::move(bytes));
}

// Evaluates a condition in postfix order: comparisons and constants push a result, operators
// combine what is on the stack. For "question 5 equals 1, FALSE, OR" with a stored 1, the stack
// goes from true to true, false and ends as true. An empty expression counts as false.
bool FormBrowser::Condition(const Session& s, const IfrCondition& c) const {
  std::vector<bool> stack;
  auto value = [&](EFI_QUESTION_ID id, UINT64& v) {
    const IfrStatement* q = s.set.Question(id);
    // Texts and questions without a usable number make the comparison false rather than failing
    // the condition. A NOT around such a comparison therefore gives true.
    if (q == nullptr || q->width == 0 || q->width > 8 || q->opcode == EFI_IFR_STRING_OP ||
        q->opcode == EFI_IFR_PASSWORD_OP)
      return false;
    v = NumberValue(s, *q);
    return true;
  };
  for (const IfrExprOp& e : c.expression) {
    UINT64 a = 0, b = 0;
    switch (e.opcode) {
      case IFR_EQ_ID_VAL_OP:
        stack.push_back(value(e.question, a) && a == e.values[0]);
        break;
      case IFR_EQ_ID_ID_OP:
        stack.push_back(value(e.question, a) && value(e.other, b) && a == b);
        break;
      case IFR_EQ_ID_VAL_LIST_OP: {
        bool in = false;
        if (value(e.question, a))
          for (UINT16 v : e.values) in = in || a == v;
        stack.push_back(in);
        break;
      }
      case IFR_TRUE_OP:
        stack.push_back(true);
        break;
      case IFR_FALSE_OP:
        stack.push_back(false);
        break;
      case IFR_NOT_OP:
        stack.back() = !stack.back();
        break;
      case IFR_AND_OP:
      case IFR_OR_OP: {
        // The right operand is on top. It is popped, and the result overwrites the left one, so
        // two entries become one.
        const bool y = stack.back();
        stack.pop_back();
        stack.back() = e.opcode == IFR_AND_OP ? (stack.back() && y) : (stack.back() || y);
        break;
      }
    }
  }
  return !stack.empty() && stack.back();  // the parser let only well-formed conditions through
}

// Conditions are alternatives: one true suppress condition hides the statement. Gray-out
// conditions are skipped here and judged by GrayedOut, which leaves the statement visible.
bool FormBrowser::Suppressed(const Session& s, const IfrStatement& st) const {
  for (const IfrCondition& c : st.conditions)
    if (!c.grayOut && Condition(s, c)) return true;
  return false;
}

bool FormBrowser::GrayedOut(const Session& s, const IfrStatement& st) const {
  for (const IfrCondition& c : st.conditions)
    if (c.grayOut && Condition(s, c)) return true;
  return false;
}

// The pointers refer into the given form and are good until the form set is reparsed, so the list
// is built anew for each key.
std::vector<const IfrStatement*> FormBrowser::VisibleStatements(const Session& s, const IfrForm& form) const {
  std::vector<const IfrStatement*> out;
  for (const IfrStatement& st : form.statements)
    if (!Suppressed(s, st)) out.push_back(&st);
  return out;
}

// ---------------------------------------------------------------- callbacks

EFI_STATUS FormBrowser::CallDriver(Session& s, EFI_BROWSER_ACTION action, const IfrStatement& st, UINT8 type,
                                   EFI_IFR_TYPE_VALUE& value, EFI_BROWSER_ACTION_REQUEST& request) {
  // EFI_UNSUPPORTED is the answer when nobody is called. Callers take it as "no objection" and not
  // as a refusal, so a question without a callback can still be changed.
  if (s.access == nullptr || (st.flags & EFI_IFR_FLAG_CALLBACK) == 0) return EFI_UNSUPPORTED;
  // The driver may have gone since the form set was opened: call it only
  // while its interface is still installed.
  VOID* access = nullptr;
  if (EFI_ERROR(
          platform_.BootServices()->HandleProtocol(s.driverHandle, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access)) ||
      access != s.access) {
    // Forgotten for the rest of the session; Reparse does not bring the interface back, so later
    // calls stop at the first check.
    s.access = nullptr;
    return EFI_UNSUPPORTED;
  }
  EFI_BROWSER_ACTION_REQUEST req = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS status = s.access->Callback(s.access, action, st.questionId, type, &value, &req);
  // The caller's request is overwritten only by a real one. If CHANGING asks for a submit and
  // CHANGED asks for nothing, the submit stands.
  if (req != EFI_BROWSER_ACTION_REQUEST_NONE) request = req;
  return status;
}

namespace {

// Picks the value type the driver is told. Numerics and one-ofs go by their width, and a width
// other than 1, 2 or 4 is passed as 64 bits.
UINT8 TypeOf(const IfrStatement& st) {
  switch (st.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      return EFI_IFR_TYPE_BOOLEAN;
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
      return EFI_IFR_TYPE_STRING;
    case EFI_IFR_ACTION_OP:
      return EFI_IFR_TYPE_ACTION;
    case EFI_IFR_REF_OP:
      return EFI_IFR_TYPE_REF;
    default:
      switch (st.width) {
        case 1:
          return EFI_IFR_TYPE_NUM_SIZE_8;
        case 2:
          return EFI_IFR_TYPE_NUM_SIZE_16;
        case 4:
          return EFI_IFR_TYPE_NUM_SIZE_32;
        default:
          return EFI_IFR_TYPE_NUM_SIZE_64;
      }
  }
}

}  // namespace

// F9: every question with storage, on every form of the form set, takes
// its default into the browser's copy, as firmware loads them: what the
// driver answers for the standard default, else the form's standard
// default, else the one of the lowest other default store, else the kind's
// own (a checkbox off, a numeric's minimum, a one-of's first option). A
// text has a default only when the form or its driver gives one; a
// password never has. Nothing reaches the driver's storage before a save.
void FormBrowser::LoadDefaults(Session& s) {
  const IfrFormSet set = s.set;  // a driver's answer may reparse the form set
  for (const IfrForm& f : set.forms)
    for (const IfrStatement& st : f.statements) {
      // Actions, references and other statements without storage have nowhere to keep a default.
      if (!st.IsQuestion() || st.width == 0 || set.Store(st.varStoreId) == nullptr) continue;
      const bool isText = st.opcode == EFI_IFR_STRING_OP;
      if (!isText && st.opcode != EFI_IFR_CHECKBOX_OP && st.opcode != EFI_IFR_NUMERIC_OP &&
          st.opcode != EFI_IFR_ONE_OF_OP)
        continue;
      std::optional<UINT64> number;
      std::optional<std::u16string> text;
      EFI_IFR_TYPE_VALUE value{};
      // What the driver requests while defaults are loaded is dropped, so pressing F9 cannot close
      // the form.
      EFI_BROWSER_ACTION_REQUEST ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
      // Exactly EFI_SUCCESS counts; after a warning or an error the driver's value is ignored and
      // the form's own defaults are tried.
      if (CallDriver(s, EFI_BROWSER_ACTION_DEFAULT_STANDARD, st, TypeOf(st), value, ignored) == EFI_SUCCESS) {
        if (isText)
          text = String(s, value.string);
        else
          number = value.u64;
      } else if (isText) {
        if (st.defaultText != 0) text = String(s, st.defaultText);
      } else if (st.standardDefault) {
        number = *st.standardDefault;
      } else if (st.otherDefault) {
        number = *st.otherDefault;
      } else if (st.opcode == EFI_IFR_CHECKBOX_OP) {
        number = 0;
      } else if (st.opcode == EFI_IFR_NUMERIC_OP) {
        number = st.minimum;
      } else if (!st.options.empty()) {
        number = st.options.front().value;
      }
      // Only a real difference is written and marked, so loading defaults over equal values does
      // not count as a change.
      if (text && *text != TextValue(s, st)) {
        WriteText(s, st, *text);
        s.changed.insert(st.questionId);
      }
      // The default is cut to the question's width before comparing, as WriteNumber would store
      // it: 0x1FF in one byte is compared as 0xFF. Width 8 is handled apart because shifting a
      // 64-bit value by 64 is undefined.
      if (number && NumberValue(s, st) != (st.width >= 8 ? *number : *number & ((UINT64(1) << (8 * st.width)) - 1))) {
        WriteNumber(s, st, *number);
        s.changed.insert(st.questionId);
      }
    }
}

// Changes one question with the driver's callbacks around the write: CHANGING may refuse before
// anything is stored, then the value goes into the browser's copy, then CHANGED may refuse and
// have it undone. True means the value stays and is marked as changed. A request from the driver
// is passed out even when the change is refused.
bool FormBrowser::Change(Session& s, const IfrStatement& st, UINT64 number, const std::u16string& text,
                         EFI_BROWSER_ACTION_REQUEST& request) {
  const bool isText = st.opcode == EFI_IFR_STRING_OP || st.opcode == EFI_IFR_PASSWORD_OP;
  EFI_IFR_TYPE_VALUE value{};
  if (isText) {
    // The new text is handed over as a string of the form's package list.
    EFI_HII_STRING_PROTOCOL* strings = platform_.hii()->Strings();
    // One string id per session is reused for the texts handed over. A new one is made the first
    // time, or when the old id can no longer be set.
    if (s.scratch == 0 ||
        EFI_ERROR(strings->SetString(strings, s.hii, s.scratch, s.language.c_str(), text.c_str(), nullptr)))
      (void)strings->NewString(strings, s.hii, &s.scratch, s.language.c_str(), nullptr, text.c_str(), nullptr);
    value.string = s.scratch;
  } else {
    value.u64 = number;
  }
  const UINT8 type = TypeOf(st);
  EFI_STATUS status = CallDriver(s, EFI_BROWSER_ACTION_CHANGING, st, type, value, request);
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
    // A refused password is wiped from the shared string here, since this return skips the wipe
    // further down.
    if (st.opcode == EFI_IFR_PASSWORD_OP) {
      EFI_HII_STRING_PROTOCOL* strings = platform_.hii()->Strings();
      (void)strings->SetString(strings, s.hii, s.scratch, s.language.c_str(), u"", nullptr);
    }
    return false;
  }
  const IfrVarStore* store = s.set.Store(st.varStoreId);
  if (store == nullptr) return false;
  // Taken just before the write, so that the question's old bytes can be put back if CHANGED
  // refuses.
  const std::vector<UINT8> before = StoreBytes(s, *store);
  if (isText)
    WriteText(s, st, text);
  else
    WriteNumber(s, st, number);
  status = CallDriver(s, EFI_BROWSER_ACTION_CHANGED, st, type, value, request);
  if (st.opcode == EFI_IFR_PASSWORD_OP) {
    // The secret was handed over in a string of the package list: it does
    // not stay there for anyone to read.
    EFI_HII_STRING_PROTOCOL* strings = platform_.hii()->Strings();
    (void)strings->SetString(strings, s.hii, s.scratch, s.language.c_str(), u"", nullptr);
  }
  if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
    // The driver refused the value: the question shows what it had.
    std::vector<UINT8> now = StoreBytes(s, *store);
    // Only this question's bytes are restored, into a block read after the callback. Changes the
    // driver made to other questions of the store during the callback are kept.
    std::copy(before.begin() + st.offset, before.begin() + std::ptrdiff_t(st.offset + st.width),
              now.begin() + st.offset);
    SetStoreBytes(s, *store, std::move(now));
    return false;
  }
  s.changed.insert(st.questionId);
  return true;
}

// Tells the driver that the form on top of s.forms opens or closes, once for each question with a
// callback. The top must therefore be the form meant: close is announced before s.forms changes,
// open after it. Answers and requests are ignored.
void FormBrowser::FormCallbacks(Session& s, EFI_BROWSER_ACTION action) {
  const IfrForm* form = s.set.Form(s.forms.back());
  if (form == nullptr) return;
  // Copies rather than pointers, because a callback may change what the form set holds.
  std::vector<IfrStatement> questions;
  for (const IfrStatement& st : form->statements)
    if (st.IsQuestion() && (st.flags & EFI_IFR_FLAG_CALLBACK) != 0) questions.push_back(st);
  for (const IfrStatement& st : questions) {
    EFI_IFR_TYPE_VALUE value{};
    // Numbers are handed over as stored; for a text or password the driver gets a zeroed value.
    if (st.width != 0 && st.width <= 8 && st.opcode != EFI_IFR_STRING_OP && st.opcode != EFI_IFR_PASSWORD_OP)
      value.u64 = NumberValue(s, st);
    EFI_BROWSER_ACTION_REQUEST ignored = EFI_BROWSER_ACTION_REQUEST_NONE;
    (void)CallDriver(s, action, st, TypeOf(st), value, ignored);
  }
}

// Carries out a driver's request and says where to go: 0 stays on the form, 1 goes back one form,
// 2 leaves the form set. The requests that save and then leave give 0 if the save fails, so the
// user keeps the unsaved values.
int FormBrowser::Honour(Session& s, EFI_BROWSER_ACTION_REQUEST request) {
  switch (request) {
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      return EFI_ERROR(Submit(s, false)) ? 0 : 2;
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      (void)Submit(s, true);
      return 0;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      Discard(s);
      return 2;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      return EFI_ERROR(Submit(s, true)) ? 0 : 1;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard(s);
      return 1;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard(s);
      return 0;
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      Discard(s);
      // Remembered in the browser, so RunFormSet can report the reset to its caller after the
      // session; nothing is reset here.
      resetRequired_ = true;
      return 2;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // Just noted: reconnecting stops the driver that owns this form set, so RunFormSet does it
      // after its loop.
      s.reconnect = true;
      return 0;
    default:
      return 0;
  }
}

// Handles Enter or space on a question. The returns before the end, for a cancelled editor or an
// unchanged value, leave the caller's leave at 0; the breaks reach Honour, which also acts on a
// request that came with a refused change.
void FormBrowser::Activate(Session& s, const IfrStatement& original, int& leave) {
  const IfrStatement st = original;  // callbacks may reparse the form set
  EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
  switch (st.opcode) {
    case EFI_IFR_CHECKBOX_OP:
      (void)Change(s, st, NumberValue(s, st) != 0 ? 0 : 1, u"", request);
      break;
    case EFI_IFR_ONE_OF_OP: {
      std::vector<std::u16string> texts;
      std::size_t index = 0;
      const UINT64 now = NumberValue(s, st);
      for (std::size_t i = 0; i < st.options.size(); ++i) {
        texts.push_back(String(s, st.options[i].text));
        // A stored value that matches no option leaves index at 0, so the list opens on its first
        // entry; choosing that entry then counts as a change.
        if (st.options[i].value == now) index = i;
      }
      if (texts.empty() || !PickOption(texts, index) || st.options[index].value == now) return;
      (void)Change(s, st, st.options[index].value, u"", request);
      break;
    }
    case EFI_IFR_NUMERIC_OP: {
      const bool hex = (st.typeFlags & IFR_DISPLAY_MASK) == IFR_DISPLAY_UINT_HEX;
      std::u16string text = NumberText(NumberValue(s, st), hex);
      const std::u16string before = text;
      // The length limits fit the largest 64-bit number: 16 digits in hexadecimal, 20 in decimal.
      if (!EditText(u"Please type in your data", text, hex ? 16 : 20, false, hex ? IsHex : IsDecimal)) return;
      if (text == before) return;  // Enter on the old value: nothing changes
      UINT64 v = 0;
      // Both limits are allowed values. A number outside them gives a message and no callback, and
      // the user has to open the question again.
      if (!ParseNumber(text, hex, v) || v < st.minimum || v > st.maximum) {
        Message({u"Please enter a value from " + NumberText(st.minimum, hex) + u" to " + NumberText(st.maximum, hex) +
                 u"."});
        return;
      }
      (void)Change(s, st, v, u"", request);
      break;
    }
    case EFI_IFR_STRING_OP: {
      const std::u16string before = TextValue(s, st);
      std::u16string text = before;
      if (!EditText(u"Please type in your data", text, std::size_t(st.maximum), false, IsPrintable)) return;
      if (text == before) return;
      (void)Change(s, st, 0, text, request);
      break;
    }
    case EFI_IFR_PASSWORD_OP: {
      // Starts empty instead of with the stored password, so there is no old value to compare and
      // whatever is entered goes through Change.
      std::u16string text;
      if (!EditText(u"Please type in your new password", text, std::size_t(st.maximum), true, IsPrintable)) return;
      (void)Change(s, st, 0, text, request);
      break;
    }
    case EFI_IFR_ACTION_OP: {
      EFI_IFR_TYPE_VALUE value{};
      EFI_STATUS status = CallDriver(s, EFI_BROWSER_ACTION_CHANGING, st, EFI_IFR_TYPE_ACTION, value, request);
      // An action stores nothing, so a refusal merely skips CHANGED. It breaks instead of
      // returning because the request still has to be honoured.
      if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) break;
      (void)CallDriver(s, EFI_BROWSER_ACTION_CHANGED, st, EFI_IFR_TYPE_ACTION, value, request);
      break;
    }
    case EFI_IFR_REF_OP: {
      EFI_IFR_TYPE_VALUE value{};
      value.ref.FormId = st.refForm;
      value.ref.FormSetGuid = s.set.guid;
      EFI_STATUS status = CallDriver(s, EFI_BROWSER_ACTION_CHANGING, st, EFI_IFR_TYPE_REF, value, request);
      if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) break;
      (void)CallDriver(s, EFI_BROWSER_ACTION_CHANGED, st, EFI_IFR_TYPE_REF, value, request);
      // The callbacks may have filled in or replaced the target form, so the form set is read
      // again before the form is looked up. If that fails there is nothing to show, and the
      // session ends.
      if (platform_.hii()->UpdateCount() != s.updates && !Reparse(s)) {
        leave = 2;
        return;
      }
      // No target, a target that does not exist and the form already shown all stay where they
      // are; the driver's request is still honoured.
      if (st.refForm != 0 && s.set.Form(st.refForm) != nullptr && st.refForm != s.forms.back()) {
        FormCallbacks(s, EFI_BROWSER_ACTION_FORM_CLOSE);
        s.forms.push_back(st.refForm);
        // A form entered through a reference starts at its top, even if it was visited before.
        // Going back with ESC does not pass here and keeps the old position.
        s.highlight[st.refForm] = 0;
        s.scroll[st.refForm] = 0;
        FormCallbacks(s, EFI_BROWSER_ACTION_FORM_OPEN);
      }
      break;
    }
    default:
      return;
  }
  leave = Honour(s, request);
}

// ---------------------------------------------------------------- the form loop

bool FormBrowser::AskToLeave(Session& s) {
  // Without unsaved changes there is no question to ask.
  if (!Dirty(s)) return true;
  DrawForm(s);
  DrawBox({u"Changes have not been saved.", u"Press 'Y' to save and exit, 'N' to discard and exit,",
           u"'ESC' to cancel."},
          SIZE_MAX, EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE);
  view_.page = BrowserView::Page::Question;
  EFI_INPUT_KEY answer{};
  while (NextKey(answer)) {
    // Saves the stores of the whole form set. If one fails the answer is false and the form stays
    // open, with the failed changes still in it.
    if (answer.UnicodeChar == u'y' || answer.UnicodeChar == u'Y') return !EFI_ERROR(Submit(s, false));
    if (answer.UnicodeChar == u'n' || answer.UnicodeChar == u'N') {
      Discard(s);
      return true;
    }
    if (answer.ScanCode == SCAN_ESC) return false;
  }
  return false;  // the keys ended: nothing is saved, the caller sees ended_
}

// Runs one session from loading to leaving. Each round checks that the form set still exists,
// reparses it if it changed, draws it, takes one key and acts on it. s.forms is the path of open
// forms with the current one last. EFI_NOT_FOUND comes back before a session is started, so
// SendForm can go on to the next handle.
EFI_STATUS FormBrowser::RunFormSet(EFI_HII_HANDLE handle, const EFI_GUID* formSetGuid, EFI_FORM_ID formId,
                                   EFI_BROWSER_ACTION_REQUEST* actionRequest) {
  Session s;
  s.hii = handle;
  if (!Load(s, formSetGuid)) {
    // Compares with the exact text Load sets, so the two must be changed together; otherwise a
    // form set missing from one handle would stop the search with a message.
    if (lastError_ == "no such form set in the package list") return EFI_NOT_FOUND;
    Message({u"This form set cannot be shown:", Widen(lastError_)});
    return EFI_COMPROMISED_DATA;
  }
  if (formId != 0 && s.set.Form(formId) == nullptr) return EFI_NOT_FOUND;
  // From here on a nested SendForm, for instance out of a driver callback, is answered with
  // EFI_ALREADY_STARTED.
  session_ = &s;
  // Ends the session on each way out, exceptions included. It is declared after s and so destroyed
  // before it, while the store list it needs is still there.
  struct Leaving {
    FormBrowser& b;
    Session& s;
    ~Leaving() {
      b.CloseStorages(s);
      b.session_ = nullptr;
    }
  } leaving{*this, s};
  OpenStorages(s);
  s.forms.push_back(formId != 0 ? formId : s.set.forms.front().id);
  FormCallbacks(s, EFI_BROWSER_ACTION_FORM_OPEN);

  EFI_BROWSER_ACTION_REQUEST lastRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  for (;;) {
    // A callback may have taken the form set away (its driver stopped).
    if (!platform_.hii()->IsPackageList(s.hii)) {
      lastError_ = "the form set was removed while it was shown";
      Message({u"This form set is no longer there."});
      break;
    }
    // Must come before drawing and before s.set is used for the key, since callbacks of the last
    // round may have changed the package list.
    if (platform_.hii()->UpdateCount() != s.updates && !Reparse(s)) {
      Message({u"This form set cannot be shown:", Widen(lastError_)});
      break;
    }
    DrawForm(s);
    EFI_INPUT_KEY key{};
    if (!NextKey(key)) break;
    // Not null: the first form id was checked, Activate pushes forms it has looked up, and Reparse
    // drops those that went away.
    const IfrForm* form = s.set.Form(s.forms.back());
    const std::vector<const IfrStatement*> shown = VisibleStatements(s, *form);
    // Kept per form, and a reference, so moving the highlight below is remembered when the user
    // comes back to this form.
    std::size_t& at = s.highlight[form->id];
    auto selectable = [&](std::size_t i) {
      const IfrStatement& st = *shown[i];
      return st.IsQuestion() && !GrayedOut(s, st) && (st.flags & EFI_IFR_FLAG_READ_ONLY) == 0;
    };
    int leave = 0;
    if (key.ScanCode == SCAN_UP || key.ScanCode == SCAN_DOWN) {
      // Steps with wrap-around until a selectable statement is found, at most once round the list.
      // With four statements of which 1 and 3 are selectable, Down from 3 passes 0 and stops at 1.
      // If none is selectable the highlight stays.
      for (std::size_t i = at, n = 0; n < shown.size(); ++n) {
        i = key.ScanCode == SCAN_UP ? (i == 0 ? shown.size() - 1 : i - 1) : (i + 1) % shown.size();
        if (selectable(i)) {
          at = i;
          s.lit[form->id] = shown[i]->questionId;
          break;
        }
      }
    } else if (key.UnicodeChar == CHAR_CARRIAGE_RETURN || key.UnicodeChar == u' ') {
      if (at < shown.size() && selectable(at)) {
        Activate(s, *shown[at], leave);
        // The keys can run out inside an editor or a message; the session then ends without
        // saving.
        if (ended_) break;
      }
    } else if (key.ScanCode == SCAN_F9_KEY) {
      LoadDefaults(s);
    } else if (key.ScanCode == SCAN_F10_KEY) {
      (void)Submit(s, false);
    } else if (key.ScanCode == SCAN_ESC) {
      // False means cancelled, a failed save or no more keys; the last of these ends the loop, the
      // others show the form again.
      if (!AskToLeave(s)) {
        if (ended_) break;
        continue;
      }
      leave = 1;
    }
    if (leave == 1) {
      // Going back is possible while another form lies beneath: with the path 1, 5 form 5 is
      // closed, removed, and form 1 opened again. On the last form, leaving it means leaving the
      // form set.
      if (s.forms.size() > 1) {
        FormCallbacks(s, EFI_BROWSER_ACTION_FORM_CLOSE);
        s.forms.pop_back();
        FormCallbacks(s, EFI_BROWSER_ACTION_FORM_OPEN);
        continue;
      }
      leave = 2;
    }
    if (leave == 2) {
      FormCallbacks(s, EFI_BROWSER_ACTION_FORM_CLOSE);
      break;
    }
  }
  // Set when a saved question needs a reset or when the driver asked for one.
  lastRequest = resetRequired_ ? EFI_BROWSER_ACTION_REQUEST_RESET : EFI_BROWSER_ACTION_REQUEST_NONE;
  if (actionRequest != nullptr) *actionRequest = lastRequest;
  // Done after the loop, as disconnecting may take away the driver and its form set; the recursive
  // connect also brings back the controllers below the handle.
  if (s.reconnect && s.driverHandle != nullptr) {
    EFI_BOOT_SERVICES* bs = platform_.BootServices();
    (void)bs->DisconnectController(s.driverHandle, nullptr, nullptr);
    (void)bs->ConnectController(s.driverHandle, nullptr, nullptr, TRUE);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------- keys

bool FormBrowser::NextKey(EFI_INPUT_KEY& key) {
  // Once the keys have ended each later call fails at once, so nested editors and questions unwind
  // without waiting again.
  if (ended_) return false;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = platform_.SystemTable()->ConIn;
  waiting_ = true;
  // Clears waiting_ on both the return with a key and the one without.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{waiting_};
  for (;;) {
    if (inputEnded_ && inputEnded_()) break;
    EFI_STATUS status = in->ReadKeyStroke(in, &key);
    if (status == EFI_SUCCESS) return true;
    // EFI_NOT_READY is the one status worth waiting on. The end of input is checked again after
    // the empty read, because it may have come in between, and the wait below could then be for a
    // key that does not arrive.
    if (status != EFI_NOT_READY || (inputEnded_ && inputEnded_())) break;
    UINTN index = 0;
    if (platform_.BootServices()->WaitForEvent(1, &in->WaitForKey, &index) != EFI_SUCCESS) break;
  }
  ended_ = true;
  return false;
}

}  // namespace hosted
