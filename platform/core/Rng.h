// The hosted EFI_RNG_PROTOCOL: bytes from the host kernel's generator
// (getrandom), on a platform handle of its own so LocateProtocol finds it.
// Raw is the one algorithm listed and the default.
#pragma once
#include "uefi/SystemTable.h"

namespace hosted {

class Platform;

// Installs the protocol on a new handle of the platform; the handle goes
// with the handle database.
EFI_STATUS InstallRngService(Platform& platform);

}  // namespace hosted
