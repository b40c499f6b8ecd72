// Every service starts out answering EFI_UNSUPPORTED; the subsystems then
// install what they provide. A driver that calls a service the platform does
// not give gets the answer a minimal firmware would give, not a crash, after
// the same entry rules as every other service (TPL ceiling, boot services
// ended). The TPL stubs stand only until the event system installs its own.
#include "platform/Platform.h"
#include "platform/core/ServiceCall.h"

namespace hosted {
namespace {

// Answers TPL_APPLICATION whatever level is asked for and remembers nothing, so a raise and
// restore pair passes through both stubs without effect.
EFI_TPL EFIAPI NoRaiseTpl(EFI_TPL) { return TPL_APPLICATION; }
VOID EFIAPI NoRestoreTpl(EFI_TPL) {}
// The pattern for the status-returning stubs below: a ServiceCall is built first with the
// service's name and the highest level it may be called from, and only then is EFI_UNSUPPORTED
// returned. Parameters stay unnamed because they are not read, and output pointers are not
// written, so a caller must look at the status before it uses a result.
EFI_STATUS EFIAPI NoAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  ServiceCall call("AllocatePages", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  ServiceCall call("FreePages", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// Neither the size nor the map key is written. A caller that grows its buffer on
// EFI_BUFFER_TOO_SMALL does not get that answer here, so it has no reason to retry.
EFI_STATUS EFIAPI NoGetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  ServiceCall call("GetMemoryMap", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// The caller's pointer keeps its old value, which is not a null pointer unless the caller made it
// one.
EFI_STATUS EFIAPI NoAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) {
  ServiceCall call("AllocatePool", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoFreePool(VOID*) {
  ServiceCall call("FreePool", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoCreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) {
  ServiceCall call("CreateEvent", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  ServiceCall call("SetTimer", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// Returns at once instead of waiting, and leaves the index of the signalled event unwritten. The
// ceiling is the top level, so being called at a raised level is not refused by the ceiling.
EFI_STATUS EFIAPI NoWaitForEvent(UINTN, EFI_EVENT*, UINTN*) {
  ServiceCall call("WaitForEvent", TPL_HIGH_LEVEL);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSignalEvent(EFI_EVENT) {
  ServiceCall call("SignalEvent", TPL_HIGH_LEVEL);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoCloseEvent(EFI_EVENT) {
  ServiceCall call("CloseEvent", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// This is neither success nor EFI_NOT_READY, so a polling loop that goes on only while the event
// is not ready comes to an end.
EFI_STATUS EFIAPI NoCheckEvent(EFI_EVENT) {
  ServiceCall call("CheckEvent", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// No handle is created: a caller that passes a null handle to get a new one still has null
// afterwards.
EFI_STATUS EFIAPI NoInstallProtocolInterface(EFI_HANDLE*, const EFI_GUID*, EFI_INTERFACE_TYPE, VOID*) {
  ServiceCall call("InstallProtocolInterface", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*, VOID*) {
  ServiceCall call("ReinstallProtocolInterface", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoUninstallProtocolInterface(EFI_HANDLE, const EFI_GUID*, VOID*) {
  ServiceCall call("UninstallProtocolInterface", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// EFI_UNSUPPORTED is also the usual answer for a handle that lacks the protocol, so callers of
// HandleProtocol and OpenProtocol see the stub as a protocol that is not there.
EFI_STATUS EFIAPI NoHandleProtocol(EFI_HANDLE, const EFI_GUID*, VOID**) {
  ServiceCall call("HandleProtocol", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoRegisterProtocolNotify(const EFI_GUID*, EFI_EVENT, VOID**) {
  ServiceCall call("RegisterProtocolNotify", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoLocateHandle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*) {
  ServiceCall call("LocateHandle", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoLocateDevicePath(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  ServiceCall call("LocateDevicePath", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoInstallConfigurationTable(const EFI_GUID*, VOID*) {
  ServiceCall call("InstallConfigurationTable", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// Loading and starting images have the lowest ceiling, TPL_APPLICATION. The entry rule is applied
// although no image is loaded, so a call from a notification is treated as it would be for a
// working service.
EFI_STATUS EFIAPI NoLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  ServiceCall call("LoadImage", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}
// The image's entry point does not run and no exit data is handed out, so there is nothing for the
// caller to free.
EFI_STATUS EFIAPI NoStartImage(EFI_HANDLE, UINTN*, CHAR16**) {
  ServiceCall call("StartImage", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}
// Control comes back to the caller with a status, unlike a successful Exit, which does not return
// to the image that calls it.
EFI_STATUS EFIAPI NoExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
  ServiceCall call("Exit", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoUnloadImage(EFI_HANDLE) {
  ServiceCall call("UnloadImage", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
// Boot services do not end here; after this answer a loader still has them.
EFI_STATUS EFIAPI NoExitBootServices(EFI_HANDLE, UINTN) {
  ServiceCall call("ExitBootServices", TPL_APPLICATION);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoGetNextMonotonicCount(UINT64*) {
  ServiceCall call("GetNextMonotonicCount", TPL_HIGH_LEVEL);
  return EFI_UNSUPPORTED;
}
// Returns without waiting and without moving the clock.
EFI_STATUS EFIAPI NoStall(UINTN) {
  ServiceCall call("Stall", TPL_HIGH_LEVEL);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  ServiceCall call("SetWatchdogTimer", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
// Connecting and disconnecting have the ceiling TPL_CALLBACK, one step lower than the TPL_NOTIFY
// of the protocol lookups around them.
EFI_STATUS EFIAPI NoConnectController(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  ServiceCall call("ConnectController", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoDisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  ServiceCall call("DisconnectController", TPL_CALLBACK);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoOpenProtocol(EFI_HANDLE, const EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32) {
  ServiceCall call("OpenProtocol", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoCloseProtocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
  ServiceCall call("CloseProtocol", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// No buffer is allocated and no count is set. The same holds for ProtocolsPerHandle and
// LocateHandleBuffer, whose callers normally have to free what they receive.
EFI_STATUS EFIAPI NoOpenProtocolInformation(EFI_HANDLE, const EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) {
  ServiceCall call("OpenProtocolInformation", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoProtocolsPerHandle(EFI_HANDLE, EFI_GUID***, UINTN*) {
  ServiceCall call("ProtocolsPerHandle", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, VOID*, UINTN*, EFI_HANDLE**) {
  ServiceCall call("LocateHandleBuffer", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoLocateProtocol(const EFI_GUID*, VOID*, VOID**) {
  ServiceCall call("LocateProtocol", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
// The argument list after the handle is not walked, so no protocol of the list is installed, not
// even the first ones.
EFI_STATUS EFIAPI NoInstallMultiple(EFI_HANDLE*, ...) {
  ServiceCall call("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoUninstallMultiple(EFI_HANDLE, ...) {
  ServiceCall call("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoCalculateCrc32(VOID*, UINTN, UINT32*) {
  ServiceCall call("CalculateCrc32", TPL_HIGH_LEVEL);
  return EFI_UNSUPPORTED;
}
// CopyMem and SetMem have no status to return. The destination stays as it was and the caller is
// not told, so both have to be replaced before code depends on them.
VOID EFIAPI NoCopyMem(VOID*, const VOID*, UINTN) {}
VOID EFIAPI NoSetMem(VOID*, UINTN, UINT8) {}
EFI_STATUS EFIAPI NoCreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
  ServiceCall call("CreateEventEx", TPL_NOTIFY);
  return EFI_UNSUPPORTED;
}

// From here on the stubs stand for runtime services and pass Kind::Runtime; those above use the
// default kind. Name, ceiling and kind match those in GetTimeService, so the entry check is the
// same before and after the real service is installed.
EFI_STATUS EFIAPI NoGetTime(EFI_TIME*, EFI_TIME_CAPABILITIES*) {
  ServiceCall call("GetTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetTime(EFI_TIME*) {
  ServiceCall call("SetTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  ServiceCall call("GetWakeupTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetWakeupTime(BOOLEAN, EFI_TIME*) {
  ServiceCall call("SetWakeupTime", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  ServiceCall call("SetVirtualAddressMap", TPL_HIGH_LEVEL, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
// The pointer is left as it is, so the caller still holds the old address.
EFI_STATUS EFIAPI NoConvertPointer(UINTN, VOID**) {
  ServiceCall call("ConvertPointer", TPL_HIGH_LEVEL, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
// The answer differs from EFI_NOT_FOUND: code that falls back to a default only when a variable is
// missing takes its error path instead.
EFI_STATUS EFIAPI NoGetVariable(const CHAR16*, const EFI_GUID*, UINT32*, UINTN*, VOID*) {
  ServiceCall call("GetVariable", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
// A walk over the variables normally ends with EFI_NOT_FOUND. Here it gets EFI_UNSUPPORTED on the
// first step, so the caller's loop has to stop on other errors too.
EFI_STATUS EFIAPI NoGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  ServiceCall call("GetNextVariableName", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoSetVariable(const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*) {
  ServiceCall call("SetVariable", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoGetNextHighMonotonicCount(UINT32*) {
  ServiceCall call("GetNextHighMonotonicCount", TPL_HIGH_LEVEL, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
// There is no status to return and no reset takes place: control goes back to the caller, which a
// working ResetSystem does not do.
VOID EFIAPI NoResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {}
EFI_STATUS EFIAPI NoUpdateCapsule(VOID**, UINTN, EFI_PHYSICAL_ADDRESS) {
  ServiceCall call("UpdateCapsule", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoQueryCapsuleCapabilities(VOID**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  ServiceCall call("QueryCapsuleCapabilities", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI NoQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  ServiceCall call("QueryVariableInfo", TPL_CALLBACK, ServiceCall::Kind::Runtime);
  return EFI_UNSUPPORTED;
}

}  // namespace

// Fills both tables by plain assignment, replacing whatever the slots held. It therefore has to
// run before the subsystems install their services, such as InstallTimeServices; run later, it
// would put the stubs back. A service added to a table needs a stub above and a line here to get
// the same answer.
void InstallUnsupportedServices(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rt) {
  bs.RaiseTPL = NoRaiseTpl;
  bs.RestoreTPL = NoRestoreTpl;
  bs.AllocatePages = NoAllocatePages;
  bs.FreePages = NoFreePages;
  bs.GetMemoryMap = NoGetMemoryMap;
  bs.AllocatePool = NoAllocatePool;
  bs.FreePool = NoFreePool;
  bs.CreateEvent = NoCreateEvent;
  bs.SetTimer = NoSetTimer;
  bs.WaitForEvent = NoWaitForEvent;
  bs.SignalEvent = NoSignalEvent;
  bs.CloseEvent = NoCloseEvent;
  bs.CheckEvent = NoCheckEvent;
  bs.InstallProtocolInterface = NoInstallProtocolInterface;
  bs.ReinstallProtocolInterface = NoReinstallProtocolInterface;
  bs.UninstallProtocolInterface = NoUninstallProtocolInterface;
  bs.HandleProtocol = NoHandleProtocol;
  // This slot is not a service, so it gets a null pointer instead of a stub.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = NoRegisterProtocolNotify;
  bs.LocateHandle = NoLocateHandle;
  bs.LocateDevicePath = NoLocateDevicePath;
  bs.InstallConfigurationTable = NoInstallConfigurationTable;
  bs.LoadImage = NoLoadImage;
  bs.StartImage = NoStartImage;
  bs.Exit = NoExit;
  bs.UnloadImage = NoUnloadImage;
  bs.ExitBootServices = NoExitBootServices;
  bs.GetNextMonotonicCount = NoGetNextMonotonicCount;
  bs.Stall = NoStall;
  bs.SetWatchdogTimer = NoSetWatchdogTimer;
  bs.ConnectController = NoConnectController;
  bs.DisconnectController = NoDisconnectController;
  bs.OpenProtocol = NoOpenProtocol;
  bs.CloseProtocol = NoCloseProtocol;
  bs.OpenProtocolInformation = NoOpenProtocolInformation;
  bs.ProtocolsPerHandle = NoProtocolsPerHandle;
  bs.LocateHandleBuffer = NoLocateHandleBuffer;
  bs.LocateProtocol = NoLocateProtocol;
  // The stub's name is shorter than the slot's, but the ServiceCall inside it carries the full
  // service name.
  bs.InstallMultipleProtocolInterfaces = NoInstallMultiple;
  bs.UninstallMultipleProtocolInterfaces = NoUninstallMultiple;
  bs.CalculateCrc32 = NoCalculateCrc32;
  bs.CopyMem = NoCopyMem;
  bs.SetMem = NoSetMem;
  bs.CreateEventEx = NoCreateEventEx;

  // InstallTimeServices replaces these first two; the wakeup services next to them are not part of
  // what it installs.
  rt.GetTime = NoGetTime;
  rt.SetTime = NoSetTime;
  rt.GetWakeupTime = NoGetWakeupTime;
  rt.SetWakeupTime = NoSetWakeupTime;
  rt.SetVirtualAddressMap = NoSetVirtualAddressMap;
  rt.ConvertPointer = NoConvertPointer;
  rt.GetVariable = NoGetVariable;
  rt.GetNextVariableName = NoGetNextVariableName;
  rt.SetVariable = NoSetVariable;
  rt.GetNextHighMonotonicCount = NoGetNextHighMonotonicCount;
  rt.ResetSystem = NoResetSystem;
  rt.UpdateCapsule = NoUpdateCapsule;
  rt.QueryCapsuleCapabilities = NoQueryCapsuleCapabilities;
  rt.QueryVariableInfo = NoQueryVariableInfo;
}

}  // namespace hosted
