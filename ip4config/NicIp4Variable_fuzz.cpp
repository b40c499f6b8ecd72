// Fuzzes the reading back of NIC IPv4 records and the purge of the records
// of ports that have gone: a record is taken only from a value of exactly
// its header and its routes, with its route table pointing into the copy;
// a loaded record passes the check; the purge keeps the present port's
// record and judges every value only by the identity it holds in full.
//
// Input: the size of the port's value (16 bits; the rest when larger), its
// bytes, then a value stored under another name for the purge to judge.
#include <cstring>
#include <string>
#include <vector>

#include "ip4config/NicIp4Purge.h"
#include "ip4config/NicIp4Variable.h"
#include "lib/base/Pool.h"
#include "platform/core/Variables.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

constexpr hosted::MacBytes kPortMac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
const std::u16string kPortName = u"001B210ABCDE";
const std::u16string kOtherName = u"00AABBCCDDEE";

void Store(hosted::VariableStore& store, const std::u16string& name, const std::vector<UINT8>& value) {
  if (value.empty()) return;
  if (store.Seed(name, NIC_IP4_SETTINGS_GUID, NIC_IP4_SETTINGS_ATTRIBUTES, value) != EFI_SUCCESS)
    FuzzPlatform::Fail("a value could not be stored");
}

// A record taken from Value: its size fits its route count, its bytes are
// Value's but for the route table reference, which points at its own routes.
void CheckTaken(NIC_IP4_SETTINGS* record, const std::vector<UINT8>& value) {
  const UINT32 routes = record->IpConfig.RouteTableSize.Get();
  if (value.size() != NicSettingsSize(routes)) FuzzPlatform::Fail("a record taken from a value of another size");
  if (record->IpConfig.RouteTable != (routes == 0 ? nullptr : NicRoutes(record)))
    FuzzPlatform::Fail("a route table that is not the copy's own");
  const size_t table = __builtin_offsetof(NIC_IP4_SETTINGS, IpConfig) + __builtin_offsetof(NIC_IP4_IPCONFIG, RouteTable);
  const auto* bytes = reinterpret_cast<const UINT8*>(record);
  if (std::memcmp(bytes, value.data(), table) != 0 ||
      std::memcmp(bytes + table + 8, value.data() + table + 8, value.size() - table - 8) != 0)
    FuzzPlatform::Fail("a record that differs from what was stored");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  size_t portSize = input.Word();
  const std::vector<UINT8> rest = input.Rest();
  if (rest.size() > hosted::kMaxVariableDataSize) return -1;
  if (portSize > rest.size()) portSize = rest.size();
  const std::vector<UINT8> portValue(rest.begin(), rest.begin() + portSize);
  const std::vector<UINT8> otherValue(rest.begin() + portSize, rest.end());

  FuzzPlatform platform;
  hosted::VariableStore& store = platform.platform().variables();
  Store(store, kPortName, portValue);

  if (NIC_IP4_SETTINGS* record = ReadNicSettings(kPortName.c_str())) {
    CheckTaken(record, portValue);
    PoolFree(record);
  }
  if (NIC_IP4_SETTINGS* record = LoadValidNicSettings(kPortName.c_str())) {
    CheckTaken(record, portValue);
    if (!CheckNicSettings(record)) FuzzPlatform::Fail("an invalid record loaded");
    PoolFree(record);
  } else if (!portValue.empty() && store.Find(kPortName, NIC_IP4_SETTINGS_GUID).has_value()) {
    FuzzPlatform::Fail("an unusable record left stored");
  }

  // The purge, with the port present: a value naming it is kept; another
  // goes when it holds a whole identity of some other port.
  platform.MakePort({.macAddress = kPortMac});
  Store(store, kOtherName, otherValue);
  NicSettingsPurged = FALSE;
  PurgeOrphanNicSettings();
  NicSettingsPurged = FALSE;
  auto kept = store.Find(kOtherName, NIC_IP4_SETTINGS_GUID);
  if (!otherValue.empty()) {
    bool whole = otherValue.size() >= sizeof(NIC_HW_IDENTITY);
    bool names = whole && IsNicPresent(reinterpret_cast<const NIC_HW_IDENTITY*>(otherValue.data()));
    if (kept.has_value() != (!whole || names)) FuzzPlatform::Fail("a value judged by more than its identity");
  }
  return 0;
}
