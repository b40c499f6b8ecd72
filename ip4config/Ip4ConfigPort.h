// The private record of one port Ip4NicConfig is started on: the IPv4
// configuration interface and the form's configuration access it publishes,
// the consumer's two events, the DHCP4 child of a running acquisition, the
// settings in force and the media poll. The driver binding creates, fills
// and destroys it; an interface function finds it from the member it was
// called through.
#pragma once
#include "ip4config/NicIp4Settings.h"
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/Ip4Config.h"
#include "uefi/protocol/ManagedNetwork.h"

inline constexpr UINT32 IP4_CONFIG_PORT_SIGNATURE =
    UINT32('I') | (UINT32('P') << 8) | (UINT32('4') << 16) | (UINT32('C') << 24);

inline constexpr UINTN CONFIG_STOPPED = 0;
inline constexpr UINTN CONFIG_ACQUIRING = 1;
inline constexpr UINTN CONFIG_FINISHED = 2;

#pragma pack(push, 1)
// The numeric working copy of the form.
struct IP4_CONFIG_FORM_SHADOW {
  UINT8 Configured;
  UINT8 DhcpEnabled;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG_FORM_SHADOW) == 14);

struct IP4_CONFIG_PORT_CONTEXT {
  UINT32 Signature;  // IP4_CONFIG_PORT_SIGNATURE
  EFI_HANDLE Controller;
  EFI_HANDLE DriverBindingHandle;         // agent of every open
  EFI_DEVICE_PATH_PROTOCOL* ControllerPath;  // the controller's, not owned
  EFI_IP4_CONFIG_PROTOCOL Ip4Interface;
  EFI_HII_CONFIG_ACCESS_PROTOCOL FormAccess;
  EFI_HANDLE FormChildHandle;
  EFI_DEVICE_PATH_PROTOCOL* FormChildDevicePath;  // owned
  EFI_HII_HANDLE PackageListHandle;
  IP4_CONFIG_FORM_SHADOW FormShadow;
  UINTN Phase;  // CONFIG_STOPPED, CONFIG_ACQUIRING or CONFIG_FINISHED
  EFI_MANAGED_NETWORK_PROTOCOL* MnpProtocol;
  EFI_HANDLE MnpChild;
  EFI_EVENT DoneEvent;      // the consumer's; never closed here
  EFI_EVENT ReconfigEvent;  // the consumer's; never closed here
  EFI_STATUS Outcome;       // meaningful in CONFIG_FINISHED
  NIC_HW_IDENTITY NicIdentity;
  CHAR16* VariableName;                // owned
  NIC_IP4_SETTINGS* CurrentSettings;  // owned; null when none is in force
  EFI_DHCP4_PROTOCOL* DhcpProtocol;
  EFI_HANDLE DhcpChild;
  EFI_EVENT DhcpDoneEvent;
  EFI_EVENT MediaTimer;
  UINT8 LinkUp;
  UINT8 SkipNextStart;
};
static_assert(__builtin_offsetof(IP4_CONFIG_PORT_CONTEXT, Signature) == 0);

inline IP4_CONFIG_PORT_CONTEXT* PortContextFromIp4Interface(const EFI_IP4_CONFIG_PROTOCOL* Interface) {
  return reinterpret_cast<IP4_CONFIG_PORT_CONTEXT*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(Interface)) -
                                                    __builtin_offsetof(IP4_CONFIG_PORT_CONTEXT, Ip4Interface));
}
inline IP4_CONFIG_PORT_CONTEXT* PortContextFromFormAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL* Access) {
  return reinterpret_cast<IP4_CONFIG_PORT_CONTEXT*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(Access)) -
                                                    __builtin_offsetof(IP4_CONFIG_PORT_CONTEXT, FormAccess));
}

// What every Start copies.
extern const IP4_CONFIG_PORT_CONTEXT Ip4ConfigPortTemplate;

// --- the configuration interface --------------------------------------------

EFI_STATUS EFIAPI Ip4ConfigStart(EFI_IP4_CONFIG_PROTOCOL* This, EFI_EVENT DoneEvent, EFI_EVENT ReconfigEvent);
EFI_STATUS EFIAPI Ip4ConfigStop(EFI_IP4_CONFIG_PROTOCOL* This);
EFI_STATUS EFIAPI Ip4ConfigGetData(EFI_IP4_CONFIG_PROTOCOL* This, UINTN* IpConfigDataSize,
                                   EFI_IP4_IPCONFIG_DATA* IpConfigData);

// Checks that Settings (null: none) belongs to the port, stores or deletes
// it, announces the change through ReconfigEvent when Reconfigure is set,
// and arms (DHCP record) or cancels (static record) the media poll. The
// caller keeps Settings. EFI_INVALID_PARAMETER for an invalid record or one
// of another port; EFI_ALREADY_STARTED while DHCP runs.
EFI_STATUS UpdateNicSettings(IP4_CONFIG_PORT_CONTEXT* Context, const NIC_IP4_SETTINGS* Settings,
                             BOOLEAN Reconfigure);
VOID ReleaseDhcpChild(IP4_CONFIG_PORT_CONTEXT* Context);
VOID ResetPortConfig(IP4_CONFIG_PORT_CONTEXT* Context);
VOID EFIAPI OnDhcpComplete(EFI_EVENT Event, VOID* Context);
VOID EFIAPI OnMediaPoll(EFI_EVENT Event, VOID* Context);

// --- the form ------------------------------------------------------------------

EFI_STATUS InstallIp4ConfigForm(IP4_CONFIG_PORT_CONTEXT* Context);
EFI_STATUS RemoveIp4ConfigForm(IP4_CONFIG_PORT_CONTEXT* Context);
