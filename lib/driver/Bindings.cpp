/*
 * Publishes a driver binding with its optional name protocols on one handle, takes the set off
 * again, and clears an image's bindings at unload. Install and undo each gather protocol pairs in
 * a small array and hand them to a single boot-services call. Both consult the same name switches,
 * read from the active image constants, so these must not change between an install and its undo.
 * The unload path ignores the switches: it scans the handle database and removes what it finds
 * there.
 */
#include "lib/base/Pool.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/DriverModel.h"
#include "lib/driver/LibGlobals.h"

namespace {

struct INTERFACE_PAIR {
  const EFI_GUID* Protocol;
  VOID* Interface;
};

// Without constants (no image entry ran) the names stay out, as every
// image of this build has them switched off.
BOOLEAN NameSwitchAllows(BOOLEAN DRIVER_IMAGE_CONSTANTS::*Disabled) {
  const DRIVER_IMAGE_CONSTANTS* constants = ActiveImageConstants();
  // The flags say "Disabled", so the answer is inverted. The pointer to member lets one helper
  // serve both name protocols.
  return constants != nullptr && !(constants->*Disabled);
}

// The boot-services calls take their pairs as variable arguments, so a list
// whose length is known only at run time goes through one call per length.
EFI_STATUS InstallPairs(EFI_BOOT_SERVICES* Bs, EFI_HANDLE* Handle, const INTERFACE_PAIR* P, UINTN Count) {
  // A VOID* variable ends the argument list at full pointer width, which a plain 0 passed as a
  // variable argument would not guarantee.
  VOID* end = nullptr;
  switch (Count) {
    case 1: return Bs->InstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, end);
    case 2:
      return Bs->InstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, P[1].Protocol,
                                                   P[1].Interface, end);
    case 3:
      return Bs->InstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, P[1].Protocol,
                                                   P[1].Interface, P[2].Protocol, P[2].Interface, end);
    // Three is the most an install gathers: the binding and two names. Other counts are refused
    // without calling the firmware.
    default: return EFI_INVALID_PARAMETER;
  }
}

// Goes one pair further than InstallPairs, because an undo may carry an extra interface. The
// handle is passed by value, as no new one can come back.
EFI_STATUS UninstallPairs(EFI_BOOT_SERVICES* Bs, EFI_HANDLE Handle, const INTERFACE_PAIR* P, UINTN Count) {
  VOID* end = nullptr;
  switch (Count) {
    case 1: return Bs->UninstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, end);
    case 2:
      return Bs->UninstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, P[1].Protocol,
                                                     P[1].Interface, end);
    case 3:
      return Bs->UninstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, P[1].Protocol,
                                                     P[1].Interface, P[2].Protocol, P[2].Interface, end);
    case 4:
      return Bs->UninstallMultipleProtocolInterfaces(Handle, P[0].Protocol, P[0].Interface, P[1].Protocol,
                                                     P[1].Interface, P[2].Protocol, P[2].Interface,
                                                     P[3].Protocol, P[3].Interface, end);
    default: return EFI_INVALID_PARAMETER;
  }
}

// Looks the interface up on Carrier and removes it from From. An absent protocol is skipped, and
// the removal's result is dropped, so names never affect the unload's status.
VOID UninstallIfPresent(EFI_HANDLE Carrier, EFI_HANDLE From, const EFI_GUID& Protocol) {
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(Carrier, &Protocol, &interface))) return;
  (void)LibBootServices->UninstallProtocolInterface(From, &Protocol, interface);
}

}  // namespace

BOOLEAN ComponentNameInstalled(const EFI_COMPONENT_NAME_PROTOCOL* ComponentName) {
  return ComponentName != nullptr && NameSwitchAllows(&DRIVER_IMAGE_CONSTANTS::ComponentNameDisabled);
}

BOOLEAN ComponentName2Installed(const EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2) {
  return ComponentName2 != nullptr && NameSwitchAllows(&DRIVER_IMAGE_CONSTANTS::ComponentName2Disabled);
}

EFI_STATUS InstallBindingAndNames(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                                  EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_HANDLE DriverBindingHandle,
                                  EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                  EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2) {
  // Both fields are set before the install, so the binding is filled in by the time others can
  // find it.
  Binding->ImageHandle = ImageHandle;
  Binding->DriverBindingHandle = DriverBindingHandle;

  INTERFACE_PAIR pairs[3];
  UINTN count = 0;
  pairs[count++] = {&EFI_DRIVER_BINDING_PROTOCOL_GUID, Binding};
  if (ComponentNameInstalled(ComponentName)) pairs[count++] = {&EFI_COMPONENT_NAME_PROTOCOL_GUID, ComponentName};
  if (ComponentName2Installed(ComponentName2))
    pairs[count++] = {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, ComponentName2};
  // With a null DriverBindingHandle the firmware creates a handle and writes it back through this
  // address. One call for the whole set means that either all pairs are installed or none.
  return InstallPairs(SystemTable->BootServices, &Binding->DriverBindingHandle, pairs, count);
}

EFI_STATUS UninstallBindingAndNames(EFI_DRIVER_BINDING_PROTOCOL* Binding, EFI_COMPONENT_NAME_PROTOCOL* ComponentName,
                                    EFI_COMPONENT_NAME2_PROTOCOL* ComponentName2, const EFI_GUID* ExtraProtocol,
                                    VOID* ExtraInterface) {
  INTERFACE_PAIR pairs[4];
  UINTN count = 0;
  pairs[count++] = {&EFI_DRIVER_BINDING_PROTOCOL_GUID, Binding};
  if (ComponentName2Installed(ComponentName2))
    pairs[count++] = {&EFI_COMPONENT_NAME2_PROTOCOL_GUID, ComponentName2};
  if (ComponentNameInstalled(ComponentName)) pairs[count++] = {&EFI_COMPONENT_NAME_PROTOCOL_GUID, ComponentName};
  // The extra pair joins the same call, so if it is not installed the binding and names stay as
  // well.
  if (ExtraProtocol != nullptr) pairs[count++] = {ExtraProtocol, ExtraInterface};
  return UninstallPairs(LibBootServices, Binding->DriverBindingHandle, pairs, count);
}

EFI_STATUS EFIAPI UnloadAllBindingsOfImage(EFI_HANDLE ImageHandle) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // A failure here returns before anything is removed. On success the buffer belongs to this
  // function and is released after the loop.
  EFI_STATUS status = LibBootServices->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;

  // A binding that stays installed would point into an image the firmware
  // is about to free, so its failed removal fails the unload.
  EFI_STATUS result = EFI_SUCCESS;
  for (UINTN i = 0; i < count; ++i) {
    VOID* interface = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface)))
      continue;
    auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
    // InstallBindingAndNames stored this field; it ties a binding to its image even when the
    // binding sits on another handle.
    if (binding->ImageHandle != ImageHandle) continue;

    EFI_HANDLE bindingHandle = binding->DriverBindingHandle;
    // No record says which controllers the driver manages, so each handle is tried. This must
    // precede the uninstall, since stopping a driver goes through its binding. The results are
    // dropped because the uninstall below decides success.
    for (UINTN j = 0; j < count; ++j) (void)LibBootServices->DisconnectController(handles[j], bindingHandle, nullptr);
    status = LibBootServices->UninstallProtocolInterface(bindingHandle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, binding);
    // Keeps the first failure and carries on, so one stuck binding does not keep the image's
    // others installed.
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
    UninstallIfPresent(handles[i], bindingHandle, EFI_COMPONENT_NAME_PROTOCOL_GUID);
    UninstallIfPresent(handles[i], bindingHandle, EFI_COMPONENT_NAME2_PROTOCOL_GUID);
  }
  PoolFree(handles);
  return result;
}
