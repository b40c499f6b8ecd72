// The host side of a port's IPv4 link: the host interface (and the network
// namespace it lives in) that a hosted port is attached to, the DHCP client
// socket opened on it, and the station address put on it.
//
// A socket belongs to the network namespace of the thread that created it,
// so everything here is done with the calling thread switched into the
// link's namespace for the duration of the call and back again afterwards;
// the rest of the process never changes namespace.
#pragma once
#include <string>

#include "uefi/SystemTable.h"

namespace hosted {

struct HostLink {
  // The host interface ("eth0", the inner end of a test's veth pair). Empty:
  // the port is on a segment with nobody else on it.
  std::string interface;
  // Path of the network namespace the interface lives in
  // ("/run/netns/NAME"); empty for the process's own namespace.
  std::string netns;
};

// Runs the enclosing scope with the calling thread in another network
// namespace. Ok() is false when the namespace could not be entered (the
// thread stays where it was).
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& netns);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool Ok() const { return ok_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  bool ok_ = false;
};

// A UDP socket on 0.0.0.0:68 that sends and receives only on the link's
// interface and may send to 255.255.255.255, usable before the interface
// has any address. Non-blocking. -1 on failure, with *error set to errno.
int OpenDhcpClientSocket(const HostLink& link, int* error);

// A socket of the link's namespace that sends and receives only on its
// interface (none given: any interface of that namespace), as a hosted
// TCP4 child on a port with a host link needs before it binds to the
// port's station address. Non-blocking. -1 on failure, with *error set.
int OpenLinkSocket(const HostLink& link, int type, int* error);

// Prefix length of a contiguous mask; -1 for a mask that is not contiguous.
int MaskPrefixLength(const EFI_IPv4_ADDRESS& mask);

// The station address of a port made usable on its host interface, as a
// firmware IPv4 stack would configure its own: Set adds the address (with
// its subnet's prefix) and removes the one it added before; the address
// comes off the interface when the record goes. Addresses that were on the
// interface already are left alone, and so never removed.
class HostStationAddress {
 public:
  explicit HostStationAddress(HostLink link) : link_(std::move(link)) {}
  ~HostStationAddress() { Clear(); }
  HostStationAddress(const HostStationAddress&) = delete;
  HostStationAddress& operator=(const HostStationAddress&) = delete;

  // EFI_SUCCESS, EFI_INVALID_PARAMETER for a zero address or a
  // non-contiguous mask, EFI_NOT_FOUND when the link has no interface,
  // EFI_DEVICE_ERROR when the host refused.
  EFI_STATUS Set(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask);
  void Clear();
  bool Added() const { return added_; }
  const EFI_IPv4_ADDRESS& Address() const { return address_; }

 private:
  HostLink link_;
  bool added_ = false;
  EFI_IPv4_ADDRESS address_{};
  int prefix_ = 0;
};

}  // namespace hosted
