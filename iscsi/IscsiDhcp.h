// DHCP discovery of a port's addresses and, when asked, of its target: one
// DHCPv4 exchange through the port's DHCP4 service before the login. The
// lease fills the session's copy of the settings (address, mask, gateway)
// and the addresses only DHCP gives (DNS servers, DHCP server); with
// TargetFromDhcp set, only offers whose "iscsi:" root path (option 17)
// parses are accepted, and it gives the target's address, port, LUN and
// name. Nothing is stored in variables and the lease is not kept.
#pragma once
#include "iscsi/IscsiSession.h"
#include "uefi/protocol/Dhcp4.h"

inline constexpr UINT8 DHCP4_TAG_PARAMETER_LIST = 55;
inline constexpr UINT8 DHCP4_TAG_NETMASK = 1;
inline constexpr UINT8 DHCP4_TAG_ROUTER = 3;
inline constexpr UINT8 DHCP4_TAG_DNS_SERVER = 6;
inline constexpr UINT8 DHCP4_TAG_ROOT_PATH = 17;
inline constexpr UINT8 DHCP4_TAG_SERVER_ID = 54;

// The whole exchange on NicHandle, Session->Settings deciding what is
// asked for. EFI_NO_MEDIA without a cable; EFI_NO_MAPPING when the DHCP4
// service did not bind; EFI_INVALID_PARAMETER for a malformed DNS or
// server-identifier option in the lease; otherwise the DHCP4 service's
// failure.
EFI_STATUS DiscoverByDhcp(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle, ISCSI_SESSION_STATE* Session);

// The bound lease of Dhcp4 into Session's settings and DHCP-only addresses.
EFI_STATUS ReadDhcpLease(EFI_DHCP4_PROTOCOL* Dhcp4, ISCSI_SESSION_STATE* Session);

// The EFI_DHCP4_CALLBACK of an exchange that needs a root path; Context is
// the session. EFI_NOT_READY refuses the offer (the service waits for
// others).
EFI_STATUS EFIAPI OnDhcpOffer(EFI_DHCP4_PROTOCOL* This, VOID* Context, EFI_DHCP4_STATE CurrentState,
                              EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET* Packet, EFI_DHCP4_PACKET** NewPacket);

// An "iscsi:server:protocol:port:LUN:target-name" root path (RFC 4173)
// into the target fields of Settings: Data is the option's data, not
// terminated, Length its one-byte length. EFI_NOT_FOUND when it is not an
// iSCSI root path at all; EFI_INVALID_PARAMETER or the conversions'
// failures for one that is malformed. The target fields are written all
// together on success and left as they were on any failure.
EFI_STATUS ParseIscsiRootPath(const UINT8* Data, UINT8 Length, ISCSI_PORT_SETTINGS* Settings);
