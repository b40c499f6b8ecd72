// EFI_IP4_CONFIG_PROTOCOL: the IPv4 configuration a port's IP4 driver asks
// for. Start hands over two events: DoneEvent is signalled once GetData has
// an answer, ReconfigEvent whenever the answer changes and the consumer is to
// start the interface again.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/Ip4.h"

inline constexpr EFI_GUID EFI_IP4_CONFIG_PROTOCOL_GUID = {
    0x3b95aa31, 0x3793, 0x434b, {0x86, 0x67, 0xc8, 0x07, 0x08, 0x92, 0xe0, 0x5e}};

// Also the stored form inside the NIC IPv4 record, where RouteTable means
// nothing and the RouteTableSize entries follow the record directly.
struct EFI_IP4_IPCONFIG_DATA {
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE* RouteTable;
};
static_assert(sizeof(EFI_IP4_IPCONFIG_DATA) == 24);
static_assert(__builtin_offsetof(EFI_IP4_IPCONFIG_DATA, SubnetMask) == 4);
static_assert(__builtin_offsetof(EFI_IP4_IPCONFIG_DATA, RouteTableSize) == 8);
static_assert(__builtin_offsetof(EFI_IP4_IPCONFIG_DATA, RouteTable) == 16);

struct EFI_IP4_CONFIG_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG_START)(EFI_IP4_CONFIG_PROTOCOL* This, EFI_EVENT DoneEvent,
                                                 EFI_EVENT ReconfigEvent);
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG_STOP)(EFI_IP4_CONFIG_PROTOCOL* This);
// IpConfigData may be null to ask for the size; the data is the 24-byte
// record followed by its route entries.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIG_GET_DATA)(EFI_IP4_CONFIG_PROTOCOL* This, UINTN* IpConfigDataSize,
                                                    EFI_IP4_IPCONFIG_DATA* IpConfigData);

struct EFI_IP4_CONFIG_PROTOCOL {
  EFI_IP4_CONFIG_START Start;
  EFI_IP4_CONFIG_STOP Stop;
  EFI_IP4_CONFIG_GET_DATA GetData;
};
static_assert(sizeof(EFI_IP4_CONFIG_PROTOCOL) == 24);
