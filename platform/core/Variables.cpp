/*
 * Holds the UEFI variables in a map sorted by vendor and name, and mirrors the non-volatile ones
 * to a file when the platform options name one. The runtime table's entries open a ServiceCall and
 * pass to the current platform's VariableStore; Load fills the map at construction. Set changes
 * the map first and then calls Persist, undoing the change if the file cannot be written, so that
 * the two stay in step. After ExitBootServices, Visible hides variables without runtime access
 * from callers of the services, while Find and List still return them.
 */
#include "platform/core/Variables.h"

#include <cstdio>
#include <cstring>

#include "platform/core/Events.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// The attributes a stored variable keeps. EFI_VARIABLE_APPEND_WRITE is left out because it says
// how to write, not what is stored.
constexpr UINT32 kAccessBits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kUnsupportedBits = EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// Set answers a bit outside this mask with EFI_INVALID_PARAMETER and a known but unsupported one
// with EFI_UNSUPPORTED, so the two masks are tested in that order.
constexpr UINT32 kKnownBits = kAccessBits | kUnsupportedBits | EFI_VARIABLE_APPEND_WRITE;


int CompareGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)); }

EFI_STATUS EFIAPI GetVariableService(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                                     VOID* data) {
  ServiceCall call("GetVariable", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return Platform::Current().variables().Get(name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI SetVariableService(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                                     const VOID* data) {
  ServiceCall call("SetVariable", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return Platform::Current().variables().Set(name, vendor, attributes, size, data);
}
EFI_STATUS EFIAPI GetNextVariableNameService(UINTN* size, CHAR16* name, EFI_GUID* vendor) {
  ServiceCall call("GetNextVariableName", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return Platform::Current().variables().GetNextName(size, name, vendor);
}

}  // namespace

bool VariableStore::Key::operator<(const Key& other) const {
  int c = CompareGuid(vendor, other.vendor);
  return c != 0 ? c < 0 : name < other.name;
}

VariableStore::VariableStore(Platform& platform) : platform_(platform) { Load(); }

void VariableStore::Install(EFI_RUNTIME_SERVICES& rt) {
  rt.GetVariable = GetVariableService;
  rt.SetVariable = SetVariableService;
  rt.GetNextVariableName = GetNextVariableNameService;
}

bool VariableStore::Visible(const Value& v) const {
  return !platform_.events().BootServicesEnded() || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

EFI_STATUS VariableStore::Get(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes, UINTN* size,
                              VOID* data) {
  if (name == nullptr || vendor == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  auto it = vars_.find(Key{*vendor, name});
  if (it == vars_.end() || !Visible(it->second)) return EFI_NOT_FOUND;
  const Value& v = it->second;
  // Written before the size check, so a caller probing for the size gets the attributes too.
  if (attributes != nullptr) *attributes = v.attributes;
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null data matters only here: a probe with size 0 and null data has already got
  // EFI_BUFFER_TOO_SMALL, as stored data is not empty.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                              const VOID* data) {
  if (name == nullptr || vendor == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  if (size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & ~kKnownBits) != 0) return EFI_INVALID_PARAMETER;
  if ((attributes & kUnsupportedBits) != 0) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  // A stored variable that no phase may read: firmware refuses it, for a
  // write or a delete alike.
  if ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
      (attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0)
    return EFI_INVALID_PARAMETER;
  if (size > kMaxVariableDataSize) return EFI_OUT_OF_RESOURCES;

  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT32 access = attributes & kAccessBits;
  bool ended = platform_.events().BootServicesEnded();
  // A variable written without runtime access would be invisible as soon as it was stored.
  if (ended && access != 0 && (access & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;

  Key key{*vendor, name};
  auto it = vars_.find(key);
  if (it != vars_.end() && !Visible(it->second)) {
    // A boot-service-only variable no longer exists for the caller, yet it
    // keeps its name: it can be neither replaced nor deleted.
    return access == 0 ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  // No access bits means delete, as does empty data, unless appending: adding nothing leaves the
  // variable as it is.
  bool deleting = access == 0 || (size == 0 && !append);
  // Attributes are fixed while a variable exists: one stored as non-volatile with boot access
  // cannot be rewritten with runtime access added until it has been deleted.
  if (it != vars_.end() && access != 0 && it->second.attributes != access) return EFI_INVALID_PARAMETER;
  if (ended) {
    // A delete may pass no access bits, so the stored attributes decide when the variable exists.
    // Only non-volatile variables may change after ExitBootServices.
    UINT32 target = it != vars_.end() ? it->second.attributes : access;
    if ((target & EFI_VARIABLE_NON_VOLATILE) == 0) return it != vars_.end() ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
  }

  if (deleting) {
    if (it == vars_.end()) return EFI_NOT_FOUND;
    // Kept so that a failed write can put the variable back; erase leaves `it` unusable, hence the
    // insertion by key.
    Value old = std::move(it->second);
    vars_.erase(it);
    if ((old.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 && !Persist()) {
      vars_[key] = std::move(old);
      return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }

  // Succeeds even when no such variable exists, and creates none.
  if (append && size == 0) return EFI_SUCCESS;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The same value again: the store already holds it, so it is not written
  // (and synced) a second time.
  if (it != vars_.end() && !append && it->second.data.size() == size &&
      std::memcmp(it->second.data.data(), bytes, size) == 0)
    return EFI_SUCCESS;
  std::optional<Value> previous;
  if (it != vars_.end()) {
    // Each piece passed the size limit above, but the sum may not: one byte short of the limit,
    // the variable accepts one more byte and refuses two.
    if (append && it->second.data.size() + size > kMaxVariableDataSize) return EFI_OUT_OF_RESOURCES;
    previous = it->second;
    if (!append) it->second.data.clear();
    it->second.data.insert(it->second.data.end(), bytes, bytes + size);
  } else {
    Value v;
    v.attributes = access;
    v.data.assign(bytes, bytes + size);
    it = vars_.emplace(key, std::move(v)).first;
  }
  if ((access & EFI_VARIABLE_NON_VOLATILE) != 0 && !Persist()) {
    if (previous) it->second = std::move(*previous);
    else vars_.erase(it);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Keeps no cursor: the name and vendor passed in are the position, and an empty name starts from
// the beginning. Variables added between calls appear if they sort after that position, but
// deleting the one named makes the next call fail with EFI_INVALID_PARAMETER.
EFI_STATUS VariableStore::GetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* vendor) {
  if (nameSize == nullptr || name == nullptr || vendor == nullptr) return EFI_INVALID_PARAMETER;
  // The given name must end within the buffer the caller says it has.
  std::size_t units = *nameSize / sizeof(CHAR16);
  std::size_t length = 0;
  while (length < units && name[length] != 0) ++length;
  // No terminator within the buffer: 8 bytes give 4 units, so a name of 3 characters passes and
  // one of 4 does not. A size of 0 is refused as well.
  if (length == units) return EFI_INVALID_PARAMETER;

  auto it = vars_.begin();
  if (length != 0) {
    auto current = vars_.find(Key{*vendor, std::u16string(name, length)});
    if (current == vars_.end() || !Visible(current->second)) return EFI_INVALID_PARAMETER;
    it = std::next(current);
  }
  while (it != vars_.end() && !Visible(it->second)) ++it;
  if (it == vars_.end()) return EFI_NOT_FOUND;

  UINTN needed = (it->first.name.size() + 1) * sizeof(CHAR16);
  // Name and vendor are left alone, so the caller can repeat the call from the same position. For
  // a next name of 4 characters, needed is (4 + 1) * 2 = 10 bytes.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, it->first.name.data(), it->first.name.size() * sizeof(CHAR16));
  name[it->first.name.size()] = 0;
  *vendor = it->first.vendor;
  *nameSize = needed;
  return EFI_SUCCESS;
}

std::optional<StoredVariable> VariableStore::Find(const std::u16string& name, const EFI_GUID& vendor) const {
  auto it = vars_.find(Key{vendor, name});
  if (it == vars_.end()) return std::nullopt;
  return StoredVariable{vendor, name, it->second.attributes, it->second.data};
}

std::vector<StoredVariable> VariableStore::List() const {
  std::vector<StoredVariable> out;
  for (auto& [key, v] : vars_) out.push_back(StoredVariable{key.vendor, key.name, v.attributes, v.data});
  return out;
}

EFI_STATUS VariableStore::Seed(const std::u16string& name, const EFI_GUID& vendor, UINT32 attributes,
                               const std::vector<std::uint8_t>& data) {
  return Set(name.c_str(), &vendor, attributes, data.size(), data.empty() ? nullptr : data.data());
}

void VariableStore::Load() {
  const std::string& path = platform_.options().variableStoreFile;
  if (path.empty()) return;
  std::vector<StoredVariable> loaded;
  std::string reason;
  switch (LoadVariableFile(path, &loaded, &reason)) {
    case LoadResult::Missing:
      return;
    case LoadResult::Loaded:
      for (StoredVariable& v : loaded) {
        // Only what SetVariable would have accepted is taken in.
        UINT32 access = v.attributes & kAccessBits;
        if (v.name.empty() || v.attributes != access || (access & EFI_VARIABLE_NON_VOLATILE) == 0 ||
            v.data.empty() || v.data.size() > kMaxVariableDataSize) {
          loadProblem_ = "holds a record SetVariable would not have stored";
          break;
        }
        vars_[Key{v.vendor, v.name}] = Value{v.attributes, std::move(v.data)};
      }
      if (loadProblem_.empty()) return;
      // All or nothing: the good records read before the bad one go too.
      vars_.clear();
      break;
    case LoadResult::Unreadable:
      // Not ours to move: left where it is, and reported.
      loadProblem_ = reason;
      std::fprintf(stderr, "hosted platform: variable store %s cannot be read: %s; starting with no variables\n",
                   path.c_str(), reason.c_str());
      return;
    case LoadResult::Corrupt:
      loadProblem_ = reason;
      break;
  }
  // Moved aside, since the next Persist would otherwise replace the file. A failed rename only
  // changes the message.
  std::string aside = path + ".corrupt";
  bool moved = std::rename(path.c_str(), aside.c_str()) == 0;
  std::fprintf(stderr, "hosted platform: variable store %s %s: %s; starting with no variables\n", path.c_str(),
               moved ? ("is unusable and was moved to " + aside).c_str() : "is unusable", loadProblem_.c_str());
}

// Rewrites the whole file from all non-volatile variables. Without a path the store lives in
// memory only, and that counts as success.
bool VariableStore::Persist() {
  const std::string& path = platform_.options().variableStoreFile;
  if (path.empty()) return true;
  std::vector<StoredVariable> all;
  for (auto& [key, v] : vars_)
    if ((v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0) all.push_back(StoredVariable{key.vendor, key.name, v.attributes, v.data});
  std::string reason;
  SaveFault fault = saveFault_;
  // Cleared before saving, so an injected fault hits one save only.
  saveFault_ = SaveFault::None;
  if (SaveVariableFile(path, EncodeVariableFile(all), fault, &reason)) return true;
  std::fprintf(stderr, "hosted platform: variable store %s not updated: %s\n", path.c_str(), reason.c_str());
  return false;
}

}  // namespace hosted
