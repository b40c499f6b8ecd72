// Opens of an interface: who uses it, for which controller, how exclusively.
#include <algorithm>

#include "platform/core/HandleDatabase.h"
#include "platform/core/Pool.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

}  // namespace

// Works in stages: check the arguments the attribute calls for, find the protocol, settle
// conflicts for driver and exclusive opens, then count up a matching record or add one. Except in
// a test open, *interface is cleared early and set again only on success or EFI_ALREADY_STARTED.
EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test open never writes the interface, so it may be null.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  // Compares the whole value and not single bits, so driver with exclusive is the one combination
  // accepted; get combined with test falls to the default.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller has to be a different handle from the one whose interface it uses.
      if (!IsHandle(agent) || !IsHandle(controller) || controller == handle) return EFI_INVALID_PARAMETER;
      break;
    case kByDriver:
    case kByDriver | kExclusive:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    // The controller is not checked for a purely exclusive open.
    case kExclusive:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    // Agent and controller go unchecked here and may be null; they are still stored in the open
    // record for the first two.
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolRecord* p = Find(record, *protocol);
  if (p == nullptr) return EFI_UNSUPPORTED;
  // Test opens are answers, not uses: they are not recorded, so a driver's
  // Supported leaves nothing behind.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  const bool byDriver = (attributes & kByDriver) != 0;
  const bool exclusive = (attributes & kExclusive) != 0;
  bool recordAsked = false;
  if (byDriver || exclusive) {
    // Must come before the denials below: an agent that repeats its own driver open gets the
    // interface and EFI_ALREADY_STARTED, even if its first open was exclusive too. The controller
    // plays no part and openCount is not raised.
    for (const OpenRecord& o : p->opens) {
      if (byDriver && (o.attributes & kByDriver) != 0 && o.agent == agent) {
        *interface = p->interface;
        return EFI_ALREADY_STARTED;
      }
    }
    // Applies to the same agent as well, so repeating a purely exclusive open is denied.
    for (const OpenRecord& o : p->opens)
      if ((o.attributes & kExclusive) != 0) return EFI_ACCESS_DENIED;
    if (!exclusive) {
      for (const OpenRecord& o : p->opens)
        if ((o.attributes & kByDriver) != 0) return EFI_ACCESS_DENIED;
    } else {
      // The record is asked for before any holder is stopped, so an open
      // that cannot be recorded stops no driver.
      if (platform_.pool().AttemptFails("a handle-database record")) return EFI_OUT_OF_RESOURCES;
      // Keeps the request for a record from being made a second time at the end of this call.
      recordAsked = true;
      // An exclusive open takes the interface from the drivers that hold it:
      // each is asked to stop managing this handle.
      std::vector<EFI_HANDLE> holders;
      // The agents are gathered first because Disconnect can change p->opens, which would upset a
      // loop running over it. An agent with driver opens for two controllers is listed once.
      for (const OpenRecord& o : p->opens)
        if ((o.attributes & kByDriver) != 0 && std::find(holders.begin(), holders.end(), o.agent) == holders.end())
          holders.push_back(o.agent);
      for (EFI_HANDLE holder : holders) {
        // Stopping one driver may take the handle itself away, after which there is nothing left
        // to disconnect.
        if (Live(handle) == nullptr) break;
        (void)Disconnect(handle, holder, nullptr, false);
      }
      // The pointers from before the disconnects may be stale, so both lookups are made again.
      record = Live(handle);
      p = record != nullptr ? Find(record, *protocol) : nullptr;
      if (p == nullptr) return EFI_UNSUPPORTED;
      // The results of Disconnect were ignored; this is where a driver that kept its open shows
      // up, as does any claim made in the meantime.
      for (const OpenRecord& o : p->opens)
        if ((o.attributes & (kByDriver | kExclusive)) != 0) return EFI_ACCESS_DENIED;
    }
  }

  // Only an open equal in agent, controller and attributes shares a record. Driver and exclusive
  // opens never match here, since the checks above have already returned for them.
  for (OpenRecord& o : p->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.openCount;
      *interface = p->interface;
      return EFI_SUCCESS;
    }
  }
  // A new open record is an allocation (a repeated open only counts up).
  if (!recordAsked && platform_.pool().AttemptFails("a handle-database record")) return EFI_OUT_OF_RESOURCES;
  p->opens.push_back({agent, controller, attributes, 1});
  *interface = p->interface;
  return EFI_SUCCESS;
}

// Removes every record of this agent and controller pair, whatever its attributes and however high
// its openCount; one close therefore undoes several opens. The other records keep their order.
EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = Live(handle);
  if (record == nullptr || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  // A null controller is accepted and matches only opens that were recorded with a null
  // controller.
  if (controller != nullptr && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  ProtocolRecord* p = Find(record, *protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  auto& opens = p->opens;
  auto kept = std::remove_if(opens.begin(), opens.end(), [&](const OpenRecord& o) {
    return o.agent == agent && o.controller == controller;
  });
  if (kept == opens.end()) return EFI_NOT_FOUND;
  opens.erase(kept, opens.end());
  return EFI_SUCCESS;
}

// Gives the caller a snapshot in a pool block of its own, so later opens and closes do not change
// it. The outputs are written only on success.
EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count,
                                                   const void* caller) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* record = Live(handle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolRecord* p = Find(record, *protocol);
  // A missing protocol is EFI_NOT_FOUND here and in CloseProtocol, whereas OpenProtocol answers
  // EFI_UNSUPPORTED.
  if (p == nullptr) return EFI_NOT_FOUND;
  // Always a real block, even for no opens, so the caller's FreePool is right.
  std::size_t n = p->opens.size();
  auto* list = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(platform_.pool().AllocateForCaller(
      (n == 0 ? 1 : n) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), caller));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  // One entry per record, so an open repeated three times shows as one entry with a count of 3.
  for (std::size_t i = 0; i < n; ++i) {
    const OpenRecord& o = p->opens[i];
    list[i] = {o.agent, o.controller, o.attributes, o.openCount};
  }
  *entries = list;
  *count = n;
  return EFI_SUCCESS;
}

// A thin wrapper: the argument checks are all in OpenProtocol, which runs inside Guarded.
EFI_STATUS EFIAPI HandleDatabase::OpenProtocolService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                      VOID** interface, EFI_HANDLE agent, EFI_HANDLE controller,
                                                      UINT32 attributes) {
  ServiceCall call("OpenProtocol", TPL_NOTIFY);
  return Guarded([&] {
    return Platform::Current().handles().OpenProtocol(handle, protocol, interface, agent, controller, attributes);
  });
}

EFI_STATUS EFIAPI HandleDatabase::CloseProtocolService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                       EFI_HANDLE agent, EFI_HANDLE controller) {
  ServiceCall call("CloseProtocol", TPL_NOTIFY);
  return Guarded([&] { return Platform::Current().handles().CloseProtocol(handle, protocol, agent, controller); });
}

EFI_STATUS EFIAPI HandleDatabase::OpenProtocolInformationService(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries,
                                                                 UINTN* count) {
  ServiceCall call("OpenProtocolInformation", TPL_NOTIFY);
  // Has to be read in this function, since inside the lambda it would no longer give the address
  // of the service's caller.
  const void* caller = __builtin_return_address(0);
  return Guarded([&] {
    return Platform::Current().handles().OpenProtocolInformation(handle, protocol, entries, count, caller);
  });
}

}  // namespace hosted
