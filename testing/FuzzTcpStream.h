// A stand-in TCP4 service for fuzz programs that read from a peer: the
// peer's bytes are the fuzz input. The service binding sits on a handle of
// its own and hands out one child at a time, so CreateTcpLink, ConnectTcpLink
// and the rest of the TCP link run as they do over the platform's TCP4.
//
// Every token completes from a Poll, one per Poll, after a chosen number of
// idle polls; each Poll moves the virtual clock by one tick, so a caller's
// timer fires in bounded polls. A receive gets at most a chosen number of
// bytes at a time (as a peer's segments arrive); once the stream is used up
// it fails with EFI_CONNECTION_FIN, as a closed connection does. What is
// transmitted is kept, so a program can look at what the initiator sent.
#pragma once
#include <cstring>
#include <vector>

#include "platform/core/Clock.h"
#include "testing/FuzzPlatform.h"
#include "uefi/protocol/ServiceBinding.h"
#include "uefi/protocol/Tcp4.h"

namespace fuzz_support {

struct StreamShape {
  UINT32 chunk = 0;      // most bytes one receive gets; 0: as many as asked
  UINT32 idlePolls = 0;  // polls before each completion
};

class TcpStreamService {
 public:
  TcpStreamService(FuzzPlatform& platform, const UINT8* data, size_t size, StreamShape shape)
      : platform_(platform), data_(data), left_(size), shape_(shape) {
    binding_.service = this;
    binding_.protocol.CreateChild = CreateChild;
    binding_.protocol.DestroyChild = DestroyChild;
    tcp_.service = this;
    tcp_.protocol = {reinterpret_cast<EFI_TCP4_GET_MODE_DATA>(Unsupported),
                     Configure,
                     Routes,
                     Connect,
                     reinterpret_cast<EFI_TCP4_ACCEPT>(Unsupported),
                     Transmit,
                     Receive,
                     Close,
                     Cancel,
                     Poll};
    if (platform_.bs()->InstallProtocolInterface(&controller_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                 EFI_NATIVE_INTERFACE, &binding_.protocol) != EFI_SUCCESS)
      FuzzPlatform::Fail("the stream's service binding could not be installed");
  }
  ~TcpStreamService() {
    if (child_ != nullptr) (void)DestroyChild(&binding_.protocol, child_);
    (void)platform_.bs()->UninstallProtocolInterface(controller_, &EFI_TCP4_SERVICE_BINDING_PROTOCOL_GUID,
                                                     &binding_.protocol);
  }
  TcpStreamService(const TcpStreamService&) = delete;
  TcpStreamService& operator=(const TcpStreamService&) = delete;

  // Where CreateTcpLink finds the service.
  EFI_HANDLE Controller() const { return controller_; }
  // The instance itself, for programs that build a link by hand.
  EFI_TCP4_PROTOCOL* Tcp4() { return &tcp_.protocol; }
  const std::vector<UINT8>& Sent() const { return sent_; }
  size_t Left() const { return left_; }

 private:
  struct Binding {
    EFI_SERVICE_BINDING_PROTOCOL protocol;  // first: the service is found from This
    TcpStreamService* service;
  };
  struct Instance {
    EFI_TCP4_PROTOCOL protocol;  // first, likewise
    TcpStreamService* service;
  };
  enum Kind { kConnect, kTransmit, kReceive, kClose, kKinds };

  static TcpStreamService* Of(EFI_TCP4_PROTOCOL* This) { return reinterpret_cast<Instance*>(This)->service; }
  static EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* Child) {
    TcpStreamService* self = reinterpret_cast<Binding*>(This)->service;
    if (Child == nullptr) return EFI_INVALID_PARAMETER;
    if (self->child_ != nullptr) return EFI_OUT_OF_RESOURCES;  // one connection per input
    EFI_STATUS status = self->platform_.bs()->InstallProtocolInterface(Child, &EFI_TCP4_PROTOCOL_GUID,
                                                                       EFI_NATIVE_INTERFACE, &self->tcp_.protocol);
    if (status == EFI_SUCCESS) self->child_ = *Child;
    return status;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE Child) {
    TcpStreamService* self = reinterpret_cast<Binding*>(This)->service;
    if (Child == nullptr || Child != self->child_) return EFI_INVALID_PARAMETER;
    self->Reset();
    EFI_STATUS status =
        self->platform_.bs()->UninstallProtocolInterface(Child, &EFI_TCP4_PROTOCOL_GUID, &self->tcp_.protocol);
    if (status == EFI_SUCCESS) self->child_ = nullptr;
    return status;
  }

  // Configure(NULL) resets: pending tokens are dropped without a signal, as
  // the link expects of a reset before it closes its events.
  void Reset() {
    for (auto& token : pending_) token = nullptr;
  }
  static EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* Config) {
    TcpStreamService* self = Of(This);
    if (Config == nullptr) self->Reset();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL*, BOOLEAN, EFI_IPv4_ADDRESS*, EFI_IPv4_ADDRESS*,
                                  EFI_IPv4_ADDRESS*) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Queue(Kind kind, EFI_TCP4_COMPLETION_TOKEN* token) {
    if (token == nullptr || token->Event == nullptr) return EFI_INVALID_PARAMETER;
    if (pending_[kind] != nullptr) return EFI_ACCESS_DENIED;
    pending_[kind] = token;
    idled_[kind] = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Connect(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* Token) {
    return Of(This)->Queue(kConnect, Token == nullptr ? nullptr : &Token->CompletionToken);
  }
  static EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
    if (Token != nullptr && Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
    return Of(This)->Queue(kTransmit, Token == nullptr ? nullptr : &Token->CompletionToken);
  }
  static EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
    if (Token != nullptr && Token->Packet.RxData == nullptr) return EFI_INVALID_PARAMETER;
    return Of(This)->Queue(kReceive, Token == nullptr ? nullptr : &Token->CompletionToken);
  }
  static EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* Token) {
    return Of(This)->Queue(kClose, Token == nullptr ? nullptr : &Token->CompletionToken);
  }
  static EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token) {
    TcpStreamService* self = Of(This);
    bool found = false;
    for (auto& pending : self->pending_) {
      if (pending == nullptr || (Token != nullptr && pending != Token)) continue;
      pending->Status = EFI_ABORTED;
      (void)self->platform_.bs()->SignalEvent(pending->Event);
      pending = nullptr;
      found = true;
    }
    return found ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* This) {
    TcpStreamService* self = Of(This);
    self->platform_.platform().clock().Advance(1);
    for (int kind = 0; kind < kKinds; ++kind) {
      EFI_TCP4_COMPLETION_TOKEN* token = self->pending_[kind];
      if (token == nullptr || self->idled_[kind]++ < self->shape_.idlePolls) continue;
      self->pending_[kind] = nullptr;
      token->Status = self->Complete(Kind(kind), token);
      (void)self->platform_.bs()->SignalEvent(token->Event);
      break;  // one completion per poll
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS Complete(Kind kind, EFI_TCP4_COMPLETION_TOKEN* token) {
    if (kind == kTransmit) {
      const EFI_TCP4_TRANSMIT_DATA* tx = reinterpret_cast<EFI_TCP4_IO_TOKEN*>(token)->Packet.TxData;
      for (UINT32 i = 0; i < tx->FragmentCount; ++i) {
        const auto* bytes = static_cast<const UINT8*>(tx->FragmentTable[i].FragmentBuffer);
        sent_.insert(sent_.end(), bytes, bytes + tx->FragmentTable[i].FragmentLength);
      }
      return EFI_SUCCESS;
    }
    if (kind != kReceive) return EFI_SUCCESS;
    EFI_TCP4_RECEIVE_DATA* rx = reinterpret_cast<EFI_TCP4_IO_TOKEN*>(token)->Packet.RxData;
    if (left_ == 0) return EFI_CONNECTION_FIN;
    size_t room = rx->DataLength;
    if (shape_.chunk != 0 && room > shape_.chunk) room = shape_.chunk;
    if (room > left_) room = left_;
    size_t given = 0;
    for (UINT32 i = 0; i < rx->FragmentCount; ++i) {
      size_t n = rx->FragmentTable[i].FragmentLength;
      if (n > room - given) n = room - given;
      if (n != 0) std::memcpy(rx->FragmentTable[i].FragmentBuffer, data_ + given, n);
      rx->FragmentTable[i].FragmentLength = UINT32(n);
      given += n;
    }
    data_ += given;
    left_ -= given;
    rx->DataLength = UINT32(given);
    return EFI_SUCCESS;
  }

  FuzzPlatform& platform_;
  const UINT8* data_;
  size_t left_;
  StreamShape shape_;
  EFI_HANDLE controller_ = nullptr;
  EFI_HANDLE child_ = nullptr;
  Binding binding_{};
  Instance tcp_{};
  EFI_TCP4_COMPLETION_TOKEN* pending_[kKinds] = {};
  UINT32 idled_[kKinds] = {};
  std::vector<UINT8> sent_;
};

}  // namespace fuzz_support
