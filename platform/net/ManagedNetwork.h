// A hosted managed-network service: the EFI_MANAGED_NETWORK_SERVICE_BINDING
// on a port or VLAN device handle and the EFI_MANAGED_NETWORK_PROTOCOL
// children it hands out. Each child is recorded as a child controller of the
// simple network it runs over, as a firmware managed-network driver records
// it. No frames flow; a child answers its mode and keeps its configuration.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/net/SimpleNetwork.h"
#include "uefi/protocol/ManagedNetwork.h"

namespace hosted {

class ManagedNetworkService {
 public:
  // `snpHandle` carries `snp`; every child's relation is an open of that
  // simple network BY_CHILD_CONTROLLER with `agent` as the opening driver.
  ManagedNetworkService(EFI_BOOT_SERVICES& bs, EFI_HANDLE agent, EFI_HANDLE snpHandle, SimpleNetworkDevice& snp);
  // Destroys the children still alive.
  ~ManagedNetworkService();
  ManagedNetworkService(const ManagedNetworkService&) = delete;
  ManagedNetworkService& operator=(const ManagedNetworkService&) = delete;

  EFI_SERVICE_BINDING_PROTOCOL* ServiceBinding() { return &binding_; }
  std::size_t ChildCount() const { return children_.size(); }
  // Answers the first failure; children that could not go stay listed.
  EFI_STATUS DestroyAllChildren();
  // EFI_NOT_FOUND when the handle is not one of this service's children.
  EFI_STATUS DestroyChildOn(EFI_HANDLE handle);
  bool IsChild(EFI_HANDLE handle) const;

 private:
  friend struct ManagedNetworkServices;
  struct Child;

  EFI_STATUS CreateChild(EFI_HANDLE* childHandle);
  EFI_STATUS DestroyChild(Child& child);

  EFI_SERVICE_BINDING_PROTOCOL binding_{};
  EFI_BOOT_SERVICES& bs_;
  EFI_HANDLE agent_;
  EFI_HANDLE snpHandle_;
  SimpleNetworkDevice& snp_;
  std::vector<std::unique_ptr<Child>> children_;
};

}  // namespace hosted
