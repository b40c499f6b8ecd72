// Component names of Ip4NicConfig: the driver's name and no controller names.
// The image's switches keep both name protocols uninstalled; the records
// stay so a build that switches them on gets a working driver name.
#include "ip4config/Ip4ConfigDriver.h"

constinit const COMPONENT_NAME_ENTRY Ip4ConfigDriverNameTable[] = {
    {"eng;en", u"IP4 CONFIG Network Service Driver"},
    {nullptr, nullptr},
};

constinit DRIVER_NAME_INSTANCE Ip4ConfigComponentName = DriverNameProtocol(Ip4ConfigDriverNameTable);
constinit DRIVER_NAME_INSTANCE Ip4ConfigComponentName2 = DriverName2Protocol(Ip4ConfigDriverNameTable);
