// --dhcp IFACE[@NETNS], the same in every verb: the host interface a port
// is attached to, in the network namespace NETNS, which is a name as
// `ip netns list` shows it or the path of one.
#pragma once
#include <string>

#include "platform/net/Dhcp4HostLink.h"

namespace fwhost {

// False with `why` for a text that names no interface.
bool ParseHostLink(const std::string& text, hosted::HostLink& link, std::string& why);

// Empty when the interface is there; otherwise why not, naming the
// interface and the namespace, as one line ending in the EFI status.
std::string MissingHostLink(const hosted::HostLink& link);

}  // namespace fwhost
