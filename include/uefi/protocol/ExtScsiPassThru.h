// EFI_EXT_SCSI_PASS_THRU_PROTOCOL: SCSI commands to the targets behind one
// channel. Targets are 16-byte identifiers; a LUN is the 8-byte SCSI LUN
// structure carried in a UINT64 as raw bytes.
#pragma once
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"

// Describes the interface through which a caller finds targets and LUNs, sends them SCSI commands
// and resets them. A caller gets a target and LUN from the enumeration calls or from a device path
// node, fills a request packet, and hands all three to PassThru. The outcome comes back in that
// same packet: two status bytes, the transfer lengths and any sense data. Layouts are pinned by
// static_asserts because the caller and the provider may be built separately.
inline constexpr EFI_GUID EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID = {
    0x143b7632, 0xb81b, 0x4cb7, {0xab, 0xd3, 0xb6, 0x25, 0xa5, 0xb9, 0xbf, 0xfe}};

// Target buffers must have room for all 16 bytes even when an adapter's identifiers are shorter.
inline constexpr UINTN TARGET_MAX_BYTES = 0x10;

// Mode Attributes.
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL = 0x0001;
// Attributes is a bit mask; the NONBLOCKIO bit says whether PassThru can complete through an
// event.
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL = 0x0002;
inline constexpr UINT32 EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_NONBLOCKIO = 0x0004;

// IoAlign applies to the data and sense buffers: 0 or 1 means no requirement, otherwise it is a
// power of two.
struct EFI_EXT_SCSI_PASS_THRU_MODE {
  UINT32 AdapterId;
  UINT32 Attributes;
  UINT32 IoAlign;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_MODE) == 12);

// DataDirection.
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_READ = 0;
// Directions are seen from the host: READ uses InDataBuffer and InTransferLength, WRITE the Out
// pair, and BIDIRECTIONAL both.
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_WRITE = 1;
inline constexpr UINT8 EFI_EXT_SCSI_DATA_DIRECTION_BIDIRECTIONAL = 2;

// HostAdapterStatus.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OK = 0x00;
// Reports trouble between host and target, separately from TargetStatus, so a command has
// succeeded only if both are good.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT_COMMAND = 0x09;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_TIMEOUT = 0x0b;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_MESSAGE_REJECT = 0x0d;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_BUS_RESET = 0x0e;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_PARITY_ERROR = 0x0f;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_REQUEST_SENSE_FAILED = 0x10;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_SELECTION_TIMEOUT = 0x11;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_DATA_OVERRUN_UNDERRUN = 0x12;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_BUS_FREE = 0x13;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_PHASE_ERROR = 0x14;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_HOST_ADAPTER_OTHER = 0x7f;

// TargetStatus.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_GOOD = 0x00;
// The device has sense data explaining the condition; look at SenseData and SenseDataLength.
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_CHECK_CONDITION = 0x02;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_CONDITION_MET = 0x04;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_BUSY = 0x08;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_INTERMEDIATE = 0x10;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_INTERMEDIATE_CONDITION_MET = 0x14;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_RESERVATION_CONFLICT = 0x18;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_TASK_SET_FULL = 0x28;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_ACA_ACTIVE = 0x30;
inline constexpr UINT8 EFI_EXT_SCSI_STATUS_TARGET_TASK_ABORTED = 0x40;

// Timeout is in units of 100 ns, 0 meaning wait for ever. The transfer and
// sense lengths are in/out: on return they hold what was actually moved.
struct EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET {
  // Five seconds, for example, is 50,000,000 units.
  UINT64 Timeout;
  VOID* InDataBuffer;
  VOID* OutDataBuffer;
  VOID* SenseData;
  VOID* Cdb;
  UINT32 InTransferLength;
  UINT32 OutTransferLength;
  UINT8 CdbLength;
  UINT8 DataDirection;
  UINT8 HostAdapterStatus;
  UINT8 TargetStatus;
  // Being one byte, this limits the sense buffer to 255 bytes. Since it is overwritten on return,
  // set it again before reusing the packet.
  UINT8 SenseDataLength;
};
// Five 8-byte fields end at 40, two UINT32 lengths at 48 and five bytes at 53; tail padding rounds
// that up to 56.
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET) == 56);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, Cdb) == 32);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, InTransferLength) == 40);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, CdbLength) == 48);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET, SenseDataLength) == 52);

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL;

// A null Event makes the call blocking. With an event on a non-blocking adapter, the packet and
// its buffers must stay valid until the event is signalled. Lun holds raw bytes: single-level LUN
// 1 is 00 01 followed by zeros, which reads as 0x0100 on a little-endian host.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_PASSTHRU)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target,
                                                            UINT64 Lun,
                                                            EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet,
                                                            EFI_EVENT Event);
// Target and Lun are in/out: each call takes the previous pair and returns the next. Start with a
// target of sixteen 0xFF bytes; EFI_NOT_FOUND ends the walk.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                       UINT8** Target, UINT64* Lun);
// Returns a single node allocated for the caller, who must free it; it is not a complete path with
// an end node.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                     UINT8* Target, UINT64 Lun,
                                                                     EFI_DEVICE_PATH_PROTOCOL** DevicePath);
// The reverse of BuildDevicePath: translates a node back into a target and LUN.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                  EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                  UINT8** Target, UINT64* Lun);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                    UINT8* Target, UINT64 Lun);
// Walks targets without their LUNs, starting from sixteen 0xFF bytes as well.
typedef EFI_STATUS(EFIAPI* EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET)(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                                                   UINT8** Target);

// Member order is the binary interface. The asserts check only the total size and two offsets, so
// swapping two of the middle pointers would still compile yet call the wrong function.
struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL {
  EFI_EXT_SCSI_PASS_THRU_MODE* Mode;
  EFI_EXT_SCSI_PASS_THRU_PASSTHRU PassThru;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET_LUN GetNextTargetLun;
  EFI_EXT_SCSI_PASS_THRU_BUILD_DEVICE_PATH BuildDevicePath;
  EFI_EXT_SCSI_PASS_THRU_GET_TARGET_LUN GetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_RESET_CHANNEL ResetChannel;
  EFI_EXT_SCSI_PASS_THRU_RESET_TARGET_LUN ResetTargetLun;
  EFI_EXT_SCSI_PASS_THRU_GET_NEXT_TARGET GetNextTarget;
};
static_assert(sizeof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL) == 64);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, PassThru) == 8);
static_assert(__builtin_offsetof(EFI_EXT_SCSI_PASS_THRU_PROTOCOL, GetNextTarget) == 56);
