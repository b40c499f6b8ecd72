/*
 * Splits an IFACE[@NETNS] text into an interface name and a namespace path, and checks whether the
 * host has them. Parsing looks at the text alone, so a bad command line is refused before the host
 * is touched. The host check runs later, on the parsed link.
 */
#include "tools/fwhost/HostLinkOption.h"

#include <net/if.h>
#include <sys/stat.h>

namespace fwhost {

bool ParseHostLink(const std::string& text, hosted::HostLink& link, std::string& why) {
  const std::size_t at = text.find('@');
  link.interface = text.substr(0, at);
  link.netns.clear();
  if (at != std::string::npos) {
    const std::string netns = text.substr(at + 1);
    // "lab" becomes /run/netns/lab, while a text with a slash is taken as a path.
    link.netns = netns.find('/') == std::string::npos ? "/run/netns/" + netns : netns;
    if (netns.empty()) {
      why = "--dhcp IFACE@NETNS needs the namespace after the @";
      return false;
    }
  }
  if (link.interface.empty() || link.interface.size() >= IF_NAMESIZE || link.interface.find('/') != std::string::npos) {
    why = "--dhcp is IFACE[@NETNS] with a host interface's name, not '" + text + "'";
    return false;
  }
  return true;
}

std::string MissingHostLink(const hosted::HostLink& link) {
  if (!link.netns.empty()) {
    struct stat st {};
    if (::stat(link.netns.c_str(), &st) != 0) {
      return "the host has no network namespace " + link.netns + " (ip netns list): EFI_NOT_FOUND";
    }
  }
  // Interface names belong to a namespace, so the lookup below has to run inside it.
  hosted::NetnsScope scope(link.netns);
  if (!scope.Ok()) return "the network namespace " + link.netns + " cannot be entered: EFI_ACCESS_DENIED";
  if (if_nametoindex(link.interface.c_str()) == 0) {
    return "the host has no interface " + link.interface + (link.netns.empty() ? "" : " in " + link.netns) +
           " (ip link): EFI_NOT_FOUND";
  }
  return "";
}

}  // namespace fwhost
