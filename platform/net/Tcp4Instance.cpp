#include "platform/net/Tcp4Instance.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/core/CallCounts.h"
#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/core/ShortList.h"
#include "platform/net/NetworkServiceCall.h"
#include "platform/net/Tcp4Service.h"

namespace hosted {
namespace {

// Used when the caller's option record leaves a time-out at 0.
constexpr UINT64 kDefaultConnectTimeout = 75 * kTicksPerSecond;
// Routes a child keeps besides its subnet route.
constexpr std::size_t kMaxRoutes = 32;

UINT32 HostOrder(const EFI_IPv4_ADDRESS& a) {
  return (UINT32{a.Addr[0]} << 24) | (UINT32{a.Addr[1]} << 16) | (UINT32{a.Addr[2]} << 8) | UINT32{a.Addr[3]};
}

bool IsZero(const EFI_IPv4_ADDRESS& a) { return HostOrder(a) == 0; }

bool SameAddress(const EFI_IPv4_ADDRESS& a, const EFI_IPv4_ADDRESS& b) { return HostOrder(a) == HostOrder(b); }

// A mask is a run of ones from the top bit, then zeros.
bool IsContiguousMask(const EFI_IPv4_ADDRESS& mask) {
  UINT32 inverted = ~HostOrder(mask);
  return (inverted & (inverted + 1)) == 0;
}

// Unicast: neither 0.0.0.0, nor the limited broadcast, nor multicast or
// reserved (224.0.0.0 and above).
bool IsUnicast(const EFI_IPv4_ADDRESS& a) {
  UINT32 v = HostOrder(a);
  return v != 0 && v < 0xE0000000u;
}

// A station address must also not be its subnet's network or broadcast
// address when the subnet leaves room for hosts.
bool IsStationAddress(const EFI_IPv4_ADDRESS& station, const EFI_IPv4_ADDRESS& mask) {
  if (!IsUnicast(station) || !IsContiguousMask(mask)) return false;
  UINT32 m = HostOrder(mask);
  UINT32 host = HostOrder(station) & ~m;
  if (m == 0 || m == 0xFFFFFFFFu || m == 0xFFFFFFFEu) return true;
  return host != 0 && host != ~m;
}

// A transmit's or a receive's data: at least one fragment, a buffer behind
// every fragment with a length, and the lengths adding up to a DataLength
// that is not zero.
template <typename IoData>
bool FragmentsAddUp(const IoData& data) {
  if (data.FragmentCount == 0 || data.DataLength == 0) return false;
  UINT64 total = 0;
  for (UINT32 i = 0; i < data.FragmentCount; ++i) {
    const EFI_TCP4_FRAGMENT_DATA& f = data.FragmentTable[i];
    if (f.FragmentLength != 0 && f.FragmentBuffer == nullptr) return false;
    total += f.FragmentLength;
  }
  return total == data.DataLength;
}

// Queued tokens are told apart by their events, not their addresses.
template <typename Queue>
bool EventQueued(const Queue& queue, EFI_EVENT event) {
  return std::any_of(queue.begin(), queue.end(),
                     [event](const auto& e) { return e.token->CompletionToken.Event == event; });
}

// Cells of destroyed children, kept poisoned for the life of the process:
// a few dozen bytes per child ever created.
void RetireCell(Tcp4ProtocolCell* cell) {
  static std::vector<std::unique_ptr<Tcp4ProtocolCell>> retired;
  cell->instance = nullptr;
  retired.emplace_back(cell);
  PoisonInterface(&cell->protocol, "a TCP4 child");
}

}  // namespace

Tcp4Instance::Tcp4Instance(Tcp4Service& service, const EFI_DEVICE_PATH_PROTOCOL* nicPath)
    : service_(service), bs_(service.BootServices()), path_(nicPath) {
  cell_ = new Tcp4ProtocolCell{kTcp4ProtocolTemplate, this};
  for (Timer* t : {&connectTimeout_, &connectHold_, &receiveHold_, &finTimeout_}) t->owner = this;
}

Tcp4Instance::~Tcp4Instance() {
  ResetInstance();
  for (Timer* t : {&connectTimeout_, &connectHold_, &receiveHold_, &finTimeout_}) CloseTimer(*t);
  RetireCell(cell_);
  Flush();
}

// ---- timers ---------------------------------------------------------------

VOID EFIAPI Tcp4Instance::OnTimer(EFI_EVENT /*event*/, VOID* context) {
  auto* timer = static_cast<Timer*>(context);
  timer->armed = false;
  timer->fired = true;
  // The instance may be gone when Service returns; nothing touches it after.
  (void)timer->owner->Service();
}

EFI_STATUS Tcp4Instance::Init() {
  PlatformOwnCalls own;
  for (Timer* t : {&connectTimeout_, &connectHold_, &receiveHold_, &finTimeout_}) {
    EFI_STATUS status =
        bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &Tcp4Instance::OnTimer, t, &t->event);
    if (status != EFI_SUCCESS) {
      t->event = nullptr;
      return status;
    }
  }
  return EFI_SUCCESS;
}

void Tcp4Instance::Arm(Timer& timer, UINT64 delay) {
  PlatformOwnCalls own;
  timer.fired = false;
  timer.armed = timer.event != nullptr && bs_->SetTimer(timer.event, TimerRelative, delay) == EFI_SUCCESS;
  // A deadline that cannot be armed passes at once rather than never.
  if (!timer.armed) timer.fired = true;
}

void Tcp4Instance::Disarm(Timer& timer) {
  PlatformOwnCalls own;
  if (timer.armed) (void)bs_->SetTimer(timer.event, TimerCancel, 0);
  timer.armed = false;
  timer.fired = false;
}

void Tcp4Instance::CloseTimer(Timer& timer) {
  PlatformOwnCalls own;
  if (timer.event != nullptr) (void)bs_->CloseEvent(timer.event);
  timer.event = nullptr;
  timer.armed = false;
  timer.fired = false;
}

// ---- completion -----------------------------------------------------------

void Tcp4Instance::Complete(EFI_TCP4_COMPLETION_TOKEN* token, EFI_STATUS status) {
  // A driver that closed the event has given the token up, and with it,
  // as often as not, the memory the status would be written to.
  RequireLiveEvent(token->Event, "a TCP4 token");
  token->Status = status;
  toSignal_.push_back(token->Event);
}

void Tcp4Instance::Flush() {
  if (toSignal_.empty()) return;
  // The events are taken off the instance first: `this` may not outlive the
  // first notification. The list keeps its room for the next completions.
  ShortList<EFI_EVENT, 8> events(toSignal_.begin(), toSignal_.end());
  toSignal_.clear();
  EFI_BOOT_SERVICES* bs = bs_;
  PlatformOwnCalls own;
  for (EFI_EVENT e : events) {
    // An earlier completion's notification may have closed it.
    RequireLiveEvent(e, "a TCP4 token");
    (void)bs->SignalEvent(e);
  }
}

bool Tcp4Instance::TokenInUse(const void* token) const {
  if (token == connectToken_ || token == closeToken_) return true;
  for (const TxEntry& e : tx_)
    if (e.token == token) return true;
  for (const RxEntry& e : rx_)
    if (e.token == token) return true;
  return false;
}

void Tcp4Instance::ExamineFront() {
  if (rx_.empty() || rx_.front().examined) return;
  RxEntry& e = rx_.front();
  e.examined = true;
  Tcp4Faults& faults = service_.Faults();
  if (faults.receiveHoldCount == 0) return;
  --faults.receiveHoldCount;
  e.held = true;
  wantReceiveHold_ = true;
}

void Tcp4Instance::ArmWanted() {
  if (!wantReceiveHold_) return;
  wantReceiveHold_ = false;
  if (!rx_.empty() && rx_.front().held) Arm(receiveHold_, service_.Faults().receiveHold);
}

// ---- connection -----------------------------------------------------------

bool Tcp4Instance::IsConnectedState() const {
  switch (state_) {
    case Tcp4StateEstablished:
    case Tcp4StateCloseWait:
    case Tcp4StateFinWait1:
    case Tcp4StateFinWait2:
    case Tcp4StateLastAck:
    case Tcp4StateClosing:
      return true;
    default:
      return false;
  }
}

bool Tcp4Instance::ConnectionOpen() const { return socket_.IsOpen() && IsConnectedState(); }

EFI_STATUS Tcp4Instance::PrepareSocket() {
  if (socket_.IsOpen()) return EFI_SUCCESS;
  EFI_IPv4_ADDRESS bindAddress = service_.Options().bindStationAddress ? station_ : EFI_IPv4_ADDRESS{};
  // On a host link the station address must exist on the interface before
  // anything can bind to it.
  if (service_.Link() != nullptr && !IsZero(bindAddress)) {
    EFI_STATUS status = service_.UseStationAddress(bindAddress, mask_);
    if (status != EFI_SUCCESS) return status;
  }
  EFI_STATUS status = socket_.Open(service_.Link());
  if (status != EFI_SUCCESS) return status;
  status = socket_.Apply(config_.TypeOfService, config_.TimeToLive, hasOption_ ? &option_ : nullptr);
  UINT16 port = config_.AccessPoint.StationPort;
  if (status == EFI_SUCCESS && (port != 0 || !IsZero(bindAddress))) {
    if (port != 0) socket_.AllowAddressReuse();
    status = socket_.Bind(bindAddress, port);
  }
  if (status != EFI_SUCCESS) socket_.Close();
  return status;
}

bool Tcp4Instance::RemoteReachable() const {
  const UINT32 remote = HostOrder(config_.AccessPoint.RemoteAddress);
  const UINT32 m = HostOrder(mask_);
  auto onSubnet = [&](UINT32 a) { return (a & m) == (HostOrder(station_) & m); };
  if (onSubnet(remote)) return true;
  const EFI_IP4_ROUTE_TABLE* best = nullptr;
  for (const EFI_IP4_ROUTE_TABLE& r : routes_) {
    UINT32 rm = HostOrder(r.SubnetMask);
    if ((remote & rm) != HostOrder(r.SubnetAddress)) continue;
    if (best == nullptr || rm > HostOrder(best->SubnetMask)) best = &r;
  }
  if (best == nullptr) return false;
  // A route without a gateway says the subnet is on the link itself.
  return IsZero(best->GatewayAddress) || onSubnet(HostOrder(best->GatewayAddress));
}

void Tcp4Instance::StartConnect() {
  // Nobody answers the ARP for the next hop: the SYN never leaves, and
  // only a time-out (the connection's or the caller's) ends the open.
  if (!RemoteReachable()) return;
  connectStarted_ = true;
  bool finished = false;
  EFI_STATUS result = EFI_SUCCESS;
  EFI_STATUS status = socket_.StartConnect(config_.AccessPoint.RemoteAddress, config_.AccessPoint.RemotePort,
                                           &finished, &result);
  if (status != EFI_SUCCESS) {
    FinishConnect(status);
  } else if (finished) {
    FinishConnect(result);
  }
}

void Tcp4Instance::FinishConnect(EFI_STATUS status) {
  Disarm(connectTimeout_);
  Disarm(connectHold_);
  // A reset (as opposed to a refusal) can only end a connection that was
  // established: the open succeeded, and the peer's data comes before the
  // reset is reported.
  if (status == EFI_CONNECTION_RESET) {
    resetPending_ = true;
    status = EFI_SUCCESS;
  }
  if (status != EFI_SUCCESS) {
    EndConnection(Ending::Failed, status);
    return;
  }
  state_ = Tcp4StateEstablished;
  UpdatePath();
  if (connectToken_ != nullptr) {
    Complete(&connectToken_->CompletionToken, EFI_SUCCESS);
    connectToken_ = nullptr;
  }
}

void Tcp4Instance::EndConnection(Ending reason, EFI_STATUS failure) {
  EFI_STATUS status = reason == Ending::Failed ? failure : EFI_ABORTED;
  // The close token is taken aside first: a caller's close is answered
  // after everything it ended.
  EFI_TCP4_CLOSE_TOKEN* close = closeToken_;
  closeToken_ = nullptr;
  if (connectToken_ != nullptr) {
    Complete(&connectToken_->CompletionToken, status);
    connectToken_ = nullptr;
  }
  for (TxEntry& e : tx_) Complete(&e.token->CompletionToken, status);
  tx_.clear();
  for (RxEntry& e : rx_) Complete(&e.token->CompletionToken, status);
  rx_.clear();
  if (close != nullptr) Complete(&close->CompletionToken, reason == Ending::Closed ? EFI_SUCCESS : status);

  if (ConnectionOpen() || state_ == Tcp4StateSynSent) {
    socket_.Abort();
  } else {
    socket_.Close();
  }
  state_ = Tcp4StateClosed;
  connectStarted_ = false;
  shutdownSent_ = false;
  peerClosed_ = false;
  resetPending_ = false;
  for (Timer* t : {&connectTimeout_, &connectHold_, &receiveHold_, &finTimeout_}) Disarm(*t);
  wantReceiveHold_ = false;

  if (reason != Ending::Unconfigured) return;
  configured_ = false;
  config_ = {};
  option_ = {};
  hasOption_ = false;
  station_ = {};
  mask_ = {};
  routes_.clear();
  routeView_.clear();
  UpdatePath();
}

void Tcp4Instance::InjectReset() {
  if (state_ == Tcp4StateClosed) return;
  EndConnection(Ending::Failed, EFI_CONNECTION_RESET);
  Flush();
}

void Tcp4Instance::ResetInstance() { EndConnection(Ending::Unconfigured); }

void Tcp4Instance::UpdatePath() {
  Tcp4DevicePath::Fields f;
  if (configured_) {
    f.localAddress = station_;
    if (IsZero(f.localAddress) && ConnectionOpen()) f.localAddress = socket_.LocalAddress();
    f.localPort = ConnectionOpen() ? socket_.LocalPort() : config_.AccessPoint.StationPort;
    f.remoteAddress = config_.AccessPoint.RemoteAddress;
    f.remotePort = config_.AccessPoint.RemotePort;
    f.staticAddress = !config_.AccessPoint.UseDefaultAddress;
    f.subnetMask = mask_;
    for (const EFI_IP4_ROUTE_TABLE& r : routes_)
      if (IsZero(r.SubnetAddress) && IsZero(r.SubnetMask)) f.gateway = r.GatewayAddress;
  }
  path_.Set(f);
}

void Tcp4Instance::RebuildRouteView() {
  routeView_.clear();
  EFI_IP4_ROUTE_TABLE subnet{};
  for (int i = 0; i < 4; ++i) subnet.SubnetAddress.Addr[i] = station_.Addr[i] & mask_.Addr[i];
  subnet.SubnetMask = mask_;
  routeView_.push_back(subnet);
  routeView_.insert(routeView_.end(), routes_.begin(), routes_.end());
}

// ---- members --------------------------------------------------------------

EFI_STATUS Tcp4Instance::GetModeData(EFI_TCP4_CONNECTION_STATE* state, EFI_TCP4_CONFIG_DATA* config,
                                     EFI_IP4_MODE_DATA* ip4Mode, EFI_MANAGED_NETWORK_CONFIG_DATA* mnpConfig,
                                     EFI_SIMPLE_NETWORK_MODE* snpMode) {
  if (state != nullptr) *state = state_;
  if (config != nullptr && configured_) {
    EFI_TCP4_OPTION* option = config->ControlOption;  // the caller's room for the options, if any
    *config = config_;
    config->ControlOption = option;
    if (option != nullptr) *option = hasOption_ ? option_ : EFI_TCP4_OPTION{};
  }
  if (ip4Mode != nullptr) {
    *ip4Mode = {};
    ip4Mode->IsStarted = configured_;
    ip4Mode->IsConfigured = configured_;
    ip4Mode->MaxPacketSize = service_.Options().maxPacketSize;
    EFI_IP4_CONFIG_DATA& ip = ip4Mode->ConfigData;
    ip.DefaultProtocol = 6;
    ip.AcceptIcmpErrors = TRUE;
    ip.UseDefaultAddress = config_.AccessPoint.UseDefaultAddress;
    ip.StationAddress = station_;
    ip.SubnetMask = mask_;
    ip.TypeOfService = config_.TypeOfService;
    ip.TimeToLive = config_.TimeToLive;
    if (configured_) {
      ip4Mode->RouteCount = static_cast<UINT32>(routeView_.size());
      ip4Mode->RouteTable = routeView_.data();
    }
  }
  if (mnpConfig != nullptr) {
    *mnpConfig = {};
    mnpConfig->ProtocolTypeFilter = 0x0800;
    mnpConfig->EnableUnicastReceive = TRUE;
    mnpConfig->EnableBroadcastReceive = TRUE;
  }
  if (snpMode != nullptr) service_.CopyNicMode(snpMode);
  return configured_ ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS Tcp4Instance::Configure(const EFI_TCP4_CONFIG_DATA* config) {
  if (config == nullptr) {
    ResetInstance();
    Flush();
    return EFI_SUCCESS;
  }
  if (configured_) return EFI_ACCESS_DENIED;
  const EFI_TCP4_ACCESS_POINT& ap = config->AccessPoint;
  if (!ap.UseDefaultAddress && !IsStationAddress(ap.StationAddress, ap.SubnetMask)) return EFI_INVALID_PARAMETER;
  // Only active opens are offered: nothing in this system listens.
  if (!ap.ActiveFlag) return EFI_UNSUPPORTED;
  if (!IsUnicast(ap.RemoteAddress) || ap.RemotePort == 0) return EFI_INVALID_PARAMETER;

  config_ = *config;
  config_.ControlOption = nullptr;
  hasOption_ = config->ControlOption != nullptr;
  option_ = hasOption_ ? *config->ControlOption : EFI_TCP4_OPTION{};
  if (ap.UseDefaultAddress) {
    station_ = service_.Options().defaultAddress;
    mask_ = service_.Options().defaultSubnetMask;
    // A gateway off the subnet could never be reached; it is no route.
    const EFI_IPv4_ADDRESS& gateway = service_.Options().defaultGateway;
    UINT32 m = HostOrder(mask_);
    if (IsUnicast(gateway) && (HostOrder(gateway) & m) == (HostOrder(station_) & m))
      routes_.push_back({EFI_IPv4_ADDRESS{}, EFI_IPv4_ADDRESS{}, gateway});
  } else {
    station_ = ap.StationAddress;
    mask_ = ap.SubnetMask;
  }
  EFI_STATUS status = PrepareSocket();
  if (status != EFI_SUCCESS) {
    config_ = {};
    option_ = {};
    hasOption_ = false;
    station_ = {};
    mask_ = {};
    routes_.clear();
    return status;
  }
  configured_ = true;
  state_ = Tcp4StateClosed;
  RebuildRouteView();
  UpdatePath();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Routes(bool deleteRoute, const EFI_IPv4_ADDRESS* subnet, const EFI_IPv4_ADDRESS* mask,
                                const EFI_IPv4_ADDRESS* gateway) {
  if (!configured_) return EFI_NOT_STARTED;
  if (subnet == nullptr || mask == nullptr || gateway == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsContiguousMask(*mask) || (HostOrder(*subnet) & ~HostOrder(*mask)) != 0) return EFI_INVALID_PARAMETER;
  auto same = [&](const EFI_IP4_ROUTE_TABLE& r) {
    return SameAddress(r.SubnetAddress, *subnet) && SameAddress(r.SubnetMask, *mask);
  };
  if (deleteRoute) {
    auto it = std::find_if(routes_.begin(), routes_.end(), [&](const EFI_IP4_ROUTE_TABLE& r) {
      return same(r) && SameAddress(r.GatewayAddress, *gateway);
    });
    if (it == routes_.end()) return EFI_NOT_FOUND;
    routes_.erase(it);
  } else {
    // A gateway has to be reachable directly: a unicast address on the
    // station's own subnet. It decides which remotes can be reached (see
    // RemoteReachable).
    if (!IsZero(*gateway)) {
      UINT32 m = HostOrder(mask_);
      if (!IsUnicast(*gateway) || (HostOrder(*gateway) & m) != (HostOrder(station_) & m))
        return EFI_INVALID_PARAMETER;
    }
    if (std::any_of(routes_.begin(), routes_.end(), same)) return EFI_ACCESS_DENIED;
    if (routes_.size() >= kMaxRoutes) return EFI_OUT_OF_RESOURCES;
    routes_.push_back({*subnet, *mask, *gateway});
  }
  RebuildRouteView();
  UpdatePath();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Connect(EFI_TCP4_CONNECTION_TOKEN* token) {
  if (!configured_) return EFI_NOT_STARTED;
  if (token == nullptr || token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (state_ != Tcp4StateClosed || closeToken_ != nullptr || TokenInUse(token)) return EFI_ACCESS_DENIED;
  EFI_STATUS status = PrepareSocket();
  if (status != EFI_SUCCESS) return status;

  connectToken_ = token;
  state_ = Tcp4StateSynSent;
  connectStarted_ = false;
  shutdownSent_ = false;
  peerClosed_ = false;
  resetPending_ = false;
  bytesSent_ = 0;
  bytesReceived_ = 0;
  UINT64 timeout = hasOption_ && option_.ConnectionTimeout != 0 ? option_.ConnectionTimeout * kTicksPerSecond
                                                                 : kDefaultConnectTimeout;
  Arm(connectTimeout_, timeout);
  const Tcp4Faults& faults = service_.Faults();
  switch (faults.connectMode) {
    case Tcp4Faults::ConnectMode::Never:
      break;
    case Tcp4Faults::ConnectMode::Delayed:
      Arm(connectHold_, faults.connectDelay);
      break;
    case Tcp4Faults::ConnectMode::Normal:
      StartConnect();
      break;
  }
  Flush();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Transmit(EFI_TCP4_IO_TOKEN* token) {
  if (!configured_) return EFI_NOT_STARTED;
  if (token == nullptr || token->CompletionToken.Event == nullptr || token->Packet.TxData == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_TCP4_TRANSMIT_DATA* tx = token->Packet.TxData;
  if (!FragmentsAddUp(*tx)) return EFI_INVALID_PARAMETER;
  // Urgent data has no faithful counterpart on the host socket.
  if (tx->Urgent) return EFI_UNSUPPORTED;
  if (TokenInUse(token) || EventQueued(tx_, token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  if (closeToken_ != nullptr || shutdownSent_) return EFI_ACCESS_DENIED;
  if (state_ != Tcp4StateSynSent && state_ != Tcp4StateEstablished && state_ != Tcp4StateCloseWait)
    return EFI_ACCESS_DENIED;
  tx_.push_back(TxEntry{token});
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Receive(EFI_TCP4_IO_TOKEN* token) {
  if (!configured_) return EFI_NOT_STARTED;
  if (token == nullptr || token->CompletionToken.Event == nullptr || token->Packet.RxData == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!FragmentsAddUp(*token->Packet.RxData)) return EFI_INVALID_PARAMETER;
  if (TokenInUse(token) || EventQueued(rx_, token->CompletionToken.Event)) return EFI_ACCESS_DENIED;
  // The peer has closed and everything it sent has been delivered.
  if (peerClosed_ && state_ != Tcp4StateClosed) return EFI_CONNECTION_FIN;
  if (closeToken_ != nullptr) return EFI_ACCESS_DENIED;
  if (state_ != Tcp4StateSynSent && state_ != Tcp4StateEstablished) return EFI_ACCESS_DENIED;
  rx_.push_back(RxEntry{token});
  ExamineFront();
  ArmWanted();
  // The instance may be gone once the token's notification has run.
  if (service_.Faults().receiveCompletesInCall && rx_.size() == 1) (void)Service();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Close(EFI_TCP4_CLOSE_TOKEN* token) {
  if (!configured_) return EFI_NOT_STARTED;
  if (token == nullptr || token->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
  if (closeToken_ != nullptr || TokenInUse(token)) return EFI_ACCESS_DENIED;
  closeToken_ = token;
  if (token->AbortOnClose || !ConnectionOpen()) {
    // A reset (or nothing to close gracefully): what is pending is aborted
    // and the close is done at once.
    EndConnection(Ending::Closed);
    Flush();
    return EFI_SUCCESS;
  }
  // Graceful: queued data goes out first, then the FIN. With nothing queued
  // the FIN goes now: a socket with nothing pending is left out of the idle
  // wait, so a caller that only waits on the token's event would otherwise
  // never see the close move. The instance may be gone afterwards.
  (void)Service();
  return EFI_SUCCESS;
}

EFI_STATUS Tcp4Instance::Cancel(EFI_TCP4_COMPLETION_TOKEN* token) {
  if (service_.Faults().cancelUnsupported) return EFI_UNSUPPORTED;
  if (!configured_) return EFI_NOT_STARTED;
  bool found = false;
  bool frontRemoved = false;
  if (connectToken_ != nullptr && (token == nullptr || token == &connectToken_->CompletionToken)) {
    // An open that nobody waits for any more is abandoned, and with it the
    // data queued to go over it: nothing would ever move those tokens.
    EndConnection(Ending::Cancelled);
    found = true;
  }
  for (auto it = tx_.begin(); it != tx_.end();) {
    if (token == nullptr || token == &it->token->CompletionToken) {
      Complete(&it->token->CompletionToken, EFI_ABORTED);
      it = tx_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  for (auto it = rx_.begin(); it != rx_.end();) {
    if (token == nullptr || token == &it->token->CompletionToken) {
      if (it == rx_.begin()) frontRemoved = true;
      Complete(&it->token->CompletionToken, EFI_ABORTED);
      it = rx_.erase(it);
      found = true;
    } else {
      ++it;
    }
  }
  if (frontRemoved) {
    Disarm(receiveHold_);
    ExamineFront();
    ArmWanted();
  }
  Flush();
  return found || token == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Tcp4Instance::Poll() {
  if (!configured_) return EFI_NOT_STARTED;
  EventSystem& events = service_.platform().events();
  if (Service()) return EFI_SUCCESS;
  // Nothing moved: one idle step of the platform lets the sockets (and the
  // virtual clock) move, so a caller's polling loop neither spins the host's
  // CPU nor stops time. The instance may be gone afterwards.
  return events.Idle() == EventSystem::IdleResult::Progressed ? EFI_SUCCESS : EFI_NOT_READY;
}

}  // namespace hosted
