// EFI_IP4_PROTOCOL records. The drivers here do not talk IP4 themselves; they
// meet these records through TCP4 GetModeData and the IPv4 configuration
// record, so the records are exact and the protocol's own members are typed
// only as far as their argument records go.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/SimpleNetwork.h"

// Lays out the IP4 records so that data filled in by firmware can be read field by field.
// EFI_IP4_MODE_DATA is the outer record: it embeds the configuration by value and points to
// separate group, route and ICMP tables with their counts. The asserts matter most where
// byte-aligned addresses and wider integers meet and padding appears. The function table at the
// end sets slot order and signatures, with Transmit, Receive and Cancel sharing one token type.
inline constexpr EFI_GUID EFI_IP4_PROTOCOL_GUID = {
    0x41d94cd2, 0x35b6, 0x455a, {0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd}};

struct EFI_IP4_ADDRESS_PAIR {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS Ip4Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_ADDRESS_PAIR) == 16);
static_assert(__builtin_offsetof(EFI_IP4_ADDRESS_PAIR, Ip4Address) == 8);

// Six one-byte fields put StationAddress at offset 6 and SubnetMask at 10. That works because
// EFI_IPv4_ADDRESS has alignment 1, and it means neither address may be read through a UINT32
// pointer that assumes alignment.
struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  // RawData ends at byte 18, so two padding bytes bring this field to offset 20.
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17);
static_assert(__builtin_offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20);

// Also the stored route entry of the IPv4 configuration record: three
// addresses in network byte order, 12 bytes, no padding.
struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12 && alignof(EFI_IP4_ROUTE_TABLE) == 1);

// Two bytes with no padding, so IcmpTypeList steps by 2.
struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2);

// Padding follows both BOOLEANs: IsStarted takes byte 0 and MaxPacketSize starts at 4;
// IsConfigured takes byte 36, right after the 28-byte ConfigData, and GroupCount starts at 40.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  // A count bounds the table whose pointer follows it; with a count of 0 there is no entry to
  // read. Four padding bytes after the count align the pointer, here from 44 to 48.
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS* GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE* RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE* IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64);
static_assert(__builtin_offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// Receive and transmit payload records are not used here; the token keeps
// its layout with the payload pointers left untyped.
struct EFI_IP4_RECEIVE_DATA;
struct EFI_IP4_TRANSMIT_DATA;

// The request outlives the call that submits it, so the token and what it points to must stay
// valid until Event is signalled. Status holds the outcome only from then on.
struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // The call decides the live member: RxData for Receive, TxData for Transmit. Both pointers share
  // offset 16, and as their records are only declared, they can be passed along but not
  // dereferenced.
  union {
    EFI_IP4_RECEIVE_DATA* RxData;
    EFI_IP4_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24);

struct EFI_IP4_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_IP4_GET_MODE_DATA)(EFI_IP4_PROTOCOL* This, EFI_IP4_MODE_DATA* Ip4ModeData,
                                                  EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                                  EFI_SIMPLE_NETWORK_MODE* SnpModeData);
// A null IpConfigData resets the instance instead of configuring it.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CONFIGURE)(EFI_IP4_PROTOCOL* This, EFI_IP4_CONFIG_DATA* IpConfigData);
typedef EFI_STATUS(EFIAPI* EFI_IP4_GROUPS)(EFI_IP4_PROTOCOL* This, BOOLEAN JoinFlag,
                                           EFI_IPv4_ADDRESS* GroupAddress);
// DeleteRoute turns the same call from adding into removing, so the three addresses describe the
// route in both cases.
typedef EFI_STATUS(EFIAPI* EFI_IP4_ROUTES)(EFI_IP4_PROTOCOL* This, BOOLEAN DeleteRoute,
                                           EFI_IPv4_ADDRESS* SubnetAddress, EFI_IPv4_ADDRESS* SubnetMask,
                                           EFI_IPv4_ADDRESS* GatewayAddress);
typedef EFI_STATUS(EFIAPI* EFI_IP4_TRANSMIT)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_IP4_RECEIVE)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
// Takes the token pointer that was submitted, as the pointer identifies the request; null cancels
// all pending ones.
typedef EFI_STATUS(EFIAPI* EFI_IP4_CANCEL)(EFI_IP4_PROTOCOL* This, EFI_IP4_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_IP4_POLL)(EFI_IP4_PROTOCOL* This);

// Eight slots of 8 bytes, reached by offset; the size check does not see two slots exchanged.
struct EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};
static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);
