// The private record of one port VlanConfigUi is started on, the form's
// storage "VlanNvData", and the routines that install, refresh and serve the
// per-port form "VLAN Configuration". The VLANs themselves belong to the
// port's EFI_VLAN_CONFIG_PROTOCOL; nothing here is stored.
#pragma once
#include "uefi/DevicePath.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/VlanConfig.h"

inline constexpr EFI_GUID VLAN_CONFIG_FORMSET_GUID = {
    0xd79df6b0, 0xef44, 0x43bd, {0x97, 0x97, 0x43, 0xe9, 0x3b, 0xcf, 0x5f, 0xa8}};
// Marks a started controller; its interface is the port context.
inline constexpr EFI_GUID VLAN_PORT_CONTEXT_GUID = {
    0xe4f61863, 0xfe2c, 0x4b56, {0xa8, 0xf4, 0x08, 0x51, 0x9b, 0xc4, 0x39, 0xdf}};

inline constexpr UINT32 VLAN_CONFIG_PORT_SIGNATURE =
    UINT32('V') | (UINT32('C') << 8) | (UINT32('P') << 16) | (UINT32('D') << 24);

// VLANs past this many are neither shown nor removable through the form.
inline constexpr UINTN MAX_LISTED_VLANS = 100;

// Compiled from VlanConfigForm.form; each behind its 32-bit length.
extern const UINT8 VlanConfigFormStrings[];
extern const UINT8 VlanConfigFormForms[];

inline constexpr CHAR16 VLAN_CONFIG_STORAGE_NAME[] = u"VlanNvData";
inline constexpr EFI_VARSTORE_ID VLAN_CONFIG_VARSTORE_ID = 1;
inline constexpr EFI_FORM_ID VLAN_CONFIG_LIST_FORM = 1;
inline constexpr UINT16 VLAN_LIST_START_LABEL = 0x0001;
inline constexpr UINT16 VLAN_LIST_END_LABEL = 0xFFFF;

// The ids the driver uses; the description declares every string, so they
// are fixed.
inline constexpr EFI_STRING_ID VLAN_STR_FORMSET_HELP = 3;
inline constexpr EFI_STRING_ID VLAN_STR_FORM_HELP = 5;
inline constexpr EFI_STRING_ID VLAN_STR_REMOVE_MARK_HELP = 14;

inline constexpr EFI_QUESTION_ID VLAN_Q_ID = 0x1;
inline constexpr EFI_QUESTION_ID VLAN_Q_PRIORITY = 0x2;
inline constexpr EFI_QUESTION_ID VLAN_Q_FIRST_MARK = 0x3;  // list entry i is 3 + i
inline constexpr EFI_QUESTION_ID VLAN_Q_ADD = 0x1000;
inline constexpr EFI_QUESTION_ID VLAN_Q_REMOVE = 0x2000;
inline constexpr EFI_QUESTION_ID VLAN_Q_ENTER = 0x3000;

#pragma pack(push, 1)
struct VLAN_FORM_DATA {
  UINT16 VlanId;
  UINT8 Priority;
  UINT8 RemoveMarks[MAX_LISTED_VLANS];  // the checkbox of list entry i
  UINT8 Padding;
};
#pragma pack(pop)
static_assert(sizeof(VLAN_FORM_DATA) == 104);
static_assert(__builtin_offsetof(VLAN_FORM_DATA, Priority) == 2);
static_assert(__builtin_offsetof(VLAN_FORM_DATA, RemoveMarks) == 3);
static_assert(__builtin_offsetof(VLAN_FORM_DATA, Padding) == 103);

struct VLAN_CONFIG_PORT_CONTEXT {
  UINT32 Signature;  // VLAN_CONFIG_PORT_SIGNATURE
  EFI_HII_CONFIG_ACCESS_PROTOCOL FormAccess;
  EFI_HII_HANDLE PackageListHandle;
  EFI_HANDLE FormChildHandle;  // carries FormChildDevicePath and FormAccess
  EFI_DEVICE_PATH_PROTOCOL* FormChildDevicePath;  // owned
  EFI_HANDLE Controller;
  EFI_HANDLE DriverBindingHandle;  // agent of every open
  EFI_DEVICE_PATH_PROTOCOL* ControllerPath;  // the controller's, not owned
  EFI_VLAN_CONFIG_PROTOCOL* VlanProtocol;    // opened BY_DRIVER
  CHAR16* MacText;                           // owned
  UINT16 VlanCount;                          // entries listed, at most MAX_LISTED_VLANS
  UINT16 VlanIds[MAX_LISTED_VLANS];          // the listed ids, in list order
};
static_assert(__builtin_offsetof(VLAN_CONFIG_PORT_CONTEXT, Signature) == 0);

inline VLAN_CONFIG_PORT_CONTEXT* PortContextFromFormAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL* Access) {
  return reinterpret_cast<VLAN_CONFIG_PORT_CONTEXT*>(const_cast<UINT8*>(reinterpret_cast<const UINT8*>(Access)) -
                                                     __builtin_offsetof(VLAN_CONFIG_PORT_CONTEXT, FormAccess));
}

// What every Start copies.
extern const VLAN_CONFIG_PORT_CONTEXT VlanConfigPortTemplate;

// The form child, its package list and the MAC in its help texts; on a
// failure whatever was made stays recorded in the context for
// RemoveVlanForm.
EFI_STATUS InstallVlanForm(VLAN_CONFIG_PORT_CONTEXT* Context);
// Safe on a form that was never (or only partly) installed, and again;
// every field it releases is cleared. A refusal to uninstall the form
// child's interfaces is answered, with the child and its path kept.
EFI_STATUS RemoveVlanForm(VLAN_CONFIG_PORT_CONTEXT* Context);
// Lists the port's VLANs (at most MAX_LISTED_VLANS) as checkboxes of form 1.
// The listed ids change only together with the form, so a mark always
// names the VLAN whose checkbox the user sees.
VOID RefreshVlanList(VLAN_CONFIG_PORT_CONTEXT* Context);

EFI_STATUS EFIAPI VlanFormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                        const CHAR16** Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI VlanFormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                      const CHAR16** Progress);
EFI_STATUS EFIAPI VlanFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                   EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                   EFI_BROWSER_ACTION_REQUEST* ActionRequest);
