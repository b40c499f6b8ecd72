// Whether a NIC IPv4 record may be put in force.
#include "ip4config/NicIp4Settings.h"
#include "lib/net/Ipv4.h"

namespace {

UINT32 HostOrder(const EFI_IPv4_ADDRESS& Address) { return ReadBe32(Address.Addr); }

}  // namespace

BOOLEAN CheckNicSettings(const NIC_IP4_SETTINGS* Settings) {
  UINT32 origin = Settings->Origin.Get();
  // A DHCP record only says where the addresses will come from.
  if (origin == NIC_IP4_ORIGIN_DHCP) return TRUE;
  if (origin != NIC_IP4_ORIGIN_STATIC) return FALSE;

  UINT32 station = HostOrder(Settings->IpConfig.StationAddress);
  UINT32 mask = HostOrder(Settings->IpConfig.SubnetMask);
  if (mask == 0 || NetmaskPrefixLength(mask) == IPV4_NOT_A_PREFIX_MASK) return FALSE;
  if (station == 0 || !IsUnicastIpv4(station, mask)) return FALSE;

  const EFI_IP4_ROUTE_TABLE* routes = NicRoutes(Settings);
  UINT32 count = Settings->IpConfig.RouteTableSize.Get();
  for (UINT32 i = 0; i < count; ++i) {
    UINT32 gateway = HostOrder(routes[i].GatewayAddress);
    if (gateway == 0) continue;  // an on-link route
    if (((gateway ^ station) & mask) != 0) return FALSE;
    if (!IsUnicastIpv4(gateway, mask)) return FALSE;
  }
  return TRUE;
}
