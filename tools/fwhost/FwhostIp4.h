// fwhost ip4 [--vars FILE] [--port N] [--dhcp IFACE[@NETNS]] [--json]:
// the IPv4 configuration a port of a hosted machine gets from Ip4NicConfig.
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace fwhost {

// args[0] is "ip4". 0 configured, 1 not (one line on err says why), 2 usage.
int Ip4(const std::vector<std::string>& args, const std::string& imageDirectory, std::ostream& out,
        std::ostream& err);

}  // namespace fwhost
