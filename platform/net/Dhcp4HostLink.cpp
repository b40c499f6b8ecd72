/*
 * Opens DHCP and general IPv4 sockets on a host interface and puts a station address on it, in
 * whatever network namespace the link names. Each of these jobs first builds a NetnsScope, checks
 * Ok(), does its system calls and lets the destructor bring the thread back. Addresses are changed
 * by ChangeAddress, which sends one rtnetlink request and waits for the kernel's acknowledgement.
 * HostStationAddress remembers only an address it added itself, so Clear never takes away one that
 * was on the interface before.
 */
#include "platform/net/Dhcp4HostLink.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace hosted {
namespace {

// Owns a descriptor and closes it on every return path; Release hands it to the caller and leaves
// -1 behind, so the destructor then closes nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// One RTM_NEWADDR or RTM_DELADDR for an IPv4 address, answered by the
// kernel's acknowledgement; 0 or the negative errno it reported.
int ChangeAddress(int type, unsigned ifIndex, const EFI_IPv4_ADDRESS& address, int prefix) {
  Fd nl{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
  if (nl.fd < 0) return -errno;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
    char attributes[64];
  } request{};
  request.header.nlmsg_type = static_cast<unsigned short>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // With NLM_F_EXCL the kernel answers -EEXIST for an address that is already there, and Set
  // depends on that answer to tell its own address from the host's.
  if (type == RTM_NEWADDR) request.header.nlmsg_flags |= NLM_F_CREATE | NLM_F_EXCL;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET;
  request.message.ifa_prefixlen = static_cast<unsigned char>(prefix);
  request.message.ifa_scope = RT_SCOPE_UNIVERSE;
  request.message.ifa_index = ifIndex;
  // Counts the bytes used so far. The header and ifaddrmsg take 16 + 8 = 24 bytes and each
  // attribute 4 + 4 = 8, so the finished request is 40 bytes long.
  std::size_t length = NLMSG_LENGTH(sizeof(ifaddrmsg));
  for (unsigned short kind : {static_cast<unsigned short>(IFA_LOCAL), static_cast<unsigned short>(IFA_ADDRESS)}) {
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(length));
    attribute->rta_type = kind;
    attribute->rta_len = RTA_LENGTH(sizeof address.Addr);
    std::memcpy(RTA_DATA(attribute), address.Addr, sizeof address.Addr);
    length = NLMSG_ALIGN(length) + RTA_ALIGN(attribute->rta_len);
  }
  request.header.nlmsg_len = static_cast<unsigned>(length);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return -errno;
  alignas(nlmsghdr) char answer[512];
  ssize_t got = ::recv(nl.fd, answer, sizeof answer, 0);
  if (got < 0) return -errno;
  auto* reply = reinterpret_cast<nlmsghdr*>(answer);
  // The acknowledgement also arrives as NLMSG_ERROR, with error 0 for success, so any other
  // message type is a protocol failure.
  if (!NLMSG_OK(reply, static_cast<unsigned>(got)) || reply->nlmsg_type != NLMSG_ERROR) return -EPROTO;
  return static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
}

}  // namespace

NetnsScope::NetnsScope(const std::string& netns) {
  if (netns.empty()) {
    ok_ = true;
    return;
  }
  // The way home has to be opened before the switch, because after setns the same path names the
  // new namespace.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return;
  Fd target{::open(netns.c_str(), O_RDONLY | O_CLOEXEC)};
  if (target.fd < 0) return;
  if (::setns(target.fd, CLONE_NEWNET) != 0) return;
  entered_ = true;
  ok_ = true;
}

NetnsScope::~NetnsScope() {
  // Failing to come back would leave this thread's later sockets in the
  // link's namespace; there is no sane way to carry on.
  if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();
  if (home_ >= 0) ::close(home_);
}

int OpenDhcpClientSocket(const HostLink& link, int* error) {
  *error = 0;
  NetnsScope scope(link.netns);
  if (!scope.Ok()) {
    *error = errno != 0 ? errno : ENOENT;
    return -1;
  }
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (s.fd < 0) {
    *error = errno;
    return -1;
  }
  int on = 1;
  // A second port on the same interface (or a client that went away a
  // moment ago) must not keep this one from port 68.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, link.interface.c_str(),
                   static_cast<socklen_t>(link.interface.size())) != 0) {
    *error = errno;
    return -1;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(68);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    *error = errno;
    return -1;
  }
  return s.Release();
}

int OpenLinkSocket(const HostLink& link, int type, int* error) {
  *error = 0;
  NetnsScope scope(link.netns);
  if (!scope.Ok()) {
    *error = errno != 0 ? errno : ENOENT;
    return -1;
  }
  Fd s{::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    *error = errno;
    return -1;
  }
  if (!link.interface.empty() &&
      ::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, link.interface.c_str(),
                   static_cast<socklen_t>(link.interface.size())) != 0) {
    *error = errno;
    return -1;
  }
  return s.Release();
}

int MaskPrefixLength(const EFI_IPv4_ADDRESS& mask) {
  uint32_t m = (uint32_t{mask.Addr[0]} << 24) | (uint32_t{mask.Addr[1]} << 16) | (uint32_t{mask.Addr[2]} << 8) |
               mask.Addr[3];
  int prefix = 0;
  while (prefix < 32 && (m & (0x80000000u >> prefix)) != 0) ++prefix;
  uint32_t expected = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return m == expected ? prefix : -1;
}

EFI_STATUS HostStationAddress::Set(const EFI_IPv4_ADDRESS& address, const EFI_IPv4_ADDRESS& mask) {
  static constexpr EFI_IPv4_ADDRESS kZero{};
  if (std::memcmp(address.Addr, kZero.Addr, 4) == 0) return EFI_INVALID_PARAMETER;
  int prefix = MaskPrefixLength(mask);
  if (prefix < 0) return EFI_INVALID_PARAMETER;
  // A mask of zero is a station without a subnet: the address alone.
  if (prefix == 0) prefix = 32;
  if (link_.interface.empty()) return EFI_NOT_FOUND;
  // A repeat of the same address and prefix ends here, so the address is not taken off and put
  // back while sockets may be using it.
  if (added_ && std::memcmp(address_.Addr, address.Addr, 4) == 0 && prefix_ == prefix) return EFI_SUCCESS;
  // The old record is dropped first; if a later step fails, added_ stays false and the old address
  // is not restored.
  Clear();
  NetnsScope scope(link_.netns);
  if (!scope.Ok()) return EFI_DEVICE_ERROR;
  unsigned index = ::if_nametoindex(link_.interface.c_str());
  if (index == 0) return EFI_DEVICE_ERROR;
  int result = ChangeAddress(RTM_NEWADDR, index, address, prefix);
  if (result == -EEXIST) return EFI_SUCCESS;  // the host's own: not ours to remove
  if (result != 0) return EFI_DEVICE_ERROR;
  added_ = true;
  address_ = address;
  prefix_ = prefix;
  return EFI_SUCCESS;
}

void HostStationAddress::Clear() {
  if (!added_) return;
  // Dropped before the removal is tried, so a failed attempt is not repeated by a later Clear or
  // the destructor.
  added_ = false;
  NetnsScope scope(link_.netns);
  if (!scope.Ok()) return;
  unsigned index = ::if_nametoindex(link_.interface.c_str());
  // The interface (or its namespace) may be gone already, taking the
  // address with it.
  if (index != 0) (void)ChangeAddress(RTM_DELADDR, index, address_, prefix_);
}

}  // namespace hosted
