// The hosted form browser: EFI_FORM_BROWSER2_PROTOCOL's SendForm over the
// hosted HII database, and a front page listing every setup form set, as a
// firmware's setup screens show them.
//
// A form set is parsed from its registered forms package (refused with a
// message when malformed: nothing is shown past a fault) and its storages
// are read through configuration routing (ExtractConfig) into the browser's
// copies, which drivers read and write with BrowserCallback. The browser
// draws on the platform console (80 columns: prompts, values, help), reads
// keys from the system table's ConIn, and calls the driver's Callback
// around every change: CHANGING before (an error refuses the change),
// CHANGED after (an error takes the value back), FORM_OPEN and FORM_CLOSE
// when a form is entered and left. Action requests are honoured: SUBMIT
// routes every changed storage back (RouteConfig) and leaves the form set,
// EXIT discards and leaves it, FORM_APPLY routes back and stays,
// FORM_SUBMIT_EXIT and FORM_DISCARD_EXIT leave the form, FORM_DISCARD takes
// the changes back, RESET is remembered for the caller and RECONNECT
// reconnects the form set's driver handle when it is left.
//
// Keys: Up and Down move the highlight, Enter selects (opens a link, runs
// an action, flips a checkbox, opens the editor of a value with the old
// value selected, so that typing replaces it), Esc leaves the form (asking
// whether to save, discard or stay when the user has unsaved changes), F9
// loads the default of every question of the form set and F10 saves. When
// the key source ends (a script's last line), the browser leaves without
// saving and without clearing the screen. One box is shown at a time,
// centred: the form is drawn again under each.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/hii/BrowserIfr.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace hosted {

inline constexpr UINT16 SCAN_F9_KEY = 0x13;
inline constexpr UINT16 SCAN_F10_KEY = 0x14;

// What the browser shows, for scripts and tests to find their way by.
struct BrowserRow {
  std::u16string prompt;  // as shown, without leading and trailing spaces
  UINT8 opcode = 0;       // 0 for a front-page entry
  EFI_QUESTION_ID question = 0;
  bool selectable = false;
  bool grayedOut = false;
  std::u16string value;  // as shown: "[X]", "<None>", "[3260]", ...
};

struct BrowserView {
  enum class Page { None, FrontPage, Form, TextEditor, OptionList, Question };
  Page page = Page::None;
  std::vector<BrowserRow> rows;
  std::size_t highlight = 0;            // index into rows (rows[highlight] is selectable when any is)
  std::u16string editorText;            // TextEditor: the text typed so far (a password's as stars)
  bool editorSelected = false;          // TextEditor: editorText is the old value, selected
  std::size_t editorLimit = 0;          // TextEditor: the most characters it takes
  std::vector<std::u16string> options;  // OptionList
  std::size_t optionHighlight = 0;
};

class FormBrowser {
 public:
  explicit FormBrowser(Platform& platform);
  ~FormBrowser();
  FormBrowser(const FormBrowser&) = delete;
  FormBrowser& operator=(const FormBrowser&) = delete;

  // EFI_SUCCESS when SendForm is live on the platform's form browser
  // protocol (the platform must have its HII services).
  EFI_STATUS Status() const { return status_; }

  // Asked whenever no key is waiting: true means no key will ever come.
  void SetInputEnded(std::function<bool()> ended) { inputEnded_ = std::move(ended); }

  // The front page: every form set of the platform-setup class; selecting
  // one shows it. Returns when the user leaves the front page or the keys
  // end.
  EFI_STATUS RunSetup();

  EFI_STATUS SendForm(EFI_HII_HANDLE* handles, UINTN handleCount, const EFI_GUID* formSetGuid, EFI_FORM_ID formId,
                      EFI_BROWSER_ACTION_REQUEST* actionRequest);

  const BrowserView& View() const { return view_; }
  // Why the last form set could not be shown (malformed IFR, no storage).
  const std::string& LastError() const { return lastError_; }
  // A RESET request or a reset-required question was saved in the last
  // setup session or SendForm.
  bool ResetRequired() const { return resetRequired_; }
  bool InputEnded() const { return ended_; }
  // The browser itself is waiting for a key (not a driver's pop-up).
  bool Waiting() const { return waiting_; }

 private:
  // One form set being shown.
  struct Session {
    EFI_HII_HANDLE hii = nullptr;
    EFI_HANDLE driverHandle = nullptr;
    EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
    std::string language;
    IfrFormSet set;
    std::vector<UINT8> devicePath;
    std::u16string port;  // the network port of the form set, as the front page names it
    std::vector<std::vector<UINT8>> saved;         // per store: as last read from or written to the driver
    std::vector<EFI_FORM_ID> forms;                // the way in: the shown form last
    std::map<EFI_FORM_ID, std::size_t> highlight;  // per form: index into its visible statements
    std::map<EFI_FORM_ID, std::size_t> scroll;
    std::map<EFI_FORM_ID, EFI_QUESTION_ID> lit;  // the highlighted question, kept across changes of the form
    // Questions the user changed (a typed value, a pick, F9) since the
    // last save or discard: what Esc asks about. A driver's own writes
    // through BrowserCallback (a port's values loaded on entering its
    // form) are not the user's and do not count.
    std::set<EFI_QUESTION_ID> changed;
    EFI_STRING_ID scratch = 0;  // the string a text question's value is passed in
    std::size_t updates = 0;
    bool reconnect = false;
    bool storagesOpen = false;
  };

  EFI_STATUS RunFormSet(EFI_HII_HANDLE handle, const EFI_GUID* formSetGuid, EFI_FORM_ID formId,
                        EFI_BROWSER_ACTION_REQUEST* actionRequest);
  bool Load(Session& s, const EFI_GUID* formSetGuid);
  void OpenStorages(Session& s);
  void CloseStorages(Session& s);
  bool Reparse(Session& s);
  EFI_STATUS Submit(Session& s, bool currentFormOnly);
  void Discard(Session& s);
  void LoadDefaults(Session& s);
  void LoadDefaultsOf(Session& s, EFI_VARSTORE_ID store);
  // The user has changes that are neither saved nor discarded.
  bool Dirty(const Session& s) const { return !s.changed.empty(); }
  // Esc on a form with unsaved changes: save (Y), discard (N) or stay
  // (Esc). True when the form may be left.
  bool AskToLeave(Session& s);

  std::vector<const IfrStatement*> VisibleStatements(const Session& s, const IfrForm& form) const;
  bool Condition(const Session& s, const IfrCondition& c) const;
  bool Suppressed(const Session& s, const IfrStatement& st) const;
  bool GrayedOut(const Session& s, const IfrStatement& st) const;
  UINT64 NumberValue(const Session& s, const IfrStatement& st) const;
  std::u16string TextValue(const Session& s, const IfrStatement& st) const;
  void WriteNumber(Session& s, const IfrStatement& st, UINT64 value);
  void WriteText(Session& s, const IfrStatement& st, const std::u16string& text);
  std::vector<UINT8> StoreBytes(const Session& s, const IfrVarStore& store) const;
  void SetStoreBytes(Session& s, const IfrVarStore& store, std::vector<UINT8> bytes);

  std::u16string String(const Session& s, EFI_STRING_ID id) const;
  EFI_STATUS CallDriver(Session& s, EFI_BROWSER_ACTION action, const IfrStatement& st, UINT8 type,
                        EFI_IFR_TYPE_VALUE& value, EFI_BROWSER_ACTION_REQUEST& request);
  // Changes one question's value with the callbacks around it; false when
  // the driver refused.
  bool Change(Session& s, const IfrStatement& st, UINT64 number, const std::u16string& text,
              EFI_BROWSER_ACTION_REQUEST& request);
  void FormCallbacks(Session& s, EFI_BROWSER_ACTION action);
  // What an action request does to the session: 0 stay, 1 leave the form,
  // 2 leave the form set (SUBMIT and EXIT leave it as the user's F10 and
  // Esc would, after saving or discarding every change).
  int Honour(Session& s, EFI_BROWSER_ACTION_REQUEST request);
  void Activate(Session& s, const IfrStatement& st, int& leave);

  // Keys and drawing.
  bool NextKey(EFI_INPUT_KEY& key);
  void Clear();
  void Put(std::size_t column, std::size_t row, const std::u16string& text, std::size_t width, UINTN attribute);
  void DrawFrame(const std::u16string& title, const std::u16string& subtitle, bool dirty);
  void DrawForm(Session& s);
  void DrawHelp(const std::u16string& help);
  // One box, centred on the screen; `textColumn` and `firstRow`, when
  // given, say where the first line's text starts.
  void DrawBox(const std::vector<std::u16string>& lines, std::size_t highlightLine, UINTN attribute,
               std::size_t* textColumn = nullptr, std::size_t* firstRow = nullptr);
  void Message(const std::vector<std::u16string>& lines);
  // The editor of a value. It opens with `text` (the value the question
  // has) selected, as firmware editors do: the first character typed
  // replaces it, Backspace clears it, Enter keeps it. False for Esc.
  bool EditText(const std::u16string& title, std::u16string& text, std::size_t maxChars, bool masked,
                bool (*accept)(CHAR16));
  bool PickOption(const std::vector<std::u16string>& options, std::size_t& index);
  // A box that closes takes nothing of itself along to the next one: the
  // form is drawn again under whatever opens next (a driver's pop-up).
  void RedrawForm();

  static EFI_STATUS EFIAPI SendFormService(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE*, UINTN, const EFI_GUID*,
                                           EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR*, EFI_BROWSER_ACTION_REQUEST*);

  Platform& platform_;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  std::function<bool()> inputEnded_;
  bool ended_ = false;
  bool waiting_ = false;
  bool waitingInSetup_ = false;  // SendForm called from the front page
  BrowserView view_;
  std::string lastError_;
  bool resetRequired_ = false;
  Session* session_ = nullptr;  // the form set being shown
};

}  // namespace hosted
