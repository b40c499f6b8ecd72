// Removal of the NIC IPv4 records whose port has gone from the system.
#pragma once
#include "ip4config/NicIp4Settings.h"

// Set by the first PurgeOrphanNicSettings of this image load and never
// cleared by the image.
extern BOOLEAN NicSettingsPurged;

// TRUE when some network port (a handle with the managed-network service
// binding) has the identity's MAC address. Ports whose address cannot be read
// are passed over.
BOOLEAN IsNicPresent(const NIC_HW_IDENTITY* Identity);

// Deletes every record under NIC_IP4_SETTINGS_GUID whose identity no port
// has; runs once per image load. A record is kept whenever its port's absence
// cannot be established (a port unreadable, the port list unavailable, a
// value too short to name a port). Reports nothing.
VOID PurgeOrphanNicSettings();
