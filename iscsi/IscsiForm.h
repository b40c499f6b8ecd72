// The form set "iSCSI Configuration": the initiator name, the list of the
// ports the driver has claimed, and the chosen port's settings, carried
// across the browser as the buffer storage "ISCSI_CONFIG_IFR_NVDATA". Edits
// are checked as each field changes and land in the port's node; only the
// Save Changes action writes the port's two records.
#pragma once
#include "iscsi/IscsiConfigRecords.h"
#include "iscsi/IscsiTextConversions.h"
#include "lib/base/List.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"

// Compiled from IscsiConfig.form; each behind its 32-bit length.
extern const UINT8 IscsiConfigStrings[];
extern const UINT8 IscsiConfigForms[];

inline constexpr CHAR16 ISCSI_CONFIG_VARSTORE_NAME[] = u"ISCSI_CONFIG_IFR_NVDATA";
inline constexpr EFI_VARSTORE_ID ISCSI_CONFIG_VARSTORE_ID = 1;

// The port form's title, rewritten whenever a port is chosen (the first
// declared string of the description, so its id is fixed).
inline constexpr EFI_STRING_ID ISCSI_STR_PORT_FORM_TITLE = 2;

inline constexpr EFI_FORM_ID ISCSI_FORM_MAIN = 1;
inline constexpr EFI_FORM_ID ISCSI_FORM_PORT = 2;
inline constexpr UINT16 ISCSI_PORT_LIST_START_LABEL = 0x1234;
inline constexpr UINT16 ISCSI_PORT_LIST_END_LABEL = 0xFFFF;

inline constexpr EFI_QUESTION_ID ISCSI_Q_PORT_ENABLED = 0x1;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_FROM_DHCP = 0x2;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_PORT = 0x3;
inline constexpr EFI_QUESTION_ID ISCSI_Q_CHAP_MODE = 0x4;
inline constexpr EFI_QUESTION_ID ISCSI_Q_BACK = 0x5;
inline constexpr EFI_QUESTION_ID ISCSI_Q_INITIATOR_NAME = 0x101;
inline constexpr EFI_QUESTION_ID ISCSI_Q_ADDRESS_FROM_DHCP = 0x102;
inline constexpr EFI_QUESTION_ID ISCSI_Q_LOCAL_ADDRESS = 0x103;
inline constexpr EFI_QUESTION_ID ISCSI_Q_LOCAL_NETMASK = 0x104;
inline constexpr EFI_QUESTION_ID ISCSI_Q_LOCAL_GATEWAY = 0x105;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_ADDRESS = 0x106;
inline constexpr EFI_QUESTION_ID ISCSI_Q_INITIATOR_CHAP_NAME = 0x107;
inline constexpr EFI_QUESTION_ID ISCSI_Q_INITIATOR_CHAP_SECRET = 0x108;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_CHAP_NAME = 0x109;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_CHAP_SECRET = 0x10A;
inline constexpr EFI_QUESTION_ID ISCSI_Q_SAVE = 0x10B;
inline constexpr EFI_QUESTION_ID ISCSI_Q_TARGET_NAME = 0x10C;
inline constexpr EFI_QUESTION_ID ISCSI_Q_BOOT_LUN = 0x10D;
inline constexpr EFI_QUESTION_ID ISCSI_Q_ISID = 0x10E;
// The port list's goto questions: the first port's, then one up per port.
inline constexpr EFI_QUESTION_ID ISCSI_Q_PORT_BASE = 0x1000;

// Units of the texts (each with its terminator).
inline constexpr UINTN ISCSI_FORM_IP4_UNITS = 16;
inline constexpr UINTN ISCSI_FORM_LUN_UNITS = 21;
inline constexpr UINTN ISCSI_FORM_ISID_UNITS = 13;

// Light grey on blue.
inline constexpr UINTN ISCSI_FORM_POPUP_ATTRIBUTE = 0x17;

#pragma pack(push, 1)
struct ISCSI_CONFIG_IFR_NVDATA {
  CHAR16 InitiatorNameText[ISCSI_NAME_MAX_SIZE];
  UINT8 PortEnabled;
  UINT8 AddressFromDhcp;
  CHAR16 LocalAddressText[ISCSI_FORM_IP4_UNITS];
  CHAR16 LocalNetmaskText[ISCSI_FORM_IP4_UNITS];
  CHAR16 LocalGatewayText[ISCSI_FORM_IP4_UNITS];
  CHAR16 TargetIqnText[ISCSI_NAME_MAX_SIZE];
  CHAR16 TargetIpAddressText[ISCSI_FORM_IP4_UNITS];
  LittleEndian<UINT16> TargetTcpPort;
  CHAR16 BootLunText[ISCSI_FORM_LUN_UNITS];
  UINT8 TargetFromDhcp;
  UINT8 ChapMode;
  CHAR16 InitiatorChapNameText[ISCSI_CHAP_NAME_SIZE];
  CHAR16 InitiatorChapSecretText[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 TargetChapNameText[ISCSI_CHAP_NAME_SIZE];
  CHAR16 TargetChapSecretText[ISCSI_CHAP_SECRET_SIZE];
  CHAR16 SessionIsidText[ISCSI_FORM_ISID_UNITS];
};
#pragma pack(pop)
static_assert(sizeof(ISCSI_CONFIG_IFR_NVDATA) == 1674 && alignof(ISCSI_CONFIG_IFR_NVDATA) == 1);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, PortEnabled) == 448);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, AddressFromDhcp) == 449);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalAddressText) == 450);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalNetmaskText) == 482);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, LocalGatewayText) == 514);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetIqnText) == 546);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetIpAddressText) == 994);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetTcpPort) == 1026);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, BootLunText) == 1028);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetFromDhcp) == 1070);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, ChapMode) == 1071);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, InitiatorChapNameText) == 1072);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, InitiatorChapSecretText) == 1326);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetChapNameText) == 1360);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, TargetChapSecretText) == 1614);
static_assert(__builtin_offsetof(ISCSI_CONFIG_IFR_NVDATA, SessionIsidText) == 1648);

// One claimed port the form knows.
struct ISCSI_PORT_FORM_NODE {
  LIST_LINK Link;
  EFI_HANDLE PortHandle;
  CHAR16 PortName[PORT_NAME_UNITS];
  EFI_STRING_ID PortTitleId;  // "Port %s"
  EFI_STRING_ID PortHelpId;   // "Set the iSCSI parameters on port %s"
  ISCSI_PORT_SETTINGS Settings;
  ISCSI_CHAP_SETTINGS Chap;
};

inline constexpr UINT32 ISCSI_FORM_STATE_SIGNATURE = 0x69636649;  // "Ifci"

struct ISCSI_FORM_STATE {
  UINT32 Signature;
  EFI_HANDLE FormHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  EFI_HII_DATABASE_PROTOCOL* Database;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* Routing;
  EFI_HII_HANDLE PackageListHandle;
  ISCSI_PORT_FORM_NODE* SelectedPort;
};

// The form set, on a handle of its own; called last by the driver's entry.
// On a firmware without the HII database or configuration routing there is
// no form, and the driver runs on without one (EFI_SUCCESS).
EFI_STATUS InstallConfigForm();
// Every port's node, the packages and the handle go. Safe when the form
// was never installed. (The unload ignores the outcome.)
VOID RemoveConfigForm(EFI_HANDLE DriverBindingHandle);
// Start (Add TRUE) and Stop (FALSE) of a port: the port's node is made or
// dropped and the port list rebuilt. DriverBindingHandle is not used.
EFI_STATUS UpdatePortFormList(EFI_HANDLE DriverBindingHandle, EFI_HANDLE Controller, BOOLEAN Add);
// The port's part of the storage from the node. The secrets are left
// empty: a stored secret never goes back out to the browser.
VOID PortNodeToFormData(const ISCSI_PORT_FORM_NODE* Node, ISCSI_CONFIG_IFR_NVDATA* FormData);

// What tests look at: the form state (null while no form set is
// installed), the node count and the node at a list position.
ISCSI_FORM_STATE* IscsiFormState();
UINTN IscsiFormPortCount();
ISCSI_PORT_FORM_NODE* IscsiFormPortAt(UINTN Index);

EFI_STATUS EFIAPI IscsiFormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                         const CHAR16** Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI IscsiFormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                       const CHAR16** Progress);
EFI_STATUS EFIAPI IscsiFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                    EFI_BROWSER_ACTION_REQUEST* ActionRequest);
