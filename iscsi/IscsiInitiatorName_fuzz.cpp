// Fuzzes the initiator name interface over what "I_NAME" holds and what a
// caller hands in: Get gives out only a terminated name of at most 224
// bytes, in a buffer of exactly the size the caller said, and clears what
// it wrote of anything else; Set takes only a name that passes the check,
// and Get then gives back exactly what Set kept.
//
// Input: flags (bit 0: a stored value), the Get buffer's size (16 bits), the
// size of the stored value (16 bits), the value, then the name to Set.
#include <cstring>
#include <memory>
#include <vector>

#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiInitiatorName.h"
#include "platform/core/Variables.h"
#include "testing/FuzzPlatform.h"

namespace {

using fuzz_support::FuzzPlatform;
using fuzz_support::InputReader;

// Get into a buffer of exactly Size bytes; the name, when there is one.
std::vector<UINT8> Get(UINTN size, EFI_STATUS* status) {
  std::unique_ptr<UINT8[]> buffer(new UINT8[size == 0 ? 1 : size]);
  std::memset(buffer.get(), 0x5A, size);
  UINTN bufferSize = size;
  *status = IscsiInitiatorNameGet(&IscsiInitiatorName, &bufferSize, buffer.get());
  if (*status == EFI_SUCCESS) {
    if (bufferSize == 0 || bufferSize > size || bufferSize > ISCSI_NAME_MAX_SIZE || buffer[bufferSize - 1] != 0)
      FuzzPlatform::Fail("a name handed out without its terminator or beyond its size");
    return std::vector<UINT8>(buffer.get(), buffer.get() + bufferSize);
  }
  if (*status == EFI_COMPROMISED_DATA) {
    for (UINTN i = 0; i < size; ++i)
      if (buffer[i] != 0 && buffer[i] != 0x5A) FuzzPlatform::Fail("a compromised value left in the buffer");
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  InputReader input(data, size);
  const UINT8 flags = input.Byte();
  const UINTN getSize = input.Word() % 512;
  size_t storedSize = input.Word();
  std::vector<UINT8> rest = input.Rest();
  if (rest.size() > 4096) return -1;
  if (storedSize > rest.size()) storedSize = rest.size();
  const std::vector<UINT8> stored(rest.begin(), rest.begin() + storedSize);
  std::vector<UINT8> name(rest.begin() + storedSize, rest.end());

  FuzzPlatform platform;
  if ((flags & 1) != 0 && !stored.empty()) {
    if (platform.platform().variables().Seed(ISCSI_INITIATOR_NAME_VARIABLE_NAME,
                                             EFI_ISCSI_INITIATOR_NAME_PROTOCOL_GUID,
                                             ISCSI_CONFIG_VARIABLE_ATTRIBUTES, stored) != EFI_SUCCESS)
      FuzzPlatform::Fail("the value could not be stored");
  }
  EFI_STATUS status;
  (void)Get(getSize, &status);

  // Set on a copy of exactly the size it is told.
  std::unique_ptr<UINT8[]> buffer(new UINT8[name.empty() ? 1 : name.size()]);
  if (!name.empty()) std::memcpy(buffer.get(), name.data(), name.size());
  UINTN setSize = name.size();
  if (IscsiInitiatorNameSet(&IscsiInitiatorName, &setSize, buffer.get()) == EFI_SUCCESS) {
    if (setSize > ISCSI_NAME_MAX_SIZE) FuzzPlatform::Fail("a name longer than 224 bytes taken");
    std::vector<UINT8> back = Get(ISCSI_NAME_MAX_SIZE, &status);
    if (setSize != 0 && (status != EFI_SUCCESS || back != std::vector<UINT8>(buffer.get(), buffer.get() + setSize)))
      FuzzPlatform::Fail("a name taken by Set is not the one Get gives back");
  }
  return 0;
}
