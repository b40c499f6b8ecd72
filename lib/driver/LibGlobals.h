// Library globals through which every support-library routine reaches the
// firmware. Written once by the library constructors, before the driver's
// own entry runs; never freed.
#pragma once
#include "uefi/SystemTable.h"

struct EFI_HII_STRING_PROTOCOL;
struct EFI_HII_DATABASE_PROTOCOL;
struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
struct EFI_HII_FONT_PROTOCOL;
struct EFI_HII_IMAGE_PROTOCOL;
struct DEFERRED_CALL_PROTOCOL;

extern EFI_HANDLE LibImageHandle;
extern EFI_SYSTEM_TABLE* LibSystemTable;
extern EFI_BOOT_SERVICES* LibBootServices;
extern EFI_RUNTIME_SERVICES* LibRuntimeServices;
extern EFI_HII_STRING_PROTOCOL* LibHiiString;
extern EFI_HII_DATABASE_PROTOCOL* LibHiiDatabase;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL* LibHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL* LibHiiFont;
extern EFI_HII_IMAGE_PROTOCOL* LibHiiImage;
extern DEFERRED_CALL_PROTOCOL* LibDpc;
