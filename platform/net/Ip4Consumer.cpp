#include "platform/net/Ip4Consumer.h"

#include <cstring>

#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/net/NetworkPort.h"
#include "uefi/protocol/DeferredCall.h"

namespace hosted {

Ip4Consumer::Ip4Consumer(Platform& platform, NetworkPort& port, Ip4ConsumerOptions options)
    : platform_(platform), port_(port), options_(std::move(options)) {
  if (port_.Dhcp4() != nullptr) {
    station_ = &port_.Dhcp4()->Station();
  } else {
    ownStation_ = std::make_unique<HostStationAddress>(options_.link);
    station_ = ownStation_.get();
  }
}

Ip4Consumer::~Ip4Consumer() {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  // Only while the interface is still there: the driver may have gone.
  VOID* still = nullptr;
  if (started_ && interface_ != nullptr &&
      bs->HandleProtocol(port_.Handle(), &EFI_IP4_CONFIG_PROTOCOL_GUID, &still) == EFI_SUCCESS && still == interface_)
    (void)interface_->Stop(interface_);
  if (doneEvent_ != nullptr) (void)bs->CloseEvent(doneEvent_);
  if (reconfigEvent_ != nullptr) (void)bs->CloseEvent(reconfigEvent_);
}

EFI_STATUS Ip4Consumer::Start() {
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  VOID* found = nullptr;
  if (bs->HandleProtocol(port_.Handle(), &EFI_IP4_CONFIG_PROTOCOL_GUID, &found) != EFI_SUCCESS || found == nullptr)
    return EFI_UNSUPPORTED;
  interface_ = static_cast<EFI_IP4_CONFIG_PROTOCOL*>(found);
  if (doneEvent_ == nullptr) {
    EFI_STATUS s = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnDone, this, &doneEvent_);
    if (s != EFI_SUCCESS) return s;
  }
  if (reconfigEvent_ == nullptr) {
    VOID* dpc = nullptr;
    if (bs->LocateProtocol(&DEFERRED_CALL_PROTOCOL_GUID, nullptr, &dpc) == EFI_SUCCESS)
      queue_ = static_cast<DEFERRED_CALL_PROTOCOL*>(dpc);
    // With a queue the notification only queues the restart, and runs above
    // the configuration driver's own level so that a signal from one of its
    // notifications is seen before it dispatches; without one it restarts
    // the interface itself, at the level the interface may be called from.
    EFI_STATUS s = bs->CreateEvent(EVT_NOTIFY_SIGNAL, queue_ != nullptr ? TPL_NOTIFY : TPL_CALLBACK, &OnReconfig, this,
                                   &reconfigEvent_);
    if (s != EFI_SUCCESS) return s;
  }
  done_ = false;
  lastStart_ = interface_->Start(interface_, doneEvent_, reconfigEvent_);
  started_ = lastStart_ == EFI_SUCCESS;
  return lastStart_;
}

bool Ip4Consumer::WaitDone(UINT64 ticks) {
  Clock& clock = platform_.clock();
  const UINT64 deadline = clock.Now() + ticks;
  while (!done_ && clock.Now() < deadline) {
    if (platform_.events().Idle(EventSystem::kDefaultIdleWaitMs, /*block=*/true) ==
        EventSystem::IdleResult::NothingPending)
      break;
  }
  return done_;
}

VOID EFIAPI Ip4Consumer::OnDone(EFI_EVENT, VOID* context) {
  auto* self = static_cast<Ip4Consumer*>(context);
  ++self->doneSignals_;
  self->ReadData();
}

VOID EFIAPI Ip4Consumer::OnReconfig(EFI_EVENT, VOID* context) {
  auto* self = static_cast<Ip4Consumer*>(context);
  ++self->reconfigSignals_;
  // The restart runs once the signaller dispatches the queue, after its own
  // work, as the firmware's IPv4 driver queues it.
  if (self->queue_ != nullptr) {
    (void)self->queue_->QueueCall(self->queue_, TPL_CALLBACK, &Restart, self);
    return;
  }
  Restart(self);
}

VOID EFIAPI Ip4Consumer::Restart(VOID* context) {
  auto* self = static_cast<Ip4Consumer*>(context);
  if (self->interface_ == nullptr) return;
  ++self->restarts_;
  (void)self->interface_->Stop(self->interface_);
  self->started_ = false;
  self->done_ = false;
  self->lastStart_ = self->interface_->Start(self->interface_, self->doneEvent_, self->reconfigEvent_);
  self->started_ = self->lastStart_ == EFI_SUCCESS;
}

void Ip4Consumer::ReadData() {
  config_ = Ip4Configuration{};
  UINTN size = 0;
  EFI_STATUS s = interface_->GetData(interface_, &size, nullptr);
  std::vector<UINT8> buffer;
  if (s == EFI_BUFFER_TOO_SMALL && size >= sizeof(EFI_IP4_IPCONFIG_DATA)) {
    buffer.assign(size, 0);
    s = interface_->GetData(interface_, &size, reinterpret_cast<EFI_IP4_IPCONFIG_DATA*>(buffer.data()));
  }
  config_.status = s;
  done_ = true;
  if (s != EFI_SUCCESS) return;
  const auto* data = reinterpret_cast<const EFI_IP4_IPCONFIG_DATA*>(buffer.data());
  config_.station = data->StationAddress;
  config_.mask = data->SubnetMask;
  // The table is read where the interface said it is, within what it gave.
  const UINTN room = (size - sizeof(EFI_IP4_IPCONFIG_DATA)) / sizeof(EFI_IP4_ROUTE_TABLE);
  const auto* table = reinterpret_cast<const UINT8*>(data->RouteTable);
  const UINT8* first = buffer.data() + sizeof(EFI_IP4_IPCONFIG_DATA);
  if (data->RouteTableSize != 0 && table == first && data->RouteTableSize <= room) {
    for (UINT32 i = 0; i < data->RouteTableSize; ++i) {
      EFI_IP4_ROUTE_TABLE r;
      std::memcpy(&r, first + i * sizeof r, sizeof r);
      config_.routes.push_back(r);
      const UINT8 zero[4] = {};
      if (std::memcmp(r.SubnetAddress.Addr, zero, 4) == 0 && std::memcmp(r.SubnetMask.Addr, zero, 4) == 0)
        config_.gateway = r.GatewayAddress;
    }
  }
  config_.stationStatus = options_.assignStationAddress ? station_->Set(config_.station, config_.mask) : EFI_SUCCESS;
}

}  // namespace hosted
