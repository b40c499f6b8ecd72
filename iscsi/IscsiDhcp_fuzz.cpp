// Fuzzes what DHCP discovery reads from the wire: the root-path parser on
// the input as an option's data, and the offer callback on the input as the
// options of an offer, parsed by the hosted DHCP4 service's Parse. A root
// path that parses must leave a terminated, lower-case target name; one that
// does not must leave the settings as they were.
//
// Input: the options of an offer (the root path is the first option 17's
// data, or the whole input when there is none).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iscsi/IscsiDhcp.h"
#include "platform/net/Dhcp4Packet.h"
#include "testing/FuzzPlatform.h"

namespace {

void CheckRootPath(const UINT8* data, UINT8 length) {
  ISCSI_PORT_SETTINGS settings;
  std::memset(&settings, 0x5A, sizeof settings);
  ISCSI_PORT_SETTINGS before = settings;
  EFI_STATUS status = ParseIscsiRootPath(data, length, &settings);
  if (EFI_ERROR(status)) {
    if (std::memcmp(&settings, &before, sizeof settings) != 0) std::abort();
    return;
  }
  const CHAR8* name = settings.TargetIqn;
  if (std::memchr(name, 0, sizeof settings.TargetIqn) == nullptr) std::abort();
  for (const CHAR8* c = name; *c != 0; ++c)
    if (*c >= 'A' && *c <= 'Z') std::abort();
  if (settings.TargetTcpPort.Get() == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const UINT8* data, size_t size) {
  std::vector<UINT8> options(data, data + size);

  // The first root path among well-formed options, or the whole input.
  const UINT8* path = data;
  size_t pathLength = size;
  for (size_t at = 0; at + 2 <= size && data[at] != 255;) {
    if (data[at] == 0) {
      ++at;
      continue;
    }
    if (at + 2 + data[at + 1] > size) break;
    if (data[at] == 17) {
      path = data + at + 2;
      pathLength = data[at + 1];
      break;
    }
    at += 2 + size_t{data[at + 1]};
  }
  CheckRootPath(path, static_cast<UINT8>(pathLength > 255 ? 255 : pathLength));

  fuzz_support::FuzzPlatform fuzz;
  hosted::NetworkPort& port = fuzz.MakePort({.dhcp4 = hosted::Dhcp4ServiceOptions{}});
  EFI_SERVICE_BINDING_PROTOCOL* binding = port.Dhcp4()->Binding();
  EFI_HANDLE child = nullptr;
  if (binding->CreateChild(binding, &child) != EFI_SUCCESS) fuzz_support::FuzzPlatform::Fail("no DHCP4 child");
  VOID* iface = nullptr;
  (void)fuzz.bs()->HandleProtocol(child, &EFI_DHCP4_PROTOCOL_GUID, &iface);
  auto* dhcp4 = static_cast<EFI_DHCP4_PROTOCOL*>(iface);

  // The packet record sized exactly, so a read past its options is caught.
  std::vector<UINT8> message(hosted::kDhcp4FixedLength, 0);
  message[0] = 2;
  std::memcpy(message.data() + 236, hosted::kDhcp4Cookie, 4);
  message.insert(message.end(), options.begin(), options.end());
  hosted::Dhcp4PacketBuffer packet(message.data(), message.size());

  ISCSI_SESSION_STATE* session = static_cast<ISCSI_SESSION_STATE*>(std::calloc(1, sizeof(ISCSI_SESSION_STATE)));
  for (EFI_DHCP4_EVENT event : {Dhcp4RcvdOffer, Dhcp4SelectOffer, Dhcp4RcvdAck}) {
    EFI_STATUS status = OnDhcpOffer(dhcp4, session, Dhcp4Selecting, event, packet.Packet(), nullptr);
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) std::abort();
  }
  std::free(session);
  (void)binding->DestroyChild(binding, child);
  return 0;
}
