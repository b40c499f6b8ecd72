// The driver model: connecting drivers to a controller and disconnecting
// them, driven by the BY_DRIVER and BY_CHILD_CONTROLLER opens.
#include <algorithm>

#include "platform/core/HandleDatabase.h"
#include "platform/core/ServiceCall.h"

namespace hosted {

std::vector<HandleDatabase::Binding> HandleDatabase::AllBindings() const {
  std::vector<Binding> list;
  for (auto& r : records_) {
    if (!r->live) continue;
    const ProtocolRecord* p = Find(r.get(), EFI_DRIVER_BINDING_PROTOCOL_GUID);
    if (p != nullptr && p->interface != nullptr)
      list.push_back({r.get(), static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(p->interface), p->serial});
  }
  return list;
}

// The binding whose agent is `handle`: the one naming it as its binding
// handle, or else the one installed on it.
EFI_DRIVER_BINDING_PROTOCOL* HandleDatabase::BindingOf(EFI_HANDLE handle) const {
  if (Live(handle) == nullptr) return nullptr;
  for (const Binding& b : AllBindings())
    if (b.binding->DriverBindingHandle == handle) return b.binding;
  const ProtocolRecord* p = Find(Live(handle), EFI_DRIVER_BINDING_PROTOCOL_GUID);
  return p != nullptr ? static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(p->interface) : nullptr;
}

// Children that `agent` created for `controller` (every one, for a null
// agent), in the order their opens were made.
std::vector<EFI_HANDLE> HandleDatabase::ChildrenOf(EFI_HANDLE controller, EFI_HANDLE agent) const {
  std::vector<EFI_HANDLE> children;
  HandleRecord* record = Live(controller);
  if (record == nullptr) return children;
  for (auto& p : record->protocols)
    for (const OpenRecord& o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && (agent == nullptr || o.agent == agent) &&
          std::find(children.begin(), children.end(), o.controller) == children.end())
        children.push_back(o.controller);
  return children;
}

EFI_STATUS HandleDatabase::ConnectOne(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                                      EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath) {
  std::vector<Binding> all = AllBindings();
  if (all.empty()) return EFI_NOT_FOUND;

  // The caller's drivers come first, in the caller's order; each entry names
  // either a binding handle or the image that installed bindings.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> order;
  auto add = [&order](EFI_DRIVER_BINDING_PROTOCOL* b) {
    if (std::find(order.begin(), order.end(), b) == order.end()) order.push_back(b);
  };
  if (driverImageHandles != nullptr) {
    for (EFI_HANDLE* entry = driverImageHandles; *entry != nullptr; ++entry)
      for (const Binding& b : all)
        if (b.handle == *entry || b.binding->DriverBindingHandle == *entry || b.binding->ImageHandle == *entry)
          add(b.binding);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const Binding& a, const Binding& b) { return a.binding->Version > b.binding->Version; });
  for (const Binding& b : all) add(b.binding);

  // After each start the list is walked again from the top: a driver that
  // declined may support the controller once another has started on it.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL*> tried;
  bool anyStarted = false;
  for (;;) {
    bool supportedOne = false;
    for (EFI_DRIVER_BINDING_PROTOCOL* binding : order) {
      if (std::find(tried.begin(), tried.end(), binding) != tried.end()) continue;
      // A Start may have uninstalled some binding (a driver that unloads
      // another): only bindings still installed are called.
      bool installed = false;
      for (const Binding& b : AllBindings()) installed = installed || b.binding == binding;
      if (!installed) {
        tried.push_back(binding);
        continue;
      }
      if (Live(controller) == nullptr) return anyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
      if (EFI_ERROR(binding->Supported(binding, controller, remainingDevicePath))) continue;
      tried.push_back(binding);
      supportedOne = true;
      if (!EFI_ERROR(binding->Start(binding, controller, remainingDevicePath))) anyStarted = true;
      break;
    }
    if (!supportedOne) break;
  }
  if (anyStarted) return EFI_SUCCESS;
  // Asked to connect with an empty remaining path, finding no driver to start
  // is the expected answer, not a failure.
  if (remainingDevicePath != nullptr && remainingDevicePath->Type == END_DEVICE_PATH_TYPE) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

EFI_STATUS HandleDatabase::ConnectController(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                                             EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive) {
  if (Live(controller) == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = ConnectOne(controller, driverImageHandles, remainingDevicePath);
  if (recursive && Live(controller) != nullptr) {
    // A controller already inside this recursion is not entered again, so a
    // child that names its own ancestor cannot loop.
    connecting_.insert(controller);
    for (EFI_HANDLE child : ChildrenOf(controller, nullptr))
      if (Live(child) != nullptr && connecting_.count(child) == 0)
        (void)ConnectController(child, nullptr, nullptr, TRUE);
    connecting_.erase(controller);
  }
  return status;
}

EFI_STATUS HandleDatabase::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driverImageHandle,
                                                EFI_HANDLE childHandle) {
  return Disconnect(controller, driverImageHandle, childHandle, true);
}

EFI_STATUS HandleDatabase::Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImageHandle, EFI_HANDLE childHandle,
                                      bool byImage) {
  HandleRecord* record = Live(controller);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  if (driverImageHandle != nullptr && !IsHandle(driverImageHandle)) return EFI_INVALID_PARAMETER;
  if (childHandle != nullptr && !IsHandle(childHandle)) return EFI_INVALID_PARAMETER;

  // The drivers that manage the controller: agents of its BY_DRIVER opens
  // that carry a driver binding.
  std::vector<EFI_HANDLE> agents;
  for (auto& p : record->protocols)
    for (const OpenRecord& o : p->opens)
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          std::find(agents.begin(), agents.end(), o.agent) == agents.end())
        agents.push_back(o.agent);

  bool failed = false;
  for (EFI_HANDLE agent : agents) {
    EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(agent);
    if (binding == nullptr) continue;
    if (driverImageHandle != nullptr && agent != driverImageHandle &&
        (!byImage || binding->ImageHandle != driverImageHandle))
      continue;
    if (Live(controller) == nullptr) break;

    std::vector<EFI_HANDLE> children = ChildrenOf(controller, agent);
    if (childHandle != nullptr) {
      if (std::find(children.begin(), children.end(), childHandle) == children.end()) continue;
      children.assign(1, childHandle);
    }
    if (!children.empty() &&
        EFI_ERROR(binding->Stop(binding, controller, children.size(), children.data())))
      failed = true;
    // The driver itself lets go of the controller only once all its children
    // are gone, and only when the caller asked for the whole driver.
    if (childHandle != nullptr || Live(controller) == nullptr) continue;
    if (!ChildrenOf(controller, agent).empty()) {
      failed = true;
      continue;
    }
    bool stillManages = false;
    for (auto& p : Live(controller)->protocols)
      for (const OpenRecord& o : p->opens)
        stillManages = stillManages || ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && o.agent == agent);
    if (stillManages && EFI_ERROR(binding->Stop(binding, controller, 0, nullptr))) failed = true;
  }
  return failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleDatabase::ConnectControllerService(EFI_HANDLE controller, EFI_HANDLE* driverImageHandles,
                                                           EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath,
                                                           BOOLEAN recursive) {
  ServiceCall call("ConnectController", TPL_CALLBACK);
  return Guarded([&] {
    return Platform::Current().handles().ConnectController(controller, driverImageHandles, remainingDevicePath,
                                                           recursive);
  });
}

EFI_STATUS EFIAPI HandleDatabase::DisconnectControllerService(EFI_HANDLE controller, EFI_HANDLE driverImageHandle,
                                                              EFI_HANDLE childHandle) {
  ServiceCall call("DisconnectController", TPL_CALLBACK);
  return Guarded([&] {
    return Platform::Current().handles().DisconnectController(controller, driverImageHandle, childHandle);
  });
}

}  // namespace hosted
