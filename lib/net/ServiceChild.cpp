/*
 * Creates and destroys service children in two steps: open the service binding on the controller,
 * then call CreateChild or DestroyChild on it. A firmware error from either step is returned
 * unchanged. LibBootServices must be set beforehand.
 */
#include "lib/net/ServiceChild.h"

#include "lib/driver/LibGlobals.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

EFI_STATUS OpenBinding(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                       EFI_SERVICE_BINDING_PROTOCOL** Binding) {
  VOID* iface = nullptr;
  // A GET_PROTOCOL open needs no matching CloseProtocol, so neither caller has anything to undo.
  EFI_STATUS status = LibBootServices->OpenProtocol(Controller, ServiceBindingGuid, &iface, Image, Controller,
                                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(status)) return status;
  // A protocol may be installed with a null interface, and the open can then succeed; both callers
  // dereference the result, so that case is turned into an error here.
  if (iface == nullptr) return EFI_UNSUPPORTED;
  *Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL*>(iface);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS MakeServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE* ChildHandle) {
  if (ServiceBindingGuid == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_STATUS status = OpenBinding(Controller, Image, ServiceBindingGuid, &binding);
  if (EFI_ERROR(status)) return status;
  return binding->CreateChild(binding, ChildHandle);
}

EFI_STATUS DropServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE ChildHandle) {
  if (ServiceBindingGuid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL* binding = nullptr;
  EFI_STATUS status = OpenBinding(Controller, Image, ServiceBindingGuid, &binding);
  if (EFI_ERROR(status)) return status;
  return binding->DestroyChild(binding, ChildHandle);
}
