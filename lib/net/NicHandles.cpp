/*
 * Maps a handle to its network port through the firmware's handle database, reached by
 * LibBootServices, which must be set before either look-up runs. One search reads who has a
 * protocol open; the other tries the handle itself first and its device path second. A firmware
 * error comes back as null, with no status to tell it from a plain miss.
 */
#include "lib/net/NicHandles.h"

#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"

EFI_HANDLE FindNicController(EFI_HANDLE Child, const EFI_GUID* Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  if (EFI_ERROR(LibBootServices->OpenProtocolInformation(Child, Protocol, &entries, &count))) return nullptr;
  EFI_HANDLE controller = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    if ((entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      controller = entries[i].ControllerHandle;
      break;
    }
  }
  // The firmware allocates the entries and leaves them to the caller to free, so the loop breaks
  // instead of returning and both outcomes pass here.
  if (entries != nullptr) (void)LibBootServices->FreePool(entries);
  return controller;
}

EFI_HANDLE FindSimpleNetwork(EFI_HANDLE Service, EFI_SIMPLE_NETWORK_PROTOCOL** SimpleNetwork) {
  VOID* snp = nullptr;
  if (!EFI_ERROR(LibBootServices->HandleProtocol(Service, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp))) {
    if (SimpleNetwork != nullptr) *SimpleNetwork = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL*>(snp);
    return Service;
  }
  // A VLAN device or a protocol child without its own instance is served by
  // the port above it on its device path.
  EFI_DEVICE_PATH_PROTOCOL* path = PathOfHandle(Service);
  if (path == nullptr) return nullptr;
  EFI_HANDLE found = nullptr;
  if (EFI_ERROR(LibBootServices->LocateDevicePath(&EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &path, &found))) return nullptr;
  if (EFI_ERROR(LibBootServices->HandleProtocol(found, &EFI_SIMPLE_NETWORK_PROTOCOL_GUID, &snp))) return nullptr;
  if (SimpleNetwork != nullptr) *SimpleNetwork = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL*>(snp);
  return found;
}
