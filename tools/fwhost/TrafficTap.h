// What the targets sent to the iSCSI driver on a hosted machine, read off
// the machine's own TCP4 instances: every instance the driver opens
// BY_DRIVER is handed to it wrapped, and the wrapper keeps the bytes each
// completed Receive delivered. fwhost reads the target's Login Response
// from them to say, in the target's terms, why a login failed; the driver
// itself stays silent. The DHCP4 instances it opens BY_DRIVER are wrapped
// as well, for the status their Start ended with.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "uefi/SystemTable.h"
#include "uefi/protocol/Dhcp4.h"
#include "uefi/protocol/Tcp4.h"

namespace fwhost {

class TrafficTap {
 public:
  // Only one tap at a time: it takes over the boot-services table's
  // OpenProtocol slot until it is destroyed.
  explicit TrafficTap(EFI_BOOT_SERVICES* bs);
  ~TrafficTap();
  TrafficTap(const TrafficTap&) = delete;
  TrafficTap& operator=(const TrafficTap&) = delete;

  // Status-Class and Status-Detail of the last Login Response received.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> LastLoginStatus() const;

  // What the target's Login Responses declared and answered, key by key in
  // the order the keys first came (a later value of a key replaces the
  // earlier), the CHAP exchange left out, and the TSIH the final response
  // gave the session: the session's negotiated values as the wire carried
  // them. A target that declares no MaxRecvDataSegmentLength (tgtd does
  // not) receives 8192 bytes a PDU, the login's default: the value in
  // effect is listed then, as the initiator sends by it.
  std::vector<std::pair<std::string, std::string>> LoginKeys() const;

  // What the driver's last DHCP4 Start returned; none when it never ran one.
  std::optional<EFI_STATUS> LastDhcpStart() const { return dhcpStart_; }

  // Once the session is logged in the tap has nothing more to learn: later
  // receives go straight to the real instance and what was kept is let go,
  // so a long session's data is neither copied nor held on the host.
  void StopRecording();
  bool Recording() const { return recording_; }

  struct Wrapped;
  struct Pending;
  struct WrappedDhcp {
    EFI_DHCP4_PROTOCOL api;  // first: a member's This leads back here
    EFI_DHCP4_PROTOCOL* real;
  };

 private:
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes);
  Wrapped* WrapperOf(EFI_TCP4_PROTOCOL* real);
  WrappedDhcp* WrapperOf(EFI_DHCP4_PROTOCOL* real);
  static EFI_STATUS EFIAPI DhcpStart(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent);

  EFI_BOOT_SERVICES* bs_;
  EFI_OPEN_PROTOCOL realOpen_;
  std::deque<Wrapped> wrapped_;
  std::deque<WrappedDhcp> dhcp_;
  std::optional<EFI_STATUS> dhcpStart_;
  bool recording_ = true;
};

}  // namespace fwhost
