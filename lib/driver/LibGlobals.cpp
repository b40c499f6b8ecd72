/*
 * Defines the library globals, which are null until the image entry's constructors fill them; a
 * protocol pointer also stays null when its protocol is not found.
 */
#include "lib/driver/LibGlobals.h"

EFI_HANDLE LibImageHandle = nullptr;
EFI_SYSTEM_TABLE* LibSystemTable = nullptr;
EFI_BOOT_SERVICES* LibBootServices = nullptr;
EFI_RUNTIME_SERVICES* LibRuntimeServices = nullptr;
EFI_HII_STRING_PROTOCOL* LibHiiString = nullptr;
EFI_HII_DATABASE_PROTOCOL* LibHiiDatabase = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL* LibHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL* LibHiiFont = nullptr;
EFI_HII_IMAGE_PROTOCOL* LibHiiImage = nullptr;
DEFERRED_CALL_PROTOCOL* LibDpc = nullptr;
