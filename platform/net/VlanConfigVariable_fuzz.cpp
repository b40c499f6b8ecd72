// Fuzzes the stored VLAN record of a port: whatever the variable holds, a
// value that decodes encodes back to the same bytes and lists each id once
// within range; a port coming up on it makes exactly the decoded VLANs (none
// for a value that does not decode), and taking the port down gives back
// everything it took.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Platform.h"
#include "platform/core/Variables.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/VlanConfigVariable.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

const hosted::MacBytes kMac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  // A valid record is at most one entry per id; more only costs time.
  if (size > 2 * (MAX_VLAN_ID + 1) * sizeof(hosted::VLAN_STORED_ENTRY)) return -1;
  std::vector<hosted::StoredVlan> vlans;
  const bool ok = hosted::DecodeStoredVlans(data, size, vlans);
  if (ok) {
    if (hosted::EncodeStoredVlans(vlans) != std::vector<UINT8>(data, data + size)) Finding("no round trip");
    std::vector<bool> seen(MAX_VLAN_ID + 1, false);
    for (const hosted::StoredVlan& v : vlans) {
      if (v.id > MAX_VLAN_ID || v.priority > MAX_VLAN_PRIORITY || seen[v.id]) Finding("a bad entry decoded");
      seen[v.id] = true;
    }
  } else if (!vlans.empty()) {
    Finding("a refused record left entries");
  }

  // Device creation is the slow part: a port comes up on short records only.
  if (size > 64 * sizeof(hosted::VLAN_STORED_ENTRY)) return 0;
  hosted::Platform platform;
  const hosted::PlatformAccount baseline = platform.TakeAccount();
  if (size != 0 && platform.variables().Seed(hosted::VlanVariableName(kMac), hosted::HOSTED_VLAN_CONFIG_VARIABLE_GUID,
                                             hosted::kVlanVariableAttributes,
                                             std::vector<UINT8>(data, data + size)) != EFI_SUCCESS)
    Finding("the record could not be stored");
  {
    hosted::NetworkPort port(platform, {.macAddress = kMac});
    if (port.Status() != EFI_SUCCESS) Finding("the port did not come up");
    std::vector<hosted::StoredVlan> made;
    for (const auto& v : port.VlanDevices()) made.push_back({v->VlanId(), v->Priority()});
    if (made != vlans) Finding("the port made other VLANs than the record holds");
  }
  if (!(platform.TakeAccount() == baseline)) Finding("the port left something held");
  return 0;
}
