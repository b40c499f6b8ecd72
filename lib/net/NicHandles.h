// From a handle a driver was given to the handles of the network port
// behind it.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/SimpleNetwork.h"

// The controller for which Protocol on Child is held BY_DRIVER (the first
// such open in the order the firmware reports them), or null. A driver finds
// the port its own child belongs to this way.
EFI_HANDLE FindNicController(EFI_HANDLE Child, const EFI_GUID* Protocol);

// The handle carrying the simple network protocol that serves Service: the
// handle itself, or the nearest one on its device path. Null when there is
// none. *SimpleNetwork (when asked for) receives the protocol.
EFI_HANDLE FindSimpleNetwork(EFI_HANDLE Service, EFI_SIMPLE_NETWORK_PROTOCOL** SimpleNetwork);
