// The form of one port: registration on a child handle of the controller,
// the VLAN list between the labels of form 1, and the configuration access
// whose Callback adds and removes VLANs through the port's interface.
#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"
#include "lib/devicepath/DevicePath.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/BlockVarstore.h"
#include "lib/hii/HiiPackages.h"
#include "lib/hii/IfrOpcodes.h"
#include "lib/net/MacAddress.h"
#include "lib/net/Vlan.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "vlanconfig/VlanConfigPort.h"

namespace {

// Publishes one port's form and answers the browser's calls on it. InstallVlanForm builds a child
// handle, an open and a package list, recording each in the port context, and RemoveVlanForm takes
// them down in reverse. The browser enters through FormAccess, from whose address the context is
// recovered. VlanFormCallback passes additions and removals to the port's VlanProtocol, then has
// RefreshVlanList rebuild the checkboxes together with VlanIds, the array a later removal indexes.
// A refresh needs the registered package list, so it can only follow a successful install.
constexpr UINTN kFormDataSize = sizeof(VLAN_FORM_DATA);
// Of the MAC text, at most this many characters go into the title.
constexpr UINTN kTitleMacCharacters = 64;
constexpr CHAR16 kTitleStart[] = u"VLAN Configuration (MAC:";

#pragma pack(push, 1)
// A vendor node is a 4-byte header followed directly by the 16-byte GUID. Packing keeps it at 20
// bytes, the length InstallVlanForm writes into the header.
struct FORM_CHILD_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
#pragma pack(pop)
static_assert(sizeof(FORM_CHILD_NODE) == 20);

// Located on first use when the library's constructor found none.
EFI_HII_CONFIG_ROUTING_PROTOCOL* gRouting = nullptr;

// Only a found protocol is cached, so a failed lookup is tried again on the next call. Callers
// must handle null.
EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing() {
  if (gRouting == nullptr) gRouting = LibHiiConfigRouting;
  if (gRouting == nullptr) {
    VOID* interface = nullptr;
    if (!EFI_ERROR(LibBootServices->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr, &interface)))
      gRouting = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(interface);
  }
  return gRouting;
}

// The form's values are not kept: a browser copy that cannot be fetched
// reads as VLAN 0, priority 0 and no marks.
constexpr HII_BLOCK_VARSTORE kVarstore = {&VLAN_CONFIG_FORMSET_GUID, VLAN_CONFIG_STORAGE_NAME, kFormDataSize,
                                          /* FetchMayFail= */ TRUE, /* WriteBack= */ TRUE};

// The label number is written low byte first: 0x0001 becomes 01 00. A null result means the opcode
// was not appended.
UINT8* AppendLabel(IFR_OPCODE_BUFFER* Buffer, UINT16 Number) {
  IFR_LABEL_OPCODE label{};
  label.ExtendOpCode = IFR_EXTENSION_LABEL;
  label.Number[0] = UINT8(Number);
  label.Number[1] = UINT8(Number >> 8);
  return AppendGuidOpcode(Buffer, &IFR_EXTENSION_GUID, &label, sizeof label);
}

// TRUE extends the connect to child handles. The status is dropped, so a handle that no driver
// takes does not change what the callback answers.
VOID ConnectRecursively(EFI_HANDLE Handle) { (void)LibBootServices->ConnectController(Handle, nullptr, nullptr, TRUE); }

}  // namespace

// The null pointers matter: RemoveVlanForm tells from them which parts of a form were installed,
// so a fresh copy can be passed to it at any point.
constinit const VLAN_CONFIG_PORT_CONTEXT VlanConfigPortTemplate = {
    .Signature = VLAN_CONFIG_PORT_SIGNATURE,
    .FormAccess = {VlanFormExtractConfig, VlanFormRouteConfig, VlanFormCallback},
    .PackageListHandle = nullptr,
    .FormChildHandle = nullptr,
    .FormChildDevicePath = nullptr,
    .Controller = nullptr,
    .DriverBindingHandle = nullptr,
    .ControllerPath = nullptr,
    .VlanProtocol = nullptr,
    .MacText = nullptr,
    .VlanCount = 0,
    .VlanIds = {},
};

EFI_STATUS InstallVlanForm(VLAN_CONFIG_PORT_CONTEXT* Context) {
  FORM_CHILD_NODE node{};
  node.Header.Type = HARDWARE_DEVICE_PATH;
  node.Header.SubType = HW_VENDOR_DP;
  SetNodeLength(&node.Header, sizeof node);
  node.Guid = VLAN_CONFIG_FORMSET_GUID;
  // The child's path is the controller's path plus the vendor node. It is a separate allocation
  // which the context owns.
  Context->FormChildDevicePath = AppendNode(Context->ControllerPath, &node.Header);
  if (Context->FormChildDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  // A null handle asks the firmware to create a new one, which then carries both interfaces.
  EFI_HANDLE child = nullptr;
  EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &child, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->FormChildDevicePath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
      &Context->FormAccess, nullptr);
  if (EFI_ERROR(status)) return status;
  // Recorded only after success, so a non-null FormChildHandle means that the path and FormAccess
  // are both installed on it.
  Context->FormChildHandle = child;

  VOID* interface = nullptr;
  // Records the form child as a child of the controller. RemoveVlanForm must close with the same
  // agent and the same child handle, or this open stays behind.
  status = LibBootServices->OpenProtocol(Context->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID, &interface,
                                         Context->DriverBindingHandle, Context->FormChildHandle,
                                         EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(status)) return status;

  Context->PackageListHandle = RegisterPackageList(&VLAN_CONFIG_FORMSET_GUID, Context->FormChildHandle,
                                                   VlanConfigFormStrings, VlanConfigFormForms,
                                                   static_cast<const VOID*>(nullptr));
  if (Context->PackageListHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  status = MacTextOfHandle(Context->Controller, Context->DriverBindingHandle, &Context->MacText);
  if (EFI_ERROR(status)) {
    // RemoveVlanForm frees MacText, so nothing the failed call may have left there must remain.
    Context->MacText = nullptr;
    return status;
  }
  // The size of kTitleStart already counts its terminator: 25 + 64 + 1 = 90 characters, which
  // holds 24 of text, 64 of MAC, the closing parenthesis and the terminating null.
  CHAR16 title[sizeof kTitleStart / sizeof(CHAR16) + kTitleMacCharacters + 1];
  WideStrCopy(title, kTitleStart);
  WideStrAppendN(title, Context->MacText, kTitleMacCharacters);
  WideStrAppend(title, u")");
  (void)StorePackageString(Context->PackageListHandle, VLAN_STR_FORMSET_HELP, title, nullptr);
  (void)StorePackageString(Context->PackageListHandle, VLAN_STR_FORM_HELP, title, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveVlanForm(VLAN_CONFIG_PORT_CONTEXT* Context) {
  PoolFree(Context->MacText);
  Context->MacText = nullptr;
  // The package list was registered on the child handle, so it goes before that handle loses its
  // interfaces.
  if (Context->PackageListHandle != nullptr) {
    UnregisterPackageList(Context->PackageListHandle);
    Context->PackageListHandle = nullptr;
  }
  // The close is attempted even if installation stopped before the open, so its status is ignored.
  // If the uninstall below is refused, a later call finds the package list already cleared and
  // starts again here.
  if (Context->FormChildHandle != nullptr) {
    (void)LibBootServices->CloseProtocol(Context->Controller, &EFI_VLAN_CONFIG_PROTOCOL_GUID,
                                         Context->DriverBindingHandle, Context->FormChildHandle);
    EFI_STATUS status = LibBootServices->UninstallMultipleProtocolInterfaces(
        Context->FormChildHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Context->FormChildDevicePath,
        &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Context->FormAccess, nullptr);
    // The path is still in use while the handle carries it.
    if (EFI_ERROR(status)) return status;
    Context->FormChildHandle = nullptr;
  }
  // Also reached when the path was built but the child could not be installed. Then the handle is
  // null and only the path is left to free.
  PoolFree(Context->FormChildDevicePath);
  Context->FormChildDevicePath = nullptr;
  Context->VlanCount = 0;
  return EFI_SUCCESS;
}

// Builds the new list completely before touching the form. Any early return leaves the old
// checkboxes and the old VlanIds in place, still matching each other, and the guards release
// whatever had been allocated.
VOID RefreshVlanList(VLAN_CONFIG_PORT_CONTEXT* Context) {
  UINT16 found = 0;
  EFI_VLAN_FIND_DATA* entries = nullptr;
  (void)Context->VlanProtocol->Find(Context->VlanProtocol, nullptr, &found, &entries);
  ScopeGuard freeEntries([&] { PoolFree(entries); });
  // Find's status is not looked at; a null array counts as no VLANs. The update still runs then,
  // with no checkboxes behind the start label, and so empties the list.
  UINTN count = entries == nullptr ? 0 : found;
  // ids, VlanIds and RemoveMarks each have MAX_LISTED_VLANS elements. With 130 VLANs, the first
  // 100 are listed.
  if (count > MAX_LISTED_VLANS) count = MAX_LISTED_VLANS;

  IFR_OPCODE_BUFFER* start = OpcodeBufferCreate();
  ScopeGuard freeStart([&] { OpcodeBufferFree(start); });
  IFR_OPCODE_BUFFER* end = OpcodeBufferCreate();
  ScopeGuard freeEnd([&] { OpcodeBufferFree(end); });
  // Tested only after both guards exist, so if one buffer could not be created the other is still
  // freed.
  if (start == nullptr || end == nullptr) return;
  if (AppendLabel(start, VLAN_LIST_START_LABEL) == nullptr || AppendLabel(end, VLAN_LIST_END_LABEL) == nullptr)
    return;

  // The ids are committed only with the form, so that what is marked on the
  // screen and what Remove takes away never part.
  UINT16 ids[MAX_LISTED_VLANS];
  for (UINTN i = 0; i < count; ++i) {
    CHAR16 prompt[48];
    (void)FormatWide(prompt, sizeof prompt, u"  VLAN ID:%4d, Priority:%d", UINT32(entries[i].VlanId),
                     UINT32(entries[i].Priority));
    // The 0 passed in asks for a new string id, since prompts have no fixed one. A 0 coming back
    // is a failure.
    EFI_STRING_ID id = StorePackageString(Context->PackageListHandle, 0, prompt, nullptr);
    if (id == 0) return;
    // Question id and storage offset both advance with i. Entry 2 gets question 5 and offset 5;
    // the last possible entry, 99, gets question 0x66 and offset 102, well below VLAN_Q_ADD and
    // just before Padding.
    if (AppendCheckboxOpcode(start, EFI_QUESTION_ID(VLAN_Q_FIRST_MARK + i), VLAN_CONFIG_VARSTORE_ID,
                             UINT16(__builtin_offsetof(VLAN_FORM_DATA, RemoveMarks) + i), id,
                             VLAN_STR_REMOVE_MARK_HELP, 0, 0, nullptr) == nullptr)
      return;
    ids[i] = entries[i].VlanId;
  }
  if (EFI_ERROR(UpdateFormBetweenLabels(Context->PackageListHandle, &VLAN_CONFIG_FORMSET_GUID,
                                        VLAN_CONFIG_LIST_FORM, start, end)))
    return;
  CopyBytes(Context->VlanIds, ids, count * sizeof ids[0]);
  Context->VlanCount = UINT16(count);
}

EFI_STATUS EFIAPI VlanFormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                        const CHAR16** Progress, EFI_STRING* Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // A null Request names no storage, so it skips this test and is passed on as it is. Progress
  // already points at the start of the request, which is what a refusal reports.
  if (Request != nullptr && !BlockVarstoreMatches(&kVarstore, Request)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  VLAN_CONFIG_PORT_CONTEXT* context = PortContextFromFormAccess(This);
  // Nothing is kept here: the form always starts from VLAN 0, priority 0
  // and no marks.
  const UINT8 block[kFormDataSize] = {};
  // All ports share one storage name and GUID, so the child handle is what ties the answer to this
  // port.
  return ExtractBlockConfig(routing, &kVarstore, context->FormChildHandle, Request, block, Progress, Results);
}

// Checks the configuration against the storage layout and keeps none of it. Submitting the form
// therefore changes no VLAN; that happens only in VlanFormCallback.
EFI_STATUS EFIAPI VlanFormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                      const CHAR16** Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  return AcceptBlockConfig(&kVarstore, Configuration, Progress);
}

EFI_STATUS EFIAPI VlanFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                   EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                   EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  (void)Type;
  (void)Value;
  // Answered before the pointer checks, so opening and closing succeed even with a null
  // ActionRequest.
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  VLAN_CONFIG_PORT_CONTEXT* context = PortContextFromFormAccess(This);
  // When the values cannot be fetched, Block reads as zeros. Remove then finds no marks and takes
  // nothing away, while Add has to test Fetched, because zeros would pass for VLAN 0.
  return ChangeBrowserCopy(&kVarstore, [&](UINT8* Block, BOOLEAN Fetched) {
    auto* data = reinterpret_cast<VLAN_FORM_DATA*>(Block);
    // Every refresh may put other VLANs at the listed positions: marks made
    // on the list before it are dropped, not carried over to other VLANs.
    if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == VLAN_Q_ADD) {
      // Without the browser's values there is no VLAN the user asked for.
      if (Fetched) {
        (void)context->VlanProtocol->Set(context->VlanProtocol, data->VlanId, data->Priority);
        // Must follow Set, so that the new VLAN is in the list.
        RefreshVlanList(context);
        // Needs the id the user typed, so it comes before VlanId is cleared below. If no handle is
        // found for that VLAN, the port itself is connected instead.
        EFI_HANDLE device = FindVlanHandle(context->Controller, data->VlanId);
        ConnectRecursively(device != nullptr ? device : context->Controller);
      }
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      data->VlanId = 0;
      data->Priority = 0;
      ZeroBytes(data->RemoveMarks, sizeof data->RemoveMarks);
    } else if (Action == EFI_BROWSER_ACTION_CHANGED && QuestionId == VLAN_Q_REMOVE) {
      // Must run before the refresh, which replaces VlanIds. With 5, 100 and 4094 listed and marks
      // 0 and 2 set, it removes 5 and 4094; after the refresh 100 is entry 0. A VLAN whose removal
      // is refused is still reported by Find and stays listed.
      for (UINTN i = 0; i < context->VlanCount; ++i)
        if (data->RemoveMarks[i] != 0) (void)context->VlanProtocol->Remove(context->VlanProtocol, context->VlanIds[i]);
      RefreshVlanList(context);
      // VlanCount is read after the refresh. The port is reconnected only once no VLAN is listed.
      if (context->VlanCount == 0) ConnectRecursively(context->Controller);
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      ZeroBytes(data->RemoveMarks, sizeof data->RemoveMarks);
    } else if (Action == EFI_BROWSER_ACTION_CHANGING && QuestionId == VLAN_Q_ENTER) {
      // Entering the menu rebuilds the list, so VLANs changed by other means since the last visit
      // show up.
      RefreshVlanList(context);
      ZeroBytes(data->RemoveMarks, sizeof data->RemoveMarks);
    }
    // Questions without a branch above, such as the priority field, also succeed and leave the
    // values alone.
    return EFI_SUCCESS;
  });
}
