/*
 * Publishes a set of setup forms whose values live in one UEFI variable. DriverEntry puts a device
 * path and the config access protocol on a new handle, then registers the strings and forms
 * against it; DriverUnload undoes this in reverse. The form browser loads values through
 * ExtractConfig and saves them through RouteConfig, while Callback judges edits that are not saved
 * yet and reports through a status string. FormHandle and PackageList are shared by these paths,
 * and the callbacks need PackageList to be registered.
 */
#include "testing/images/FormImage.h"

#include "FormTestPackages.h"
#include "lib/base/Memory.h"
#include "lib/base/Pool.h"
#include "lib/base/String.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "lib/hii/HiiConfig.h"
#include "lib/hii/HiiPackages.h"
#include "lib/hii/IfrOpcodes.h"
#include "lib/ui/Popup.h"
#include "uefi/DevicePath.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/SimpleTextOut.h"

constinit const DRIVER_IMAGE_CONSTANTS DriverImageConstants = {
    .RequiredFirmwareRevision = 0,
    .ImageHasUnload = TRUE,
    .ComponentNameDisabled = TRUE,
    .ComponentName2Disabled = TRUE,
    .LocateDeferredCall = FALSE,
};

DRIVER_IMAGE_ENTRY_POINT

namespace {

#pragma pack(push, 1)
// Packed because firmware walks a device path by the byte lengths in its nodes: 4 + 16 + 4 = 24,
// with no padding allowed between them.
struct FORM_TEST_PATH {
  EFI_DEVICE_PATH_PROTOCOL Vendor;
  EFI_GUID Guid;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FORM_TEST_PATH) == 24);

// A hardware vendor node (type 1, subtype 4) of 20 bytes, header and GUID together, followed by
// the 4-byte end node. Lengths are stored low byte first.
constinit FORM_TEST_PATH FormPath = {{1, 4, {20, 0}}, FORM_TEST_FORMSET_GUID, {0x7F, 0xFF, {4, 0}}};

constexpr CHAR16 kStoreName[] = u"FormTestData";
constexpr UINT16 kAddressOffset = 4;
// Byte offsets into the stored block. The address takes 30 bytes from 4, the mode is the byte at
// 36, and the secret takes 32 bytes from 38. They must agree with the layout that the forms use.
constexpr UINT16 kSecretOffset = 38;

// Null on entry makes the protocol installation create a new handle.
constinit EFI_HANDLE FormHandle = nullptr;
constinit EFI_HII_HANDLE PackageList = nullptr;

VOID SetStatus(const CHAR16* text) { (void)StorePackageString(PackageList, STR_STATUS, text, nullptr); }

// Four decimal fields of at most 255, separated by dots.
BOOLEAN IsDottedQuad(const CHAR16* t) {
  UINTN fields = 0;
  while (fields < 4) {
    // Stopping at four digits keeps value at 9999 or less, so it cannot overflow, and still lets
    // the next check see that there were too many.
    UINTN digits = 0, value = 0;
    while (*t >= u'0' && *t <= u'9' && digits < 4) value = value * 10 + UINTN(*t++ - u'0'), ++digits;
    if (digits == 0 || digits > 3 || value > 255) return FALSE;
    ++fields;
    // A dot is required only between fields. After the fourth one the text must end, so
    // "1.2.3.4.5" fails at the return below, and "1..2.3" fails for a field without digits.
    // Leading zeros, as in "010", pass.
    if (fields < 4 && *t++ != u'.') return FALSE;
  }
  return *t == 0;
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Request, const CHAR16** Progress,
                                EFI_STRING* Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // A null Request passes this check and is turned down only after the variable has been read, so
  // a missing variable is reported first.
  if (Request != nullptr && !ConfigHeaderMatches(Request, &FORM_TEST_FORMSET_GUID, kStoreName)) return EFI_NOT_FOUND;
  UINT8 data[FORM_TEST_DATA_SIZE] = {};
  UINTN size = sizeof data;
  UINT32 attributes = 0;
  EFI_STATUS status = LibRuntimeServices->GetVariable(const_cast<CHAR16*>(kStoreName), &FORM_TEST_FORMSET_GUID,
                                                      &attributes, &size, data);
  // The stored size must match exactly. A longer variable already fails in GetVariable, and a
  // shorter one would leave part of the block at zero.
  if (EFI_ERROR(status) || size != sizeof data) return EFI_NOT_FOUND;
  if (Request == nullptr) return EFI_INVALID_PARAMETER;
  return LibHiiConfigRouting->BlockToConfig(LibHiiConfigRouting, Request, data, sizeof data, Results, Progress);
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, const CHAR16* Configuration,
                              const CHAR16** Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!ConfigHeaderMatches(Configuration, &FORM_TEST_FORMSET_GUID, kStoreName)) return EFI_NOT_FOUND;
  // Starts from zeros and not from the stored variable, so the caller has to send every field it
  // wants kept.
  UINT8 data[FORM_TEST_DATA_SIZE] = {};
  UINTN size = sizeof data;
  EFI_STATUS status = LibHiiConfigRouting->ConfigToBlock(LibHiiConfigRouting, Configuration, data, &size, Progress);
  if (EFI_ERROR(status)) return status;
  // Attributes 3 are non-volatile plus boot service access. This is reached only after the whole
  // string was converted, so a parse error leaves the variable as it was.
  return LibRuntimeServices->SetVariable(const_cast<CHAR16*>(kStoreName), &FORM_TEST_FORMSET_GUID, 3, sizeof data,
                                         data);
}

// A checkbox put between form 1's labels when form 2 is opened.
VOID AddRuntimeOption() {
  IFR_OPCODE_BUFFER* start = OpcodeBufferCreate();
  IFR_OPCODE_BUFFER* end = OpcodeBufferCreate();
  if (start != nullptr && end != nullptr) {
    // 21 bytes is the full label opcode: 2 of header, 16 of GUID, 1 of extended opcode and 2 of
    // number.
    auto* label = reinterpret_cast<IFR_LABEL_OPCODE*>(AppendGuidOpcode(start, &IFR_EXTENSION_GUID, nullptr, 21));
    if (label != nullptr) {
      label->ExtendOpCode = IFR_EXTENSION_LABEL;
      // The number is written byte by byte, low byte first, giving 0x1234. It must equal the start
      // label in form 1, as 0xFFFF below must equal the end label.
      label->Number[0] = 0x34;
      label->Number[1] = 0x12;
    }
    label = reinterpret_cast<IFR_LABEL_OPCODE*>(AppendGuidOpcode(end, &IFR_EXTENSION_GUID, nullptr, 21));
    if (label != nullptr) {
      label->ExtendOpCode = IFR_EXTENSION_LABEL;
      label->Number[0] = 0xFF;
      label->Number[1] = 0xFF;
    }
    // String id 0 asks for a new string, where SetStatus replaces an existing one. The id serves
    // as both prompt and help.
    const EFI_STRING_ID prompt = StorePackageString(PackageList, 0, u"Run-time option", nullptr);
    (void)AppendCheckboxOpcode(start, 0x300, 1, 74, prompt, prompt, 0, 0, nullptr);
    (void)UpdateFormBetweenLabels(PackageList, &FORM_TEST_FORMSET_GUID, 1, start, end);
  }
  OpcodeBufferFree(start);
  OpcodeBufferFree(end);
}

EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL*, EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                           UINT8, EFI_IFR_TYPE_VALUE*, EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (Action == EFI_BROWSER_ACTION_FORM_OPEN || Action == EFI_BROWSER_ACTION_FORM_CLOSE) return EFI_SUCCESS;
  if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (Action == EFI_BROWSER_ACTION_CHANGING) {
    // The title and the extra checkbox are set at the CHANGING stage, before the change takes
    // effect.
    if (QuestionId == 0x106) {
      (void)StorePackageString(PackageList, STR_FORM2_TITLE, u"Port settings", nullptr);
      AddRuntimeOption();
    }
    return EFI_SUCCESS;
  }
  UINT8 data[FORM_TEST_DATA_SIZE] = {};
  // Takes the values from the browser's own buffer, as the edit being judged has not reached the
  // variable yet.
  if (!GetBrowserBlock(&FORM_TEST_FORMSET_GUID, kStoreName, sizeof data, data)) return EFI_NOT_FOUND;
  switch (QuestionId) {
    case 0x102: {
      CHAR16 address[16] = {};
      CopyBytes(address, data + kAddressOffset, 30);
      if (!IsDottedQuad(address)) {
        EFI_INPUT_KEY key;
        ShowPopup(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &key, u"Invalid IP address!", nullptr);
        return EFI_INVALID_PARAMETER;
      }
      SetStatus(u"Status: address accepted");
      return EFI_SUCCESS;
    }
    case 0x103:
      SetStatus(data[36] == 2 ? u"Status: mode Both" : data[36] == 1 ? u"Status: mode One" : u"Status: mode None");
      return EFI_SUCCESS;
    case 0x104: {
      CHAR16 secret[17] = {};
      CopyBytes(secret, data + kSecretOffset, 32);
      // Must come before the wipe, which would make the length 0. The 17th character, never copied
      // into, ends a full 16-character secret, so lengths of 12 to 16 are accepted.
      const UINTN length = WideStrLength(secret);
      ZeroBytes(secret, sizeof secret);
      SetStatus(length >= 12 ? u"Status: secret taken" : u"Status: secret too short");
      return length >= 12 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    case 0x107:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
      SetStatus(u"Status: saved");
      return EFI_SUCCESS;
    case 0x201:
      *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT;
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

constinit EFI_HII_CONFIG_ACCESS_PROTOCOL Access = {ExtractConfig, RouteConfig, Callback};

}  // namespace

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  // Comes before the package list, which is registered against the handle created here.
  EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &FormPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Access, nullptr);
  if (EFI_ERROR(status)) return status;
  PackageList = RegisterPackageList(&FORM_TEST_FORMSET_GUID, FormHandle, FormTestStrings, FormTestForms, nullptr);
  if (PackageList == nullptr) {
    (void)LibBootServices->UninstallMultipleProtocolInterfaces(FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &FormPath,
                                                               &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Access, nullptr);
    // Without the packages the driver is of no use, so the protocols are taken back and the handle
    // is cleared, leaving nothing behind from a failed start.
    FormHandle = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DriverUnload(EFI_HANDLE) {
  // The forms go first, so that the browser never shows one whose callbacks have already been
  // uninstalled.
  UnregisterPackageList(PackageList);
  PackageList = nullptr;
  EFI_STATUS status = LibBootServices->UninstallMultipleProtocolInterfaces(
      FormHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &FormPath, &EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID, &Access, nullptr);
  FormHandle = nullptr;
  return status;
}
