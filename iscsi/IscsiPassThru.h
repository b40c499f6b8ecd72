// The Extended SCSI Pass Thru interface of one iSCSI port: one target
// (identified by its first byte being 0) and one LUN (the port's boot LUN,
// compared and handed out as its eight raw bytes) in front of the port's
// session. Every member finds its port from the interface it was called
// through; only PassThru reaches the session.
#pragma once
#include "iscsi/IscsiPortContext.h"
#include "uefi/protocol/ExtScsiPassThru.h"

inline constexpr UINT32 ISCSI_PASS_THRU_ADAPTER_ID = 2;
inline constexpr UINT32 ISCSI_PASS_THRU_ATTRIBUTES =
    EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL;
inline constexpr UINT32 ISCSI_PASS_THRU_IO_ALIGN = 4;

// LoginOption of the iSCSI device-path node, by CHAP mode. No digest bits.
inline constexpr UINT16 ISCSI_LOGIN_OPTION_NO_AUTH = 0x0800;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_UNI = 0x1000;
inline constexpr UINT16 ISCSI_LOGIN_OPTION_CHAP_BI = 0x0000;

// Copied into each port context; Mode is set there.
extern const EFI_EXT_SCSI_PASS_THRU_PROTOCOL IscsiPassThruTemplate;

EFI_STATUS EFIAPI IscsiPassThruPassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                        EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet, EFI_EVENT Event);
EFI_STATUS EFIAPI IscsiPassThruGetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target, UINT64* Lun);
// The node is one Messaging iSCSI node without an end node, a new pool
// allocation the caller frees.
EFI_STATUS EFIAPI IscsiPassThruBuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun,
                                               EFI_DEVICE_PATH_PROTOCOL** DevicePath);
EFI_STATUS EFIAPI IscsiPassThruGetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This,
                                            EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT8** Target, UINT64* Lun);
EFI_STATUS EFIAPI IscsiPassThruResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This);
EFI_STATUS EFIAPI IscsiPassThruResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* Target, UINT64 Lun);
EFI_STATUS EFIAPI IscsiPassThruGetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** Target);
