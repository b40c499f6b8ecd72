// Configuration routing to drivers: a request or configuration whose header
// names a storage goes to the EFI_HII_CONFIG_ACCESS_PROTOCOL on the handle
// whose device path is the one in its PATH, as firmware routes it. One
// storage per call; Progress comes back as the driver left it.
#include <cstring>
#include <string>
#include <vector>

#include "platform/hii/Hii.h"
#include "platform/hii/HiiBytes.h"

namespace hosted {
namespace {

// The bytes of the PATH value; false when the header has none or it is not
// whole bytes of hexadecimal.
bool PathBytes(const std::u16string& config, std::vector<UINT8>& path) {
  if (config.compare(0, 5, u"GUID=") != 0) return false;
  const std::size_t tag = config.find(u"&PATH=");
  if (tag == std::u16string::npos) return false;
  std::size_t at = tag + 6;
  std::size_t end = at;
  while (end < config.size() && HexDigit(config[end]) >= 0) ++end;
  if ((end - at) % 2 != 0 || end == at) return false;
  for (; at < end; at += 2) path.push_back(UINT8(HexDigit(config[at]) << 4 | HexDigit(config[at + 1])));
  return true;
}

// A device path's bytes up to and including its end node; empty when it is
// malformed or longer than `limit`.
std::vector<UINT8> DevicePathBytes(const UINT8* p, std::size_t limit) {
  std::size_t at = 0;
  while (at + 4 <= limit) {
    const std::size_t length = ReadLe16(p + at + 2);
    if (length < 4 || length > limit - at) break;
    const bool end = p[at] == 0x7F && p[at + 1] == 0xFF;
    at += length;
    if (end) return std::vector<UINT8>(p, p + at);
  }
  return {};
}

}  // namespace

EFI_HII_CONFIG_ACCESS_PROTOCOL* Hii::AccessFor(const std::u16string& config, EFI_STATUS& status) const {
  std::vector<UINT8> path;
  if (!PathBytes(config, path)) {
    status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  status = EFI_NOT_FOUND;
  EFI_BOOT_SERVICES* bs = platform_.BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, nullptr, &count, &handles)))
    return nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    VOID* dp = nullptr;
    VOID* access = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, &dp)) ||
        EFI_ERROR(bs->HandleProtocol(handles[i], &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &access)))
      continue;
    // Equal only when the handle's path ends exactly where the asked one does.
    if (DevicePathBytes(static_cast<const UINT8*>(dp), path.size()) == path)
      found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
  }
  (void)bs->FreePool(handles);
  if (found != nullptr) status = EFI_SUCCESS;
  return found;
}

EFI_STATUS EFIAPI Hii::ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* Request,
                                     const CHAR16** Progress, EFI_STRING* Results) {
  Hii& self = Of(This);
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  if (Request == nullptr) return EFI_INVALID_PARAMETER;  // exporting everything is not provided
  EFI_STATUS injected;
  if (self.ShouldFail("ExtractConfig", injected)) return injected;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
  try {
    access = self.AccessFor(Request, status);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (access == nullptr) return status;
  return access->ExtractConfig(access, Request, Progress, Results);
}

EFI_STATUS EFIAPI Hii::RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL* This, const CHAR16* Configuration,
                                   const CHAR16** Progress) {
  Hii& self = Of(This);
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (Configuration == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS injected;
  if (self.ShouldFail("RouteConfig", injected)) return injected;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
  try {
    access = self.AccessFor(Configuration, status);
  } catch (...) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (access == nullptr) return status;
  return access->RouteConfig(access, Configuration, Progress);
}

}  // namespace hosted
