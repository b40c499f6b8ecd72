// EFI_TCP4_PROTOCOL and its records. Every call is asynchronous: a token's
// Event is signalled and its Status set when the operation ends, which the
// iSCSI transport waits for by calling Poll.
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/Ip4.h"
#include "uefi/protocol/ManagedNetwork.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/SimpleNetwork.h"

// A consumer configures an instance with its addresses and options, then starts work by passing
// tokens to Connect, Accept, Transmit, Receive or Close. Each token kind begins with the same
// completion record, so one way of waiting serves them all. Data moves through fragment tables
// that point at the caller's buffers. GetModeData, Configure, Routes and Poll take no token and
// report through their return value. The asserts hold the records to the binary layout shared with
// the firmware's TCP driver.
inline constexpr EFI_GUID EFI_TCP4_PROTOCOL_GUID = {
    0x65530bc7, 0xa359, 0x410f, {0xb0, 0x10, 0x5a, 0xad, 0xc7, 0xec, 0x2b, 0x62}};

struct EFI_TCP4_ACCESS_POINT {
  // When TRUE, the driver uses the default station address and mask, and the two fields below are
  // not consulted.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  // TRUE is for an instance that opens the connection itself through Connect; FALSE is for one
  // that listens and takes connections through Accept.
  BOOLEAN ActiveFlag;
};
static_assert(sizeof(EFI_TCP4_ACCESS_POINT) == 20);
// The address type has byte alignment, so it follows the BOOLEAN at once, without padding.
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, StationAddress) == 1);
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, SubnetMask) == 5);
// The mask ends at byte 9; one padding byte puts the 16-bit port on an even offset.
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, StationPort) == 10);
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, RemoteAddress) == 12);
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, RemotePort) == 16);
static_assert(__builtin_offsetof(EFI_TCP4_ACCESS_POINT, ActiveFlag) == 18);

struct EFI_TCP4_OPTION {
  UINT32 ReceiveBufferSize;
  UINT32 SendBufferSize;
  UINT32 MaxSynBackLog;
  UINT32 ConnectionTimeout;
  UINT32 DataRetries;
  UINT32 FinTimeout;
  UINT32 TimeWaitTimeout;
  UINT32 KeepAliveProbes;
  UINT32 KeepAliveTime;
  UINT32 KeepAliveInterval;
  BOOLEAN EnableNagle;
  BOOLEAN EnableTimeStamp;
  BOOLEAN EnableWindowScaling;
  BOOLEAN EnableSelectiveAck;
  BOOLEAN EnablePathMtuDiscovery;
};
// Ten UINT32 members fill 40 bytes and five BOOLEANs reach 45, which the 4-byte alignment rounds
// up to 48.
static_assert(sizeof(EFI_TCP4_OPTION) == 48);
static_assert(__builtin_offsetof(EFI_TCP4_OPTION, EnableNagle) == 40);

struct EFI_TCP4_CONFIG_DATA {
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  EFI_TCP4_ACCESS_POINT AccessPoint;
  // May be null, in which case the driver applies its own default options.
  EFI_TCP4_OPTION* ControlOption;
};
static_assert(sizeof(EFI_TCP4_CONFIG_DATA) == 32);
static_assert(__builtin_offsetof(EFI_TCP4_CONFIG_DATA, AccessPoint) == 2);
// The access point ends at 2 + 20 = 22, and the pointer needs 8-byte alignment, hence 24.
static_assert(__builtin_offsetof(EFI_TCP4_CONFIG_DATA, ControlOption) == 24);

// The underlying type is fixed because GetModeData writes the state through a pointer; an enum of
// another width would make that write too long or too short.
enum EFI_TCP4_CONNECTION_STATE : UINT32 {
  Tcp4StateClosed = 0,
  Tcp4StateListen = 1,
  Tcp4StateSynSent = 2,
  Tcp4StateSynReceived = 3,
  Tcp4StateEstablished = 4,
  Tcp4StateFinWait1 = 5,
  Tcp4StateFinWait2 = 6,
  Tcp4StateClosing = 7,
  Tcp4StateTimeWait = 8,
  Tcp4StateCloseWait = 9,
  Tcp4StateLastAck = 10
};
static_assert(sizeof(EFI_TCP4_CONNECTION_STATE) == 4);

// The caller creates Event and keeps the whole token alive until it is signalled, since the driver
// writes Status after the starting call has returned. Status tells the result of the operation;
// the call's own return value only tells whether it was started.
struct EFI_TCP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
};
static_assert(sizeof(EFI_TCP4_COMPLETION_TOKEN) == 16);

struct EFI_TCP4_CONNECTION_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
};
static_assert(sizeof(EFI_TCP4_CONNECTION_TOKEN) == 16);

struct EFI_TCP4_LISTEN_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Written when a connection is accepted: the handle of a new child that carries it, while the
  // listening instance goes on listening.
  EFI_HANDLE NewChildHandle;
};
static_assert(sizeof(EFI_TCP4_LISTEN_TOKEN) == 24);

// The network buffer's PACKET_FRAGMENT shares this layout, so a buffer's
// fragment table is handed to Transmit and Receive without conversion.
struct EFI_TCP4_FRAGMENT_DATA {
  // Four bytes of padding follow on 64-bit targets, so the pointer starts at 8.
  UINT32 FragmentLength;
  VOID* FragmentBuffer;
};
static_assert(sizeof(EFI_TCP4_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_TCP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// FragmentTable has FragmentCount entries; the record is allocated to fit.
struct EFI_TCP4_RECEIVE_DATA {
  BOOLEAN UrgentFlag;
  // The room in the fragments when the token is queued, and the number of bytes received once it
  // completes.
  UINT32 DataLength;
  UINT32 FragmentCount;
  // Declared with one entry but used as a variable tail: n fragments need 16 + 16 * n bytes, so
  // three take 64, or sizeof plus two more entries.
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_TCP4_RECEIVE_DATA) == 32);
static_assert(__builtin_offsetof(EFI_TCP4_RECEIVE_DATA, DataLength) == 4);
static_assert(__builtin_offsetof(EFI_TCP4_RECEIVE_DATA, FragmentCount) == 8);
static_assert(__builtin_offsetof(EFI_TCP4_RECEIVE_DATA, FragmentTable) == 16);

// Matches the receive record except for the flags: Urgent takes a byte that is padding there. The
// variable tail is sized the same way.
struct EFI_TCP4_TRANSMIT_DATA {
  BOOLEAN Push;
  BOOLEAN Urgent;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_TCP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_TCP4_TRANSMIT_DATA) == 32);
static_assert(__builtin_offsetof(EFI_TCP4_TRANSMIT_DATA, Urgent) == 1);
static_assert(__builtin_offsetof(EFI_TCP4_TRANSMIT_DATA, DataLength) == 4);
static_assert(__builtin_offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentCount) == 8);
static_assert(__builtin_offsetof(EFI_TCP4_TRANSMIT_DATA, FragmentTable) == 16);

struct EFI_TCP4_IO_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // Both pointers share one slot and nothing in the token says which is set; the call decides,
  // Receive reading RxData and Transmit TxData.
  union {
    EFI_TCP4_RECEIVE_DATA* RxData;
    EFI_TCP4_TRANSMIT_DATA* TxData;
  } Packet;
};
static_assert(sizeof(EFI_TCP4_IO_TOKEN) == 24);
static_assert(__builtin_offsetof(EFI_TCP4_IO_TOKEN, Packet) == 16);

struct EFI_TCP4_CLOSE_TOKEN {
  EFI_TCP4_COMPLETION_TOKEN CompletionToken;
  // TRUE resets the connection at once; FALSE closes it in the orderly way, with a FIN exchange.
  BOOLEAN AbortOnClose;
};
static_assert(sizeof(EFI_TCP4_CLOSE_TOKEN) == 24);
static_assert(__builtin_offsetof(EFI_TCP4_CLOSE_TOKEN, AbortOnClose) == 16);

struct EFI_TCP4_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCP4_GET_MODE_DATA)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_STATE* Tcp4State,
                                                   EFI_TCP4_CONFIG_DATA* Tcp4ConfigData,
                                                   EFI_IP4_MODE_DATA* Ip4ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE* SnpModeData);
// Comes before Connect or Accept. A null TcpConfigData resets the instance, dropping its
// connection and pending tokens.
typedef EFI_STATUS(EFIAPI* EFI_TCP4_CONFIGURE)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* TcpConfigData);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_ROUTES)(EFI_TCP4_PROTOCOL* This, BOOLEAN DeleteRoute,
                                            EFI_IPv4_ADDRESS* SubnetAddress, EFI_IPv4_ADDRESS* SubnetMask,
                                            EFI_IPv4_ADDRESS* GatewayAddress);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_CONNECT)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* ConnectionToken);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_ACCEPT)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_LISTEN_TOKEN* ListenToken);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_TRANSMIT)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_RECEIVE)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token);
typedef EFI_STATUS(EFIAPI* EFI_TCP4_CLOSE)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* CloseToken);
// Takes the inner completion record, so a connect or I/O token is named by the address of its
// CompletionToken. Null cancels every pending token of the instance.
typedef EFI_STATUS(EFIAPI* EFI_TCP4_CANCEL)(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token);
// Gives the driver a chance to move packets now, so a loop that waits on a token does not depend
// on the driver's timer alone.
typedef EFI_STATUS(EFIAPI* EFI_TCP4_POLL)(EFI_TCP4_PROTOCOL* This);

// The order of members is the calling contract: Connect is the fourth slot, at 3 * 8 = 24, and
// Poll the tenth, at 72.
struct EFI_TCP4_PROTOCOL {
  EFI_TCP4_GET_MODE_DATA GetModeData;
  EFI_TCP4_CONFIGURE Configure;
  EFI_TCP4_ROUTES Routes;
  EFI_TCP4_CONNECT Connect;
  EFI_TCP4_ACCEPT Accept;
  EFI_TCP4_TRANSMIT Transmit;
  EFI_TCP4_RECEIVE Receive;
  EFI_TCP4_CLOSE Close;
  EFI_TCP4_CANCEL Cancel;
  EFI_TCP4_POLL Poll;
};
static_assert(sizeof(EFI_TCP4_PROTOCOL) == 80);
static_assert(__builtin_offsetof(EFI_TCP4_PROTOCOL, Connect) == 24);
static_assert(__builtin_offsetof(EFI_TCP4_PROTOCOL, Transmit) == 40);
static_assert(__builtin_offsetof(EFI_TCP4_PROTOCOL, Close) == 56);
static_assert(__builtin_offsetof(EFI_TCP4_PROTOCOL, Poll) == 72);
