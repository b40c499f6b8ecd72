#include "iscsi/IscsiDhcp.h"

#include "iscsi/IscsiNameCheck.h"
#include "iscsi/IscsiTextConversions.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/Ipv4.h"
#include "lib/net/MediaPresence.h"
#include "lib/net/ServiceChild.h"

namespace {

constexpr UINTN ROOT_PATH_FIELDS = 5;
constexpr CHAR8 ROOT_PATH_PREFIX[] = "iscsi:";
// Leaves out the terminating null, giving 6, so the comparison covers only characters present in
// the option.
constexpr UINTN ROOT_PATH_PREFIX_LENGTH = sizeof(ROOT_PATH_PREFIX) - 1;

// The packet's options in packet order, in a pool array the caller frees;
// null when the packet has none or cannot be parsed.
EFI_DHCP4_PACKET_OPTION** ParseOptions(EFI_DHCP4_PROTOCOL* Dhcp4, EFI_DHCP4_PACKET* Packet, UINT32* Count,
                                       EFI_STATUS* Status) {
  *Count = 0;
  // The first call passes no array and is expected to fail with EFI_BUFFER_TOO_SMALL, which is how
  // it reports the number of options. Any other status, success included, means there is nothing
  // to list.
  if (Packet == nullptr || Dhcp4->Parse(Dhcp4, Packet, Count, nullptr) != EFI_BUFFER_TOO_SMALL || *Count == 0) {
    *Status = EFI_DEVICE_ERROR;
    return nullptr;
  }
  auto** options = static_cast<EFI_DHCP4_PACKET_OPTION**>(PoolAllocate(*Count * sizeof(EFI_DHCP4_PACKET_OPTION*)));
  if (options == nullptr) {
    *Status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  if (Dhcp4->Parse(Dhcp4, Packet, Count, options) != EFI_SUCCESS) {
    PoolFree(options);
    *Status = EFI_DEVICE_ERROR;
    return nullptr;
  }
  *Status = EFI_SUCCESS;
  return options;
}

}  // namespace

// Splits a private copy of the text at its colons, checks each field, and writes to Settings only
// once all have passed. EFI_NOT_FOUND means the option is not an iSCSI root path at all; a
// malformed one gives a different error. Protocol, port and LUN may be empty and then default to
// TCP, the well-known port and LUN zero.
EFI_STATUS ParseIscsiRootPath(const UINT8* Data, UINT8 Length, ISCSI_PORT_SETTINGS* Settings) {
  if (Data == nullptr || Settings == nullptr) return EFI_INVALID_PARAMETER;
  if (Length <= ROOT_PATH_PREFIX_LENGTH || CompareBytes(Data, ROOT_PATH_PREFIX, ROOT_PATH_PREFIX_LENGTH) != 0)
    return EFI_NOT_FOUND;
  UINTN textLength = Length - ROOT_PATH_PREFIX_LENGTH;
  // The option data carries no terminator, so the copy gets one byte more; it also lets the split
  // write nulls without touching the packet.
  auto* text = static_cast<CHAR8*>(PoolAllocate(textLength + 1));
  if (text == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeText([&] { PoolFree(text); });
  CopyBytes(text, Data + ROOT_PATH_PREFIX_LENGTH, textLength);
  text[textLength] = '\0';

  // server, protocol, port, LUN, target name; the name keeps its colons.
  CHAR8* field[ROOT_PATH_FIELDS] = {};
  UINTN taken = 0;
  UINTN at = 0;
  // An empty field still counts but stays null. With S for the server and N for the name, "S::::N"
  // gives field[0] = S, three nulls and field[4] = N. "S::::" ends with only four fields taken and
  // is refused below.
  while (taken < ROOT_PATH_FIELDS && at < textLength) {
    CHAR8* start = text + at;
    if (taken == ROOT_PATH_FIELDS - 1) {
      if (*start != ':') field[taken] = start;
      ++taken;
      break;
    }
    UINTN end = at;
    while (end < textLength && text[end] != ':') ++end;
    if (end > at) field[taken] = start;
    ++taken;
    if (end < textLength) text[end] = '\0';
    at = end + 1;
  }
  if (taken < ROOT_PATH_FIELDS) return EFI_INVALID_PARAMETER;
  CHAR8* server = field[0];
  CHAR8* protocol = field[1];
  CHAR8* port = field[2];
  CHAR8* lun = field[3];
  CHAR8* name = field[4];
  if (server == nullptr || name == nullptr || (protocol != nullptr && AsciiStrLength(protocol) > 1))
    return EFI_INVALID_PARAMETER;

  // Everything is read into locals first: a root path refused half way
  // must not leave a target of its own in the settings.
  UINT8 targetIp[4];
  EFI_STATUS status = TextToIp4(server, targetIp);
  if (EFI_ERROR(status)) return status;
  // 6 is the IP protocol number of TCP, the one transport accepted.
  if (protocol != nullptr && protocol[0] != '6') return EFI_INVALID_PARAMETER;
  UINT16 targetPort = ISCSI_WELL_KNOWN_PORT;
  if (port != nullptr) {
    // A port that would not fit 16 bits, or none at all, names no target.
    UINT64 value = AsciiDecimalToUint64(port);
    if (value == 0 || value > 0xFFFF) return EFI_INVALID_PARAMETER;
    targetPort = static_cast<UINT16>(value);
  }
  UINT8 targetLun[8] = {};
  if (lun != nullptr) {
    status = TextToLun(lun, targetLun);
    if (EFI_ERROR(status)) return status;
  }
  UINTN nameLength = AsciiStrLength(name);
  // Keeps one byte for the terminator, which comes from zeroing TargetIqn before the copy; the
  // zeroing also removes the tail of a longer earlier name.
  if (nameLength > ISCSI_NAME_MAX_SIZE - 1) return EFI_INVALID_PARAMETER;
  status = CheckIscsiName(name, nameLength);
  if (EFI_ERROR(status)) return status;

  CopyBytes(Settings->TargetIpAddress.Addr, targetIp, 4);
  Settings->TargetTcpPort.Set(targetPort);
  CopyBytes(Settings->BootLogicalUnit, targetLun, 8);
  ZeroBytes(Settings->TargetIqn, sizeof Settings->TargetIqn);
  CopyBytes(Settings->TargetIqn, name, nameLength);
  return EFI_SUCCESS;
}

// EFI_NOT_READY makes the DHCP driver pass over this offer and go on waiting for others, while
// EFI_SUCCESS lets it proceed. The first root path option in the packet decides; later ones are
// not looked at. A usable one is stored at once, replacing the target from an earlier offer.
EFI_STATUS EFIAPI OnDhcpOffer(EFI_DHCP4_PROTOCOL* This, VOID* Context, EFI_DHCP4_STATE CurrentState,
                              EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET* Packet, EFI_DHCP4_PACKET** NewPacket) {
  (void)CurrentState;
  (void)NewPacket;
  if (Dhcp4Event != Dhcp4RcvdOffer && Dhcp4Event != Dhcp4SelectOffer) return EFI_SUCCESS;
  auto* session = static_cast<ISCSI_SESSION_STATE*>(Context);
  if (This == nullptr || session == nullptr) return EFI_NOT_READY;
  UINT32 count = 0;
  EFI_STATUS status;
  EFI_DHCP4_PACKET_OPTION** options = ParseOptions(This, Packet, &count, &status);
  if (options == nullptr) return EFI_NOT_READY;
  ScopeGuard freeOptions([&] { PoolFree(options); });
  for (UINT32 i = 0; i < count; ++i) {
    if (options[i]->OpCode != DHCP4_TAG_ROOT_PATH) continue;
    status = ParseIscsiRootPath(options[i]->Data, options[i]->Length, &session->Settings);
    return EFI_ERROR(status) ? EFI_NOT_READY : EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS ReadDhcpLease(EFI_DHCP4_PROTOCOL* Dhcp4, ISCSI_SESSION_STATE* Session) {
  EFI_DHCP4_MODE_DATA mode;
  ZeroBytes(&mode, sizeof mode);
  EFI_STATUS status = Dhcp4->GetModeData(Dhcp4, &mode);
  if (EFI_ERROR(status)) return status;
  // Only the bound state has a lease to read.
  if (mode.State != Dhcp4Bound) return EFI_NO_MAPPING;
  // Stored before the options are parsed, so these three stay set even if an option below is
  // refused.
  Session->Settings.LocalAddress = mode.ClientAddress;
  Session->Settings.LocalNetmask = mode.SubnetMask;
  Session->Settings.LocalGateway = mode.RouterAddress;

  UINT32 count = 0;
  EFI_DHCP4_PACKET_OPTION** options = ParseOptions(Dhcp4, mode.ReplyPacket, &count, &status);
  if (options == nullptr) return status;
  ScopeGuard freeOptions([&] { PoolFree(options); });
  for (UINT32 i = 0; i < count; ++i) {
    const EFI_DHCP4_PACKET_OPTION* option = options[i];
    if (option->OpCode == DHCP4_TAG_DNS_SERVER) {
      // The option is a list of 4-byte addresses. A length of 8 fills both servers, 12 ignores the
      // third, and 4 leaves SecondDnsServer as it was.
      if (option->Length == 0 || option->Length % 4 != 0) return EFI_INVALID_PARAMETER;
      CopyBytes(Session->FirstDnsServer.Addr, option->Data, 4);
      if (option->Length > 4) CopyBytes(Session->SecondDnsServer.Addr, option->Data + 4, 4);
    } else if (option->OpCode == DHCP4_TAG_SERVER_ID) {
      if (option->Length != 4) return EFI_INVALID_PARAMETER;
      CopyBytes(Session->DhcpServerAddress.Addr, option->Data, 4);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiscoverByDhcp(EFI_HANDLE ImageHandle, EFI_HANDLE NicHandle, ISCSI_SESSION_STATE* Session) {
  // Starts as TRUE and the probe's status is ignored, so discovery stops only when the probe
  // actually reports missing media.
  BOOLEAN mediaPresent = TRUE;
  (void)ProbeMediaPresence(NicHandle, &mediaPresent);
  if (!mediaPresent) return EFI_NO_MEDIA;

  EFI_HANDLE child = nullptr;
  EFI_STATUS status = MakeServiceChild(NicHandle, ImageHandle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &child);
  if (EFI_ERROR(status)) return status;
  // Declared before the protocol is opened so that it runs after closeDhcp: the protocol has to be
  // stopped and closed before its child is destroyed.
  ScopeGuard dropChild(
      [&] { (void)DropServiceChild(NicHandle, ImageHandle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, child); });

  VOID* interface = nullptr;
  status = LibBootServices->OpenProtocol(child, &EFI_DHCP4_PROTOCOL_GUID, &interface, ImageHandle, NicHandle,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  auto* dhcp4 = static_cast<EFI_DHCP4_PROTOCOL*>(interface);
  ScopeGuard closeDhcp([&] {
    (void)dhcp4->Stop(dhcp4);
    (void)dhcp4->Configure(dhcp4, nullptr);
    (void)LibBootServices->CloseProtocol(child, &EFI_DHCP4_PROTOCOL_GUID, ImageHandle, NicHandle);
  });

  // One option: code 55 and the codes asked for; with the target from
  // DHCP the root path (17) is the fourth, otherwise it lies outside the
  // option's length.
  BOOLEAN needTarget = Session->Settings.TargetFromDhcp != 0;
  auto* request = static_cast<UINT8*>(PoolAllocate(6));
  if (request == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeRequest([&] { PoolFree(request); });
  request[0] = DHCP4_TAG_PARAMETER_LIST;
  request[1] = needTarget ? 4 : 3;
  request[2] = DHCP4_TAG_NETMASK;
  request[3] = DHCP4_TAG_ROUTER;
  request[4] = DHCP4_TAG_DNS_SERVER;
  request[5] = DHCP4_TAG_ROOT_PATH;
  EFI_DHCP4_PACKET_OPTION* optionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(request)};

  EFI_DHCP4_CONFIG_DATA config;
  ZeroBytes(&config, sizeof config);
  config.OptionCount = 1;
  config.OptionList = optionList;
  // Without a callback no offer is turned down for lacking a root path, which is right when the
  // target is already configured.
  if (needTarget) {
    config.Dhcp4Callback = &OnDhcpOffer;
    config.CallbackContext = Session;
  }
  status = dhcp4->Configure(dhcp4, &config);
  if (EFI_ERROR(status)) return status;
  // With no completion event Start blocks until the exchange has ended, so the lease can be read
  // straight afterwards.
  status = dhcp4->Start(dhcp4, nullptr);
  if (EFI_ERROR(status)) return status;
  // The lease is read before the guards run, while the DHCP instance is still configured and holds
  // it.
  return ReadDhcpLease(dhcp4, Session);
}
