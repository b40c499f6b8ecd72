// EFI_IP4_CONFIG_PROTOCOL of one port: a valid static record is reported at
// once; a DHCP record, or none, runs DHCP4 on a child of the port's DHCP4
// service and stores the lease as the port's record.
#include "ip4config/Ip4ConfigPort.h"
#include "ip4config/NicIp4Variable.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/DeferredCall.h"
#include "lib/net/ServiceChild.h"
#include "uefi/protocol/ServiceBinding.h"

constinit const IP4_CONFIG_PORT_CONTEXT Ip4ConfigPortTemplate = {
    .Signature = IP4_CONFIG_PORT_SIGNATURE,
    .Controller = nullptr,
    .DriverBindingHandle = nullptr,
    .ControllerPath = nullptr,
    .Ip4Interface = {},
    .FormAccess = {},
    .FormChildHandle = nullptr,
    .FormChildDevicePath = nullptr,
    .PackageListHandle = nullptr,
    .FormShadow = {},
    .Phase = CONFIG_STOPPED,
    .MnpProtocol = nullptr,
    .MnpChild = nullptr,
    .DoneEvent = nullptr,
    .ReconfigEvent = nullptr,
    .Outcome = EFI_NOT_READY,
    .NicIdentity = {},
    .VariableName = nullptr,
    .CurrentSettings = nullptr,
    .DhcpProtocol = nullptr,
    .DhcpChild = nullptr,
    .DhcpDoneEvent = nullptr,
    .MediaTimer = nullptr,
    .LinkUp = 1,
    .SkipNextStart = 0,
};

namespace {

// One second in the timer's 100-ns units.
constexpr UINT64 kMediaPollPeriod = 10'000'000;

// Option 55 asking for the subnet mask (1) and the router (3).
constexpr UINT8 kRequestedOptions[] = {55, 2, 1, 3};

BOOLEAN IsZeroAddress(const EFI_IPv4_ADDRESS& Address) {
  return Address.Addr[0] == 0 && Address.Addr[1] == 0 && Address.Addr[2] == 0 && Address.Addr[3] == 0;
}

EFI_IPv4_ADDRESS MaskedAddress(const EFI_IPv4_ADDRESS& Address, const EFI_IPv4_ADDRESS& Mask) {
  EFI_IPv4_ADDRESS result{};
  for (UINTN i = 0; i < 4; ++i) result.Addr[i] = UINT8(Address.Addr[i] & Mask.Addr[i]);
  return result;
}

BOOLEAN BelongsToPort(const IP4_CONFIG_PORT_CONTEXT* Context, const NIC_IP4_SETTINGS* Settings) {
  const NIC_HW_IDENTITY& mine = Context->NicIdentity;
  const NIC_HW_IDENTITY& theirs = Settings->Identity;
  if (theirs.InterfaceType.Get() != mine.InterfaceType.Get()) return FALSE;
  if (theirs.AddressLength != mine.AddressLength) return FALSE;
  if (theirs.AddressLength > sizeof(theirs.MacAddress)) return FALSE;
  return CompareBytes(theirs.MacAddress.Addr, mine.MacAddress.Addr, theirs.AddressLength) == 0 ? TRUE : FALSE;
}

// The DHCP4 child of an acquisition, configured and started; every failure
// is undone by the caller's ResetPortConfig.
EFI_STATUS StartAcquisition(IP4_CONFIG_PORT_CONTEXT* Context) {
  EFI_STATUS status = MakeServiceChild(Context->Controller, Context->DriverBindingHandle,
                                       &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID, &Context->DhcpChild);
  if (EFI_ERROR(status)) return status;

  VOID* interface = nullptr;
  status = LibBootServices->OpenProtocol(Context->DhcpChild, &EFI_DHCP4_PROTOCOL_GUID, &interface,
                                         Context->DriverBindingHandle, Context->Controller,
                                         EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  Context->DhcpProtocol = static_cast<EFI_DHCP4_PROTOCOL*>(interface);

  EFI_DHCP4_MODE_DATA mode{};
  status = Context->DhcpProtocol->GetModeData(Context->DhcpProtocol, &mode);
  if (EFI_ERROR(status)) return status;
  if (mode.State == Dhcp4Bound) {
    OnDhcpComplete(nullptr, Context);
    return EFI_SUCCESS;
  }

  // The child's own tries, time-outs, callback and client address stay as
  // they are; only the requested options are this driver's. Configure keeps
  // its own copy of the option.
  UINT8 option[sizeof kRequestedOptions];
  CopyBytes(option, kRequestedOptions, sizeof option);
  EFI_DHCP4_PACKET_OPTION* options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION*>(option)};
  EFI_DHCP4_CONFIG_DATA config = mode.ConfigData;
  config.OptionCount = 1;
  config.OptionList = options;
  status = Context->DhcpProtocol->Configure(Context->DhcpProtocol, &config);
  if (EFI_ERROR(status)) return status;

  status = LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDhcpComplete, Context,
                                        &Context->DhcpDoneEvent);
  if (EFI_ERROR(status)) return status;

  // Set before the DHCP4 Start: a completion signalled from inside it
  // (a service that finishes at once) must find the acquisition running.
  Context->Phase = CONFIG_ACQUIRING;
  Context->Outcome = EFI_NOT_READY;
  status = Context->DhcpProtocol->Start(Context->DhcpProtocol, Context->DhcpDoneEvent);
  if (EFI_ERROR(status)) return status;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI Ip4ConfigStart(EFI_IP4_CONFIG_PROTOCOL* This, EFI_EVENT DoneEvent, EFI_EVENT ReconfigEvent) {
  if (This == nullptr || DoneEvent == nullptr || ReconfigEvent == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromIp4Interface(This);

  EFI_TPL old = LibBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS result = EFI_SUCCESS;
  if (context->Phase != CONFIG_STOPPED) {
    result = EFI_ALREADY_STARTED;
  } else {
    context->DoneEvent = DoneEvent;
    context->ReconfigEvent = ReconfigEvent;
    // A record left from an earlier Start that was not stopped through a
    // state change would otherwise be lost here.
    PoolFree(context->CurrentSettings);
    context->CurrentSettings = LoadValidNicSettings(context->VariableName);
    if (context->CurrentSettings == nullptr && context->SkipNextStart) {
      // The record was just deleted: the consumer is told to come back
      // without a configuration once, instead of starting DHCP at once.
      context->SkipNextStart = 0;
    } else if (context->CurrentSettings != nullptr &&
               context->CurrentSettings->Origin.Get() == NIC_IP4_ORIGIN_STATIC) {
      context->Phase = CONFIG_FINISHED;
      context->Outcome = EFI_SUCCESS;
      (void)LibBootServices->SignalEvent(DoneEvent);
    } else {
      result = StartAcquisition(context);
      if (EFI_ERROR(result)) ResetPortConfig(context);
    }
  }
  LibBootServices->RestoreTPL(old);
  (void)DispatchDeferredCalls();
  return result;
}

EFI_STATUS EFIAPI Ip4ConfigStop(EFI_IP4_CONFIG_PROTOCOL* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromIp4Interface(This);
  EFI_TPL old = LibBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS result = EFI_SUCCESS;
  if (context->Phase == CONFIG_STOPPED) {
    result = EFI_NOT_STARTED;
  } else {
    ResetPortConfig(context);
  }
  LibBootServices->RestoreTPL(old);
  return result;
}

EFI_STATUS EFIAPI Ip4ConfigGetData(EFI_IP4_CONFIG_PROTOCOL* This, UINTN* IpConfigDataSize,
                                   EFI_IP4_IPCONFIG_DATA* IpConfigData) {
  if (This == nullptr || IpConfigDataSize == nullptr) return EFI_INVALID_PARAMETER;
  IP4_CONFIG_PORT_CONTEXT* context = PortContextFromIp4Interface(This);
  EFI_TPL old = LibBootServices->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS result;
  if (context->Phase == CONFIG_STOPPED) {
    result = EFI_NOT_STARTED;
  } else if (context->Phase == CONFIG_ACQUIRING) {
    result = EFI_NOT_READY;
  } else if (context->Outcome != EFI_SUCCESS) {
    result = context->Outcome;
  } else if (context->CurrentSettings == nullptr) {
    // A finished configuration always holds its settings; should it not,
    // there is nothing to report rather than a null to read.
    result = EFI_NOT_READY;
  } else {
    const NIC_IP4_SETTINGS* settings = context->CurrentSettings;
    UINT32 routes = settings->IpConfig.RouteTableSize.Get();
    UINTN length = sizeof(EFI_IP4_IPCONFIG_DATA) + UINTN(routes) * sizeof(EFI_IP4_ROUTE_TABLE);
    if (*IpConfigDataSize >= length && IpConfigData != nullptr) {
      CopyBytes(IpConfigData, &settings->IpConfig, length);
      // The caller's copy points at its own entries, never into the record.
      IpConfigData->RouteTable =
          routes == 0 ? nullptr
                      : reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(reinterpret_cast<UINT8*>(IpConfigData) +
                                                               sizeof(EFI_IP4_IPCONFIG_DATA));
      result = EFI_SUCCESS;
    } else {
      result = EFI_BUFFER_TOO_SMALL;
    }
    *IpConfigDataSize = length;
  }
  LibBootServices->RestoreTPL(old);
  return result;
}

VOID EFIAPI OnDhcpComplete(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  auto* context = static_cast<IP4_CONFIG_PORT_CONTEXT*>(Context);
  context->Phase = CONFIG_FINISHED;
  context->Outcome = EFI_TIMEOUT;

  EFI_DHCP4_MODE_DATA mode{};
  EFI_STATUS status = context->DhcpProtocol == nullptr
                          ? EFI_NOT_STARTED
                          : context->DhcpProtocol->GetModeData(context->DhcpProtocol, &mode);
  if (!EFI_ERROR(status) && mode.State == Dhcp4Bound) {
    UINT8 keep = context->CurrentSettings == nullptr ? 0 : context->CurrentSettings->Persistent;
    PoolFree(context->CurrentSettings);
    context->CurrentSettings = static_cast<NIC_IP4_SETTINGS*>(PoolAllocateZeroed(UINTN(NicSettingsSize(2))));
    if (context->CurrentSettings == nullptr) {
      context->Outcome = EFI_OUT_OF_RESOURCES;
    } else {
      NIC_IP4_SETTINGS* lease = context->CurrentSettings;
      lease->Identity = context->NicIdentity;
      lease->Origin.Set(NIC_IP4_ORIGIN_DHCP);
      lease->Persistent = keep;
      lease->IpConfig.StationAddress = mode.ClientAddress;
      lease->IpConfig.SubnetMask = mode.SubnetMask;
      EFI_IP4_ROUTE_TABLE* routes = NicRoutes(lease);
      routes[0].SubnetAddress = MaskedAddress(mode.ClientAddress, mode.SubnetMask);
      routes[0].SubnetMask = mode.SubnetMask;
      UINT32 count = 1;
      if (!IsZeroAddress(mode.RouterAddress)) {
        routes[1].GatewayAddress = mode.RouterAddress;
        count = 2;
      }
      lease->IpConfig.RouteTableSize.Set(count);
      // Stored at the length of its own routes; the unused second entry
      // of a lease without router stays zero and is never read.
      SetNicRouteTable(lease);
      context->Outcome = EFI_SUCCESS;
      // The lease is in force even when it cannot be stored.
      (void)UpdateNicSettings(context, lease, /* Reconfigure= */ FALSE);
    }
  }
  if (context->DoneEvent != nullptr) (void)LibBootServices->SignalEvent(context->DoneEvent);
  ReleaseDhcpChild(context);
  (void)DispatchDeferredCalls();
}

EFI_STATUS UpdateNicSettings(IP4_CONFIG_PORT_CONTEXT* Context, const NIC_IP4_SETTINGS* Settings,
                             BOOLEAN Reconfigure) {
  if (Context == nullptr) return EFI_INVALID_PARAMETER;
  if (Settings != nullptr && (!CheckNicSettings(Settings) || !BelongsToPort(Context, Settings)))
    return EFI_INVALID_PARAMETER;
  if (Context->Phase == CONFIG_ACQUIRING) return EFI_ALREADY_STARTED;

  EFI_STATUS result = WriteNicSettings(Context->VariableName, Settings);
  if (EFI_ERROR(result)) return result;

  if (Reconfigure && Context->ReconfigEvent != nullptr) {
    if (Settings == nullptr) Context->SkipNextStart = 1;
    result = LibBootServices->SignalEvent(Context->ReconfigEvent);
    (void)DispatchDeferredCalls();
  }
  if (Settings == nullptr || Context->MediaTimer == nullptr) return result;
  if (Settings->Origin.Get() == NIC_IP4_ORIGIN_DHCP) {
    (void)LibBootServices->SetTimer(Context->MediaTimer, TimerPeriodic, kMediaPollPeriod);
  } else {
    (void)LibBootServices->SetTimer(Context->MediaTimer, TimerCancel, 0);
  }
  return result;
}

VOID EFIAPI OnMediaPoll(EFI_EVENT Event, VOID* Context) {
  (void)Event;
  auto* context = static_cast<IP4_CONFIG_PORT_CONTEXT*>(Context);
  if (context->MnpProtocol == nullptr) return;
  UINT8 wasUp = context->LinkUp;
  EFI_SIMPLE_NETWORK_MODE mode{};
  EFI_STATUS status = context->MnpProtocol->GetModeData(context->MnpProtocol, nullptr, &mode);
  if (EFI_ERROR(status) && status != EFI_NOT_STARTED) return;
  context->LinkUp = mode.MediaPresent ? 1 : 0;
  if (!wasUp && context->LinkUp && context->ReconfigEvent != nullptr) {
    (void)LibBootServices->SignalEvent(context->ReconfigEvent);
    (void)DispatchDeferredCalls();
  }
}

VOID ReleaseDhcpChild(IP4_CONFIG_PORT_CONTEXT* Context) {
  if (Context->DhcpProtocol != nullptr) {
    (void)Context->DhcpProtocol->Stop(Context->DhcpProtocol);
    (void)LibBootServices->CloseProtocol(Context->DhcpChild, &EFI_DHCP4_PROTOCOL_GUID, Context->DriverBindingHandle,
                                         Context->Controller);
    Context->DhcpProtocol = nullptr;
  }
  if (Context->DhcpChild != nullptr) {
    (void)DropServiceChild(Context->Controller, Context->DriverBindingHandle, &EFI_DHCP4_SERVICE_BINDING_PROTOCOL_GUID,
                           Context->DhcpChild);
    Context->DhcpChild = nullptr;
  }
  if (Context->DhcpDoneEvent != nullptr) {
    // May be the event whose notification is running.
    (void)LibBootServices->CloseEvent(Context->DhcpDoneEvent);
    Context->DhcpDoneEvent = nullptr;
  }
}

VOID ResetPortConfig(IP4_CONFIG_PORT_CONTEXT* Context) {
  PoolFree(Context->CurrentSettings);
  Context->CurrentSettings = nullptr;
  Context->Phase = CONFIG_STOPPED;
  Context->DoneEvent = nullptr;
  Context->ReconfigEvent = nullptr;
  ReleaseDhcpChild(Context);
}
