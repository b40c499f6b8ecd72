/*
 * Gives a network driver a binding that the boot services can call, and routes Stop to the
 * function its owner supplied. Callers pass only the interface pointer, so the constructor
 * registers the address of binding_ and the static functions look the object up from it. Install
 * then publishes the binding on a handle.
 */
#include "platform/net/NetworkPortDriver.h"

#include <new>

#include "platform/net/NetworkPortRegistry.h"

namespace hosted {
namespace {
using Registry = InterfaceRegistry<NetworkPortDriver>;
}

struct NetworkPortDriverServices {
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return Registry::Find(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*) {
    return Registry::Find(This) == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE controller, UINTN childCount,
                                EFI_HANDLE* children) {
    NetworkPortDriver* driver = Registry::Find(This);
    // Null children are valid with a zero childCount, which asks for the controller itself to be
    // released.
    if (driver == nullptr || controller == nullptr || (childCount != 0 && children == nullptr))
      return EFI_INVALID_PARAMETER;
    // The teardown builds host records; running out of memory must come
    // back as a status, not cross into the caller.
    try {
      return driver->stop_(controller, childCount, children);
    } catch (const std::bad_alloc&) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
};

NetworkPortDriver::NetworkPortDriver(EFI_BOOT_SERVICES& bs, StopFunction stop)
    : stop_(std::move(stop)), handle_(bs) {
  binding_.Supported = NetworkPortDriverServices::Supported;
  binding_.Start = NetworkPortDriverServices::Start;
  binding_.Stop = NetworkPortDriverServices::Stop;
  binding_.Version = 0;
  Registry::Add(&binding_, this);
}

NetworkPortDriver::~NetworkPortDriver() {
  (void)handle_.UninstallAll();
  // Removed only after the uninstall, so a call through the binding until then still finds its
  // object.
  Registry::Remove(&binding_);
}

EFI_STATUS NetworkPortDriver::Install() {
  // The first install creates the handle, so the binding's handle fields can only be filled in
  // afterwards.
  EFI_STATUS status = handle_.Install(EFI_DRIVER_BINDING_PROTOCOL_GUID, &binding_);
  if (EFI_ERROR(status)) return status;
  // The database finds a binding's agent through these.
  binding_.ImageHandle = handle_.Handle();
  binding_.DriverBindingHandle = handle_.Handle();
  return EFI_SUCCESS;
}

}  // namespace hosted
