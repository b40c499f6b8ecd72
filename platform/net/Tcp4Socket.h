// One non-blocking host TCP socket behind a hosted TCP4 child. Every call
// returns at once; errors come back as the EFI_STATUS a TCP4 caller sees.
#pragma once
#include <sys/uio.h>

#include <cstddef>

#include "platform/net/Dhcp4HostLink.h"
#include "uefi/Status.h"
#include "uefi/protocol/Tcp4.h"

namespace hosted {

// The status a TCP4 caller sees for a host socket error number.
EFI_STATUS Tcp4StatusFromErrno(int error);

class Tcp4Socket {
 public:
  Tcp4Socket() = default;
  ~Tcp4Socket() { Close(); }
  Tcp4Socket(const Tcp4Socket&) = delete;
  Tcp4Socket& operator=(const Tcp4Socket&) = delete;

  // With a link, the socket is made in the link's namespace and kept to its
  // interface; without one, in the process's own namespace.
  EFI_STATUS Open(const HostLink* link = nullptr);
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Type of service, time to live and the control options that have a socket
  // counterpart. A null option record keeps the host's defaults.
  EFI_STATUS Apply(UINT8 typeOfService, UINT8 timeToLive, const EFI_TCP4_OPTION* option);
  // Addresses are in network byte order, ports in host order.
  // A fixed station port can be bound again while an earlier connection
  // on it is still in TIME_WAIT.
  void AllowAddressReuse();
  EFI_STATUS Bind(const EFI_IPv4_ADDRESS& address, UINT16 port);
  // Starts the active open. *finished is set when the kernel settled it at
  // once (loopback refusals often are); the result is then in *result.
  EFI_STATUS StartConnect(const EFI_IPv4_ADDRESS& address, UINT16 port, bool* finished, EFI_STATUS* result);
  // The outcome of a connect that poll(2) reported writable.
  EFI_STATUS ConnectOutcome();

  struct Io {
    std::size_t bytes = 0;
    bool wouldBlock = false;
    bool endOfStream = false;  // receive only: orderly close by the peer
    EFI_STATUS status = EFI_SUCCESS;
  };
  Io Send(const iovec* vectors, int count);
  Io Receive(const iovec* vectors, int count);

  // Readiness now: poll(2) with no wait; 0 when nothing is ready.
  short Ready(short events) const;

  UINT16 LocalPort() const;
  EFI_IPv4_ADDRESS LocalAddress() const;

  void ShutdownWrite();
  // Closes so that the peer sees a reset rather than an orderly close.
  void Abort();
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace hosted
