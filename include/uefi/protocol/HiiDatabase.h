// EFI_HII_DATABASE_PROTOCOL and the package-list framing it stores. Package
// lists are byte streams: a list header, then packages each starting with an
// EFI_HII_PACKAGE_HEADER, ending with an EFI_HII_PACKAGE_END package.
#pragma once
#include "uefi/SystemTable.h"

// Fixes the package framing and the function table for registering lists of forms, strings and
// other HII resources. A driver frames its packages with HiiPackageHeader, puts a list header in
// front and hands the list to NewPackageList; the EFI_HII_HANDLE it gets back names that list in
// the update, export, string and removal calls. Readers walk a list by HiiPackageLength and choose
// by HiiPackageType until the end package. The framing records are byte-packed because packages
// follow one another with no alignment padding.
inline constexpr EFI_GUID EFI_HII_DATABASE_PROTOCOL_GUID = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

// Form sets of this class are shown by the platform's setup front page.
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};

// An opaque token, not something to dereference. Being VOID*, it accepts any object pointer, so
// the compiler does not object when a driver's EFI_HANDLE is passed in its place.
typedef VOID* EFI_HII_HANDLE;

#pragma pack(push, 1)

// The first package starts 20 bytes in, straight after this header. A list holding nothing but a
// bare 4-byte end package therefore has PackageLength 24.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // the whole list, this header included
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// A 24-bit length (the whole package, header included) and an 8-bit type
// share one little-endian 32-bit word. The bytes are kept as bytes, so the
// packing never depends on a compiler's bit-field layout.
struct EFI_HII_PACKAGE_HEADER {
  UINT8 LengthAndType[4];
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4 && alignof(EFI_HII_PACKAGE_HEADER) == 1);

#pragma pack(pop)

// Puts the three low bytes together and leaves out the type byte: 56 34 12 02 gives 0x56 | 0x3400
// | 0x120000 = 0x123456. The result counts the header's own 4 bytes, so the next package lies this
// many bytes after the start of this one. A walker has to reject lengths below 4 and lengths past
// the end of the list; a length of 0 would keep it on the same package forever.
constexpr UINT32 HiiPackageLength(const EFI_HII_PACKAGE_HEADER& h) {
  return UINT32(h.LengthAndType[0]) | (UINT32(h.LengthAndType[1]) << 8) | (UINT32(h.LengthAndType[2]) << 16);
}
// The type is the word's top byte, which in little-endian order is the last of the four.
constexpr UINT8 HiiPackageType(const EFI_HII_PACKAGE_HEADER& h) { return h.LengthAndType[3]; }
// Length is cut to 24 bits: a longer package cannot be framed at all, which
// the caller checks against EFI_HII_PACKAGE_MAX_LENGTH before building one.
constexpr EFI_HII_PACKAGE_HEADER HiiPackageHeader(UINT32 length, UINT8 type) {
  // The narrowing casts drop the high bits without a diagnostic: 0x01000004 would be stored as
  // length 4, and a reader would then take the package's body for further packages.
  return EFI_HII_PACKAGE_HEADER{
      {UINT8(length), UINT8(length >> 8), UINT8(length >> 16), type}};
}
// The largest value three bytes can hold, header included, which leaves 0x00FFFFFB bytes for the
// body.
inline constexpr UINT32 EFI_HII_PACKAGE_MAX_LENGTH = 0x00FFFFFF;

// Package types.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
// Ends the walk over a list. It has a header like the others, so its own length also counts
// towards PackageLength.
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// The values are single bits (1, 2, 4, 8), not a running count, so they do not serve as array
// indexes.
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x01;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x02;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x04;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x08;

// Keyboard layouts are never read here; the record stays opaque.
struct EFI_HII_KEYBOARD_LAYOUT;

// Matches the filter given at registration: PackageType and PackageGuid describe the package,
// Handle the list it belongs to and NotifyType the event.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_NOTIFY)(UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER* Package, EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

struct EFI_HII_DATABASE_PROTOCOL;

// DriverHandle goes in and ties the list to a driver; Handle comes out and has to be kept, as
// RemovePackageList and UpdatePackageList identify the list by it.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_NEW_PACK)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE* Handle);
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_REMOVE_PACK)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                         EFI_HII_HANDLE Handle);
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_UPDATE_PACK)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                         EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER* PackageList);
// HandleBufferLength counts bytes, not handles: room for 4 handles is 32. It is read and written,
// so a caller can learn the size with a first call, allocate, and call again.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_LIST_PACKS)(const EFI_HII_DATABASE_PROTOCOL* This, UINT8 PackageType,
                                                        const EFI_GUID* PackageGuid, UINTN* HandleBufferLength,
                                                        EFI_HII_HANDLE* Handle);
// BufferSize works in the same two-step way. A null Handle asks for all the lists, which then
// follow one another in Buffer, so step from list to list by PackageLength.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_EXPORT_PACKS)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                          EFI_HII_HANDLE Handle, UINTN* BufferSize,
                                                          EFI_HII_PACKAGE_LIST_HEADER* Buffer);
// Keep the NotifyHandle written here; UnregisterPackageNotify needs it. A driver that unloads
// while still registered would leave a callback pointer into freed code.
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_REGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                             UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE* NotifyHandle);
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_UNREGISTER_NOTIFY)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                               EFI_HANDLE NotificationHandle);
// The length is a UINT16 here, unlike the UINTN sizes above, so the address of a UINTN variable
// does not compile as this argument.
typedef EFI_STATUS(EFIAPI* EFI_HII_FIND_KEYBOARD_LAYOUTS)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                          UINT16* KeyGuidBufferLength, EFI_GUID* KeyGuidBuffer);
typedef EFI_STATUS(EFIAPI* EFI_HII_GET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                        const EFI_GUID* KeyGuid, UINT16* KeyboardLayoutLength,
                                                        EFI_HII_KEYBOARD_LAYOUT* KeyboardLayout);
typedef EFI_STATUS(EFIAPI* EFI_HII_SET_KEYBOARD_LAYOUT)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                        const EFI_GUID* KeyGuid);
typedef EFI_STATUS(EFIAPI* EFI_HII_DATABASE_GET_PACK_HANDLE)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE* DriverHandle);

// Eleven function pointers of 8 bytes make 88. Even members nobody calls must keep their slots,
// since the ones after them are found by offset.
struct EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 88);
// Four slots precede ExportPackageLists (4 * 8 = 32) and ten precede GetPackageListHandle (10 * 8
// = 80).
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, ExportPackageLists) == 32);
static_assert(__builtin_offsetof(EFI_HII_DATABASE_PROTOCOL, GetPackageListHandle) == 80);

// Checks the packing round trip at build time. The length has three different bytes, so a wrong
// shift or swapped byte shows up, and the type differs from all of them.
static_assert(HiiPackageLength(HiiPackageHeader(0x123456, EFI_HII_PACKAGE_FORMS)) == 0x123456);
static_assert(HiiPackageType(HiiPackageHeader(0x123456, EFI_HII_PACKAGE_FORMS)) == EFI_HII_PACKAGE_FORMS);
