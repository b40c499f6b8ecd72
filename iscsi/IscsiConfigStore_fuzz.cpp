// Fuzzes the reading back of a port's two stored records: whatever a
// variable holds, a read takes a whole record whose text fields end within
// their widths, or refuses it and leaves the caller's record as it was.
//
// Input: the size of the settings value (16 bits; the rest of the input when
// larger), its bytes, then the CHAP value.
#include <cstring>
#include <vector>

#include "iscsi/IscsiConfigStore.h"
#include "platform/core/Variables.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

constexpr CHAR16 kPortName[] = u"00-11-22-AA-BB-CC";

void Store(FuzzPlatform& platform, const EFI_GUID& vendor, const std::vector<UINT8>& value) {
  if (value.empty()) return;  // no record at all
  if (platform.platform().variables().Seed(kPortName, vendor, ISCSI_CONFIG_VARIABLE_ATTRIBUTES, value) !=
      EFI_SUCCESS) {
    FuzzPlatform::Fail("a value could not be stored");
  }
}

bool Terminated(const CHAR8* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

template <typename Record>
Record Pattern() {
  Record record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  size_t settingsSize = input.Word();
  std::vector<UINT8> rest = input.Rest();
  if (rest.size() > 4096) return -1;
  if (settingsSize > rest.size()) settingsSize = rest.size();
  const std::vector<UINT8> settingsValue(rest.begin(), rest.begin() + settingsSize);
  const std::vector<UINT8> chapValue(rest.begin() + settingsSize, rest.end());

  FuzzPlatform platform;
  Store(platform, EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID, settingsValue);
  Store(platform, ISCSI_CHAP_VARIABLE_GUID, chapValue);

  ISCSI_PORT_SETTINGS settings = Pattern<ISCSI_PORT_SETTINGS>();
  const ISCSI_PORT_SETTINGS settingsBefore = settings;
  if (ReadPortSettings(kPortName, &settings) == EFI_SUCCESS) {
    if (settingsValue.size() != sizeof settings || std::memcmp(&settings, settingsValue.data(), sizeof settings) != 0)
      FuzzPlatform::Fail("a settings record taken from a value of another size or content");
    if (!Terminated(settings.TargetIqn, sizeof settings.TargetIqn))
      FuzzPlatform::Fail("a target name without its terminator taken");
  } else if (std::memcmp(&settings, &settingsBefore, sizeof settings) != 0) {
    FuzzPlatform::Fail("a refused settings record changed the caller's");
  }

  ISCSI_CHAP_SETTINGS chap = Pattern<ISCSI_CHAP_SETTINGS>();
  const ISCSI_CHAP_SETTINGS chapBefore = chap;
  if (ReadChapSettings(kPortName, &chap) == EFI_SUCCESS) {
    if (chapValue.size() != sizeof chap || std::memcmp(&chap, chapValue.data(), sizeof chap) != 0)
      FuzzPlatform::Fail("a CHAP record taken from a value of another size or content");
    if (!Terminated(chap.InitiatorChapName, sizeof chap.InitiatorChapName) ||
        !Terminated(chap.InitiatorChapSecret, sizeof chap.InitiatorChapSecret) ||
        !Terminated(chap.TargetChapName, sizeof chap.TargetChapName) ||
        !Terminated(chap.TargetChapSecret, sizeof chap.TargetChapSecret))
      FuzzPlatform::Fail("a CHAP name or secret without its terminator taken");
  } else if (std::memcmp(&chap, &chapBefore, sizeof chap) != 0) {
    FuzzPlatform::Fail("a refused CHAP record changed the caller's");
  }
  DeletePortRecords(kPortName);
  return 0;
}
