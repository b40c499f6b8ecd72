// Component names of VlanConfigUi: the driver's name and no controller names.
// The image's switches keep both name protocols uninstalled; the records
// stay so a build that switches them on gets a working driver name.
#include "vlanconfig/VlanConfigDriver.h"

constinit const COMPONENT_NAME_ENTRY VlanConfigDriverNameTable[] = {
    {"eng;en", u"VLAN Configuration Driver"},
    {nullptr, nullptr},
};

constinit DRIVER_NAME_INSTANCE VlanConfigComponentName = DriverNameProtocol(VlanConfigDriverNameTable);
constinit DRIVER_NAME_INSTANCE VlanConfigComponentName2 = DriverName2Protocol(VlanConfigDriverNameTable);
