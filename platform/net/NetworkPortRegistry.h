// Finds the hosted object behind a protocol interface pointer. Firmware
// callers hand back only `This`; looking it up among the live interfaces
// (rather than casting it blindly) lets every member answer
// EFI_INVALID_PARAMETER for a null, stale or foreign pointer instead of
// reading through it.
#pragma once
#include <unordered_map>

namespace hosted {

template <typename Owner>
class InterfaceRegistry {
 public:
  static void Add(const void* iface, Owner* owner) { Map()[iface] = owner; }
  static void Remove(const void* iface) { Map().erase(iface); }
  static Owner* Find(const void* iface) {
    if (iface == nullptr) return nullptr;
    auto it = Map().find(iface);
    return it == Map().end() ? nullptr : it->second;
  }

 private:
  static std::unordered_map<const void*, Owner*>& Map() {
    static std::unordered_map<const void*, Owner*> map;
    return map;
  }
};

}  // namespace hosted
