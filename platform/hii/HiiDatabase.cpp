// The hosted HII database: registration, removal, update, listing and
// export of package lists, and the construction of the HII services.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/HandleDatabase.h"
#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"
#include "platform/core/Pool.h"

namespace hosted {
namespace {

// Keeps the registered package lists and sets up the protocol tables through which callers reach
// them. The constructor fills the tables and installs them on one handle; the static entry points
// then find the single live object through gHii. Incoming lists pass through ParseList into
// records owned by lists_, and Serialize turns records back into bytes for export. Handles are
// checked by Live, which looks for the address among the known records. Removal only marks and
// empties a record, so lists_ does not shrink while the services live.
constexpr std::uint64_t kListSignature = 0x7473696c69696868ULL;  // "hhiilist"
// The protocol functions are static and receive only a protocol pointer, so they reach their
// object through this. The constructor sets it and the destructor clears it, which limits the
// process to one Hii at a time.
Hii* gHii = nullptr;

EFI_STATUS EFIAPI RegisterNotifyRefused(const EFI_HII_DATABASE_PROTOCOL*, UINT8, const EFI_GUID*,
                                        EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UnregisterNotifyRefused(const EFI_HII_DATABASE_PROTOCOL*, EFI_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FindKeyboardLayoutsNone(const EFI_HII_DATABASE_PROTOCOL*, UINT16*, EFI_GUID*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayoutNone(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*, UINT16*,
                                        EFI_HII_KEYBOARD_LAYOUT*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayoutNone(const EFI_HII_DATABASE_PROTOCOL*, const EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI ExportConfigRefused(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, EFI_STRING*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetAltConfigNone(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const CHAR16*, const EFI_GUID*,
                                   const CHAR16*, const EFI_DEVICE_PATH_PROTOCOL*, const UINT16*, EFI_STRING*) {
  return EFI_NOT_FOUND;
}
// The SendForm entry until SetSendForm supplies another, and again after it is given null.
EFI_STATUS EFIAPI SendFormRefused(const EFI_FORM_BROWSER2_PROTOCOL*, EFI_HII_HANDLE*, UINTN, const EFI_GUID*,
                                  EFI_FORM_ID, const EFI_SCREEN_DESCRIPTOR*, EFI_BROWSER_ACTION_REQUEST*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

Hii::Hii(Platform& platform) : platform_(platform) {
  // A second object would take over gHii and receive the calls meant for the first, so this ends
  // the process.
  if (gHii != nullptr) {
    std::fprintf(stderr, "hosted platform: a second set of HII services was created\n");
    std::abort();
  }
  gHii = this;
  database_.NewPackageList = NewPackageList;
  database_.RemovePackageList = RemovePackageList;
  database_.UpdatePackageList = UpdatePackageList;
  database_.ListPackageLists = ListPackageLists;
  database_.ExportPackageLists = ExportPackageLists;
  database_.GetPackageListHandle = GetPackageListHandle;
  // Notifications and keyboard layouts are not provided.
  database_.RegisterPackageNotify = RegisterNotifyRefused;
  database_.UnregisterPackageNotify = UnregisterNotifyRefused;
  database_.FindKeyboardLayouts = FindKeyboardLayoutsNone;
  database_.GetKeyboardLayout = GetKeyboardLayoutNone;
  database_.SetKeyboardLayout = SetKeyboardLayoutNone;

  strings_.NewString = NewString;
  strings_.GetString = GetString;
  strings_.SetString = SetString;
  strings_.GetLanguages = GetLanguages;
  strings_.GetSecondaryLanguages = GetSecondaryLanguages;

  routing_.BlockToConfig = BlockToConfig;
  routing_.ConfigToBlock = ConfigToBlock;
  // One storage at a time is routed to its driver; exporting every
  // storage at once is not provided.
  routing_.ExtractConfig = ExtractConfig;
  routing_.ExportConfig = ExportConfigRefused;
  routing_.RouteConfig = RouteConfig;
  routing_.GetAltConfig = GetAltConfigNone;

  browser_.SendForm = SendFormRefused;
  browser_.BrowserCallback = BrowserCallback;

  // Installation comes last, once the tables are filled, because the protocols can be found and
  // called from then on.
  HandleDatabase& db = platform_.handles();
  db.NameProtocol(EFI_HII_DATABASE_PROTOCOL_GUID, "HiiDatabase");
  db.NameProtocol(EFI_HII_STRING_PROTOCOL_GUID, "HiiString");
  db.NameProtocol(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, "HiiConfigRouting");
  db.NameProtocol(EFI_FORM_BROWSER2_PROTOCOL_GUID, "FormBrowser2");
  status_ = db.InstallMultiple(&handle_, {{&EFI_HII_DATABASE_PROTOCOL_GUID, &database_},
                                          {&EFI_HII_STRING_PROTOCOL_GUID, &strings_},
                                          {&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &routing_},
                                          {&EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser_}});
  // A null handle tells the destructor that there is nothing to uninstall; Status() keeps the
  // reason.
  if (EFI_ERROR(status_)) handle_ = nullptr;
}

// Changes the installed table itself, so callers that already hold the protocol pointer get the
// new function on their next call.
void Hii::SetSendForm(EFI_SEND_FORM2 sendForm) { browser_.SendForm = sendForm != nullptr ? sendForm : SendFormRefused; }

Hii::~Hii() {
  // The protocols are withdrawn while gHii is still set, so a service called during the uninstall
  // still finds its object. The list records are freed after this body, when lists_ is destroyed.
  if (handle_ != nullptr) {
    (void)platform_.handles().UninstallMultiple(handle_, {{&EFI_HII_DATABASE_PROTOCOL_GUID, &database_},
                                                          {&EFI_HII_STRING_PROTOCOL_GUID, &strings_},
                                                          {&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &routing_},
                                                          {&EFI_FORM_BROWSER2_PROTOCOL_GUID, &browser_}});
  }
  gHii = nullptr;
}

// The protocol pointer is ignored, so even a null or copied one reaches the live object. With no
// object there is nothing to answer from, and the process is aborted.
Hii& Hii::Of(const void*) {
  if (gHii == nullptr) {
    std::fprintf(stderr, "hosted platform: an HII service was called with no HII services live\n");
    std::abort();
  }
  return *gHii;
}

// Removed lists stay in lists_, so its size would be too high.
std::size_t Hii::PackageListCount() const {
  std::size_t n = 0;
  for (const auto& l : lists_) n += l->live ? 1 : 0;
  return n;
}

// The caller's handle is only compared with known addresses and never dereferenced, so a stale or
// made-up value is harmless here and yields null. The record stays owned by lists_.
Hii::PackageList* Hii::Live(EFI_HII_HANDLE handle) const {
  for (const auto& l : lists_)
    if (l.get() == handle && l->live && l->signature == kListSignature) return l.get();
  return nullptr;
}

// Emptiness marks an unknown handle clearly, because even a live list without packages serializes
// to 24 bytes: a 20-byte header and a 4-byte end package.
std::vector<UINT8> Hii::ExportBytes(EFI_HII_HANDLE handle) const {
  const PackageList* list = Live(handle);
  return list == nullptr ? std::vector<UINT8>{} : Serialize(*list);
}

// Null means either an unknown handle or a list registered without a driver; GetPackageListHandle
// tells the two apart by status.
EFI_HANDLE Hii::DriverHandleOf(EFI_HII_HANDLE handle) const {
  const PackageList* list = Live(handle);
  return list == nullptr ? nullptr : list->driverHandle;
}

// One failure is held per member, so a second call for the same name replaces the first.
void Hii::FailCall(const std::string& member, std::size_t nth, EFI_STATUS status) {
  if (nth == 0)
    failures_.erase(member);
  else
    failures_[member] = Failure{nth, status};
}

// Each call counts down by one, and the entry is dropped when it fires, so it fails one call only.
// With nth = 3, two calls pass, the third fails and the fourth passes again. `status` is set only
// when the result is true.
bool Hii::ShouldFail(const char* member, EFI_STATUS& status) {
  auto it = failures_.find(member);
  if (it == failures_.end()) return false;
  if (--it->second.countdown != 0) return false;
  status = it->second.status;
  failures_.erase(it);
  return true;
}

// Fills `out` as it goes, so after an error it may hold some of the packages; callers parse into a
// fresh record and discard it on failure. The header's length field is trusted as the extent of
// readable memory.
EFI_STATUS Hii::ParseList(const EFI_HII_PACKAGE_LIST_HEADER* header, PackageList& out) {
  const UINT8* bytes = reinterpret_cast<const UINT8*>(header);
  const UINT32 total = ReadLe32(bytes + 16);
  // The smallest valid list is a header and an end package, 24 bytes. This also keeps `total - at`
  // below from wrapping on the first pass.
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
  std::memcpy(&out.guid, bytes, sizeof(EFI_GUID));
  std::size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (true) {
    if (total - at < sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
    EFI_HII_PACKAGE_HEADER ph;
    // Copied out because a package of odd length leaves the next header unaligned.
    std::memcpy(&ph, bytes + at, sizeof ph);
    const UINT32 length = HiiPackageLength(ph);
    // A length shorter than the header could leave `at` standing still, and one beyond the
    // remainder would read past the list. Passing this test keeps `at` no greater than total.
    if (length < sizeof ph || length > total - at) return EFI_INVALID_PARAMETER;
    if (HiiPackageType(ph) == EFI_HII_PACKAGE_END) {
      // The end package closes the list exactly where the header says.
      return length == sizeof ph && at + length == total ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    EFI_STATUS status = AddPackage(bytes + at, length, out);
    if (EFI_ERROR(status)) return status;
    at += length;
  }
}

// String packages are rebuilt from their tables, while other packages are copied as registered.
// The order of the packages is kept.
std::vector<UINT8> Hii::Serialize(const PackageList& list) {
  std::vector<UINT8> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(out.data(), &list.guid, sizeof(EFI_GUID));
  for (const Package& p : list.packages) {
    if (p.type == EFI_HII_PACKAGE_STRINGS) {
      // highestId belongs to the list and not to the table, so each language is written with the
      // same range of ids.
      std::vector<UINT8> s = SerializeStrings(list.tables[p.table], list.highestId);
      out.insert(out.end(), s.begin(), s.end());
    } else {
      out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
  }
  // ParseList does not store the end package, so it is added afresh here.
  const EFI_HII_PACKAGE_HEADER end = HiiPackageHeader(sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END);
  out.insert(out.end(), end.LengthAndType, end.LengthAndType + 4);
  // The total goes into the field after the 16-byte GUID, and only now, when the size is known.
  WriteLe32(out.data() + 16, UINT32(out.size()));
  return out;
}

EFI_STATUS EFIAPI Hii::NewPackageList(const EFI_HII_DATABASE_PROTOCOL* This,
                                      const EFI_HII_PACKAGE_LIST_HEADER* PackageList, EFI_HANDLE DriverHandle,
                                      EFI_HII_HANDLE* Handle) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("NewPackageList", injected)) return injected;
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  // A null driver handle is accepted and leaves the list without a driver; any other value must be
  // a handle the platform knows.
  if (DriverHandle != nullptr && !self.platform_.handles().IsHandle(DriverHandle)) return EFI_INVALID_PARAMETER;
  try {
    // The parameter named PackageList hides the type, so `struct` is needed to name it here and in
    // the functions below.
    auto list = std::make_unique<struct PackageList>();
    EFI_STATUS status = ParseList(PackageList, *list);
    if (EFI_ERROR(status)) return status;
    // The record is marked valid only after the whole list has parsed.
    list->signature = kListSignature;
    list->live = true;
    list->driverHandle = DriverHandle;
    *Handle = list.get();
    // Moving the unique_ptr, or growing the vector later, does not move the record itself, so its
    // address can serve as the handle.
    self.lists_.push_back(std::move(list));
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI Hii::RemovePackageList(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("RemovePackageList", injected)) return injected;
  struct PackageList* list = self.Live(Handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  // The record stays in lists_ so that its address is not reused, and only its contents are
  // released. A second removal gets EFI_NOT_FOUND, because Live skips the record from now on.
  list->live = false;
  list->packages.clear();
  list->tables.clear();
  return EFI_SUCCESS;
}

// Every package type the new list carries replaces all packages of that
// type in the registered list; types it does not carry stay as they were.
EFI_STATUS EFIAPI Hii::UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                         const EFI_HII_PACKAGE_LIST_HEADER* PackageList) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("UpdatePackageList", injected)) return injected;
  if (PackageList == nullptr) return EFI_INVALID_PARAMETER;
  struct PackageList* list = self.Live(Handle);
  if (list == nullptr) return EFI_NOT_FOUND;
  try {
    // Parsing and merging happen in local records, so a bad list or a failed allocation leaves the
    // registered one as it was.
    struct PackageList incoming;
    EFI_STATUS status = ParseList(PackageList, incoming);
    if (EFI_ERROR(status)) return status;
    struct PackageList merged;
    merged.guid = list->guid;
    auto replaced = [&](UINT8 type) {
      for (const Package& p : incoming.packages)
        if (p.type == type) return true;
      return false;
    };
    // A string package refers to its table by index, and that index holds only within its own
    // list. The table is therefore copied along and the package given its new position in
    // merged.tables.
    auto take = [&](const struct PackageList& from, const Package& p) {
      Package copy = p;
      if (p.type == EFI_HII_PACKAGE_STRINGS) {
        copy.table = merged.tables.size();
        merged.tables.push_back(from.tables[p.table]);
      }
      merged.packages.push_back(std::move(copy));
    };
    // Kept packages come first and new ones follow, so the order can change: forms and strings
    // updated with new forms become strings, then forms.
    for (const Package& p : list->packages)
      if (!replaced(p.type)) take(*list, p);
    for (const Package& p : incoming.packages) take(incoming, p);
    // The id range must come from the same list as the string tables it describes.
    merged.highestId = replaced(EFI_HII_PACKAGE_STRINGS) ? incoming.highestId : list->highestId;
    // Only the contents are exchanged. The handle, the list's GUID and its driver stay, and the
    // GUID in the incoming header is not taken over.
    list->packages = std::move(merged.packages);
    list->tables = std::move(merged.tables);
    list->highestId = merged.highestId;
    // Counts successful updates only.
    ++self.updates_;
    return EFI_SUCCESS;
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI Hii::ListPackageLists(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                        const EFI_GUID* PackageGuid, UINTN* HandleBufferLength,
                                        EFI_HII_HANDLE* Handle) {
  Hii& self = Of(This);
  if (HandleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  if (Handle == nullptr && *HandleBufferLength != 0) return EFI_INVALID_PARAMETER;
  // A GUID must be given exactly when GUID packages are asked for; either one without the other is
  // refused.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> found;
  for (const auto& l : self.lists_) {
    if (!l->live) continue;
    // Asking for all types matches a live list even when it has no packages.
    bool match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (const Package& p : l->packages) {
      if (match) break;
      if (p.type != PackageType) continue;
      // A GUID package names its GUID right after the package header.
      match = PackageType != EFI_HII_PACKAGE_TYPE_GUID ||
              (p.bytes.size() >= 20 && std::memcmp(p.bytes.data() + 4, PackageGuid, sizeof(EFI_GUID)) == 0);
    }
    if (match) found.push_back(l.get());
  }
  // Checked before the buffer size, so a search without a match never asks for a larger buffer.
  if (found.empty()) return EFI_NOT_FOUND;
  // The length is in bytes, not handles: three matches with 8-byte handles need 24.
  const UINTN needed = found.size() * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < needed) {
    *HandleBufferLength = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handle, found.data(), needed);
  *HandleBufferLength = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hii::ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE Handle,
                                          UINTN* BufferSize, EFI_HII_PACKAGE_LIST_HEADER* Buffer) {
  Hii& self = Of(This);
  EFI_STATUS injected;
  if (self.ShouldFail("ExportPackageLists", injected)) return injected;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Buffer == nullptr && *BufferSize != 0) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> bytes;
  // A null handle exports the live lists back to back in registration order, each with its own
  // header and end package.
  if (Handle != nullptr) {
    const struct PackageList* list = self.Live(Handle);
    if (list == nullptr) return EFI_NOT_FOUND;
    bytes = Serialize(*list);
  } else {
    for (const auto& l : self.lists_) {
      if (!l->live) continue;
      std::vector<UINT8> one = Serialize(*l);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
  }
  // Nothing is copied unless everything fits; the caller gets the needed size and can call again.
  if (*BufferSize < bytes.size()) {
    *BufferSize = bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, bytes.data(), bytes.size());
  *BufferSize = bytes.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Hii::GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL* This, EFI_HII_HANDLE PackageListHandle,
                                            EFI_HANDLE* DriverHandle) {
  Hii& self = Of(This);
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  const struct PackageList* list = self.Live(PackageListHandle);
  // An unknown list is an invalid parameter here, which leaves EFI_NOT_FOUND to mean a live list
  // that has no driver handle.
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  if (list->driverHandle == nullptr) return EFI_NOT_FOUND;
  *DriverHandle = list->driverHandle;
  return EFI_SUCCESS;
}

}  // namespace hosted
