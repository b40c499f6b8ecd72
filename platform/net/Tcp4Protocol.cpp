// The EFI_TCP4_PROTOCOL members as the interface table carries them: each
// finds its instance from `This` and keeps host exceptions from crossing
// into firmware code.
#include <new>

#include "platform/net/NetworkServiceCall.h"
#include "platform/net/Tcp4Instance.h"
#include "platform/net/Tcp4Service.h"

namespace hosted {
namespace {

// Turns calls through the firmware interface table into calls on a Tcp4Instance. Each member
// passes its name and a lambda to WithInstance, which enters the network service, looks up the
// instance behind This and runs the lambda on it. An interface without an instance gets the result
// of NotALiveInterface, and the lambda is not run. An allocation failure inside the instance comes
// back as EFI_OUT_OF_RESOURCES.
template <typename F>
EFI_STATUS WithInstance(const EFI_TCP4_PROTOCOL* This, const char* member, F&& f) {
  EnterNetworkService(member);
  Tcp4Instance* instance = Tcp4Service::FromProtocol(This);
  if (instance == nullptr) return NotALiveInterface(This, member);
  try {
    return f(*instance);
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI GetModeData(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_STATE* Tcp4State,
                              EFI_TCP4_CONFIG_DATA* Tcp4ConfigData, EFI_IP4_MODE_DATA* Ip4ModeData,
                              EFI_MANAGED_NETWORK_CONFIG_DATA* MnpConfigData, EFI_SIMPLE_NETWORK_MODE* SnpModeData) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.GetModeData", [&](Tcp4Instance& i) {
    return i.GetModeData(Tcp4State, Tcp4ConfigData, Ip4ModeData, MnpConfigData, SnpModeData);
  });
}

// A null TcpConfigData is a request to reset the instance, so it is passed on rather than
// rejected.
EFI_STATUS EFIAPI Configure(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONFIG_DATA* TcpConfigData) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Configure", [&](Tcp4Instance& i) { return i.Configure(TcpConfigData); });
}

EFI_STATUS EFIAPI Routes(EFI_TCP4_PROTOCOL* This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS* SubnetAddress,
                         EFI_IPv4_ADDRESS* SubnetMask, EFI_IPv4_ADDRESS* GatewayAddress) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Routes", [&](Tcp4Instance& i) {
    // BOOLEAN is an integer type, so any non-zero value counts as a delete.
    return i.Routes(DeleteRoute != FALSE, SubnetAddress, SubnetMask, GatewayAddress);
  });
}

EFI_STATUS EFIAPI Connect(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CONNECTION_TOKEN* ConnectionToken) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Connect", [&](Tcp4Instance& i) { return i.Connect(ConnectionToken); });
}

// Nothing in this system listens, so no instance is ever passive.
EFI_STATUS EFIAPI Accept(EFI_TCP4_PROTOCOL* This, EFI_TCP4_LISTEN_TOKEN* ListenToken) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Accept", [&](Tcp4Instance& i) -> EFI_STATUS {
    // The token is checked before the state, so a bad token gets EFI_INVALID_PARAMETER even on a
    // child that is not configured.
    if (ListenToken == nullptr || ListenToken->CompletionToken.Event == nullptr) return EFI_INVALID_PARAMETER;
    return i.Configured() ? EFI_ACCESS_DENIED : EFI_NOT_STARTED;
  });
}

// The returned status only tells whether the token was accepted; the outcome of the transfer
// arrives later in the token's own Status.
EFI_STATUS EFIAPI Transmit(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Transmit", [&](Tcp4Instance& i) { return i.Transmit(Token); });
}

EFI_STATUS EFIAPI Receive(EFI_TCP4_PROTOCOL* This, EFI_TCP4_IO_TOKEN* Token) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Receive", [&](Tcp4Instance& i) { return i.Receive(Token); });
}

EFI_STATUS EFIAPI Close(EFI_TCP4_PROTOCOL* This, EFI_TCP4_CLOSE_TOKEN* CloseToken) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Close", [&](Tcp4Instance& i) { return i.Close(CloseToken); });
}

// Takes the bare completion token that connect, transmit, receive and close tokens all embed, so
// one member serves every kind.
EFI_STATUS EFIAPI Cancel(EFI_TCP4_PROTOCOL* This, EFI_TCP4_COMPLETION_TOKEN* Token) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Cancel", [&](Tcp4Instance& i) { return i.Cancel(Token); });
}

EFI_STATUS EFIAPI Poll(EFI_TCP4_PROTOCOL* This) {
  return WithInstance(This, "EFI_TCP4_PROTOCOL.Poll", [&](Tcp4Instance& i) { return i.Poll(); });
}

}  // namespace

// The entries are positional and must follow the member order of EFI_TCP4_PROTOCOL. Transmit and
// Receive have the same signature, so swapping them would still compile. The header's extern
// declaration gives this const object external linkage.
const EFI_TCP4_PROTOCOL kTcp4ProtocolTemplate = {
    &GetModeData, &Configure, &Routes, &Connect, &Accept, &Transmit, &Receive, &Close, &Cancel, &Poll,
};

}  // namespace hosted
