// The iSCSI configuration form: its registration on a handle of its own,
// the list of claimed ports, and the configuration access through which the
// browser reads the storage and reports each change.
#include "iscsi/IscsiForm.h"

#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiDriver.h"
#include "iscsi/IscsiInitiatorName.h"
#include "iscsi/IscsiNameCheck.h"
#include "iscsi/IscsiNicList.h"
#include "lib/base/Format.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/ScopeGuard.h"
#include "lib/base/String.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/BlockVarstore.h"
#include "lib/hii/HiiPackages.h"
#include "lib/hii/IfrOpcodes.h"
#include "lib/net/Ipv4.h"
#include "lib/net/MacAddress.h"
#include "lib/ui/Popup.h"
#include "uefi/DevicePath.h"

namespace {

// This is the size of the packed storage, which the header asserts to be 1674 bytes. The pool
// copy, the wipe before freeing and the varstore description all use it, so they follow the struct
// together.
constexpr UINTN kFormDataSize = sizeof(ISCSI_CONFIG_IFR_NVDATA);
// "Port %s" and its help are formatted into buffers of this many bytes.
constexpr UINTN kPortStringBytes = 256;

#pragma pack(push, 1)
// The path is packed because device path nodes follow each other without padding: a 20-byte vendor
// node (4-byte header, 16-byte GUID) and the 4-byte end node make the 24 bytes asserted below.
struct FORM_DEVICE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FORM_DEVICE_PATH) == 24);

// The form handle is no real device, so a vendor node carrying the form set's GUID identifies it.
// Lengths are stored low byte first, hence {20, 0} for the vendor node and {4, 0} for the end
// node.
constinit FORM_DEVICE_PATH gFormPath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, ISCSI_FORMSET_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}},
};

// Null means that no form set is installed. InstallConfigForm sets it only after every step has
// succeeded, and RemoveConfigForm clears it before taking anything down, so a non-null value
// implies a registered package list.
constinit ISCSI_FORM_STATE* gFormState = nullptr;
// The head links to itself, which is the empty list. Nodes are owned by this list, from the end of
// AddPort until UpdatePortFormList unlinks and frees them.
constinit LIST_LINK gPortList = {&gPortList, &gPortList};
// Kept equal to the length of gPortList. IscsiFormCallback uses it to bound the goto question ids,
// so it has to change together with every insert and removal.
constinit UINTN gPortCount = 0;
// The list of seen ports is reconciled once per driver load, at the first
// extraction, when every port present has had its chance to start.
constinit BOOLEAN gNicListSynced = FALSE;

// The message is the only line shown; the typed null pointer after it ends the argument list. The
// key pressed is received because ShowPopup wants somewhere to put it, and is then dropped.
VOID Popup(const CHAR16* Message) {
  EFI_INPUT_KEY key{};
  ShowPopup(ISCSI_FORM_POPUP_ATTRIBUTE, &key, Message, static_cast<const CHAR16*>(nullptr));
}

// Steps back from the embedded Access member to the state that contains it. The pointer is
// compared with gFormState before Signature is read, so an unknown or outdated interface pointer
// is turned down without reading the memory it points to.
ISCSI_FORM_STATE* StateFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL* Access) {
  if (Access == nullptr) return nullptr;
  auto* state = reinterpret_cast<ISCSI_FORM_STATE*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(Access)) -
                                                    __builtin_offsetof(ISCSI_FORM_STATE, Access));
  return state == gFormState && state->Signature == ISCSI_FORM_STATE_SIGNATURE ? state : nullptr;
}

// A Callback needs the browser's copy, and hands it back only when the
// change was taken.
constexpr HII_BLOCK_VARSTORE kVarstore = {&ISCSI_FORMSET_GUID, ISCSI_CONFIG_VARSTORE_NAME, kFormDataSize,
                                          /* FetchMayFail= */ FALSE, /* WriteBack= */ TRUE};

// A unicast host address under its class's own mask.
BOOLEAN IsHostAddress(const EFI_IPv4_ADDRESS& Address) { return IsUnicastIpv4(Ipv4HostOrder(Address.Addr), 0); }

// The browser's copy may hold a text without its terminator: every text is
// cut at the end of its field before it is read.
VOID TerminateTexts(ISCSI_CONFIG_IFR_NVDATA* Data) {
  Data->InitiatorNameText[ISCSI_NAME_MAX_SIZE - 1] = 0;
  Data->LocalAddressText[ISCSI_FORM_IP4_UNITS - 1] = 0;
  Data->LocalNetmaskText[ISCSI_FORM_IP4_UNITS - 1] = 0;
  Data->LocalGatewayText[ISCSI_FORM_IP4_UNITS - 1] = 0;
  Data->TargetIqnText[ISCSI_NAME_MAX_SIZE - 1] = 0;
  Data->TargetIpAddressText[ISCSI_FORM_IP4_UNITS - 1] = 0;
  Data->BootLunText[ISCSI_FORM_LUN_UNITS - 1] = 0;
  Data->InitiatorChapNameText[ISCSI_CHAP_NAME_SIZE - 1] = 0;
  Data->InitiatorChapSecretText[ISCSI_CHAP_SECRET_SIZE - 1] = 0;
  Data->TargetChapNameText[ISCSI_CHAP_NAME_SIZE - 1] = 0;
  Data->TargetChapSecretText[ISCSI_CHAP_SECRET_SIZE - 1] = 0;
  Data->SessionIsidText[ISCSI_FORM_ISID_UNITS - 1] = 0;
}

// Secrets typed into the form live on in the port's node only: the copy
// the browser keeps (and routes to whoever asks) never holds one.
VOID ClearSecretTexts(ISCSI_CONFIG_IFR_NVDATA* Data) {
  ZeroBytes(Data->InitiatorChapSecretText, sizeof Data->InitiatorChapSecretText);
  ZeroBytes(Data->TargetChapSecretText, sizeof Data->TargetChapSecretText);
}

// The buffer may hold names and addresses of a port, so all of it is wiped before it returns to
// the pool. Null is accepted and ignored.
VOID FreeFormData(ISCSI_CONFIG_IFR_NVDATA* Data) {
  if (Data == nullptr) return;
  ZeroBytes(Data, kFormDataSize);
  PoolFree(Data);
}

// Wipes the CHAP settings, secrets included, before the memory goes back to the pool. Node must
// not be null, and a node that was in gPortList has to be unlinked first, or the list would run
// through freed memory.
VOID FreeNode(ISCSI_PORT_FORM_NODE* Node) {
  ZeroBytes(&Node->Chap, sizeof Node->Chap);
  PoolFree(Node);
}

// The controller handle is the key of the list. UpdatePortFormList looks here before adding, which
// keeps each handle to one node at most.
ISCSI_PORT_FORM_NODE* FindNode(EFI_HANDLE Controller) {
  LIST_FOR_EACH(link, &gPortList) {
    ISCSI_PORT_FORM_NODE* node = LIST_CONTAINER(link, ISCSI_PORT_FORM_NODE, Link);
    if (node->PortHandle == Controller) return node;
  }
  return nullptr;
}

UINT8* AppendLabel(IFR_OPCODE_BUFFER* Buffer, UINT16 Number) {
  IFR_LABEL_OPCODE label{};
  label.ExtendOpCode = IFR_EXTENSION_LABEL;
  // The label number is stored low byte first whatever its alignment: 0x1234 becomes 0x34, 0x12.
  label.Number[0] = UINT8(Number);
  label.Number[1] = UINT8(Number >> 8);
  return AppendGuidOpcode(Buffer, &IFR_EXTENSION_GUID, &label, sizeof label);
}

// One goto per node, in list order, numbered from ISCSI_Q_PORT_BASE.
EFI_STATUS RebuildPortList() {
  if (gFormState == nullptr) return EFI_SUCCESS;
  // Two opcode buffers describe the update: the first holds the start label followed by the gotos,
  // the second only the end label. The labels mark the region of the main form to be replaced, so
  // both must match those in the compiled form.
  IFR_OPCODE_BUFFER* start = OpcodeBufferCreate();
  IFR_OPCODE_BUFFER* end = OpcodeBufferCreate();
  ScopeGuard freeBuffers([&] {
    OpcodeBufferFree(start);
    OpcodeBufferFree(end);
  });
  if (start == nullptr || end == nullptr) return EFI_OUT_OF_RESOURCES;
  if (AppendLabel(start, ISCSI_PORT_LIST_START_LABEL) == nullptr ||
      AppendLabel(end, ISCSI_PORT_LIST_END_LABEL) == nullptr)
    return EFI_OUT_OF_RESOURCES;
  UINTN index = 0;
  LIST_FOR_EACH(link, &gPortList) {
    ISCSI_PORT_FORM_NODE* node = LIST_CONTAINER(link, ISCSI_PORT_FORM_NODE, Link);
    // The id encodes the position in the list: the third node gets 0x1002. Removing an earlier
    // node shifts the later ids down, so the gotos must be rebuilt after each change, or a choice
    // would open the wrong port.
    if (AppendRefOpcode(start, ISCSI_FORM_PORT, node->PortTitleId, node->PortHelpId, EFI_IFR_FLAG_CALLBACK,
                        EFI_QUESTION_ID(ISCSI_Q_PORT_BASE + index)) == nullptr)
      return EFI_OUT_OF_RESOURCES;
    ++index;
  }
  return UpdateFormBetweenLabels(gFormState->PackageListHandle, &ISCSI_FORMSET_GUID, ISCSI_FORM_MAIN, start, end);
}

// Builds a complete node and links it as the last step, so a failure on the way leaves list and
// count as they were. Needs gFormState, which the caller has checked, since the strings go into
// its package list.
EFI_STATUS AddPort(EFI_HANDLE Controller) {
  auto* node = static_cast<ISCSI_PORT_FORM_NODE*>(PoolAllocateZeroed(sizeof(ISCSI_PORT_FORM_NODE)));
  if (node == nullptr) return EFI_OUT_OF_RESOURCES;
  // Until Dismiss below, each early return frees the node and wipes any CHAP settings already
  // read.
  ScopeGuard freeNode([&] { FreeNode(node); });
  node->PortHandle = Controller;
  EFI_MAC_ADDRESS mac{};
  UINTN macSize = sizeof mac;
  EFI_STATUS status = MacAddressOfHandle(Controller, &mac, &macSize);
  if (EFI_ERROR(status)) return status;
  status = PortVariableNameOfHandle(Controller, node->PortName);
  if (EFI_ERROR(status)) return status;
  // A port without a readable record starts from defaults, and these are derived from its MAC
  // address. The CHAP record is read separately, so one may come from the store while the other is
  // a default.
  if (EFI_ERROR(ReadPortSettings(node->PortName, &node->Settings)))
    DefaultPortSettings(&mac, macSize, &node->Settings);
  if (EFI_ERROR(ReadChapSettings(node->PortName, &node->Chap))) DefaultChapSettings(&node->Chap);

  CHAR16 text[kPortStringBytes / sizeof(CHAR16)];
  (void)FormatWide(text, sizeof text, u"Port %s", node->PortName);
  // String id 0 asks for a new string, whose id is kept for the goto. SelectPort passes a fixed id
  // instead, to overwrite the title in place.
  node->PortTitleId = StorePackageString(gFormState->PackageListHandle, 0, text, nullptr);
  (void)FormatWide(text, sizeof text, u"Set the iSCSI parameters on port %s", node->PortName);
  node->PortHelpId = StorePackageString(gFormState->PackageListHandle, 0, text, nullptr);
  // From here on the list owns the node, so the guard must not free it.
  freeNode.Dismiss();
  (void)ListInsertTail(&gPortList, &node->Link);
  ++gPortCount;
  return EFI_SUCCESS;
}

// Makes Node the target of later edits: the shared port form gets its title, the browser's copy
// gets its settings, and SelectedPort tells OnChanged and IscsiFormExtractConfig which node is
// meant. InitiatorNameText is left alone, as it belongs to no single port.
VOID SelectPort(ISCSI_PORT_FORM_NODE* Node, ISCSI_CONFIG_IFR_NVDATA* Data) {
  CHAR16 text[kPortStringBytes / sizeof(CHAR16)];
  (void)FormatWide(text, sizeof text, u"Port %s", Node->PortName);
  (void)StorePackageString(gFormState->PackageListHandle, ISCSI_STR_PORT_FORM_TITLE, text, nullptr);
  PortNodeToFormData(Node, Data);
  gFormState->SelectedPort = Node;
}

// A text that must be an address; `AllowZero` takes 0.0.0.0 as "none".
enum class AddressRule { Host, HostOrZero, MaskOrZero };

// Parses the text into a local address and applies the rule. Out is written only on success, so a
// refused entry leaves the node's earlier address in place.
BOOLEAN ReadAddressText(const CHAR16* Text, AddressRule Rule, EFI_IPv4_ADDRESS* Out) {
  EFI_IPv4_ADDRESS address{};
  if (EFI_ERROR(WideTextToIp4(Text, address.Addr))) return FALSE;
  BOOLEAN zero = Ipv4HostOrder(address.Addr) == 0;
  switch (Rule) {
    case AddressRule::Host:
      if (!IsHostAddress(address)) return FALSE;
      break;
    case AddressRule::HostOrZero:
      if (!zero && !IsHostAddress(address)) return FALSE;
      break;
    case AddressRule::MaskOrZero:
      if (NetmaskPrefixLength(Ipv4HostOrder(address.Addr)) == IPV4_NOT_A_PREFIX_MASK) return FALSE;
      break;
  }
  *Out = address;
  return TRUE;
}

// Takes the fields that OnChanged does not copy one by one (the switches, the TCP port and the
// CHAP mode) from the browser's copy. Addresses, names, secrets, LUN and ISID are already in the
// node from their own change events.
EFI_STATUS SaveChanges(ISCSI_PORT_FORM_NODE* Node, ISCSI_CONFIG_IFR_NVDATA* Data,
                       EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  ISCSI_PORT_SETTINGS& settings = Node->Settings;
  settings.PortEnabled = Data->PortEnabled;
  settings.AddressFromDhcp = Data->AddressFromDhcp;
  UINT16 port = Data->TargetTcpPort.Get();
  // Zero counts as "not given" and becomes the well-known port. It is also set in the browser's
  // copy, so that the form shows the number being saved.
  if (port == 0) {
    port = ISCSI_WELL_KNOWN_PORT;
    Data->TargetTcpPort.Set(port);
  }
  settings.TargetTcpPort.Set(port);
  settings.TargetFromDhcp = Data->TargetFromDhcp;
  // The form offers three modes; a value that came in another way (a
  // configuration string routed to the storage) is not saved.
  if (!IsKnownChapMode(Data->ChapMode)) {
    Popup(u"Invalid CHAP mode!");
    return EFI_INVALID_PARAMETER;
  }
  Node->Chap.ChapMode = Data->ChapMode;

  // Only an enabled port has to be complete; a disabled one may be saved half filled in. The first
  // fault found suppresses the later checks, so the user gets one message at a time.
  if (settings.PortEnabled != 0) {
    const CHAR16* fault = nullptr;
    if (settings.AddressFromDhcp == 0 && Ipv4HostOrder(settings.LocalGateway.Addr) != 0) {
      if (Ipv4HostOrder(settings.LocalNetmask.Addr) == 0)
        fault = u"Gateway address is set but subnet mask is zero.";
      else if (((Ipv4HostOrder(settings.LocalGateway.Addr) ^ Ipv4HostOrder(settings.LocalAddress.Addr)) &
                Ipv4HostOrder(settings.LocalNetmask.Addr)) != 0)
        fault = u"Local IP and Gateway are not in the same subnet.";
    }
    if (fault == nullptr && settings.TargetFromDhcp == 0 && !IsHostAddress(settings.TargetIpAddress))
      fault = u"Target IP is invalid!";
    // The secrets are checked as the node holds them, since the browser's
    // copy never carries one back in.
    if (fault == nullptr && Data->ChapMode != ISCSI_CHAP_NONE) {
      // One-way CHAP needs the initiator's name and secret; mutual CHAP needs the target's pair as
      // well. The names can be read from the browser's copy because PortNodeToFormData fills them
      // in.
      if (Data->InitiatorChapNameText[0] == 0 || Node->Chap.InitiatorChapSecret[0] == 0)
        fault = u"CHAP Name or CHAP Secret is invalid!";
      else if (Data->ChapMode == ISCSI_CHAP_MUTUAL &&
               (Data->TargetChapNameText[0] == 0 || Node->Chap.TargetChapSecret[0] == 0))
        fault = u"Reverse CHAP Name or Reverse CHAP Secret is invalid!";
    }
    if (fault != nullptr) {
      Popup(fault);
      return EFI_INVALID_PARAMETER;
    }
  }

  // A save that did not reach the store must not look like one that did.
  EFI_STATUS status = WritePortSettings(Node->PortName, &settings);
  // The CHAP record is attempted only when the port record was written, and either error reaches
  // the user and the caller.
  if (!EFI_ERROR(status)) status = WriteChapSettings(Node->PortName, &Node->Chap);
  if (EFI_ERROR(status)) {
    Popup(u"The settings could not be saved!");
    return status;
  }
  // Asks the browser to treat the form's values as applied, now that both records are written. The
  // pointer may be null.
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
  return EFI_SUCCESS;
}

// Handles a finished edit of one question. Most cases check the text and move it into the selected
// node, which stays in memory only until the Save question is raised; an error status tells the
// caller that the edit was refused.
EFI_STATUS OnChanged(ISCSI_FORM_STATE* State, EFI_QUESTION_ID QuestionId, ISCSI_CONFIG_IFR_NVDATA* Data,
                     EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (QuestionId == ISCSI_Q_INITIATOR_NAME) {
    CHAR8 name[ISCSI_NAME_MAX_SIZE];
    WideToAscii(Data->InitiatorNameText, name);
    // The size passed on includes the terminator: a name of 20 characters gives 21.
    UINTN size = AsciiStrLength(name) + 1;
    EFI_STATUS status = IscsiInitiatorNameSet(&IscsiInitiatorName, &size, name);
    if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
    if (EFI_ERROR(status)) {
      Popup(u"Invalid iSCSI Name!");
      return status;
    }
    AsciiToWide(name, Data->InitiatorNameText);  // as stored: lower-cased
    return EFI_SUCCESS;
  }
  // The initiator name is handled above since it needs no selected port. Ids outside 0x102 to
  // 0x10E, such as the CHAP mode (0x4) or a port goto (0x1000), need no work here: SaveChanges
  // picks up the plain values, and gotos are served while changing.
  if (QuestionId < ISCSI_Q_ADDRESS_FROM_DHCP || QuestionId > ISCSI_Q_ISID) return EFI_SUCCESS;
  ISCSI_PORT_FORM_NODE* node = State->SelectedPort;
  if (node == nullptr) return EFI_SUCCESS;
  ISCSI_PORT_SETTINGS& settings = node->Settings;

  switch (QuestionId) {
    case ISCSI_Q_ADDRESS_FROM_DHCP:
      // The target can come from DHCP only when the address does, so switching the one off
      // switches off the other. Only the browser's copy changes here; the node follows in
      // SaveChanges.
      if (Data->AddressFromDhcp == 0) Data->TargetFromDhcp = 0;
      return EFI_SUCCESS;
    case ISCSI_Q_LOCAL_ADDRESS:
      if (!ReadAddressText(Data->LocalAddressText, AddressRule::Host, &settings.LocalAddress)) {
        Popup(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case ISCSI_Q_LOCAL_NETMASK:
      if (!ReadAddressText(Data->LocalNetmaskText, AddressRule::MaskOrZero, &settings.LocalNetmask)) {
        Popup(u"Invalid Subnet Mask!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case ISCSI_Q_LOCAL_GATEWAY:
      if (!ReadAddressText(Data->LocalGatewayText, AddressRule::HostOrZero, &settings.LocalGateway)) {
        Popup(u"Invalid Gateway!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case ISCSI_Q_TARGET_ADDRESS:
      if (!ReadAddressText(Data->TargetIpAddressText, AddressRule::Host, &settings.TargetIpAddress)) {
        Popup(u"Invalid IP address!");
        return EFI_INVALID_PARAMETER;
      }
      return EFI_SUCCESS;
    case ISCSI_Q_INITIATOR_CHAP_NAME:
      WideToAscii(Data->InitiatorChapNameText, node->Chap.InitiatorChapName);
      return EFI_SUCCESS;
    case ISCSI_Q_INITIATOR_CHAP_SECRET:
      // The secret must reach the node now, because IscsiFormCallback blanks the text once this
      // returns success. An empty text leaves an empty secret, which SaveChanges refuses when an
      // enabled port's CHAP mode needs it.
      WideToAscii(Data->InitiatorChapSecretText, node->Chap.InitiatorChapSecret);
      return EFI_SUCCESS;
    case ISCSI_Q_TARGET_CHAP_NAME:
      WideToAscii(Data->TargetChapNameText, node->Chap.TargetChapName);
      return EFI_SUCCESS;
    case ISCSI_Q_TARGET_CHAP_SECRET:
      WideToAscii(Data->TargetChapSecretText, node->Chap.TargetChapSecret);
      return EFI_SUCCESS;
    case ISCSI_Q_SAVE:
      return SaveChanges(node, Data, ActionRequest);
    case ISCSI_Q_TARGET_NAME: {
      CHAR8 name[ISCSI_NAME_MAX_SIZE];
      // The name is checked in a local buffer, so a bad one does not replace the node's target
      // name.
      WideToAscii(Data->TargetIqnText, name);
      if (EFI_ERROR(CheckIscsiName(name, AsciiStrLength(name)))) {
        Popup(u"Invalid iSCSI Name!");
        return EFI_PROTOCOL_ERROR;
      }
      // Copies the whole field. Both arrays have the same size, which the assertion in
      // PortNodeToFormData ties to ISCSI_NAME_MAX_SIZE through TargetIqnText.
      CopyBytes(settings.TargetIqn, name, sizeof settings.TargetIqn);
      AsciiToWide(name, Data->TargetIqnText);
      return EFI_SUCCESS;
    }
    case ISCSI_Q_BOOT_LUN: {
      CHAR8 text[ISCSI_FORM_LUN_UNITS];
      WideToAscii(Data->BootLunText, text);
      // Parsed into a local array first, so that a text that fails halfway cannot leave a mixed
      // LUN in the node.
      UINT8 lun[8] = {};
      if (EFI_ERROR(TextToLun(text, lun))) {
        Popup(u"Invalid LUN string!");
        return EFI_INVALID_PARAMETER;
      }
      CopyBytes(settings.BootLogicalUnit, lun, sizeof lun);
      return EFI_SUCCESS;
    }
    case ISCSI_Q_ISID:
      // A refused text has been shown to the user already; either way the
      // field shows the ISID the port now has.
      (void)TextToIsid(Data->SessionIsidText, settings.SessionIsid);
      (void)IsidToText(settings.SessionIsid, Data->SessionIsidText);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

}  // namespace

// --- registration ---------------------------------------------------------------

ISCSI_FORM_STATE* IscsiFormState() { return gFormState; }
UINTN IscsiFormPortCount() { return gPortCount; }

// Walks the list, counting from zero, and returns null for an index past the end. The order is the
// one RebuildPortList numbers the gotos in, which lets the callback turn an id back into a node.
ISCSI_PORT_FORM_NODE* IscsiFormPortAt(UINTN Index) {
  UINTN i = 0;
  LIST_FOR_EACH(link, &gPortList) {
    if (i++ == Index) return LIST_CONTAINER(link, ISCSI_PORT_FORM_NODE, Link);
  }
  return nullptr;
}

EFI_STATUS InstallConfigForm() {
  // A second install would lose track of the first state and its handle, so it is refused until
  // RemoveConfigForm has run.
  if (gFormState != nullptr) return EFI_ALREADY_STARTED;
  VOID* database = nullptr;
  EFI_STATUS status = LibBootServices->LocateProtocol(&EFI_HII_DATABASE_PROTOCOL_GUID, nullptr, &database);
  // A firmware without setup screens still boots from the stored settings:
  // the driver runs without its form there.
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  auto* state = static_cast<ISCSI_FORM_STATE*>(PoolAllocateZeroed(sizeof(ISCSI_FORM_STATE)));
  if (state == nullptr) return EFI_OUT_OF_RESOURCES;
  // Covers each return before Dismiss, including the successful one without configuration routing,
  // where gFormState stays null and the driver has no form.
  ScopeGuard freeState([&] { PoolFree(state); });
  state->Signature = ISCSI_FORM_STATE_SIGNATURE;
  state->Database = static_cast<EFI_HII_DATABASE_PROTOCOL*>(database);
  state->Access.ExtractConfig = IscsiFormExtractConfig;
  state->Access.RouteConfig = IscsiFormRouteConfig;
  state->Access.Callback = IscsiFormCallback;
  state->SelectedPort = nullptr;

  VOID* routing = nullptr;
  status = LibBootServices->LocateProtocol(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, nullptr, &routing);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;
  state->Routing = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(routing);

  // FormHandle is null from the zeroed allocation, so the firmware creates a new handle. It has to
  // exist before the package list, which is registered on it.
  status = LibBootServices->InstallMultipleProtocolInterfaces(&state->FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                              &gFormPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                              &state->Access, nullptr);
  if (EFI_ERROR(status)) return status;
  state->PackageListHandle = RegisterPackageList(&ISCSI_FORMSET_GUID, state->FormHandle, IscsiConfigStrings,
                                                 IscsiConfigForms, static_cast<const VOID*>(nullptr));
  // The Access interface lies inside the state, so it must be uninstalled before the guard frees
  // that memory.
  if (state->PackageListHandle == nullptr) {
    (void)LibBootServices->UninstallMultipleProtocolInterfaces(state->FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                               &gFormPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                               &state->Access, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  freeState.Dismiss();
  gFormState = state;
  // A newly installed form reconciles the list of ports again at its first extraction.
  gNicListSynced = FALSE;
  return status;
}

VOID RemoveConfigForm(EFI_HANDLE DriverBindingHandle) {
  // The nodes go while gFormState is still set, because each removal rebuilds the port list in the
  // registered package. A failed rebuild does not stall the loop, as the node has been unlinked by
  // then.
  while (!ListIsEmpty(&gPortList)) {
    ISCSI_PORT_FORM_NODE* first = LIST_CONTAINER(gPortList.Forward, ISCSI_PORT_FORM_NODE, Link);
    (void)UpdatePortFormList(DriverBindingHandle, first->PortHandle, FALSE);
  }
  ISCSI_FORM_STATE* state = gFormState;
  if (state == nullptr) return;
  // Cleared first, so that StateFromAccess rejects a call arriving during the teardown below.
  gFormState = nullptr;
  (void)state->Database->RemovePackageList(state->Database, state->PackageListHandle);
  (void)LibBootServices->UninstallMultipleProtocolInterfaces(state->FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                             &gFormPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID,
                                                             &state->Access, nullptr);
  state->Signature = 0;
  PoolFree(state);
}

EFI_STATUS UpdatePortFormList(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller, BOOLEAN Add) {
  (void)DriverBindingHandle;
  ISCSI_PORT_FORM_NODE* node = FindNode(Controller);
  // Repeating a start or a stop is harmless: adding a known port and removing an unknown one both
  // succeed without touching the list.
  if (node != nullptr && Add) return EFI_SUCCESS;
  if (node == nullptr && !Add) return EFI_SUCCESS;
  if (node != nullptr) {
    --gPortCount;
    (void)ListRemove(&node->Link);
    // The selection has to go before the node is freed, or the next extraction or edit would use
    // freed memory. With no selection, edits to port fields are ignored until another port is
    // chosen.
    if (gFormState != nullptr && gFormState->SelectedPort == node) gFormState->SelectedPort = nullptr;
    FreeNode(node);
  } else {
    // Without the form set there is no list to show the port in.
    if (gFormState == nullptr) return EFI_NOT_STARTED;
    EFI_STATUS status = AddPort(Controller);
    if (EFI_ERROR(status)) return status;
  }
  // An error from the rebuild reaches the caller, but the node stays added or removed.
  return RebuildPortList();
}

VOID PortNodeToFormData(const ISCSI_PORT_FORM_NODE* Node, ISCSI_CONFIG_IFR_NVDATA* FormData) {
  const ISCSI_PORT_SETTINGS& settings = Node->Settings;
  FormData->PortEnabled = settings.PortEnabled;
  FormData->AddressFromDhcp = settings.AddressFromDhcp;
  FormData->TargetFromDhcp = settings.TargetFromDhcp;
  FormData->TargetTcpPort.Set(settings.TargetTcpPort.Get());
  FormData->ChapMode = Node->Chap.ChapMode;
  (void)Ip4ToText(settings.LocalAddress.Addr, FormData->LocalAddressText);
  (void)Ip4ToText(settings.LocalNetmask.Addr, FormData->LocalNetmaskText);
  (void)Ip4ToText(settings.LocalGateway.Addr, FormData->LocalGatewayText);
  (void)Ip4ToText(settings.TargetIpAddress.Addr, FormData->TargetIpAddressText);
  // The stored texts are terminated within their fields (the store refuses
  // records that are not), and each field here has a unit per byte.
  static_assert(sizeof FormData->TargetIqnText / sizeof(CHAR16) == sizeof settings.TargetIqn);
  static_assert(sizeof FormData->InitiatorChapNameText / sizeof(CHAR16) == sizeof Node->Chap.InitiatorChapName);
  AsciiToWide(settings.TargetIqn, FormData->TargetIqnText);
  AsciiToWide(Node->Chap.InitiatorChapName, FormData->InitiatorChapNameText);
  AsciiToWide(Node->Chap.TargetChapName, FormData->TargetChapNameText);
  // Blanks whatever the buffer held, which matters when it is the browser's copy and was last used
  // for another port.
  ClearSecretTexts(FormData);
  LunToText(settings.BootLogicalUnit, FormData->BootLunText);
  (void)IsidToText(settings.SessionIsid, FormData->SessionIsidText);
}

// --- configuration access ---------------------------------------------------------

EFI_STATUS EFIAPI IscsiFormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                         const CHAR16** Progress, EFI_STRING* Results) {
  // Both outputs are checked before the first write. Progress then starts at the beginning of the
  // request, so an early failure reports that nothing was processed. A null Request is let through
  // to ExtractBlockConfig.
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  ISCSI_FORM_STATE* state = StateFromAccess(This);
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  if (Request != nullptr && !BlockVarstoreMatches(&kVarstore, Request)) return EFI_NOT_FOUND;

  if (!gNicListSynced) {
    (void)SyncNicListVariable();
    // Set whatever the outcome, so a failed synchronization is not tried again at each extraction.
    gNicListSynced = TRUE;
  }

  auto* data = static_cast<ISCSI_CONFIG_IFR_NVDATA*>(PoolAllocateZeroed(kFormDataSize));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  ScopeGuard freeData([&] { FreeFormData(data); });
  // Without a chosen port the port fields stay zero from the allocation, and only the initiator
  // name is filled in.
  if (state->SelectedPort != nullptr) PortNodeToFormData(state->SelectedPort, data);
  CHAR8 name[ISCSI_NAME_MAX_SIZE] = {};
  UINTN size = sizeof name;
  // A name that cannot be read is no error here; the field is simply left empty.
  if (!EFI_ERROR(IscsiInitiatorNameGet(&IscsiInitiatorName, &size, name))) {
    name[ISCSI_NAME_MAX_SIZE - 1] = 0;
    AsciiToWide(name, data->InitiatorNameText);
  }
  return ExtractBlockConfig(state->Routing, &kVarstore, state->FormHandle, Request,
                            reinterpret_cast<const UINT8*>(data), Progress, Results);
}

EFI_STATUS EFIAPI IscsiFormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                       const CHAR16** Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (StateFromAccess(This) == nullptr) return EFI_INVALID_PARAMETER;
  // Nothing is stored here: Save Changes writes the records.
  return AcceptBlockConfig(&kVarstore, Configuration, Progress);
}

EFI_STATUS EFIAPI IscsiFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                    EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  (void)Type;
  (void)Value;
  // Only two actions are served: "changing" opens a port through its goto, "changed" takes an
  // edited value. Other browser actions are reported as unsupported.
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  ISCSI_FORM_STATE* state = StateFromAccess(This);
  if (state == nullptr) return EFI_INVALID_PARAMETER;

  // The lambda works on the browser's copy of the storage, and its status decides whether that
  // copy is handed back. Texts are terminated before any handler reads them.
  return ChangeBrowserCopy(&kVarstore, [&](UINT8* Block, BOOLEAN) {
    auto* data = reinterpret_cast<ISCSI_CONFIG_IFR_NVDATA*>(Block);
    TerminateTexts(data);
    EFI_STATUS status = EFI_SUCCESS;
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
      // With two ports, 0x1000 and 0x1001 match. The position is then looked up in the list, which
      // is in the same order as the gotos.
      if (QuestionId >= ISCSI_Q_PORT_BASE && QuestionId < ISCSI_Q_PORT_BASE + gPortCount) {
        ISCSI_PORT_FORM_NODE* node = IscsiFormPortAt(QuestionId - ISCSI_Q_PORT_BASE);
        if (node != nullptr) SelectPort(node, data);
      }
    } else {
      status = OnChanged(state, QuestionId, data, ActionRequest);
    }
    // This has to follow OnChanged, which copies a typed secret into the node; clearing earlier
    // would lose it. SelectPort's data has its secrets blank already.
    if (!EFI_ERROR(status)) ClearSecretTexts(data);
    return status;
  });
}
