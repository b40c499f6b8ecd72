// The per-port form "IPv4 Network Configuration" and the two storages its
// configuration access serves under the name "EfiNicIp4ConfigVariable": the
// form's own 98-byte text view under IP4_CONFIG_FORMSET_GUID, and the port's
// stored record as the 264-byte block under NIC_IP4_SETTINGS_GUID.
#pragma once
#include "ip4config/Ip4ConfigPort.h"

inline constexpr EFI_GUID IP4_CONFIG_FORMSET_GUID = {
    0x09d5b53f, 0xf4b0, 0x4f59, {0xa0, 0xb1, 0x7b, 0x57, 0xd3, 0x5c, 0x0e, 0x05}};

// Compiled from Ip4ConfigForm.form; each behind its 32-bit length.
extern const UINT8 Ip4ConfigFormStrings[];
extern const UINT8 Ip4ConfigFormForms[];

// The ids the driver rewrites at registration (fixed by the description,
// whose strings are all declared).
inline constexpr EFI_STRING_ID IP4_CONFIG_STR_HELP = 3;
inline constexpr EFI_STRING_ID IP4_CONFIG_STR_MAC = 5;

inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_CONFIGURED = 0x100;
inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_DHCP = 0x101;
inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_ADDRESS = 0x102;
inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_MASK = 0x103;
inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_GATEWAY = 0x104;
inline constexpr EFI_QUESTION_ID IP4_CONFIG_Q_SAVE = 0x105;

inline constexpr UINTN IP4_CONFIG_TEXT_UNITS = 16;  // 15 characters and the NUL

#pragma pack(push, 1)
struct IP4_CONFIG_FORM_DATA {
  UINT8 Configured;
  UINT8 DhcpEnabled;
  CHAR16 StationAddressText[IP4_CONFIG_TEXT_UNITS];
  CHAR16 SubnetMaskText[IP4_CONFIG_TEXT_UNITS];
  CHAR16 GatewayAddressText[IP4_CONFIG_TEXT_UNITS];
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG_FORM_DATA) == 98);
static_assert(__builtin_offsetof(IP4_CONFIG_FORM_DATA, DhcpEnabled) == 1);
static_assert(__builtin_offsetof(IP4_CONFIG_FORM_DATA, StationAddressText) == 2);
static_assert(__builtin_offsetof(IP4_CONFIG_FORM_DATA, SubnetMaskText) == 34);
static_assert(__builtin_offsetof(IP4_CONFIG_FORM_DATA, GatewayAddressText) == 66);

// Light grey on blue.
inline constexpr UINTN IP4_CONFIG_POPUP_ATTRIBUTE = 0x17;

EFI_STATUS EFIAPI Ip4FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Request,
                                       const CHAR16** Progress, EFI_STRING* Results);
EFI_STATUS EFIAPI Ip4FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, const CHAR16* Configuration,
                                     const CHAR16** Progress);
EFI_STATUS EFIAPI Ip4FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                  EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                  EFI_BROWSER_ACTION_REQUEST* ActionRequest);

VOID SettingsToFormData(IP4_CONFIG_PORT_CONTEXT* Context, IP4_CONFIG_FORM_DATA* FormData);
EFI_STATUS ApplyFormData(const IP4_CONFIG_FORM_DATA* FormData, IP4_CONFIG_PORT_CONTEXT* Context);
