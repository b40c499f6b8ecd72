#include "platform/net/SimpleNetwork.h"

#include <cstring>

#include "platform/net/NetworkPortRegistry.h"
#include "platform/net/NetworkServiceCall.h"

namespace hosted {
namespace {

using Registry = InterfaceRegistry<SimpleNetworkDevice>;

// Published as the device's ReceiveFilterMask; ReceiveFilters refuses a request that names a bit
// outside it.
constexpr UINT32 kAllReceiveFilters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                                      EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                                      EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

}  // namespace

// The EFIAPI members; a friend so they can reach the Mode record.
struct SimpleNetworkServices {
  static SimpleNetworkDevice* Enter(const EFI_SIMPLE_NETWORK_PROTOCOL* This, const char* member) {
    EnterNetworkService(member);
    return Registry::Find(This);
  }

  // Operations other than Start, Stop and Initialize need an initialised
  // device: a stopped one is "not started", a started one is in no state to
  // take the command.
  static EFI_STATUS RequireInitialized(const SimpleNetworkDevice& d) {
    // The order matters: stopped also differs from initialized, so testing the second condition
    // first would report EFI_DEVICE_ERROR for both states.
    if (d.mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
    if (d.mode_.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
    return EFI_SUCCESS;
  }

  // Used by Initialize only. Shutdown and Stop leave the filters in the Mode record, so the old
  // values stay readable until the next Initialize.
  static void ClearFilters(SimpleNetworkDevice& d) {
    d.mode_.ReceiveFilterSetting = 0;
    d.mode_.MCastFilterCount = 0;
    std::memset(d.mode_.MCastFilter, 0, sizeof d.mode_.MCastFilter);
  }

  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Start");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    if (d->mode_.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
    d->mode_.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Stop");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    if (d->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
    // An initialised device is shut down first; stopping it directly is a
    // caller's mistake that real hardware does not forgive either.
    if (d->mode_.State != EfiSimpleNetworkStarted) return EFI_DEVICE_ERROR;
    d->mode_.State = EfiSimpleNetworkStopped;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN, UINTN) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Initialize");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    if (d->mode_.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
    if (d->mode_.State != EfiSimpleNetworkStarted) return EFI_DEVICE_ERROR;
    ClearFilters(*d);
    d->RefreshMediaPresent();
    d->mode_.State = EfiSimpleNetworkInitialized;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Reset");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    // Filters, station address and multicast list survive a reset.
    return RequireInitialized(*d);
  }

  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL* This) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Shutdown");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    if (EFI_ERROR(status)) return status;
    d->mode_.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32 Enable, UINT32 Disable,
                                          BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt,
                                          EFI_MAC_ADDRESS* MCastFilter) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.ReceiveFilters");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    if (EFI_ERROR(status)) return status;
    EFI_SIMPLE_NETWORK_MODE& mode = d->mode_;
    if (((Enable | Disable) & ~mode.ReceiveFilterMask) != 0) return EFI_INVALID_PARAMETER;
    if (!ResetMCastFilter) {
      // Enabling multicast reception needs the list it filters on; a bit
      // that is also being disabled is not being enabled.
      const bool enablingMulticast = (Enable & ~Disable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0;
      if (enablingMulticast && MCastFilterCnt == 0) return EFI_INVALID_PARAMETER;
      if (MCastFilterCnt > mode.MaxMCastFilterCount) return EFI_INVALID_PARAMETER;
      if (MCastFilterCnt != 0 && MCastFilter == nullptr) return EFI_INVALID_PARAMETER;
      for (UINTN i = 0; i < MCastFilterCnt; ++i)
        if ((MCastFilter[i].Addr[0] & 0x01) == 0) return EFI_INVALID_PARAMETER;  // not a group address
    }
    // Everything is checked before anything changes.
    mode.ReceiveFilterSetting = (mode.ReceiveFilterSetting | Enable) & ~Disable;
    if (ResetMCastFilter) {
      mode.MCastFilterCount = 0;
      std::memset(mode.MCastFilter, 0, sizeof mode.MCastFilter);
    } else if (MCastFilterCnt != 0) {
      std::memset(mode.MCastFilter, 0, sizeof mode.MCastFilter);
      std::memcpy(mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
      mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN ResetAddress,
                                          EFI_MAC_ADDRESS* New) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.StationAddress");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    if (EFI_ERROR(status)) return status;
    if (!d->mode_.MacAddressChangeable) return EFI_UNSUPPORTED;
    if (ResetAddress) {
      d->mode_.CurrentAddress = d->mode_.PermanentAddress;
      return EFI_SUCCESS;
    }
    if (New == nullptr || (New->Addr[0] & 0x01) != 0) return EFI_INVALID_PARAMETER;  // a station is unicast
    EFI_MAC_ADDRESS address{};
    std::memcpy(address.Addr, New->Addr, d->mode_.HwAddressSize);
    d->mode_.CurrentAddress = address;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Statistics(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, UINTN*, EFI_NETWORK_STATISTICS*) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Statistics");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    return EFI_ERROR(status) ? status : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN IPv6, EFI_IP_ADDRESS* IP,
                                        EFI_MAC_ADDRESS* MAC) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.MCastIpToMac");
    if (d == nullptr || IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    if (EFI_ERROR(status)) return status;
    EFI_MAC_ADDRESS mac{};
    if (IPv6) {
      if (IP->v6.Addr[0] != 0xFF) return EFI_INVALID_PARAMETER;
      const UINT8 group[6] = {0x33, 0x33, IP->v6.Addr[12], IP->v6.Addr[13], IP->v6.Addr[14], IP->v6.Addr[15]};
      std::memcpy(mac.Addr, group, sizeof group);
    } else {
      if ((IP->v4.Addr[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
      const UINT8 group[6] = {0x01, 0x00, 0x5E, static_cast<UINT8>(IP->v4.Addr[1] & 0x7F), IP->v4.Addr[2],
                              IP->v4.Addr[3]};
      std::memcpy(mac.Addr, group, sizeof group);
    }
    *MAC = mac;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI NvData(EFI_SIMPLE_NETWORK_PROTOCOL* This, BOOLEAN, UINTN, UINTN, VOID*) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.NvData");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    return EFI_ERROR(status) ? status : EFI_UNSUPPORTED;  // NvRamSize is 0
  }

  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINT32* InterruptStatus, VOID** TxBuf) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.GetStatus");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    if (EFI_ERROR(status)) return status;
    // Nothing is ever sent or received, so no interrupt is pending and no
    // transmit buffer is waiting to be recycled.
    if (InterruptStatus != nullptr) *InterruptStatus = 0;
    if (TxBuf != nullptr) *TxBuf = nullptr;
    d->RefreshMediaPresent();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN, UINTN, VOID*, EFI_MAC_ADDRESS*,
                                    EFI_MAC_ADDRESS*, UINT16*) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Transmit");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    return EFI_ERROR(status) ? status : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL* This, UINTN*, UINTN*, VOID*, EFI_MAC_ADDRESS*,
                                   EFI_MAC_ADDRESS*, UINT16*) {
    SimpleNetworkDevice* d = Enter(This, "EFI_SIMPLE_NETWORK_PROTOCOL.Receive");
    if (d == nullptr) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = RequireInitialized(*d);
    return EFI_ERROR(status) ? status : EFI_NOT_READY;  // no frame ever arrives
  }
};

// Builds a device in the stopped state with the Mode record already filled in, so callers can read
// its address and limits before Start.
SimpleNetworkDevice::SimpleNetworkDevice(const SimpleNetworkOptions& options, const NetworkMedia& media)
    : media_(media) {
  mode_.State = EfiSimpleNetworkStopped;
  mode_.HwAddressSize = 6;
  mode_.MediaHeaderSize = 14;
  mode_.MaxPacketSize = 1500;
  mode_.ReceiveFilterMask = kAllReceiveFilters;
  mode_.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(mode_.CurrentAddress.Addr, options.macAddress.data(), options.macAddress.size());
  // StationAddress restores this copy on a reset, so it must be taken from the configured address
  // and not change later.
  mode_.PermanentAddress = mode_.CurrentAddress;
  // Only the first six bytes become 0xFF; the address field is longer than an Ethernet address.
  std::memset(mode_.BroadcastAddress.Addr, 0xFF, mode_.HwAddressSize);
  mode_.IfType = options.ifType;
  mode_.MacAddressChangeable = options.macAddressChangeable ? TRUE : FALSE;
  mode_.MultipleTxSupported = TRUE;
  mode_.MediaPresentSupported = options.mediaPresentSupported ? TRUE : FALSE;
  // Set once even when the device cannot sense the link. RefreshMediaPresent then skips such a
  // device, so this first value stays.
  mode_.MediaPresent = media_.present ? TRUE : FALSE;

  protocol_.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  protocol_.Start = SimpleNetworkServices::Start;
  protocol_.Stop = SimpleNetworkServices::Stop;
  protocol_.Initialize = SimpleNetworkServices::Initialize;
  protocol_.Reset = SimpleNetworkServices::Reset;
  protocol_.Shutdown = SimpleNetworkServices::Shutdown;
  protocol_.ReceiveFilters = SimpleNetworkServices::ReceiveFilters;
  protocol_.StationAddress = SimpleNetworkServices::StationAddress;
  protocol_.Statistics = SimpleNetworkServices::Statistics;
  protocol_.MCastIpToMac = SimpleNetworkServices::MCastIpToMac;
  protocol_.NvData = SimpleNetworkServices::NvData;
  protocol_.GetStatus = SimpleNetworkServices::GetStatus;
  protocol_.Transmit = SimpleNetworkServices::Transmit;
  protocol_.Receive = SimpleNetworkServices::Receive;
  // No frames are ever received, so there is nothing to wait for; a caller
  // that waits on a null event is refused rather than left hanging.
  protocol_.WaitForPacket = nullptr;
  // The protocol points into this object, so the device must stay at its address for as long as
  // callers hold the protocol.
  protocol_.Mode = &mode_;
  Registry::Add(&protocol_, this);
}

// Ends the lookups for this table, so that none returns the destroyed device.
SimpleNetworkDevice::~SimpleNetworkDevice() { Registry::Remove(&protocol_); }

// Copies the current link state into the Mode record; called by Initialize and GetStatus.
void SimpleNetworkDevice::RefreshMediaPresent() {
  // A device that cannot sense the link leaves the field as it was.
  if (mode_.MediaPresentSupported) mode_.MediaPresent = media_.present ? TRUE : FALSE;
}

// Gives other code the device behind a protocol pointer, using the same lookup as the service
// functions; the result is null for a table that is not registered.
SimpleNetworkDevice* SimpleNetworkDevice::FromProtocol(const EFI_SIMPLE_NETWORK_PROTOCOL* This) {
  return Registry::Find(This);
}

}  // namespace hosted
