// Fuzzes the reconciliation of the stored port list with the ports present:
// whatever the list holds, the present ports keep both their records, and a
// list that was rewritten holds exactly the present ports, its size that of
// its count.
//
// Input: flags (bit 0: a second port, bit 1: a VLAN device on the first,
// bit 2: a stored list), then the list's bytes.
#include <cstring>
#include <string>
#include <vector>

#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiNicList.h"
#include "platform/core/Variables.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

constexpr hosted::MacBytes kMacA = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
constexpr hosted::MacBytes kMacB = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDF};
const std::u16string kNameA = u"00-1B-21-0A-BC-DE";
const std::u16string kNameVlan = u"00-1B-21-0A-BC-DE\\0064";
const std::u16string kNameB = u"00-1B-21-0A-BC-DF";
// A port that is not there; the list may name it.
const std::u16string kNameGone = u"02-00-00-00-00-0C";

void SaveRecords(const std::u16string& name) {
  ISCSI_PORT_SETTINGS settings = {};
  settings.PortEnabled = 1;
  ISCSI_CHAP_SETTINGS chap = {};
  if (WritePortSettings(name.c_str(), &settings) != EFI_SUCCESS ||
      WriteChapSettings(name.c_str(), &chap) != EFI_SUCCESS)
    FuzzPlatform::Fail("records could not be saved");
}

bool HasRecords(hosted::VariableStore& store, const std::u16string& name) {
  return store.Find(name, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID).has_value() &&
         store.Find(name, ISCSI_CHAP_VARIABLE_GUID).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  const UINT8 flags = input.Byte();
  const std::vector<UINT8> list = input.Rest();
  if (list.size() > hosted::kMaxVariableDataSize) return -1;

  FuzzPlatform platform;
  hosted::VariableStore& store = platform.platform().variables();
  std::vector<std::u16string> present = {kNameA};
  hosted::NetworkPort& first = platform.MakePort({.macAddress = kMacA});
  if ((flags & 2) != 0) {
    if (first.AddVlanDevice(100) != EFI_SUCCESS) FuzzPlatform::Fail("no VLAN device");
    present.push_back(kNameVlan);
  }
  if ((flags & 1) != 0) {
    platform.MakePort({.macAddress = kMacB, .pciDevice = 1});
    present.push_back(kNameB);
  }
  for (const std::u16string& name : present) SaveRecords(name);
  SaveRecords(kNameGone);
  if ((flags & 4) != 0 && !list.empty()) {
    if (store.Seed(ISCSI_NIC_LIST_VARIABLE_NAME, ISCSI_FORMSET_GUID, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, list) !=
        EFI_SUCCESS)
      FuzzPlatform::Fail("the list could not be stored");
  }

  const EFI_STATUS status = SyncNicListVariable();
  for (const std::u16string& name : present)
    if (!HasRecords(store, name)) FuzzPlatform::Fail("a present port lost its records");
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL || status == EFI_NOT_FOUND) {
    auto stored = store.Find(ISCSI_NIC_LIST_VARIABLE_NAME, ISCSI_FORMSET_GUID);
    if (!stored || stored->data.empty() || stored->data.size() != IscsiNicListSize(stored->data[0]) ||
        stored->data[0] != present.size())
      FuzzPlatform::Fail("the rewritten list does not hold the present ports");
  }
  if (HasRecords(store, kNameGone) == false) {
    // Only a list that named the gone port, whole and consistent, may have
    // taken its records.
    if ((flags & 4) == 0 || list.empty() || list.size() != IscsiNicListSize(list[0]))
      FuzzPlatform::Fail("records deleted on the word of no valid list");
  }
  for (const std::u16string& name : present) DeletePortRecords(name.c_str());
  DeletePortRecords(kNameGone.c_str());
  return 0;
}
