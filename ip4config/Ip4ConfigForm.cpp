// The form of one port: registration on a child handle of the controller,
// and the configuration access that serves the form's text view and the
// port's raw record.
#include "ip4config/Ip4ConfigForm.h"

#include "ip4config/NicIp4Purge.h"
#include "ip4config/NicIp4Variable.h"
#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/BlockVarstore.h"
#include "lib/hii/HiiPackages.h"
#include "lib/net/Ipv4.h"
#include "lib/net/MacAddress.h"
#include "lib/ui/Popup.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/ServiceBinding.h"

namespace {

// Both storages go by this one name, so only the GUID in a configuration header tells the text
// view from the raw record.
constexpr CHAR16 kStorageName[] = u"EfiNicIp4ConfigVariable";
constexpr UINTN kFormDataSize = sizeof(IP4_CONFIG_FORM_DATA);
// The registered strings are formatted into buffers of this many bytes.
constexpr UINTN kFormStringBytes = 128;

#pragma pack(push, 1)
// Vendor node that sets the form's child handle apart from its controller: a 4-byte header
// followed directly by the 16-byte GUID. Packing keeps the two adjacent, as device-path readers
// expect.
struct FORM_CHILD_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(FORM_CHILD_NODE) == 20);

BOOLEAN IsZero4(const UINT8 Address[4]) {
  return Address[0] == 0 && Address[1] == 0 && Address[2] == 0 && Address[3] == 0;
}

VOID Popup(const CHAR16* Message) {
  EFI_INPUT_KEY key{};
  ShowPopup(IP4_CONFIG_POPUP_ATTRIBUTE, &key, Message, static_cast<const CHAR16*>(nullptr));
}

VOID ClearShadow(IP4_CONFIG_PORT_CONTEXT* Context) { ZeroBytes(&Context->FormShadow, sizeof Context->FormShadow); }

// The port's raw record and the form's text view share the storage name.
constexpr HII_BLOCK_VARSTORE kSettingsVarstore = {&NIC_IP4_SETTINGS_GUID, kStorageName, NIC_IP4_SETTINGS_BLOCK_SIZE,
                                                  /* FetchMayFail= */ FALSE, /* WriteBack= */ FALSE};
// A Callback reads the browser's copy and never writes it back.
constexpr HII_BLOCK_VARSTORE kFormVarstore = {&IP4_CONFIG_FORMSET_GUID, kStorageName, kFormDataSize,
                                              /* FetchMayFail= */ FALSE, /* WriteBack= */ FALSE};

EFI_STATUS ExtractSettings(IP4_CONFIG_PORT_CONTEXT* Context, const CHAR16* Request, const CHAR16** Progress,
                           EFI_STRING* Result) {
  auto* block = static_cast<UINT8*>(PoolAllocateZeroed(NIC_IP4_SETTINGS_BLOCK_SIZE));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeBlock([&] { PoolFree(block); });
  NIC_IP4_SETTINGS* record = LoadValidNicSettings(Context->VariableName);
  if (record == nullptr) return EFI_NOT_FOUND;
  UINT64 size = NicSettingsSize(record->IpConfig.RouteTableSize.Get());
  // A stored record with more routes than the block holds is refused
  // rather than cut short.
  if (size > NIC_IP4_SETTINGS_BLOCK_SIZE) {
    PoolFree(record);
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyBytes(block, record, UINTN(size));
  PoolFree(record);
  // The copy's memory reference would tell the reader a pool address and
  // nothing it could use.
  reinterpret_cast<NIC_IP4_SETTINGS*>(block)->IpConfig.RouteTable = nullptr;
  return ExtractBlockConfig(LibHiiConfigRouting, &kSettingsVarstore, Context->FormChildHandle, Request, block, Progress,
                            Result);
}

EFI_STATUS ExtractFormData(IP4_CONFIG_PORT_CONTEXT* Context, const CHAR16* Request, const CHAR16** Progress,
                           EFI_STRING* Result) {
  auto* data = static_cast<IP4_CONFIG_FORM_DATA*>(PoolAllocateZeroed(kFormDataSize));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  SettingsToFormData(Context, data);
  EFI_STATUS status = ExtractBlockConfig(LibHiiConfigRouting, &kFormVarstore, Context->FormChildHandle, Request,
                                         reinterpret_cast<UINT8*>(data), Progress, Result);
  PoolFree(data);
  return status;
}

EFI_STATUS RouteSettingsBlock(IP4_CONFIG_PORT_CONTEXT* Context, const CHAR16* Configuration,
                              const CHAR16** Progress) {
  auto* block = static_cast<UINT8*>(PoolAllocateZeroed(NIC_IP4_SETTINGS_BLOCK_SIZE));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeBlock([&] { PoolFree(block); });
  EFI_STATUS status = ConfigToVarstoreBlock(LibHiiConfigRouting, &kSettingsVarstore, Configuration, block, Progress);
  if (EFI_ERROR(status)) return status;

  const auto* incoming = reinterpret_cast<const NIC_IP4_SETTINGS*>(block);
  UINT8 length = incoming->Identity.AddressLength;
  if (length > sizeof(incoming->Identity.MacAddress)) return EFI_INVALID_PARAMETER;
  BOOLEAN noPort = TRUE;
  for (UINT8 i = 0; i < length; ++i)
    if (incoming->Identity.MacAddress.Addr[i] != 0) noPort = FALSE;
  if (noPort) {
    ClearShadow(Context);
    return UpdateNicSettings(Context, nullptr, /* Reconfigure= */ TRUE);
  }
  UINT32 routes = incoming->IpConfig.RouteTableSize.Get();
  if (routes > NIC_IP4_SETTINGS_BLOCK_ROUTES) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<NIC_IP4_SETTINGS*>(PoolAllocateCopy(UINTN(NicSettingsSize(routes)), block));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  SetNicRouteTable(record);
  status = UpdateNicSettings(Context, record, /* Reconfigure= */ TRUE);
  PoolFree(record);
  return status;
}

}  // namespace

// --- registration ------------------------------------------------------------

EFI_STATUS InstallIp4ConfigForm(IP4_CONFIG_PORT_CONTEXT* Context) {
  // The access functions are filled in before the protocol is installed below, since callers may
  // use the interface as soon as it is published.
  Context->FormAccess.ExtractConfig = Ip4FormExtractConfig;
  Context->FormAccess.RouteConfig = Ip4FormRouteConfig;
  Context->FormAccess.Callback = Ip4FormCallback;

  FORM_CHILD_NODE node{};
  node.Header.Type = HARDWARE_DEVICE_PATH;
  node.Header.SubType = HW_VENDOR_DP;
  SetNodeLength(&node.Header, sizeof node);
  node.Guid = NIC_IP4_SETTINGS_GUID;
  // The appended path is a new allocation owned by the context. The child handle's device-path
  // protocol will point at it, so it must outlive that installation.
  Context->FormChildDevicePath = AppendNode(Context->ControllerPath, &node.Header);
  if (Context->FormChildDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  // Whatever fails below leaves the port without any part of a form.
  ScopeGuard undo([&] { (void)RemoveIp4ConfigForm(Context); });

  // A null handle makes the boot service create a new one, which becomes the form's child handle.
  Context->FormChildHandle = nullptr;
  EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &Context->FormChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->FormChildDevicePath,
      &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Context->FormAccess, nullptr);
  if (EFI_ERROR(status)) {
    // Reset so that the undo guard sees no child handle and does not close or uninstall what was
    // never installed; it still frees the path.
    Context->FormChildHandle = nullptr;
    return status;
  }
  // Ties the child to its controller as a child consumer. The returned interface is not used;
  // RemoveIp4ConfigForm closes this open with the same agent and child handles.
  VOID* service = nullptr;
  (void)LibBootServices->OpenProtocol(Context->Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                      &service, Context->DriverBindingHandle, Context->FormChildHandle,
                                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);

  Context->PackageListHandle = RegisterPackageList(&IP4_CONFIG_FORMSET_GUID, Context->FormChildHandle,
                                                   Ip4ConfigFormStrings, Ip4ConfigFormForms,
                                                   static_cast<const VOID*>(nullptr));
  // The protocols are already installed at this point, so the guard has to take them down again
  // along with the path.
  if (Context->PackageListHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16* mac = nullptr;
  status = MacTextOfHandle(Context->Controller, Context->DriverBindingHandle, &mac);
  if (EFI_ERROR(status)) return status;
  // Room for 64 units including the NUL. The formatter is given the size in bytes, not in units.
  CHAR16 text[kFormStringBytes / sizeof(CHAR16)];
  // The registered help text is read back and written again with the port's MAC added, so that
  // forms of several ports can be told apart. If it cannot be fetched, only this string stays
  // unchanged and the registration goes on.
  CHAR16* help = FetchPackageString(Context->PackageListHandle, IP4_CONFIG_STR_HELP, nullptr);
  if (help != nullptr) {
    (void)FormatWide(text, sizeof text, u"%s (MAC:%s)", help, mac);
    (void)StorePackageString(Context->PackageListHandle, IP4_CONFIG_STR_HELP, text, nullptr);
  }
  (void)FormatWide(text, sizeof text, u"MAC:%s", mac);
  (void)StorePackageString(Context->PackageListHandle, IP4_CONFIG_STR_MAC, text, nullptr);
  PoolFree(help);
  PoolFree(mac);
  // From here the form stays installed. Any new step that can fail belongs above this line.
  undo.Dismiss();
  return EFI_SUCCESS;
}

// Safe on a form that was never (or only partly) installed, and again.
EFI_STATUS RemoveIp4ConfigForm(IP4_CONFIG_PORT_CONTEXT* Context) {
  // Takes the parts down in reverse order of their registration. Each handle is set to null once
  // dealt with, which is what lets a second call pass over it.
  if (Context->PackageListHandle != nullptr) {
    UnregisterPackageList(Context->PackageListHandle);
    Context->PackageListHandle = nullptr;
  }
  // The open is closed first because it names the child handle, and that handle ceases to exist
  // once its last protocol is uninstalled.
  if (Context->FormChildHandle != nullptr) {
    (void)LibBootServices->CloseProtocol(Context->Controller, &EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL_GUID,
                                         Context->DriverBindingHandle, Context->FormChildHandle);
    (void)LibBootServices->UninstallMultipleProtocolInterfaces(
        Context->FormChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->FormChildDevicePath,
        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Context->FormAccess, nullptr);
    Context->FormChildHandle = nullptr;
  }
  // Freed only after the uninstall, since until then the device-path protocol on the child handle
  // refers to this memory.
  PoolFree(Context->FormChildDevicePath);
  Context->FormChildDevicePath = nullptr;
  return EFI_SUCCESS;
}

// --- configuration access ------------------------------------------------------

EFI_STATUS EFIAPI Ip4FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                       const CHAR16** Progress, EFI_STRING* Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromFormAccess(This);
  *Progress = Request;

  if (Request != nullptr) {
    if (BlockVarstoreMatches(&kSettingsVarstore, Request)) return ExtractSettings(context, Request, Progress, Results);
    if (BlockVarstoreMatches(&kFormVarstore, Request))
      return ExtractFormData(context, Request, Progress, Results);
    return EFI_NOT_FOUND;
  }

  EFI_STRING settings = nullptr;
  EFI_STATUS status = ExtractSettings(context, nullptr, Progress, &settings);
  if (EFI_ERROR(status)) return status;
  ScopeGuard freeSettings([&] { PoolFree(settings); });
  EFI_STRING form = nullptr;
  status = ExtractFormData(context, nullptr, Progress, &form);
  if (EFI_ERROR(status)) return status;
  ScopeGuard freeForm([&] { PoolFree(form); });

  UINTN units = WideStrLength(settings) + 1 + WideStrLength(form) + 1;
  auto* both = static_cast<CHAR16*>(PoolAllocate(units * sizeof(CHAR16)));
  if (both == nullptr) return EFI_OUT_OF_RESOURCES;
  (void)WideStrCopy(both, settings);
  (void)WideStrAppend(both, u"&");
  (void)WideStrAppend(both, form);
  *Results = both;
  *Progress = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                     const CHAR16** Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromFormAccess(This);
  PurgeOrphanNicSettings();
  *Progress = Configuration;
  if (LibHiiConfigRouting == nullptr) return EFI_UNSUPPORTED;

  if (BlockVarstoreMatches(&kFormVarstore, Configuration)) {
    IP4_CONFIG_FORM_DATA data{};
    EFI_STATUS status = ConfigToVarstoreBlock(LibHiiConfigRouting, &kFormVarstore, Configuration,
                                              reinterpret_cast<UINT8*>(&data), Progress);
    if (EFI_ERROR(status)) return status;
    return ApplyFormData(&data, context);
  }
  if (BlockVarstoreMatches(&kSettingsVarstore, Configuration))
    return RouteSettingsBlock(context, Configuration, Progress);
  return EFI_NOT_FOUND;
}

namespace {

// A changed question, checked against the browser's copy of the form.
EFI_STATUS OnFormQuestion(IP4_CONFIG_PORT_CONTEXT* Context, EFI_QUESTION_ID QuestionId, IP4_CONFIG_FORM_DATA* Data,
                          EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  // The browser's copy need not end its texts; each is read within its field.
  Data->StationAddressText[IP4_CONFIG_TEXT_UNITS - 1] = 0;
  Data->SubnetMaskText[IP4_CONFIG_TEXT_UNITS - 1] = 0;
  Data->GatewayAddressText[IP4_CONFIG_TEXT_UNITS - 1] = 0;

  UINT8 address[4] = {};
  IP4_CONFIG_FORM_SHADOW& shadow = Context->FormShadow;
  switch (QuestionId) {
    case IP4_CONFIG_Q_ADDRESS:
      if (EFI_ERROR(WideTextToIp4(Data->StationAddressText, address)) || !IsUnicastIpv4(Ipv4HostOrder(address), 0)) {
        Popup(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      CopyBytes(shadow.StationAddress.Addr, address, 4);
      return EFI_SUCCESS;
    case IP4_CONFIG_Q_MASK: {
      if (EFI_ERROR(WideTextToIp4(Data->SubnetMaskText, address)) ||
          NetmaskPrefixLength(Ipv4HostOrder(address)) == IPV4_NOT_A_PREFIX_MASK) {
        Popup(u"Invalid Subnet Mask!");
        return EFI_INVALID_PARAMETER;
      }
      CopyBytes(shadow.SubnetMask.Addr, address, 4);
      return EFI_SUCCESS;
    }
    case IP4_CONFIG_Q_GATEWAY:
      if (EFI_ERROR(WideTextToIp4(Data->GatewayAddressText, address)) ||
          (!IsZero4(address) && !IsUnicastIpv4(Ipv4HostOrder(address), 0))) {
        Popup(u"Invalid Gateway!");
        return EFI_INVALID_PARAMETER;
      }
      CopyBytes(shadow.GatewayAddress.Addr, address, 4);
      return EFI_SUCCESS;
    case IP4_CONFIG_Q_SAVE: {
      EFI_STATUS status = ApplyFormData(Data, Context);
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      return status;
    }
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

EFI_STATUS EFIAPI Ip4FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                  EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  (void)Type;
  (void)Value;
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromFormAccess(This);

  return ChangeBrowserCopy(&kFormVarstore, [&](UINT8* Block, BOOLEAN) {
    return OnFormQuestion(context, QuestionId, reinterpret_cast<IP4_CONFIG_FORM_DATA*>(Block), ActionRequest);
  });
}

// --- the text view ---------------------------------------------------------------

VOID SettingsToFormData(IP4_CONFIG_PORT_CONTEXT* Context, IP4_CONFIG_FORM_DATA* FormData) {
  // Fills the text view and the shadow side by side from the stored record. FormData should arrive
  // zeroed, because only the fields that apply to the record's mode are written.
  IP4_CONFIG_FORM_SHADOW& shadow = Context->FormShadow;
  NIC_IP4_SETTINGS* record = LoadValidNicSettings(Context->VariableName);
  // Without a record only the Configured flags are cleared; the other members of the shadow keep
  // their earlier values.
  if (record == nullptr) {
    FormData->Configured = 0;
    shadow.Configured = 0;
    return;
  }
  FormData->Configured = 1;
  shadow.Configured = 1;
  if (record->Origin.Get() == NIC_IP4_ORIGIN_DHCP) {
    FormData->DhcpEnabled = 1;
    shadow.DhcpEnabled = 1;
  } else {
    FormData->DhcpEnabled = 0;
    shadow.DhcpEnabled = 0;
    (void)Ip4ToText(record->IpConfig.StationAddress.Addr, FormData->StationAddressText);
    (void)Ip4ToText(record->IpConfig.SubnetMask.Addr, FormData->SubnetMaskText);
    shadow.StationAddress = record->IpConfig.StationAddress;
    shadow.SubnetMask = record->IpConfig.SubnetMask;
    // The gateway is the second entry's; a record without one shows none.
    ZeroBytes(&shadow.GatewayAddress, sizeof shadow.GatewayAddress);
    // Follows the layout ApplyFormData writes: entry 0 is the local subnet and entry 1 carries the
    // gateway. The count is tested first, so index 1 is read only when the entry exists.
    if (record->IpConfig.RouteTableSize.Get() >= 2) {
      const EFI_IP4_ROUTE_TABLE& second = NicRoutes(record)[1];
      (void)Ip4ToText(second.GatewayAddress.Addr, FormData->GatewayAddressText);
      shadow.GatewayAddress = second.GatewayAddress;
    }
  }
  // Freed last, because the second route is read through a reference into this allocation.
  PoolFree(record);
}

EFI_STATUS ApplyFormData(const IP4_CONFIG_FORM_DATA* FormData, IP4_CONFIG_PORT_CONTEXT* Context) {
  IP4_CONFIG_FORM_SHADOW& shadow = Context->FormShadow;
  ClearShadow(Context);
  shadow.Configured = FormData->Configured;
  shadow.DhcpEnabled = FormData->DhcpEnabled;
  // A text the browser held without its terminator is read only up to the
  // end of its field.
  CHAR16 text[IP4_CONFIG_TEXT_UNITS];
  const CHAR16* fields[3] = {FormData->StationAddressText, FormData->SubnetMaskText, FormData->GatewayAddressText};
  UINT8* outputs[3] = {shadow.StationAddress.Addr, shadow.SubnetMask.Addr, shadow.GatewayAddress.Addr};
  // A text that is not an address ("10.1", say) is refused rather than
  // taken as 0.0.0.0; an empty one stands for 0.0.0.0, which the checks
  // below judge (no gateway is allowed).
  static const CHAR16* const refusals[3] = {u"Invalid IP address!", u"Invalid Subnet Mask!", u"Invalid Gateway!"};
  const CHAR16* refusal = nullptr;
  for (UINTN i = 0; i < 3; ++i) {
    CopyBytes(text, fields[i], sizeof text);
    text[IP4_CONFIG_TEXT_UNITS - 1] = 0;
    if (EFI_ERROR(WideTextToIp4(text, outputs[i])) && text[0] != 0 && refusal == nullptr) refusal = refusals[i];
  }

  if (FormData->Configured == 0) {
    ClearShadow(Context);
    EFI_STATUS status = UpdateNicSettings(Context, nullptr, /* Reconfigure= */ TRUE);
    return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
  }

  auto* record = static_cast<NIC_IP4_SETTINGS*>(PoolAllocateZeroed(UINTN(NicSettingsSize(2))));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeRecord([&] { PoolFree(record); });
  EFI_IP4_ROUTE_TABLE* routes = NicRoutes(record);
  record->IpConfig.RouteTable = routes;

  if (FormData->DhcpEnabled == 1) {
    record->Origin.Set(NIC_IP4_ORIGIN_DHCP);
    record->IpConfig.RouteTableSize.Set(0);
    ZeroBytes(&shadow.StationAddress, sizeof shadow.StationAddress);
    ZeroBytes(&shadow.SubnetMask, sizeof shadow.SubnetMask);
    ZeroBytes(&shadow.GatewayAddress, sizeof shadow.GatewayAddress);
  } else {
    UINT32 station = Ipv4HostOrder(shadow.StationAddress.Addr);
    UINT32 mask = Ipv4HostOrder(shadow.SubnetMask.Addr);
    UINT32 gateway = Ipv4HostOrder(shadow.GatewayAddress.Addr);
    if (refusal != nullptr) {
      Popup(refusal);
      return EFI_INVALID_PARAMETER;
    }
    if (!IsUnicastIpv4(station, 0)) {
      Popup(u"Invalid IP address!");
      return EFI_INVALID_PARAMETER;
    }
    if (mask == 0) {
      Popup(u"Invalid Subnet Mask!");
      return EFI_INVALID_PARAMETER;
    }
    if (gateway != 0 && ((gateway ^ station) & mask) != 0) {
      Popup(u"Local IP and Gateway are not in the same subnet.");
      return EFI_INVALID_PARAMETER;
    }
    record->Origin.Set(NIC_IP4_ORIGIN_STATIC);
    record->IpConfig.StationAddress = shadow.StationAddress;
    record->IpConfig.SubnetMask = shadow.SubnetMask;
    record->IpConfig.RouteTableSize.Set(2);
    for (UINTN i = 0; i < 4; ++i)
      routes[0].SubnetAddress.Addr[i] = UINT8(shadow.StationAddress.Addr[i] & shadow.SubnetMask.Addr[i]);
    routes[0].SubnetMask = shadow.SubnetMask;
    routes[1].GatewayAddress = shadow.GatewayAddress;
  }
  record->Persistent = 1;
  record->Identity = Context->NicIdentity;
  return UpdateNicSettings(Context, record, /* Reconfigure= */ TRUE);
}
