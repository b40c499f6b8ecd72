// Protocol children of a network service: every TCP4, DHCP4 or managed
// network instance a driver uses is created and destroyed through the
// service-binding protocol on the port's controller handle.
#pragma once
#include "uefi/SystemTable.h"

// *ChildHandle null on entry: a new handle is created and written back.
// The service binding is opened GET_PROTOCOL with Image as agent, so no
// driver-model relation is recorded by this call itself.
EFI_STATUS MakeServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE* ChildHandle);
EFI_STATUS DropServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image, const EFI_GUID* ServiceBindingGuid,
                            EFI_HANDLE ChildHandle);
