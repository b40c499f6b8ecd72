// The hosted HII services: the HII database, the HII string protocol over
// the string packages of the registered lists, the configuration-routing
// conversions between configuration strings and byte blocks, and the
// storage side of a form browser. All four are installed on one platform
// handle, so LocateProtocol finds them.
//
// Package lists are kept parsed: string packages as one table of strings
// per language (so NewString and SetString show in an export), every other
// package as its bytes. A list handle is the address of a record that stays
// allocated until the services are torn down, so a removed handle is always
// refused and never aliases a newer one.
//
// The form browser holds a copy of each storage that is open on it (the
// FormBrowser of Browser.h opens those of the form set it shows; a test may
// open one itself), as a byte block; BrowserCallback reads and writes that
// copy as "OFFSET=...&WIDTH=...&VALUE=..." text, the configuration string
// without its header. Routing's ExtractConfig and RouteConfig go to the
// configuration access on the handle whose device path a string's PATH
// names (HiiRouteConfig.cpp).
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

namespace hosted {

class Hii {
 public:
  explicit Hii(Platform& platform);
  ~Hii();
  Hii(const Hii&) = delete;
  Hii& operator=(const Hii&) = delete;

  // EFI_SUCCESS once the four protocols are installed on Handle().
  EFI_STATUS Status() const { return status_; }
  EFI_HANDLE Handle() const { return handle_; }

  EFI_HII_DATABASE_PROTOCOL* Database() { return &database_; }
  EFI_HII_STRING_PROTOCOL* Strings() { return &strings_; }
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() { return &routing_; }
  EFI_FORM_BROWSER2_PROTOCOL* Browser() { return &browser_; }

  // Live package lists, for the platform account.
  std::size_t PackageListCount() const;
  bool IsPackageList(EFI_HII_HANDLE handle) const { return Live(handle) != nullptr; }
  // The list as ExportPackageLists gives it; empty for an unknown handle.
  std::vector<UINT8> ExportBytes(EFI_HII_HANDLE handle) const;
  EFI_HANDLE DriverHandleOf(EFI_HII_HANDLE handle) const;
  // How often each database call has been made (tests check that a caller
  // left a list alone).
  std::size_t UpdateCount() const { return updates_; }

  // The browser's copy of a storage: created (or replaced) by a test,
  // read back after a driver wrote it.
  void OpenBrowserStorage(const EFI_GUID& guid, const std::u16string& name, std::vector<UINT8> bytes);
  void CloseBrowserStorage(const EFI_GUID& guid, const std::u16string& name);
  std::optional<std::vector<UINT8>> BrowserStorage(const EFI_GUID& guid, const std::u16string& name) const;
  // SendForm of the form browser protocol: a FormBrowser puts its own in
  // place while it lives; null restores the refusal.
  void SetSendForm(EFI_SEND_FORM2 sendForm);

  // The last text BrowserCallback was given to write (empty before any).
  const std::u16string& LastBrowserWrite() const { return lastBrowserWrite_; }

  // The nth call from now (1 = the next) to the named service answers
  // `status` without doing anything; 0 cancels. Names are the protocol
  // members: "NewPackageList", "GetString", "BrowserCallback", ...
  void FailCall(const std::string& member, std::size_t nth, EFI_STATUS status);

  // Conversions shared by routing and the browser (hosted-side, for tests
  // too). Both answer as BlockToConfig and ConfigToBlock do, with the
  // progress as an index into the text.
  static EFI_STATUS BlockToConfigText(const std::u16string& request, const UINT8* block, std::size_t blockSize,
                                      std::u16string& config, std::size_t& progress);
  static EFI_STATUS ConfigToBlockBytes(const std::u16string& response, UINT8* block, std::size_t& blockSize,
                                       std::size_t& progress);

 private:
  struct StringTable {
    std::string language;  // RFC 4646 code as registered
    std::u16string languageWindow;
    EFI_STRING_ID languageName = 0;
    std::vector<std::optional<std::u16string>> strings;  // index = id - 1
  };
  struct Package {
    UINT8 type = 0;
    std::vector<UINT8> bytes;  // everything but string packages
    std::size_t table = 0;     // string packages: index into PackageList::tables
  };
  struct PackageList {
    std::uint64_t signature = 0;
    bool live = false;
    EFI_GUID guid{};
    EFI_HANDLE driverHandle = nullptr;
    std::vector<Package> packages;  // in list order, end package not kept
    std::vector<StringTable> tables;
    EFI_STRING_ID highestId = 0;  // every id up to this one is reserved in every language
  };
  struct Storage {
    EFI_GUID guid;
    std::u16string name;
    std::vector<UINT8> bytes;
  };
  struct Failure {
    std::size_t countdown;
    EFI_STATUS status;
  };

  PackageList* Live(EFI_HII_HANDLE handle) const;
  bool ShouldFail(const char* member, EFI_STATUS& status);
  // Parses a whole list into `out`; EFI_INVALID_PARAMETER for a framing or
  // string-block fault.
  static EFI_STATUS ParseList(const EFI_HII_PACKAGE_LIST_HEADER* list, PackageList& out);
  static EFI_STATUS AddPackage(const UINT8* bytes, UINT32 length, PackageList& out);
  static std::vector<UINT8> Serialize(const PackageList& list);
  static std::vector<UINT8> SerializeStrings(const StringTable& table, EFI_STRING_ID highestId);
  static StringTable* TableFor(PackageList& list, const CHAR8* language);
  Storage* FindStorage(const EFI_GUID* guid, const CHAR16* name);

  // Database.
  static EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL*, const EFI_HII_PACKAGE_LIST_HEADER*,
                                          EFI_HANDLE, EFI_HII_HANDLE*);
  static EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE);
  static EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE,
                                             const EFI_HII_PACKAGE_LIST_HEADER*);
  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*, UINTN*,
                                            EFI_HII_HANDLE*);
  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, UINTN*,
                                              EFI_HII_PACKAGE_LIST_HEADER*);
  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL*, EFI_HII_HANDLE, EFI_HANDLE*);
  // Strings.
  static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, EFI_STRING_ID*, const CHAR8*,
                                     const CHAR16*, const CHAR16*, const EFI_FONT_INFO*);
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8*, EFI_HII_HANDLE, EFI_STRING_ID,
                                     EFI_STRING, UINTN*, EFI_FONT_INFO**);
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8*,
                                     const CHAR16*, const EFI_FONT_INFO*);
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, CHAR8*, UINTN*);
  static EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE, const CHAR8*,
                                                 CHAR8*, UINTN*);
  // Routing.
  static EFI_STATUS EFIAPI BlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16*, const UINT8*, UINTN,
                                         EFI_STRING*, const CHAR16**);
  static EFI_STATUS EFIAPI ConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16*, UINT8*, UINTN*,
                                         const CHAR16**);
  // Routing to the configuration access of the driver handle whose device
  // path the string's PATH names.
  static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16*, const CHAR16**,
                                         EFI_STRING*);
  static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16*, const CHAR16**);
  EFI_HII_CONFIG_ACCESS_PROTOCOL* AccessFor(const std::u16string& config, EFI_STATUS& status) const;
  // Browser.
  static EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL*, UINTN*, EFI_STRING, BOOLEAN,
                                           const EFI_GUID*, const CHAR16*);

  static Hii& Of(const void* protocol);

  Platform& platform_;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  EFI_HANDLE handle_ = nullptr;
  EFI_HII_DATABASE_PROTOCOL database_{};
  EFI_HII_STRING_PROTOCOL strings_{};
  EFI_HII_CONFIG_ROUTING_PROTOCOL routing_{};
  EFI_FORM_BROWSER2_PROTOCOL browser_{};
  std::vector<std::unique_ptr<PackageList>> lists_;  // registration order, removed ones included
  std::vector<Storage> storages_;
  std::u16string lastBrowserWrite_;
  std::map<std::string, Failure> failures_;
  std::size_t updates_ = 0;
};

}  // namespace hosted
