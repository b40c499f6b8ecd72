/*
 * Hooks the boot services' OpenProtocol so that TCP4 and DHCP4 instances opened BY_DRIVER come
 * back as wrappers, whose members forward to the real instance. The TCP4 wrapper's Receive puts
 * its own event into the caller's token; when that fires, ReceiveDone copies the bytes into the
 * wrapper and signals the caller's event. LastLoginStatus and LoginKeys later walk those bytes as
 * a stream of iSCSI PDUs. The hooks find the tap and the boot services through gTap and gBs, which
 * are set only while a tap exists.
 */
#include "tools/fwhost/TrafficTap.h"

#include <algorithm>
#include <cstring>

namespace fwhost {

// One Receive whose event was exchanged for ours. Its address is the context of the event's
// notification, so it must not move while the event is open. done means the token has its own
// event back, and ours may be closed.
struct TrafficTap::Pending {
  EFI_TCP4_IO_TOKEN* token = nullptr;
  EFI_EVENT original = nullptr;
  EFI_EVENT ours = nullptr;
  Wrapped* wrapped = nullptr;
  bool done = false;
};

struct TrafficTap::Wrapped {
  EFI_TCP4_PROTOCOL api;  // first: a member's This leads back here
  EFI_TCP4_PROTOCOL* real;
  TrafficTap* tap;
  // The instance's bytes in order of arrival, joined across receives because a PDU may be split
  // between two of them.
  std::vector<std::uint8_t> received;
  std::deque<Pending> pending;
};

namespace {

TrafficTap* gTap = nullptr;
TrafficTap::Wrapped* W(EFI_TCP4_PROTOCOL* This) { return reinterpret_cast<TrafficTap::Wrapped*>(This); }
EFI_BOOT_SERVICES* gBs = nullptr;

// This and the forwarders below pass the real instance as This, not the wrapper, because the
// implementation finds its own state from that pointer.
EFI_STATUS EFIAPI GetModeData(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_STATE* State,
                              EFI_TCP4_CONFIG_DATA* Config, EFI_IP4_MODE_DATA* Ip4, EFI_MANAGED_NETWORK_CONFIG_DATA* Mnp,
                              EFI_SIMPLE_NETWORK_MODE* Snp) {
  return W(This)->real->GetModeData(W(This)->real, State, Config, Ip4, Mnp, Snp);
}
EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* Config) {
  return W(This)->real->Configure(W(This)->real, Config);
}
EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL* This, BOOLEAN Delete, EFI_IPv4_ADDRESS* Subnet, EFI_IPv4_ADDRESS* Mask,
                         EFI_IPv4_ADDRESS* Gateway) {
  return W(This)->real->Routes(W(This)->real, Delete, Subnet, Mask, Gateway);
}
EFI_STATUS EFIAPI Connect(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* Token) {
  return W(This)->real->Connect(W(This)->real, Token);
}
EFI_STATUS EFIAPI Accept(EFI_TCP4_PROTOCOL* This, EFI_TCP4_LISTEN_TOKEN* Token) {
  return W(This)->real->Accept(W(This)->real, Token);
}
EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  return W(This)->real->Transmit(W(This)->real, Token);
}
EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* Token) {
  return W(This)->real->Close(W(This)->real, Token);
}
EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token) {
  return W(This)->real->Cancel(W(This)->real, Token);
}
EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* This) { return W(This)->real->Poll(W(This)->real); }

// The receive completed: keep its bytes, give the caller its event back and
// signal it. Our event is closed later, not inside its own notification.
VOID EFIAPI ReceiveDone(EFI_EVENT, VOID* Context) {
  auto* p = static_cast<TrafficTap::Pending*>(Context);
  // A Receive the real instance refused has already had its event put back, and must not be
  // signalled as completed.
  if (p->done) return;
  p->done = true;
  EFI_TCP4_IO_TOKEN* token = p->token;
  EFI_TCP4_RECEIVE_DATA* rx = token->Packet.RxData;
  if (token->CompletionToken.Status == EFI_SUCCESS && rx != nullptr && p->wrapped->tap->Recording()) {
    UINT32 left = rx->DataLength;
    for (UINT32 i = 0; i < rx->FragmentCount && left > 0; ++i) {
      // DataLength, not the fragment sizes, says how much arrived: 100 bytes over fragments of 48
      // and 512 are copied as 48 and then 52.
      UINT32 n = rx->FragmentTable[i].FragmentLength < left ? rx->FragmentTable[i].FragmentLength : left;
      const auto* bytes = static_cast<const std::uint8_t*>(rx->FragmentTable[i].FragmentBuffer);
      p->wrapped->received.insert(p->wrapped->received.end(), bytes, bytes + n);
      left -= n;
    }
  }
  // The caller's event goes back before it is signalled, since its handler may look at the token
  // or use it again at once.
  token->CompletionToken.Event = p->original;
  (void)gBs->SignalEvent(p->original);
}

EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  TrafficTap::Wrapped* w = W(This);
  if (Token == nullptr || Token->Packet.RxData == nullptr) return w->real->Receive(w->real, Token);
  // Events of receives that completed are closed here, outside their
  // notification.
  while (!w->pending.empty() && w->pending.front().done) {
    (void)gBs->CloseEvent(w->pending.front().ours);
    // Entries leave from the front only, so a finished one behind an unfinished one waits for a
    // later call. Removing at either end of a deque leaves the other entries where they are, which
    // their events' contexts rely on.
    w->pending.pop_front();
  }
  // Tested after the clean-up above, so events left from recorded receives are still closed once
  // recording has stopped.
  if (!w->tap->Recording()) return w->real->Receive(w->real, Token);
  w->pending.push_back({});
  TrafficTap::Pending& p = w->pending.back();
  p.token = Token;
  p.original = Token->CompletionToken.Event;
  p.wrapped = w;
  if (EFI_ERROR(gBs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ReceiveDone, &p, &p.ours))) {
    // Without an event of ours the receive still goes through with the caller's own, only
    // unrecorded.
    w->pending.pop_back();
    return w->real->Receive(w->real, Token);
  }
  Token->CompletionToken.Event = p.ours;
  EFI_STATUS status = w->real->Receive(w->real, Token);
  // A refused receive will not signal our event, so the token is restored here and the entry
  // marked for the next call to close. If ReceiveDone has already run, it has done both.
  if (EFI_ERROR(status) && !p.done) {
    Token->CompletionToken.Event = p.original;
    p.done = true;
  }
  return status;
}

TrafficTap::WrappedDhcp* D(EFI_DHCP4_PROTOCOL* This) { return reinterpret_cast<TrafficTap::WrappedDhcp*>(This); }

EFI_STATUS EFIAPI DhcpGetModeData(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_MODE_DATA* Data) {
  return D(This)->real->GetModeData(D(This)->real, Data);
}
EFI_STATUS EFIAPI DhcpConfigure(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_CONFIG_DATA* Config) {
  return D(This)->real->Configure(D(This)->real, Config);
}
EFI_STATUS EFIAPI DhcpRenewRebind(EFI_DHCP4_PROTOCOL* This, BOOLEAN Rebind, EFI_EVENT Event) {
  return D(This)->real->RenewRebind(D(This)->real, Rebind, Event);
}
EFI_STATUS EFIAPI DhcpRelease(EFI_DHCP4_PROTOCOL* This) { return D(This)->real->Release(D(This)->real); }
EFI_STATUS EFIAPI DhcpStop(EFI_DHCP4_PROTOCOL* This) { return D(This)->real->Stop(D(This)->real); }
EFI_STATUS EFIAPI DhcpBuild(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Seed, UINT32 DeleteCount, UINT8* DeleteList,
                            UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION* AppendList[], EFI_DHCP4_PACKET** Packet) {
  return D(This)->real->Build(D(This)->real, Seed, DeleteCount, DeleteList, AppendCount, AppendList, Packet);
}
EFI_STATUS EFIAPI DhcpTransmitReceive(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN* Token) {
  return D(This)->real->TransmitReceive(D(This)->real, Token);
}
EFI_STATUS EFIAPI DhcpParse(EFI_DHCP4_PROTOCOL* This, EFI_DHCP4_PACKET* Packet, UINT32* Count,
                            EFI_DHCP4_PACKET_OPTION* List[]) {
  return D(This)->real->Parse(D(This)->real, Packet, Count, List);
}

}  // namespace

EFI_STATUS EFIAPI TrafficTap::DhcpStart(EFI_DHCP4_PROTOCOL* This, EFI_EVENT CompletionEvent) {
  EFI_STATUS status = D(This)->real->Start(D(This)->real, CompletionEvent);
  // With no completion event, Start returns only when the DHCP exchange has ended, so its status
  // is the outcome. With one, the status would tell only whether the exchange began.
  if (gTap != nullptr && CompletionEvent == nullptr) gTap->dhcpStart_ = status;
  return status;
}

// An instance opened again gets the wrapper it had before. The driver holds pointers into these
// wrappers, and a deque keeps them valid as it grows.
TrafficTap::WrappedDhcp* TrafficTap::WrapperOf(EFI_DHCP4_PROTOCOL* real) {
  for (WrappedDhcp& w : dhcp_) {
    if (w.real == real) return &w;
  }
  dhcp_.push_back({{DhcpGetModeData, DhcpConfigure, DhcpStart, DhcpRenewRebind, DhcpRelease, DhcpStop, DhcpBuild,
                    DhcpTransmitReceive, DhcpParse},
                   real});
  return &dhcp_.back();
}

TrafficTap::TrafficTap(EFI_BOOT_SERVICES* bs) : bs_(bs), realOpen_(bs->OpenProtocol) {
  // The globals are set before the slot is taken over, because OpenProtocol uses gTap without
  // testing it.
  gTap = this;
  gBs = bs;
  bs->OpenProtocol = OpenProtocol;
}

TrafficTap::~TrafficTap() {
  // The slot goes back first, so no later open reaches a tap being torn down. The wrappers go with
  // the tap, so the driver must no longer be using any of them.
  bs_->OpenProtocol = realOpen_;
  for (Wrapped& w : wrapped_) {
    for (Pending& p : w.pending) (void)bs_->CloseEvent(p.ours);
  }
  gTap = nullptr;
  gBs = nullptr;
}

TrafficTap::Wrapped* TrafficTap::WrapperOf(EFI_TCP4_PROTOCOL* real) {
  for (Wrapped& w : wrapped_) {
    if (w.real == real) return &w;
  }
  wrapped_.push_back({});
  Wrapped& w = wrapped_.back();
  // Filled by position: the order must stay that of the members of EFI_TCP4_PROTOCOL.
  w.api = {GetModeData, Configure, Routes, Connect, Accept, Transmit, Receive, Close, Cancel, Poll};
  w.real = real;
  w.tap = this;
  return &w;
}

// The real call runs first, and only a successful BY_DRIVER open has its result exchanged; other
// kinds of open see the real interface. CloseProtocol needs no hook, as it takes a handle and a
// GUID, not the interface pointer.
EFI_STATUS EFIAPI TrafficTap::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                           EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  EFI_STATUS status = gTap->realOpen_(handle, protocol, interface, agent, controller, attributes);
  if (!EFI_ERROR(status) && interface != nullptr && *interface != nullptr && protocol != nullptr &&
      std::memcmp(protocol, &EFI_TCP4_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0 &&
      (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
    *interface = &gTap->WrapperOf(static_cast<EFI_TCP4_PROTOCOL*>(*interface))->api;
  } else if (!EFI_ERROR(status) && interface != nullptr && *interface != nullptr && protocol != nullptr &&
             std::memcmp(protocol, &EFI_DHCP4_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0 &&
             (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
    *interface = &gTap->WrapperOf(static_cast<EFI_DHCP4_PROTOCOL*>(*interface))->api;
  }
  return status;
}

void TrafficTap::StopRecording() {
  recording_ = false;
  // Swapping with an empty vector frees the memory, where clear() would keep the capacity.
  // LastLoginStatus and LoginKeys find nothing after this, so they must be read before it.
  for (Wrapped& w : wrapped_) std::vector<std::uint8_t>().swap(w.received);
}

// Connections are taken in the order they were first wrapped, so the last one holding a Login
// Response decides, whatever the times of arrival. Empty when there was none.
std::optional<std::pair<std::uint8_t, std::uint8_t>> TrafficTap::LastLoginStatus() const {
  std::optional<std::pair<std::uint8_t, std::uint8_t>> last;
  for (const Wrapped& w : wrapped_) {
    const std::vector<std::uint8_t>& s = w.received;
    for (std::size_t at = 0; at + 48 <= s.size();) {
      // A PDU is a 48-byte header, additional headers counted in 4-byte words, and data padded to
      // a multiple of 4. With no additional headers and 5 data bytes the next one starts 48 + 8 =
      // 56 bytes on. Digests are not allowed for, as iSCSI uses none during login.
      std::size_t ahs = std::size_t(s[at + 4]) * 4;
      std::size_t data = (std::size_t(s[at + 5]) << 16) | (std::size_t(s[at + 6]) << 8) | s[at + 7];
      // The mask leaves the opcode, and 0x23 is a Login Response. The status lies in the header,
      // so it counts even if the data has not all arrived.
      if ((s[at] & 0x3F) == 0x23) last = std::make_pair(s[at + 36], s[at + 37]);
      at += 48 + ahs + ((data + 3) & ~std::size_t(3));
    }
  }
  return last;
}

std::vector<std::pair<std::string, std::string>> TrafficTap::LoginKeys() const {
  std::vector<std::pair<std::string, std::string>> keys;
  auto put = [&](const std::string& key, const std::string& value) {
    for (auto& kv : keys) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    keys.emplace_back(key, value);
  };
  std::optional<unsigned> tsih;
  for (const Wrapped& w : wrapped_) {
    const std::vector<std::uint8_t>& s = w.received;
    // A response's text may continue in the next (the C bit); the pieces
    // are joined before they are split into keys.
    std::string text;
    for (std::size_t at = 0; at + 48 <= s.size();) {
      std::size_t ahs = std::size_t(s[at + 4]) * 4;
      std::size_t data = (std::size_t(s[at + 5]) << 16) | (std::size_t(s[at + 6]) << 8) | s[at + 7];
      std::size_t from = at + 48 + ahs;
      if ((s[at] & 0x3F) == 0x23 && from + data <= s.size()) {
        text.append(reinterpret_cast<const char*>(s.data() + from), data);
        // The transit bit with status class 0 also ends earlier login stages; each such response
        // overwrites the value, so the final one's stands. Bytes 01 02 give 258.
        if ((s[at + 1] & 0x80) != 0 && s[at + 36] == 0) tsih = (unsigned(s[at + 14]) << 8) | s[at + 15];
      }
      at = from + ((data + 3) & ~std::size_t(3));
    }
    for (std::size_t start = 0; start < text.size();) {
      // Pairs are separated by NUL bytes; a last one without its NUL runs to the end of the text.
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      std::string pair = text.substr(start, end - start);
      // Splitting at the first '=' keeps any later one in the value: "A=b=c" gives key A and value
      // b=c.
      std::size_t eq = pair.find('=');
      if (eq != std::string::npos && pair.rfind("CHAP_", 0) != 0 && pair.rfind("AuthMethod", 0) != 0) {
        put(pair.substr(0, eq), pair.substr(eq + 1));
      }
      start = end + 1;
    }
  }
  // Without a successful transit response neither the default nor a TSIH is added, so a failed
  // login lists only what the target sent.
  if (tsih) {
    const bool declared = std::any_of(keys.begin(), keys.end(),
                                      [](const auto& kv) { return kv.first == "MaxRecvDataSegmentLength"; });
    if (!declared) put("MaxRecvDataSegmentLength", "8192");
    put("TSIH", std::to_string(*tsih));
  }
  return keys;
}

}  // namespace fwhost
