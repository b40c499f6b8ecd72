// One DHCP4 child of the hosted DHCP4 service: EFI_DHCP4_PROTOCOL as a real
// DHCPv4 client (DISCOVER, OFFER, REQUEST, ACK) on the port's host link.
//
// The exchange moves whenever the platform lets the outside world move
// (the service is a ProgressSource while an exchange runs): replies are
// read and time-outs taken in those steps, and the driver's callback runs
// from them. A synchronous Start waits in idle steps until the exchange
// ends; Start with an event returns at once and signals the event when the
// exchange has ended, bound or not. Retransmission deadlines are timer
// events on the platform's clock, so on the virtual clock an unanswered
// DISCOVER costs no real time beyond the idle grace period.
//
// Offers are taken one at a time: the first offer the callback accepts at
// Dhcp4RcvdOffer and again at Dhcp4SelectOffer is requested at once; an
// offer refused with EFI_NOT_READY is dropped and the client keeps waiting
// for others within the retransmission schedule. A replacement packet
// offered through NewPacket is not taken.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net/Dhcp4Packet.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/Dhcp4.h"

namespace hosted {

class Dhcp4Service;
class Dhcp4Instance;

// The interface installed on the child handle; a destroyed child's cell is
// retired rather than freed, and poisoned: a call through an interface that
// a caller kept stops the test instead of running in freed memory.
struct Dhcp4ProtocolCell {
  EFI_DHCP4_PROTOCOL protocol;
  Dhcp4Instance* instance;
};

class Dhcp4Instance {
 public:
  explicit Dhcp4Instance(Dhcp4Service& service);
  ~Dhcp4Instance();  // ends a running exchange (its event is signalled)
  Dhcp4Instance(const Dhcp4Instance&) = delete;
  Dhcp4Instance& operator=(const Dhcp4Instance&) = delete;
  EFI_STATUS Init();  // the retransmission timer

  EFI_DHCP4_PROTOCOL* Protocol() { return &cell_->protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  void SetHandle(EFI_HANDLE handle) { handle_ = handle; }
  static Dhcp4Instance* FromProtocol(const EFI_DHCP4_PROTOCOL* protocol);

  EFI_STATUS GetModeData(EFI_DHCP4_MODE_DATA* mode);
  EFI_STATUS Configure(const EFI_DHCP4_CONFIG_DATA* config);
  EFI_STATUS Start(EFI_EVENT completion);
  EFI_STATUS Stop();
  static EFI_STATUS Parse(EFI_DHCP4_PACKET* packet, UINT32* optionCount, EFI_DHCP4_PACKET_OPTION** list);

  // One step of a running exchange: replies waiting on the socket, then the
  // deadline. True when the exchange moved.
  bool Step();
  bool Running() const { return running_; }
  bool Configured() const { return configured_; }
  bool InCallback() const { return inCallback_ != 0; }
  int Fd() const { return fd_; }
  EFI_DHCP4_STATE State() const { return state_; }

 private:
  enum class Verdict { Accept, Skip, Abort };
  Verdict Notify(EFI_DHCP4_EVENT event, Dhcp4PacketBuffer& packet);
  void SendDiscover();
  void SendRequest();
  void Send(Dhcp4PacketBuffer& packet);
  void Arm(UINT32 seconds);
  void OnTimeout();
  void OnReply(const uint8_t* message, std::size_t length);
  void OnOffer(const uint8_t* message, std::size_t length);
  void OnAck(const uint8_t* message, std::size_t length, uint8_t type);
  void Bind(const uint8_t* message, std::size_t length);
  void Finish(EFI_STATUS status);
  void CloseSocket();
  void ClearLease();
  UINT32 DiscoverTries() const;
  UINT32 RequestTries() const;
  UINT32 TimeoutOf(bool discover, UINT32 attempt) const;

  Dhcp4Service& service_;
  EFI_BOOT_SERVICES* bs_;
  Dhcp4ProtocolCell* cell_;
  EFI_HANDLE handle_ = nullptr;
  EFI_EVENT timer_ = nullptr;

  // Configuration, copied whole: the caller's buffers may go once Configure
  // returns. config_'s pointers point into the vectors below.
  bool configured_ = false;
  EFI_DHCP4_CONFIG_DATA config_{};
  std::vector<UINT32> discoverTimeouts_;
  std::vector<UINT32> requestTimeouts_;
  std::vector<std::vector<uint8_t>> options_;
  std::vector<EFI_DHCP4_PACKET_OPTION*> optionPointers_;

  EFI_DHCP4_STATE state_ = Dhcp4Stopped;
  bool running_ = false;
  EFI_STATUS result_ = EFI_SUCCESS;
  EFI_EVENT completion_ = nullptr;
  uint32_t xid_ = 0;
  UINT32 discoversSent_ = 0;
  UINT32 requestsSent_ = 0;
  UINT64 deadline_ = 0;
  int fd_ = -1;
  Dhcp4PacketBuffer offer_;
  EFI_IPv4_ADDRESS offeredAddress_{};
  EFI_IPv4_ADDRESS offerServer_{};
  // Bumped by everything that ends or replaces an exchange, so a step that
  // called out to the driver can tell that the exchange it was in is over.
  uint64_t generation_ = 0;
  // False once the instance is gone: the driver told of the end of an
  // exchange may destroy the child from inside its completion notification.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int inCallback_ = 0;

  // The lease, kept until the next Configure.
  EFI_IPv4_ADDRESS clientAddress_{};
  EFI_IPv4_ADDRESS serverAddress_{};
  EFI_IPv4_ADDRESS routerAddress_{};
  EFI_IPv4_ADDRESS subnetMask_{};
  UINT32 leaseTime_ = 0;
  Dhcp4PacketBuffer reply_;
};

}  // namespace hosted
