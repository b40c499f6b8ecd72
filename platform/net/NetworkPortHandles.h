// The protocols one hosted device has put on one handle, installed through
// the boot services like any driver's and removed in reverse order. A null
// handle becomes a new handle on the first install; once the last protocol
// is gone the handle database drops the handle itself.
#pragma once
#include <cstddef>
#include <vector>

#include "platform/Platform.h"

namespace hosted {

class HandleProtocols {
 public:
  explicit HandleProtocols(EFI_BOOT_SERVICES& bs, EFI_HANDLE handle = nullptr) : bs_(bs), handle_(handle) {}
  ~HandleProtocols() { (void)UninstallAll(); }
  HandleProtocols(const HandleProtocols&) = delete;
  HandleProtocols& operator=(const HandleProtocols&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_STATUS Install(const EFI_GUID& guid, void* iface);
  EFI_STATUS Uninstall(const EFI_GUID& guid, void* iface);
  // Stops at the first refusal (a driver still holds an interface) and
  // answers it; what was not removed stays recorded.
  EFI_STATUS UninstallAll() { return UninstallDownTo(0); }
  // The same, keeping the first `keep` protocols installed.
  EFI_STATUS UninstallDownTo(std::size_t keep);
  bool Empty() const { return installed_.empty(); }

 private:
  struct Entry {
    EFI_GUID guid;
    void* iface;
  };
  EFI_BOOT_SERVICES& bs_;
  EFI_HANDLE handle_;
  std::vector<Entry> installed_;
};

}  // namespace hosted
