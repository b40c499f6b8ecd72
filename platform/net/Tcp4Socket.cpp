/*
 * Wraps one IPv4 stream socket and turns host error numbers into the EFI status a TCP4 caller
 * expects. Open comes first, then Apply, AllowAddressReuse and Bind, then StartConnect. A connect
 * left pending is watched through Ready and settled by ConnectOutcome, after which Send and
 * Receive move data. The descriptor fd_ is the only state, and a negative value means closed.
 * Operations that may have to wait report wouldBlock or an unfinished connect, so progress comes
 * from calling again later.
 */
#include "platform/net/Tcp4Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace hosted {
namespace {

sockaddr_in SocketAddress(const EFI_IPv4_ADDRESS& address, UINT16 port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr.s_addr, address.Addr, 4);  // both in network order
  return sa;
}

// On false, errno still holds the reason, so callers translate it before making another system
// call.
bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Without the clamp a size such as 0x80000000 would reach the kernel as a negative int; here it
// becomes 0x7FFFFFFF.
int ClampToInt(UINT32 value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(value); }

// A send or receive the socket refused (other than for a signal): a full or
// empty buffer is for a later poll, anything else ends the connection.
Tcp4Socket::Io FailedIo(int error) {
  Tcp4Socket::Io io;
  // status stays EFI_SUCCESS in this case, so a caller must test wouldBlock before reading zero
  // bytes as a result.
  if (error == EAGAIN || error == EWOULDBLOCK)
    io.wouldBlock = true;
  else
    io.status = Tcp4StatusFromErrno(error);
  return io;
}

}  // namespace

// Several errors share one status, so the mapping cannot be reversed. EPIPE counts as a reset
// because it is what a send reports once the connection is gone.
EFI_STATUS Tcp4StatusFromErrno(int error) {
  switch (error) {
    case ECONNREFUSED:
      return EFI_CONNECTION_REFUSED;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return EFI_CONNECTION_RESET;
    case ETIMEDOUT:
      return EFI_TIMEOUT;
    case ENETUNREACH:
    case ENETDOWN:
      return EFI_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return EFI_HOST_UNREACHABLE;
    case EADDRINUSE:
    case EACCES:
    case EPERM:
      return EFI_ACCESS_DENIED;
    case EADDRNOTAVAIL:
    case EINVAL:
      return EFI_INVALID_PARAMETER;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return EFI_OUT_OF_RESOURCES;
    default:
      return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS Tcp4Socket::Open(const HostLink* link) {
  // Reopening drops the earlier descriptor, which would otherwise leak when fd_ is overwritten.
  Close();
  if (link != nullptr) {
    int error = 0;
    // The link path hands its error back through the out parameter, so errno is not consulted
    // here.
    fd_ = OpenLinkSocket(*link, SOCK_STREAM, &error);
    return fd_ < 0 ? Tcp4StatusFromErrno(error) : EFI_SUCCESS;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd_ < 0 ? Tcp4StatusFromErrno(errno) : EFI_SUCCESS;
}

// Stops at the first required option the host refuses; options set before that stay in force on
// the socket.
EFI_STATUS Tcp4Socket::Apply(UINT8 typeOfService, UINT8 timeToLive, const EFI_TCP4_OPTION* option) {
  // A time to live of 0 is not a usable value for the host; the host's
  // default stands in for it.
  if (timeToLive != 0 && !SetInt(fd_, IPPROTO_IP, IP_TTL, timeToLive)) return Tcp4StatusFromErrno(errno);
  if (!SetInt(fd_, IPPROTO_IP, IP_TOS, typeOfService)) return Tcp4StatusFromErrno(errno);
  if (option == nullptr) return EFI_SUCCESS;
  // Sizes above the host's limits are clamped by the kernel, not refused.
  if (option->ReceiveBufferSize != 0 && !SetInt(fd_, SOL_SOCKET, SO_RCVBUF, ClampToInt(option->ReceiveBufferSize)))
    return Tcp4StatusFromErrno(errno);
  if (option->SendBufferSize != 0 && !SetInt(fd_, SOL_SOCKET, SO_SNDBUF, ClampToInt(option->SendBufferSize)))
    return Tcp4StatusFromErrno(errno);
  // The sense is inverted: TCP_NODELAY set to 1 switches Nagle's algorithm off.
  if (!SetInt(fd_, IPPROTO_TCP, TCP_NODELAY, option->EnableNagle ? 0 : 1)) return Tcp4StatusFromErrno(errno);
  if (option->KeepAliveProbes != 0) {
    if (!SetInt(fd_, SOL_SOCKET, SO_KEEPALIVE, 1)) return Tcp4StatusFromErrno(errno);
    // The kernel bounds these; values beyond its range keep its own.
    int probes = option->KeepAliveProbes > 127 ? 127 : static_cast<int>(option->KeepAliveProbes);
    (void)SetInt(fd_, IPPROTO_TCP, TCP_KEEPCNT, probes);
    // Too many probes are clamped (200 becomes 127), but an out-of-range time or interval is
    // skipped, so 40000 leaves the kernel's default. Failures here are ignored, as keep-alive
    // itself is already on.
    if (option->KeepAliveTime != 0 && option->KeepAliveTime <= 32767)
      (void)SetInt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(option->KeepAliveTime));
    if (option->KeepAliveInterval != 0 && option->KeepAliveInterval <= 32767)
      (void)SetInt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(option->KeepAliveInterval));
  }
  return EFI_SUCCESS;
}

// Takes effect only when set before Bind.
void Tcp4Socket::AllowAddressReuse() { (void)SetInt(fd_, SOL_SOCKET, SO_REUSEADDR, 1); }

// Port 0 lets the kernel choose one, which LocalPort can then read back.
EFI_STATUS Tcp4Socket::Bind(const EFI_IPv4_ADDRESS& address, UINT16 port) {
  sockaddr_in sa = SocketAddress(address, port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Tcp4StatusFromErrno(errno);
  return EFI_SUCCESS;
}

// The return value is EFI_SUCCESS on every path; a refusal travels in *result, which counts only
// when *finished is true.
EFI_STATUS Tcp4Socket::StartConnect(const EFI_IPv4_ADDRESS& address, UINT16 port, bool* finished,
                                    EFI_STATUS* result) {
  sockaddr_in sa = SocketAddress(address, port);
  *finished = false;
  *result = EFI_SUCCESS;
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    *finished = true;
    return EFI_SUCCESS;
  }
  int error = errno;
  // An interrupted connect carries on in the kernel, so it is treated as pending. Calling connect
  // again would not restart it.
  if (error == EINPROGRESS || error == EINTR) return EFI_SUCCESS;
  // The open failed at once: the token carries the refusal, as it would
  // when the peer's answer came in later.
  *finished = true;
  *result = Tcp4StatusFromErrno(error);
  return EFI_SUCCESS;
}

// Reading SO_ERROR also clears it, so the outcome can be collected once. A connect still pending
// reads as 0 too, hence the need to wait for writability.
EFI_STATUS Tcp4Socket::ConnectOutcome() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Tcp4StatusFromErrno(errno);
  return error == 0 ? EFI_SUCCESS : Tcp4StatusFromErrno(error);
}

// May take fewer bytes than offered, so the caller advances its vectors by io.bytes. MSG_NOSIGNAL
// turns a broken connection into EPIPE instead of a SIGPIPE that would end the process.
Tcp4Socket::Io Tcp4Socket::Send(const iovec* vectors, int count) {
  Io io;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(vectors);
  message.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      io.bytes = static_cast<std::size_t>(n);
      return io;
    }
    if (errno == EINTR) continue;
    return FailedIo(errno);
  }
}

// The vectors need room for at least one byte, because a zero-length read also returns 0 and would
// look like end of stream.
Tcp4Socket::Io Tcp4Socket::Receive(const iovec* vectors, int count) {
  Io io;
  for (;;) {
    ssize_t n = readv(fd_, vectors, count);
    if (n > 0) {
      io.bytes = static_cast<std::size_t>(n);
      return io;
    }
    if (n == 0) {
      io.endOfStream = true;
      return io;
    }
    if (errno == EINTR) continue;
    return FailedIo(errno);
  }
}

// poll can add POLLERR or POLLHUP without being asked, so the result may hold bits outside events.
// A failed poll reads as nothing ready.
short Tcp4Socket::Ready(short events) const {
  if (fd_ < 0) return 0;
  pollfd p{fd_, events, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  return p.revents;
}

UINT16 Tcp4Socket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

EFI_IPv4_ADDRESS Tcp4Socket::LocalAddress() const {
  EFI_IPv4_ADDRESS address{};
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
    std::memcpy(address.Addr, &sa.sin_addr.s_addr, 4);
  return address;
}

// Ends only the sending direction; Receive can still drain what the peer sends.
void Tcp4Socket::ShutdownWrite() {
  if (fd_ >= 0) (void)shutdown(fd_, SHUT_WR);
}

void Tcp4Socket::Abort() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes close discard unsent data and send a reset, so it has to be
  // set before Close.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void Tcp4Socket::Close() {
  if (fd_ >= 0) {
    (void)close(fd_);
    // Forgetting the number makes a second Close harmless; the kernel may already have given it to
    // another file.
    fd_ = -1;
  }
}

}  // namespace hosted
