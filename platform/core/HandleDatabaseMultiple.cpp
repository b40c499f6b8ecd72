// Installing and uninstalling several interfaces at once: all or nothing.
#include <algorithm>

#include "platform/core/HandleDatabase.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL* node) { return node->Type == END_DEVICE_PATH_TYPE; }

// The pairs end at the first null protocol GUID. False when the list could
// not be held; the caller still ends the argument list it started.
bool ReadPairs(EFI_VA_LIST& args, std::vector<HandleDatabase::Pair>& pairs) {
  try {
    for (;;) {
      const EFI_GUID* protocol = EFI_VA_ARG(args, const EFI_GUID*);
      if (protocol == nullptr) return true;
      VOID* interface = EFI_VA_ARG(args, VOID*);
      pairs.push_back({protocol, interface});
    }
  } catch (...) {
    return false;
  }
}

}  // namespace

EFI_STATUS HandleDatabase::InstallMultiple(EFI_HANDLE* handle, const std::vector<Pair>& pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // A second handle with the same complete device path would make two
  // devices indistinguishable.
  for (const Pair& pair : pairs) {
    if (!(*pair.protocol == EFI_DEVICE_PATH_PROTOCOL_GUID) || pair.interface == nullptr) continue;
    auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pair.interface);
    EFI_HANDLE owner = nullptr;
    if (LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &owner) == EFI_SUCCESS && IsEndNode(path))
      return EFI_ALREADY_STARTED;
  }
  EFI_HANDLE original = *handle;
  std::size_t installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const Pair& pair : pairs) {
    status = InstallProtocolInterface(handle, pair.protocol, EFI_NATIVE_INTERFACE, pair.interface);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  while (installed > 0) {
    --installed;
    (void)UninstallProtocolInterface(*handle, pairs[installed].protocol, pairs[installed].interface);
  }
  *handle = original;
  return status;
}

EFI_STATUS HandleDatabase::UninstallMultiple(EFI_HANDLE handle, const std::vector<Pair>& pairs) {
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Refuse before touching anything when a named interface is not there, so
  // no driver is stopped for an uninstall that cannot succeed.
  for (const Pair& pair : pairs)
    if (FindExact(record, *pair.protocol, pair.interface) == nullptr) return EFI_INVALID_PARAMETER;

  struct Removed {
    const EFI_GUID* protocol;
    VOID* interface;
    std::uint64_t serial;
  };
  std::vector<Removed> removed;
  removed.reserve(pairs.size());
  for (const Pair& pair : pairs) {
    ProtocolRecord* p = FindExact(record, *pair.protocol, pair.interface);
    std::uint64_t serial = p != nullptr ? p->serial : 0;
    if (p == nullptr || EFI_ERROR(UninstallProtocolInterface(handle, pair.protocol, pair.interface))) {
      // Put back what was taken off, on the same handle, in the same order,
      // and give its drivers the controller again.
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) Attach(record, *it->protocol, it->interface, it->serial);
      if (!removed.empty()) (void)ConnectController(handle, nullptr, nullptr, TRUE);
      return EFI_INVALID_PARAMETER;
    }
    removed.push_back({pair.protocol, pair.interface, serial});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleDatabase::InstallMultipleService(EFI_HANDLE* handle, ...) {
  ServiceCall call("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  std::vector<Pair> pairs;
  const bool complete = ReadPairs(args, pairs);
  EFI_VA_END(args);
  if (!complete) return EFI_OUT_OF_RESOURCES;
  return Guarded([&] { return Platform::Current().handles().InstallMultiple(handle, pairs); });
}

EFI_STATUS EFIAPI HandleDatabase::UninstallMultipleService(EFI_HANDLE handle, ...) {
  ServiceCall call("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  EFI_VA_LIST args;
  EFI_VA_START(args, handle);
  std::vector<Pair> pairs;
  const bool complete = ReadPairs(args, pairs);
  EFI_VA_END(args);
  if (!complete) return EFI_OUT_OF_RESOURCES;
  return Guarded([&] { return Platform::Current().handles().UninstallMultiple(handle, pairs); });
}

}  // namespace hosted
