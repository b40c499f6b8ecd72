// EFI_HII_CONFIG_ROUTING_PROTOCOL: converts between configuration strings
// ("GUID=...&NAME=...&PATH=...&OFFSET=...&WIDTH=...&VALUE=...") and byte
// blocks, and routes them to the drivers that own the storage. Progress
// always points into the string that was passed in; results are new pool
// strings the caller frees.
#pragma once
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiString.h"

// Fixes the function table that turns configuration strings into bytes and back and passes them on
// to storage owners. Extract, Export and Route deal with drivers' storage, while BlockToConfig and
// ConfigToBlock work on a block the caller supplies, so a driver can use them to serve its own
// ExtractConfig and RouteConfig. GetAltConfig picks an alternative configuration out of a response
// string.
inline constexpr EFI_GUID EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID = {
    0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;

// Same arguments as EFI_HII_ACCESS_EXTRACT_CONFIG except for This: the routing protocol here, a
// single driver's access protocol there. The two pointer types are not interchangeable.
typedef EFI_STATUS(EFIAPI* EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                   const CHAR16* Request, const CHAR16** Progress,
                                                   EFI_STRING* Results);
// Takes no input string, hence no Progress.
typedef EFI_STATUS(EFIAPI* EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                  EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                 const CHAR16* Configuration, const CHAR16** Progress);
// BlockSize bounds what a request may read: an element with offset 4 and width 2 covers Block[4]
// and Block[5], so BlockSize has to be at least 6.
typedef EFI_STATUS(EFIAPI* EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const CHAR16* ConfigRequest, const UINT8* Block,
                                                    UINTN BlockSize, EFI_STRING* Config,
                                                    const CHAR16** Progress);
// *BlockSize in: the room in Block; out: the highest offset+width written.
typedef EFI_STATUS(EFIAPI* EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                    const CHAR16* ConfigResp, UINT8* Block, UINTN* BlockSize,
                                                    const CHAR16** Progress);
// AltCfgId is a pointer so that null, meaning no id given, stays distinct from an id of 0.
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This,
                                                const CHAR16* ConfigResp, const EFI_GUID* Guid,
                                                const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                const UINT16* AltCfgId, EFI_STRING* AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
// Three 8-byte slots come before BlockToConfig and four before ConfigToBlock. These checks catch a
// slot inserted or dropped ahead of them, and an exchange of these two, which the size check alone
// would miss.
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(__builtin_offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, ConfigToBlock) == 32);
