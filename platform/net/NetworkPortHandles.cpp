/*
 * Keeps a record of the protocols put on one handle, changed only after the boot services have
 * accepted the install or uninstall.
 */
#include "platform/net/NetworkPortHandles.h"

namespace hosted {

EFI_STATUS HandleProtocols::Install(const EFI_GUID& guid, void* iface) {
  // Works on a copy, so a failed install leaves handle_ as it was.
  EFI_HANDLE handle = handle_;
  EFI_STATUS status = bs_.InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, iface);
  if (EFI_ERROR(status)) return status;
  handle_ = handle;
  installed_.push_back({guid, iface});
  return EFI_SUCCESS;
}

EFI_STATUS HandleProtocols::Uninstall(const EFI_GUID& guid, void* iface) {
  for (auto it = installed_.begin(); it != installed_.end(); ++it) {
    if (it->guid == guid && it->iface == iface) {
      EFI_STATUS status = bs_.UninstallProtocolInterface(handle_, &guid, iface);
      if (EFI_ERROR(status)) return status;
      installed_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// With three entries and keep 1, the third goes first, then the second; if the second is refused,
// two stay recorded.
EFI_STATUS HandleProtocols::UninstallDownTo(std::size_t keep) {
  while (installed_.size() > keep) {
    Entry last = installed_.back();
    EFI_STATUS status = bs_.UninstallProtocolInterface(handle_, &last.guid, last.iface);
    if (EFI_ERROR(status)) return status;
    installed_.pop_back();
  }
  return EFI_SUCCESS;
}

}  // namespace hosted
