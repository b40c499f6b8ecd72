/*
 * Runs a DHCPv4 client exchange behind a table of EFI entry points. A call through the table is
 * matched to its instance by the interface's address and then handed to the method of that
 * instance. Init must have made the timer before Start, and Configure must have stored a
 * configuration; Start sends the DISCOVER, and from then on Step drives the exchange, feeding
 * datagrams to OnReply and an expired deadline to OnTimeout. An accepted offer leads to a REQUEST,
 * a matching ACK to Bind, and an exchange that ends, well or not, passes through Finish. Because
 * the driver's callback and completion event can re-enter or destroy the instance, running_,
 * generation_ and alive_ are rechecked after calls out.
 */
#include "platform/net/Dhcp4Instance.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <unordered_map>

#include "platform/core/CallCounts.h"
#include "platform/core/Clock.h"
#include "platform/core/Events.h"
#include "platform/net/NetworkServiceCall.h"
#include "platform/net/Dhcp4Service.h"

namespace hosted {
namespace {

// RFC 2131's schedule: 4 s, doubling, four times.
constexpr UINT32 kDefaultTries = 4;
constexpr UINT32 kDefaultFirstTimeout = 4;
// A busy link could otherwise keep one step reading forever.
constexpr int kRepliesPerStep = 16;

// Keyed by the address of the protocol inside a cell, so a lookup compares addresses and reads
// nothing through the caller's pointer. An entry exists from the constructor until near the end of
// the destructor.
std::unordered_map<const void*, Dhcp4Instance*>& Live() {
  static std::unordered_map<const void*, Dhcp4Instance*> map;
  return map;
}

// Common path of the table's entry points: an interface that is not in the map never reaches the
// member's work. A failed allocation becomes a status here, because a C++ exception must not
// travel into a driver that expects an EFI_STATUS.
template <typename F>
EFI_STATUS WithInstance(const EFI_DHCP4_PROTOCOL* This, const char* member, F&& f) {
  EnterNetworkService(member);
  Dhcp4Instance* instance = Dhcp4Instance::FromProtocol(This);
  if (instance == nullptr) return NotALiveInterface(This, member);
  try {
    return f(*instance);
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI GetModeDataMember(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Mode) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.GetModeData", [&](Dhcp4Instance& i) { return i.GetModeData(Mode); });
}
EFI_STATUS EFIAPI ConfigureMember(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Config) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Configure", [&](Dhcp4Instance& i) { return i.Configure(Config); });
}
EFI_STATUS EFIAPI StartMember(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Start", [&](Dhcp4Instance& i) { return i.Start(CompletionEvent); });
}
EFI_STATUS EFIAPI StopMember(EFI_DHCP4_PROTOCOL* This) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Stop", [&](Dhcp4Instance& i) { return i.Stop(); });
}
// Parse needs no instance state, but the lookup still runs, so a call through a dead interface is
// caught here as in the other members.
EFI_STATUS EFIAPI ParseMember(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* OptionCount,
                              EFI_DHCP4_PACKET_OPTION* PacketOptionList[]) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Parse",
                      [&](Dhcp4Instance&) { return Dhcp4Instance::Parse(Packet, OptionCount, PacketOptionList); });
}
// Renewal, release and the raw packet services are not offered: nothing in
// this system keeps a lease or speaks DHCP by hand.
EFI_STATUS EFIAPI RenewRebindMember(EFI_DHCP4_PROTOCOL* This, BOOLEAN, EFI_EVENT) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.RenewRebind", [](Dhcp4Instance&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI ReleaseMember(EFI_DHCP4_PROTOCOL* This) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Release", [](Dhcp4Instance&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI BuildMember(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET*, UINT32, UINT8*, UINT32,
                              EFI_DHCP4_PACKET_OPTION*[], EFI_DHCP4_PACKET**) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.Build", [](Dhcp4Instance&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI TransmitReceiveMember(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN*) {
  return WithInstance(This, "EFI_DHCP4_PROTOCOL.TransmitReceive", [](Dhcp4Instance&) { return EFI_UNSUPPORTED; });
}

// The initialisers are positional and must follow the field order of EFI_DHCP4_PROTOCOL. Release
// and Stop have the same signature, so swapping those two would still compile.
constexpr EFI_DHCP4_PROTOCOL kTemplate = {
    &GetModeDataMember, &ConfigureMember, &StartMember,           &RenewRebindMember, &ReleaseMember,
    &StopMember,        &BuildMember,     &TransmitReceiveMember, &ParseMember,
};

// Takes ownership of the cell and holds it in a static list. As the memory is not given back while
// the list lives, a later child cannot receive the same protocol address and be mistaken for this
// one.
void RetireCell(Dhcp4ProtocolCell* cell) {
  static std::vector<std::unique_ptr<Dhcp4ProtocolCell>> retired;
  cell->instance = nullptr;
  retired.emplace_back(cell);
  PoisonInterface(&cell->protocol, "a DHCP4 child");
}

bool IsZero(const EFI_IPv4_ADDRESS& a) { return (a.Addr[0] | a.Addr[1] | a.Addr[2] | a.Addr[3]) == 0; }
bool Same(const EFI_IPv4_ADDRESS& a, const EFI_IPv4_ADDRESS& b) { return std::memcmp(a.Addr, b.Addr, 4) == 0; }

// Takes the first four bytes, so a router option of 8 bytes yields the first of its two routers.
// An absent or shorter option gives nullopt, which lets Bind leave the field at zero.
std::optional<EFI_IPv4_ADDRESS> AddressOption(const uint8_t* message, std::size_t length, uint8_t code) {
  auto data = FindDhcp4Option(message, length, code);
  if (!data || data->size() < 4) return std::nullopt;
  EFI_IPv4_ADDRESS a;
  std::memcpy(a.Addr, data->data(), 4);
  return a;
}

uint32_t NewXid() {
  static std::random_device device;
  return static_cast<uint32_t>(device());
}

}  // namespace

// Returns null for an interface that was never registered or whose child is gone.
Dhcp4Instance* Dhcp4Instance::FromProtocol(const EFI_DHCP4_PROTOCOL* protocol) {
  auto it = Live().find(protocol);
  return it == Live().end() ? nullptr : it->second;
}

Dhcp4Instance::Dhcp4Instance(Dhcp4Service& service)
    : service_(service), bs_(service.platform().BootServices()), cell_(new Dhcp4ProtocolCell{kTemplate, this}) {
  Live()[&cell_->protocol] = this;
}

// The order matters: Finish still needs the timer and signals the completion event, and the map
// entry remains until after that, so a notification can still call through the protocol. Clearing
// the shared flag first tells a Step further up the stack that its instance is going away.
Dhcp4Instance::~Dhcp4Instance() {
  *alive_ = false;
  if (running_) Finish(EFI_ABORTED);
  CloseSocket();
  if (timer_ != nullptr) {
    PlatformOwnCalls own;
    (void)bs_->CloseEvent(timer_);
  }
  Live().erase(&cell_->protocol);
  RetireCell(cell_);
}

// Separate from the constructor so that failure can be returned as a status. The timer has no
// notify function; Step judges expiry from deadline_. If creation fails, timer_ stays null and the
// destructor skips it.
EFI_STATUS Dhcp4Instance::Init() {
  PlatformOwnCalls own;
  return bs_->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer_);
}

// --- members ---------------------------------------------------------------

EFI_STATUS Dhcp4Instance::GetModeData(EFI_DHCP4_MODE_DATA* mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = {};
  mode->State = state_;
  // The pointers in ConfigData lead into this instance's own vectors, so they hold only until the
  // next Configure or the end of the child. Without a configuration the field stays zeroed.
  if (configured_) mode->ConfigData = config_;
  UINT8 type = 0, length = 0, hw[16];
  service_.ReadHardware(&type, &length, hw, &mode->ClientMacAddress);
  mode->ClientAddress = clientAddress_;
  mode->ServerAddress = serverAddress_;
  mode->RouterAddress = routerAddress_;
  mode->SubnetMask = subnetMask_;
  mode->LeaseTime = leaseTime_;
  // Owned by the instance, valid until the next Configure; the caller does
  // not free it.
  mode->ReplyPacket = reply_.Packet();
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4Instance::Configure(const EFI_DHCP4_CONFIG_DATA* config) {
  // running_ is tested as well as the state because Bind sets Dhcp4Bound before the
  // Dhcp4BoundCompleted callback. A Configure from inside that callback would pass the state test
  // alone and replace the configuration while it is in use.
  if (running_ || (state_ != Dhcp4Stopped && state_ != Dhcp4Init && state_ != Dhcp4InitReboot &&
                   state_ != Dhcp4Bound))
    return EFI_ACCESS_DENIED;
  // A null configuration resets the child: it drops the configuration and the lease, and Start
  // answers EFI_NOT_STARTED until a new configuration is given.
  if (config == nullptr) {
    ++generation_;
    configured_ = false;
    config_ = {};
    options_.clear();
    optionPointers_.clear();
    discoverTimeouts_.clear();
    requestTimeouts_.clear();
    ClearLease();
    state_ = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  // A null array is accepted only with a zero count. These checks come before the first change, so
  // a refused call leaves the old configuration and lease in place.
  if ((config->DiscoverTryCount != 0 && config->DiscoverTimeout == nullptr) ||
      (config->RequestTryCount != 0 && config->RequestTimeout == nullptr) ||
      (config->OptionCount != 0 && config->OptionList == nullptr))
    return EFI_INVALID_PARAMETER;
  for (UINT32 i = 0; i < config->OptionCount; ++i)
    if (config->OptionList[i] == nullptr) return EFI_INVALID_PARAMETER;
  if (service_.ConfiguredByOther(this)) return EFI_ACCESS_DENIED;

  // Built aside and swapped in, so a failed copy changes nothing.
  std::vector<UINT32> discover(config->DiscoverTimeout, config->DiscoverTimeout + config->DiscoverTryCount);
  std::vector<UINT32> request(config->RequestTimeout, config->RequestTimeout + config->RequestTryCount);
  std::vector<std::vector<uint8_t>> options;
  for (UINT32 i = 0; i < config->OptionCount; ++i) {
    const EFI_DHCP4_PACKET_OPTION* o = config->OptionList[i];
    // An option is its code byte, its length byte and then Length bytes of data, hence the 2: an
    // option with Length 3 is copied as 5 bytes.
    const uint8_t* bytes = &o->OpCode;
    options.emplace_back(bytes, bytes + 2 + o->Length);
  }
  std::vector<EFI_DHCP4_PACKET_OPTION*> pointers;
  // These point at the heap buffers of the inner vectors. Moving the outer vector into options_
  // below does not move those buffers, so the pointers stay valid.
  for (auto& o : options) pointers.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(o.data()));

  ++generation_;
  discoverTimeouts_ = std::move(discover);
  requestTimeouts_ = std::move(request);
  options_ = std::move(options);
  optionPointers_ = std::move(pointers);
  config_ = *config;
  // The plain struct copy above brought the caller's pointers with it. They are redirected to the
  // instance's copies, since the caller may free its arrays once Configure returns.
  config_.DiscoverTimeout = discoverTimeouts_.empty() ? nullptr : discoverTimeouts_.data();
  config_.RequestTimeout = requestTimeouts_.empty() ? nullptr : requestTimeouts_.data();
  config_.OptionList = optionPointers_.empty() ? nullptr : optionPointers_.data();
  configured_ = true;
  ClearLease();
  // A non-zero ClientAddress selects Dhcp4InitReboot, but the exchange still begins with a
  // DISCOVER; the address only travels in it as the requested one.
  state_ = IsZero(config->ClientAddress) ? Dhcp4Init : Dhcp4InitReboot;
  return EFI_SUCCESS;
}

// Starts one exchange. A stopped or unconfigured child gets EFI_NOT_STARTED, while a running or
// bound one gets EFI_ALREADY_STARTED, so a bound child has to be configured again before it can
// start anew.
EFI_STATUS Dhcp4Instance::Start(EFI_EVENT completion) {
  if (!configured_ || state_ == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (running_ || (state_ != Dhcp4Init && state_ != Dhcp4InitReboot)) return EFI_ALREADY_STARTED;
  if (!service_.MediaPresent()) return EFI_NO_MEDIA;
  const HostLink& link = service_.Options().link;
  // With no host interface fd_ stays -1: Send drops the packets, Step reads nothing, and the
  // exchange runs through its schedule to a time-out unless the callback ends it earlier.
  if (!link.interface.empty()) {
    int error = 0;
    fd_ = OpenDhcpClientSocket(link, &error);
    if (fd_ < 0) return EFI_DEVICE_ERROR;
  }
  // The fields of the new exchange are set before SendDiscover, because that already runs the
  // driver's callback, which may read the state or end the exchange on the spot.
  ++generation_;
  running_ = true;
  result_ = EFI_NOT_READY;
  completion_ = completion;
  xid_ = NewXid();
  discoversSent_ = 0;
  requestsSent_ = 0;
  offer_ = {};
  service_.ExchangeStarted();
  state_ = Dhcp4Selecting;
  SendDiscover();
  // Returned even if the callback has already aborted the first DISCOVER; with an event, the
  // outcome is told through the event and the state, not through this status.
  if (completion != nullptr) return EFI_SUCCESS;

  EventSystem& events = service_.platform().events();
  // Finish clears running_ and sets result_, whether it is reached from the Step here or from work
  // done during Idle. When Idle reports nothing pending, the exchange is ended with an error
  // instead of looping on.
  while (running_) {
    if (events.Idle(EventSystem::kDefaultIdleWaitMs, /*block=*/true) == EventSystem::IdleResult::NothingPending)
      Finish(EFI_DEVICE_ERROR);
    else (void)Step();
  }
  return result_;
}

// Finish would leave the child in an initial state ready for another Start; the assignment after
// it overrides that, so a new Configure is needed. The lease fields are not cleared and
// GetModeData still reports them.
EFI_STATUS Dhcp4Instance::Stop() {
  if (running_) Finish(EFI_ABORTED);
  ++generation_;
  state_ = Dhcp4Stopped;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4Instance::Parse(EFI_DHCP4_PACKET* packet, UINT32* optionCount, EFI_DHCP4_PACKET_OPTION** list) {
  if (packet == nullptr || optionCount == nullptr) return EFI_INVALID_PARAMETER;
  // Size counts the packet's two 32-bit length fields as well as the message, so a Length of 300
  // needs a Size of at least 308. Size is compared with Length first, because the unsigned
  // subtraction would otherwise wrap.
  if (packet->Length < kDhcp4FixedLength || packet->Size < packet->Length ||
      packet->Size - packet->Length < 8)
    return EFI_INVALID_PARAMETER;
  auto* message = reinterpret_cast<uint8_t*>(&packet->Dhcp4);
  // Offsets are gathered first so that a message found malformed halfway leaves the caller's list
  // and count untouched.
  std::vector<std::size_t> offsets;
  if (!WalkDhcp4Options(message, packet->Length,
                        [&](std::size_t offset, uint8_t, uint8_t, const uint8_t*) { offsets.push_back(offset); }))
    return EFI_INVALID_PARAMETER;
  // This comes before the null test on list so that a caller can ask for the count: with 5 options
  // and *optionCount 0, it gets 5 and EFI_BUFFER_TOO_SMALL and can call again with room for them.
  if (*optionCount < offsets.size()) {
    *optionCount = static_cast<UINT32>(offsets.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  if (list == nullptr && !offsets.empty()) return EFI_INVALID_PARAMETER;
  // The entries point into the caller's packet, not into copies, so they last only as long as that
  // packet.
  for (std::size_t i = 0; i < offsets.size(); ++i)
    list[i] = reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(message + offsets[i]);
  *optionCount = static_cast<UINT32>(offsets.size());
  return EFI_SUCCESS;
}

// --- the exchange ----------------------------------------------------------

UINT32 Dhcp4Instance::DiscoverTries() const {
  return config_.DiscoverTryCount != 0 ? config_.DiscoverTryCount : kDefaultTries;
}
UINT32 Dhcp4Instance::RequestTries() const {
  return config_.RequestTryCount != 0 ? config_.RequestTryCount : kDefaultTries;
}

// attempt counts from 0. Without given time-outs the waits are 4, 8, 16 and 32 seconds, so four
// unanswered DISCOVERs take 60 seconds; the limit on the shift keeps the result at 64 at most.
UINT32 Dhcp4Instance::TimeoutOf(bool discover, UINT32 attempt) const {
  const std::vector<UINT32>& given = discover ? discoverTimeouts_ : requestTimeouts_;
  UINT32 seconds = attempt < given.size() ? given[attempt] : kDefaultFirstTimeout << (attempt > 4 ? 4 : attempt);
  // A zero time-out would retransmit without ever letting a reply in.
  return seconds == 0 ? 1 : seconds;
}

// Asks the driver's callback about an event. Success accepts and EFI_NOT_READY skips; another
// status finishes the exchange as aborted. After Abort the caller must return at once, because the
// exchange is already over and perhaps a new one has begun.
Dhcp4Instance::Verdict Dhcp4Instance::Notify(EFI_DHCP4_EVENT event, Dhcp4PacketBuffer& packet) {
  if (config_.Dhcp4Callback == nullptr) return Verdict::Accept;
  // Comparing generations catches what running_ alone would miss: a callback that stops the
  // exchange, configures again and starts another leaves running_ true.
  uint64_t generation = generation_;
  EFI_DHCP4_PACKET* replacement = nullptr;
  ++inCallback_;
  EFI_STATUS status =
      config_.Dhcp4Callback(Protocol(), config_.CallbackContext, state_, event, packet.Packet(), &replacement);
  --inCallback_;
  // Stopped or reconfigured from inside the callback: that exchange is over.
  if (generation != generation_ || !running_) return Verdict::Abort;
  if (status == EFI_SUCCESS) return Verdict::Accept;
  if (status == EFI_NOT_READY) return Verdict::Skip;
  Finish(EFI_ABORTED);
  return Verdict::Abort;
}

void Dhcp4Instance::Send(Dhcp4PacketBuffer& packet) {
  if (fd_ < 0) return;  // a port on a segment of its own: nobody hears it
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(67);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // A lost datagram is what the retransmission schedule is for.
  (void)::sendto(fd_, packet.Message(), packet.MessageLength(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Sets both the deadline that Step compares and the timer event that makes it known to the
// platform. SetTimer counts in 100 ns units, so 4 seconds is 40,000,000 ticks; the value is
// widened before the multiplication.
void Dhcp4Instance::Arm(UINT32 seconds) {
  UINT64 ticks = UINT64{seconds} * kTicksPerSecond;
  deadline_ = service_.platform().clock().Now() + ticks;
  PlatformOwnCalls own;
  (void)bs_->SetTimer(timer_, TimerRelative, ticks);
}

// Used for the first DISCOVER, for retransmissions and after a NAK. The message is rebuilt each
// time with the same xid_, so a late answer to an earlier copy still matches. Only Abort holds it
// back; a Skip verdict sends it all the same.
void Dhcp4Instance::SendDiscover() {
  Dhcp4ClientMessage m;
  m.type = kDhcpDiscover;
  m.xid = xid_;
  service_.ReadHardware(&m.hwType, &m.hwLength, m.hwAddress, nullptr);
  if (!IsZero(config_.ClientAddress)) m.requestedAddress = config_.ClientAddress;
  m.extraOptions = options_;
  std::vector<uint8_t> bytes = BuildDhcp4ClientMessage(m);
  Dhcp4PacketBuffer packet(bytes.data(), bytes.size());
  if (Notify(Dhcp4SendDiscover, packet) == Verdict::Abort) return;
  Send(packet);
  // The count before the increment is the index of this attempt, so the first DISCOVER waits for
  // time-out 0.
  Arm(TimeoutOf(true, discoversSent_));
  ++discoversSent_;
}

// Names both the offered address and the server chosen in OnOffer, which must have stored them
// before this runs. It keeps the xid_ of the DISCOVER, and as there only Abort stops the sending.
void Dhcp4Instance::SendRequest() {
  Dhcp4ClientMessage m;
  m.type = kDhcpRequest;
  m.xid = xid_;
  service_.ReadHardware(&m.hwType, &m.hwLength, m.hwAddress, nullptr);
  m.requestedAddress = offeredAddress_;
  m.serverId = offerServer_;
  m.extraOptions = options_;
  std::vector<uint8_t> bytes = BuildDhcp4ClientMessage(m);
  Dhcp4PacketBuffer packet(bytes.data(), bytes.size());
  if (Notify(Dhcp4SendRequest, packet) == Verdict::Abort) return;
  Send(packet);
  Arm(TimeoutOf(false, requestsSent_));
  ++requestsSent_;
}

bool Dhcp4Instance::Step() {
  if (!running_) return false;
  uint64_t generation = generation_;
  // A copy of the shared pointer, not a look at the member: once a reply's handling has destroyed
  // the instance, the flag is the only thing here that may still be read.
  const std::shared_ptr<bool> alive = alive_;
  bool moved = false;
  // A changed generation ends the loop even when running_ is true, as fd_ then belongs to a newer
  // exchange. The deadline is looked at only after this loop, so a reply already waiting is taken
  // before a retransmission.
  for (int i = 0; i < kRepliesPerStep && fd_ >= 0 && running_ && generation == generation_; ++i) {
    uint8_t datagram[1600];
    ssize_t got = ::recv(fd_, datagram, sizeof datagram, 0);
    // On a non-blocking socket this is usually just an empty queue. Other errors are treated
    // alike, and the deadline decides when to go on.
    if (got < 0) break;
    OnReply(datagram, static_cast<std::size_t>(got));
    moved = true;
    if (!*alive) return moved;
  }
  if (running_ && generation == generation_ && service_.platform().clock().Now() >= deadline_) {
    OnTimeout();
    moved = true;
  }
  return moved;
}

// With four tries, the fourth time-out finds four messages sent and ends the exchange. A REQUEST
// that runs out of tries does not go back to discovery.
void Dhcp4Instance::OnTimeout() {
  if (state_ == Dhcp4Selecting) {
    if (discoversSent_ < DiscoverTries()) SendDiscover();
    else Finish(EFI_TIMEOUT);
  } else if (state_ == Dhcp4Requesting) {
    if (requestsSent_ < RequestTries()) SendRequest();
    else Finish(EFI_TIMEOUT);
  }
}

// Filters a datagram before the driver hears of it: it must be a reply, carry this exchange's xid
// and name this port's hardware address. The socket also hears broadcasts meant for other clients,
// so mismatches are dropped without a word.
void Dhcp4Instance::OnReply(const uint8_t* message, std::size_t length) {
  if (length < kDhcp4FixedLength || message[0] != 2) return;  // not a BOOTREPLY
  uint32_t xid = (uint32_t{message[4]} << 24) | (uint32_t{message[5]} << 16) | (uint32_t{message[6]} << 8) |
                 message[7];
  if (xid != xid_) return;
  UINT8 type = 0, hwLength = 0, hw[16];
  service_.ReadHardware(&type, &hwLength, hw, nullptr);
  if (message[2] != hwLength ||
      std::memcmp(message + __builtin_offsetof(EFI_DHCP4_HEADER, ClientHwAddr), hw, hwLength) != 0)
    return;
  // Malformed options drop the whole message: nothing in it can be trusted.
  auto kind = FindDhcp4Option(message, length, kOptMessageType);
  if (!kind || kind->size() != 1) return;
  // The state decides which kinds count: a second OFFER that arrives after the REQUEST went out is
  // ignored, and so is an ACK while still selecting.
  if (state_ == Dhcp4Selecting && (*kind)[0] == kDhcpOffer) OnOffer(message, length);
  else if (state_ == Dhcp4Requesting && ((*kind)[0] == kDhcpAck || (*kind)[0] == kDhcpNak))
    OnAck(message, length, (*kind)[0]);
}

void Dhcp4Instance::OnOffer(const uint8_t* message, std::size_t length) {
  EFI_IPv4_ADDRESS offered;
  std::memcpy(offered.Addr, message + __builtin_offsetof(EFI_DHCP4_HEADER, YourAddr), 4);
  // The REQUEST must name the server; an offer whose identifier cannot be
  // read cannot be taken up.
  auto server = FindDhcp4Option(message, length, kOptServerId);
  if (IsZero(offered) || !server || server->size() != 4) return;
  Dhcp4PacketBuffer packet(message, length);
  // A refusal at either callback returns with the state still Dhcp4Selecting and the timer
  // running, so a later offer can be taken. Nothing about the offer is stored until both have
  // accepted.
  Verdict v = Notify(Dhcp4RcvdOffer, packet);
  if (v != Verdict::Accept) return;
  v = Notify(Dhcp4SelectOffer, packet);
  if (v != Verdict::Accept) return;
  offer_ = std::move(packet);
  offeredAddress_ = offered;
  std::memcpy(offerServer_.Addr, server->data(), 4);
  state_ = Dhcp4Requesting;
  requestsSent_ = 0;
  SendRequest();
}

void Dhcp4Instance::OnAck(const uint8_t* message, std::size_t length, uint8_t type) {
  // Only the chosen server's answer counts; an answer that names no server
  // is taken as its (RFC 2131 servers always name themselves, old ones may
  // not).
  auto server = FindDhcp4Option(message, length, kOptServerId);
  // A foreign or badly sized identifier drops the message without touching the deadline, so the
  // wait for the chosen server continues.
  if (server && (server->size() != 4 || std::memcmp(server->data(), offerServer_.Addr, 4) != 0)) return;
  Dhcp4PacketBuffer packet(message, length);
  if (type == kDhcpNak) {
    // Skip is treated like Accept here: unless the exchange was aborted, a NAK sends the client
    // back to discovery. With 4 tries and 1 DISCOVER sent, 3 remain; the count does not start
    // again.
    if (Notify(Dhcp4RcvdNak, packet) == Verdict::Abort) return;
    // Back to discovery, within what is left of its schedule.
    state_ = Dhcp4Selecting;
    if (discoversSent_ < DiscoverTries()) SendDiscover();
    else Finish(EFI_TIMEOUT);
    return;
  }
  EFI_IPv4_ADDRESS assigned;
  std::memcpy(assigned.Addr, message + __builtin_offsetof(EFI_DHCP4_HEADER, YourAddr), 4);
  // An ACK for an address other than the one requested is ignored. The client stays in
  // Dhcp4Requesting and repeats its REQUEST when the deadline passes, as it does when the callback
  // skips the ACK.
  if (!Same(assigned, offeredAddress_)) return;
  if (Notify(Dhcp4RcvdAck, packet) != Verdict::Accept) return;
  Bind(message, length);
}

void Dhcp4Instance::Bind(const uint8_t* message, std::size_t length) {
  // Cleared first so that an option missing from this ACK reads as zero and not as a value from an
  // earlier lease.
  ClearLease();
  clientAddress_ = offeredAddress_;
  serverAddress_ = offerServer_;
  if (auto mask = AddressOption(message, length, kOptSubnetMask)) subnetMask_ = *mask;
  if (auto router = AddressOption(message, length, kOptRouter)) routerAddress_ = *router;
  // The lease time is in network byte order: bytes 0, 0, 14, 16 give 3600 seconds.
  if (auto lease = FindDhcp4Option(message, length, kOptLeaseTime); lease && lease->size() == 4)
    leaseTime_ = (UINT32{(*lease)[0]} << 24) | (UINT32{(*lease)[1]} << 16) | (UINT32{(*lease)[2]} << 8) | (*lease)[3];
  reply_ = Dhcp4PacketBuffer(message, length);
  state_ = Dhcp4Bound;
  // The result is dropped on purpose of the flow: the lease counts as bound even if the host does
  // not take the address.
  if (service_.Options().assignStationAddress && !service_.Options().link.interface.empty())
    (void)service_.Station().Set(clientAddress_, subnetMask_);
  // The callback gets its own copy, so changes it makes to the packet do not reach reply_, which
  // GetModeData hands out.
  Dhcp4PacketBuffer packet(message, length);
  if (Notify(Dhcp4BoundCompleted, packet) == Verdict::Abort) return;
  Finish(EFI_SUCCESS);
}

// Ends the exchange once; the test of running_ makes a nested or repeated call do nothing. State,
// socket and service are settled before the event is signalled, so a notification that calls back
// in finds the exchange closed.
void Dhcp4Instance::Finish(EFI_STATUS status) {
  if (!running_) return;
  running_ = false;
  ++generation_;
  result_ = status;
  {
    PlatformOwnCalls own;
    (void)bs_->SetTimer(timer_, TimerCancel, 0);
  }
  CloseSocket();
  // A failed exchange returns to its initial state, so Start works again without a new Configure.
  // Once bound, the state and lease stay even if the last callback aborts.
  if (status != EFI_SUCCESS && state_ != Dhcp4Bound) state_ = IsZero(config_.ClientAddress) ? Dhcp4Init : Dhcp4InitReboot;
  offer_ = {};
  service_.ExchangeEnded();
  // Taken out of the member before signalling, because the notification may start a new exchange
  // with its own event or destroy this child. No member may be touched after SignalEvent.
  EFI_EVENT completion = completion_;
  completion_ = nullptr;
  if (completion == nullptr) return;
  RequireLiveEvent(completion, "a DHCP4 exchange");
  (void)bs_->SignalEvent(completion);
}

// Can be called repeatedly: -1 marks a closed socket, and Send and Step test for it before using
// the descriptor.
void Dhcp4Instance::CloseSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Called when a configuration is set or dropped and when a new lease is bound. Emptying reply_
// frees the packet that GetModeData exposed, so pointers to it end here.
void Dhcp4Instance::ClearLease() {
  clientAddress_ = {};
  serverAddress_ = {};
  routerAddress_ = {};
  subnetMask_ = {};
  leaseTime_ = 0;
  reply_ = {};
}

}  // namespace hosted
