// Whether a NIC IPv4 record may be put in force.
#include "ip4config/NicIp4Settings.h"
#include "lib/net/Ipv4.h"

BOOLEAN CheckNicSettings(const NIC_IP4_SETTINGS* Settings) {
  UINT32 origin = Settings->Origin.Get();
  // A DHCP record only says where the addresses will come from.
  if (origin == NIC_IP4_ORIGIN_DHCP) return TRUE;
  if (origin != NIC_IP4_ORIGIN_STATIC) return FALSE;

  UINT32 station = Ipv4HostOrder(Settings->IpConfig.StationAddress.Addr);
  UINT32 mask = Ipv4HostOrder(Settings->IpConfig.SubnetMask.Addr);
  if (mask == 0 || NetmaskPrefixLength(mask) == IPV4_NOT_A_PREFIX_MASK) return FALSE;
  if (station == 0 || !IsUnicastIpv4(station, mask)) return FALSE;

  const EFI_IP4_ROUTE_TABLE* routes = NicRoutes(Settings);
  UINT32 count = Settings->IpConfig.RouteTableSize.Get();
  for (UINT32 i = 0; i < count; ++i) {
    UINT32 gateway = Ipv4HostOrder(routes[i].GatewayAddress.Addr);
    if (gateway == 0) continue;  // an on-link route
    if (((gateway ^ station) & mask) != 0) return FALSE;
    if (!IsUnicastIpv4(gateway, mask)) return FALSE;
  }
  return TRUE;
}
