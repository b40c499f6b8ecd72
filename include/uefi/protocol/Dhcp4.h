// EFI_DHCP4_PROTOCOL and its records. EFI_DHCP4_HEADER and EFI_DHCP4_PACKET
// are the on-the-wire BOOTP layout: packed, multi-byte fields in network byte
// order exactly as they travel (read them through the byte-order helpers).
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/ServiceBinding.h"

inline constexpr EFI_GUID EFI_DHCP4_PROTOCOL_GUID = {
    0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};

#pragma pack(push, 1)

// One option as it travels: code, length, data. Length leaves out the two leading bytes, so an
// option with Length 4 takes 6 bytes and the next one starts there. The pad (0) and end (255)
// options of DHCP are a single byte with no Length, so a walk must test OpCode before reading
// Length.
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];  // Length bytes
};
static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3);

struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  // Says how many of the 16 ClientHwAddr bytes are in use, 6 for Ethernet.
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;  // network byte order
  UINT16 Seconds;  // network byte order
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, Xid) == 4);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, YourAddr) == 16);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ServerName) == 44);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);

// Size is the room allocated for the whole record, Length the bytes of Dhcp4
// in use (header, magic cookie and options). Options run to Length.
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  // Counted from Dhcp4, so the 8 bytes of Size and Length themselves are left out. With 10 bytes
  // of options Length is 236 + 4 + 10 = 250, and Size has to be at least 258.
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    // A little-endian CPU loads these four bytes as 0x63538263, so a comparison with 0x63825363
    // needs a byte swap first.
    UINT32 Magik;  // network byte order: 99.130.83.99
    // Placeholder for the first option byte. It is counted in sizeof(EFI_DHCP4_PACKET), which is
    // 249, so an allocation computed from sizeof plus the option bytes comes out one byte larger
    // than needed.
    UINT8 Option[1];
  } Dhcp4;
};
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 8 + 236);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 8 + 240);

#pragma pack(pop)

// The fixed UINT32 base keeps the state 4 bytes wide in EFI_DHCP4_MODE_DATA and in the callback's
// arguments, whatever the compiler would choose for an enum.
enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8
};

enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0a,
  Dhcp4AddressLost = 0x0b,
  Dhcp4Fail = 0x0c
};

struct EFI_DHCP4_PROTOCOL;

// NewPacket is a pointer to a pointer so that the callback can hand back a packet to use in place
// of Packet; the returned status tells the driver how to go on.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_CALLBACK)(EFI_DHCP4_PROTOCOL* This, VOID* Context,
                                               EFI_DHCP4_STATE CurrentState, EFI_DHCP4_EVENT Dhcp4Event,
                                               EFI_DHCP4_PACKET* Packet, EFI_DHCP4_PACKET** NewPacket);

// Natural alignment applies from here on, since the packing ended above: each UINT32 count is
// followed by 4 bytes of padding before its pointer, which puts DiscoverTimeout at 8 and
// OptionList at 64.
struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  // Array of DiscoverTryCount entries, one timeout per try; RequestTimeout pairs with
  // RequestTryCount in the same way.
  UINT32* DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32* RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID* CallbackContext;
  UINT32 OptionCount;
  // An array of OptionCount pointers, not options laid end to end: options differ in length, so
  // they could not be indexed directly.
  EFI_DHCP4_PACKET_OPTION** OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

// ConfigData fills bytes 8 to 79, and the MAC address takes 32 bytes from 84 whatever the real
// address length, which is why ServerAddress lands at 116.
struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET* ReplyPacket;
};
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, SubnetMask) == 124);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
// 4 + 4 + 2 bytes with no tail padding. This holds only while EFI_IPv4_ADDRESS needs no more than
// 2-byte alignment; with 4-byte alignment the size would be 12 and the ListenPoints array would be
// stepped wrongly.
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10);

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT* ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET* Packet;
  UINT32 ResponseCount;
  // Points at the packet records themselves. They vary in length, so ResponseList[1] would step by
  // the 249 bytes of sizeof and not by the length of the first packet.
  EFI_DHCP4_PACKET* ResponseList;
};
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort) == 20);
// The address follows the 2-byte port directly, at 22; an address type aligned to 4 would move it
// to 24 and trip this check.
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet) == 48);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList) == 64);

typedef EFI_STATUS(EFIAPI* EFI_DHCP4_GET_MODE_DATA)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Dhcp4ModeData);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_CONFIGURE)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Dhcp4CfgData);
// With a CompletionEvent the call returns at once and the event is signalled when the exchange
// ends; with a null one it waits for the outcome. RenewRebind takes its event in the same way.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_START)(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_RENEW_REBIND)(EFI_DHCP4_PROTOCOL* This, BOOLEAN RebindRequest,
                                                   EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_RELEASE)(EFI_DHCP4_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_STOP)(EFI_DHCP4_PROTOCOL* This);
// DeleteList holds DeleteCount one-byte option codes, while AppendList holds AppendCount pointers
// to whole options. The driver allocates the result, and the caller releases *NewPacket with
// FreePool.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_BUILD)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* SeedPacket,
                                            UINT32 DeleteCount, UINT8* DeleteList, UINT32 AppendCount,
                                            EFI_DHCP4_PACKET_OPTION* AppendList[],
                                            EFI_DHCP4_PACKET** NewPacket);
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_TRANSMIT_RECEIVE)(EFI_DHCP4_PROTOCOL* This,
                                                       EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN* Token);
// PacketOptionList entries point into Packet; EFI_BUFFER_TOO_SMALL reports
// the count needed in *OptionCount.
typedef EFI_STATUS(EFIAPI* EFI_DHCP4_PARSE)(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet,
                                            UINT32* OptionCount, EFI_DHCP4_PACKET_OPTION* PacketOptionList[]);

// Firmware fills this table and callers reach each function by its offset, so the order of the
// nine pointers is part of the binary interface: swapping two would still compile here but call
// the wrong function.
struct EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);
static_assert(__builtin_offsetof(EFI_DHCP4_PROTOCOL, Start) == 16);
static_assert(__builtin_offsetof(EFI_DHCP4_PROTOCOL, Stop) == 40);
static_assert(__builtin_offsetof(EFI_DHCP4_PROTOCOL, Parse) == 64);
