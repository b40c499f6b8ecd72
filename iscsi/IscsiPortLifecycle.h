// The life of one claimed port's record: made when Start claims the port,
// filled from the port's stored settings (and DHCP) before the login, given
// the child device path after a login, and destroyed by Stop. The
// exit-boot-services notification marks the port's session aborted and
// leaves its connection to the operating system.
#pragma once
#include "iscsi/IscsiPortContext.h"

// A new record for NicHandle with its exit-boot-services event, the
// pass-thru interface installed on a new child handle and a fresh session;
// null when any of it cannot be had, with nothing of it left.
ISCSI_PORT_CONTEXT* CreatePortContext(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle);

// Takes the child handle's device path and pass-thru interface off, both or
// neither: EFI_ACCESS_DENIED when a user of them refuses to let go (the
// record must then stay), EFI_SUCCESS when none is left.
EFI_STATUS ReleasePassThruChild(ISCSI_PORT_CONTEXT* Context);

// ReleasePassThruChild, then closes the event and frees the record, its
// secrets cleared first. When the release fails nothing else is done and
// its status is returned. The session must have been torn down.
EFI_STATUS DestroyPortContext(ISCSI_PORT_CONTEXT* Context);

// The initiator name, the port's settings and CHAP records, and for a port
// whose addresses come from DHCP the lease. EFI_NOT_FOUND for a port never
// saved (or no initiator name), EFI_ABORTED for a disabled port,
// EFI_COMPROMISED_DATA for a stored record that is not one; otherwise the
// failure of the reads or of DHCP.
EFI_STATUS LoadPortConfiguration(ISCSI_PORT_CONTEXT* Context);

// The device path of the pass-thru child: the path of the logged-in
// connection's TCP4 child with its IPv4 node describing the port's own
// side (local port 0, static or not, gateway and mask). A new allocation
// the context owns; null when not logged in or out of memory.
EFI_DEVICE_PATH_PROTOCOL* BuildChildDevicePath(ISCSI_PORT_CONTEXT* Context);

// EFI_EVENT_GROUP_EXIT_BOOT_SERVICES notification; Context is the port.
VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID* Context);
