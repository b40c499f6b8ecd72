// A driver for port tests, bound as the drivers of this system bind, to any
// controller with a managed-network service: the service binding BY_DRIVER,
// one child, the child's protocol BY_DRIVER on behalf of the controller.
#pragma once
#include <map>

#include "platform/Platform.h"
#include "uefi/protocol/DriverBinding.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"

namespace testing_support {

struct Consumer {
  static inline std::map<EFI_HANDLE, EFI_HANDLE> childOf;  // controller -> child
  static inline int stops = 0;
  static inline bool refuseStop = false;

  static void Reset() {
    childOf.clear();
    stops = 0;
    refuseStop = false;
  }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller,
                                     EFI_DEVICE_PATH_PROTOCOL*) {
    EFI_BOOT_SERVICES* bs = hosted::Platform::Current().BootServices();
    void* sb = nullptr;
    EFI_STATUS status = bs->OpenProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &sb,
                                         This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(status))
      (void)bs->CloseProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                              This->DriverBindingHandle, controller);
    return status;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    EFI_BOOT_SERVICES* bs = hosted::Platform::Current().BootServices();
    void* iface = nullptr;
    EFI_STATUS status = bs->OpenProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &iface,
                                         This->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(iface);
    EFI_HANDLE child = nullptr;
    status = sb->CreateChild(sb, &child);
    if (EFI_ERROR(status)) return status;
    childOf[controller] = child;
    return bs->OpenProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, &iface, This->DriverBindingHandle, controller,
                            EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN, EFI_HANDLE*) {
    EFI_BOOT_SERVICES* bs = hosted::Platform::Current().BootServices();
    ++stops;
    if (refuseStop) return EFI_DEVICE_ERROR;
    // A child pulled from under the driver (its service destroys it) is
    // named as the controller: the driver finds its port from it.
    for (const auto& [port, child] : childOf)
      if (child == controller) controller = port;
    void* iface = nullptr;
    EFI_STATUS status = bs->HandleProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID, &iface);
    if (EFI_ERROR(status)) return status;
    auto* sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(iface);
    EFI_HANDLE child = childOf[controller];
    (void)bs->CloseProtocol(child, &EFI_MANAGED_NETWORK_PROTOCOL_GUID, This->DriverBindingHandle, controller);
    status = sb->DestroyChild(sb, child);
    if (EFI_ERROR(status)) return status;
    childOf.erase(controller);
    return bs->CloseProtocol(controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                             This->DriverBindingHandle, controller);
  }
};

}  // namespace testing_support
