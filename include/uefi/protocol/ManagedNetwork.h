// EFI_MANAGED_NETWORK_PROTOCOL: a shared, per-consumer view of one network
// port. Its children come from EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL;
// GetModeData answers the port's simple-network mode even before Configure.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/SimpleNetwork.h"

// Lays out the records and function table for sending and receiving frames on a shared network
// port. A consumer sets its filters with Configure, then submits completion tokens through
// Transmit or Receive and learns the outcome when the token's event is signalled. A received frame
// is lent to the consumer until it signals RecycleEvent, while a frame to send is described as a
// table of fragments. The asserts pin the offsets where padding makes the layout easy to misjudge.
inline constexpr EFI_GUID EFI_MANAGED_NETWORK_PROTOCOL_GUID = {
    0x7ab33a91, 0xace5, 0x4326, {0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16}};

// 4 + 4 + 2 bytes put the first flag at offset 10, and the seven flags fill bytes 10 to 16. Three
// bytes of tail padding then round 17 up to 20, a multiple of the UINT32 alignment.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  // Zero lets all protocol types through instead of selecting one.
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);

// The record and the buffers behind its pointers belong to the network driver. Copy what is needed
// before signalling RecycleEvent and touch none of it afterwards; a record that is never recycled
// keeps its buffer out of use.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;  // signalled by the receiver once it is done with the data
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  // The three flags end at byte 43, so one padding byte precedes this field at 44 and two follow
  // it before the pointers begin at 48.
  UINT16 ProtocolType;
  VOID* DestinationAddress;
  VOID* SourceAddress;
  VOID* MediaHeader;
  VOID* PacketData;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

// Four padding bytes after the length align the pointer, so table entries are 16 bytes apart.
struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);

// FragmentTable has FragmentCount entries; the record is allocated to fit.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS* DestinationAddress;
  EFI_MAC_ADDRESS* SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  // Declared with one entry, already counted in sizeof. For n fragments allocate 32 + 16 * n
  // bytes: three need 80, which is 48 plus two further entries.
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26);
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// Has the same shape as the IP4 token: Event at 0, Status at 8, Packet at 16. It must stay in
// place until Event is signalled, and Status means nothing before that.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  // RxData is an output, filled in when a Receive completes; TxData is an input, set by the caller
  // before Transmit.
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA* RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);

struct EFI_MANAGED_NETWORK_PROTOCOL;

// Both records are copied into storage the caller provides, and either pointer may be null when
// that part is not wanted.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GET_MODE_DATA)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                              EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                                              EFI_SIMPLE_NETWORK_MODE* SnpModeData);
// Null resets the instance, which also ends its pending requests, so their events have to be
// expected then.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CONFIGURE)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                          EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData);
// Ipv6Flag says which form of the address union is filled in; a wrong flag would have the bytes of
// the other form interpreted.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                                BOOLEAN Ipv6Flag, EFI_IP_ADDRESS* IpAddress,
                                                                EFI_MAC_ADDRESS* MacAddress);
// With JoinFlag false and a null MacAddress, all joined groups are left at once.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL* This, BOOLEAN JoinFlag,
                                                       EFI_MAC_ADDRESS* MacAddress);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_TRANSMIT)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                         EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_RECEIVE)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                        EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_CANCEL)(EFI_MANAGED_NETWORK_PROTOCOL* This,
                                                       EFI_MANAGED_NETWORK_COMPLETION_TOKEN* Token);
// Gives the driver a chance to move packets at once instead of waiting for its background polling,
// which helps a caller that loops until a token completes.
typedef EFI_STATUS(EFIAPI* EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL* This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
// Four slots precede Transmit, 4 * 8 = 32, so a member added or lost among them stops the build.
static_assert(__builtin_offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32);
