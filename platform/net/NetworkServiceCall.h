// What a firmware network stack can bear from its callers, checked where a
// driver enters it: every member of the hosted TCP4, managed-network, DHCP4,
// simple-network and VLAN configuration interfaces and of their service
// bindings calls EnterNetworkService first.
//
// A firmware network service allocates and frees as it works (a reset built
// and sent, a connection's buffers released, a child's records): inside an
// exit-boot-services notification that changes the memory map the caller of
// ExitBootServices holds, and after ExitBootServices the services are gone
// with the boot services. Either stops the test, as the pool does for a
// memory service called there.
//
// A destroyed child's memory is freed on firmware, so a call through its
// interface runs whatever the memory holds by then. Here the interface
// stays readable but is poisoned: any member called through it stops the
// test, naming the interface. The same goes for a token whose event the
// driver closed before the token completed: the completion would signal
// freed memory.
#pragma once
#include "uefi/SystemTable.h"

namespace hosted {

// `member` names the interface and the member, "EFI_TCP4_PROTOCOL.Poll".
void EnterNetworkService(const char* member);
// The answer of a member called through `self`, its `This`, when that is
// no live interface: EFI_INVALID_PARAMETER for a null or foreign pointer;
// for the interface of a destroyed child the test stops.
EFI_STATUS NotALiveInterface(const void* self, const char* member);

// From now on every member called through `self` stops the test; `child`
// says what it was, "a TCP4 child". The memory behind `self` must stay
// readable for the life of the process (it is never handed out again).
void PoisonInterface(const void* self, const char* child);
bool IsPoisonedInterface(const void* self);

// Before a network service completes a driver's token (or ends an exchange
// it asked to be told of) through `event`: a closed event stops the test.
// `what` says what completes, "a TCP4 token".
void RequireLiveEvent(EFI_EVENT event, const char* what);

}  // namespace hosted
