// A TCP4 interface that a test puts in front of a driver's real instance:
// every member goes through to the real one, counted, and the test watches
// what the driver hands over (fragments sent and asked for, closes) through
// the hooks it sets. Put in with Wrap, taken out with Unwrap; it must
// outlive every call the driver makes through it.
#pragma once
#include <functional>

#include "uefi/protocol/Tcp4.h"

namespace hosted::testing {

class Tcp4Interposer {
 public:
  Tcp4Interposer() = default;
  Tcp4Interposer(const Tcp4Interposer&) = delete;
  Tcp4Interposer& operator=(const Tcp4Interposer&) = delete;

  // Puts the interposer in front of *slot (a link's Tcp4 pointer).
  void Wrap(EFI_TCP4_PROTOCOL** slot) {
    slot_ = slot;
    record_.real = *slot;
    record_.owner = this;
    record_.protocol = {GetModeData, Configure, Routes, Connect, Accept, Transmit, Receive, Close, Cancel, Poll};
    *slot = &record_.protocol;
  }
  // Puts the real instance back. Not done on destruction: the link may be
  // gone by then, having been torn down through the interposer.
  void Unwrap() {
    if (slot_ != nullptr && *slot_ == &record_.protocol) *slot_ = record_.real;
    slot_ = nullptr;
  }

  // Every member called through the interposer.
  unsigned calls = 0;
  std::function<void(const EFI_TCP4_TRANSMIT_DATA&)> onTransmit;
  std::function<void(const EFI_TCP4_RECEIVE_DATA&)> onReceive;
  std::function<void()> onClose;

 private:
  // The members find the interposer from This, which points at the record's
  // first field.
  struct Record {
    EFI_TCP4_PROTOCOL protocol;
    EFI_TCP4_PROTOCOL* real;
    Tcp4Interposer* owner;
  };
  static_assert(__builtin_offsetof(Record, protocol) == 0);

  static Tcp4Interposer& Of(EFI_TCP4_PROTOCOL* This) { return *reinterpret_cast<Record*>(This)->owner; }
  static EFI_TCP4_PROTOCOL* Real(EFI_TCP4_PROTOCOL* This) {
    ++Of(This).calls;
    return reinterpret_cast<Record*>(This)->real;
  }

  static EFI_STATUS EFIAPI GetModeData(EFI_TCP4_PROTOCOL* t, EFI_TCP4_CONNECTION_STATE* s, EFI_TCP4_CONFIG_DATA* c,
                                       EFI_IP4_MODE_DATA* i, EFI_MANAGED_NETWORK_CONFIG_DATA* m,
                                       EFI_SIMPLE_NETWORK_MODE* n) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->GetModeData(r, s, c, i, m, n);
  }
  static EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* t, EFI_TCP4_CONFIG_DATA* c) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Configure(r, c);
  }
  static EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL* t, BOOLEAN d, EFI_IPv4_ADDRESS* s, EFI_IPv4_ADDRESS* m,
                                  EFI_IPv4_ADDRESS* g) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Routes(r, d, s, m, g);
  }
  static EFI_STATUS EFIAPI Connect(EFI_TCP4_PROTOCOL* t, EFI_TCP4_CONNECTION_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Connect(r, k);
  }
  static EFI_STATUS EFIAPI Accept(EFI_TCP4_PROTOCOL* t, EFI_TCP4_LISTEN_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Accept(r, k);
  }
  static EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* t, EFI_TCP4_IO_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    if (Of(t).onTransmit && k != nullptr && k->Packet.TxData != nullptr) Of(t).onTransmit(*k->Packet.TxData);
    return r->Transmit(r, k);
  }
  static EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* t, EFI_TCP4_IO_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    if (Of(t).onReceive && k != nullptr && k->Packet.RxData != nullptr) Of(t).onReceive(*k->Packet.RxData);
    return r->Receive(r, k);
  }
  static EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* t, EFI_TCP4_CLOSE_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    if (Of(t).onClose) Of(t).onClose();
    return r->Close(r, k);
  }
  static EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* t, EFI_TCP4_COMPLETION_TOKEN* k) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Cancel(r, k);
  }
  static EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* t) {
    EFI_TCP4_PROTOCOL* r = Real(t);
    return r->Poll(r);
  }

  Record record_{};
  EFI_TCP4_PROTOCOL** slot_ = nullptr;
};

}  // namespace hosted::testing
