// EFI_HII_CONFIG_ACCESS_PROTOCOL: what a driver installs beside its form so
// that routing and the form browser can read (ExtractConfig) and write
// (RouteConfig) its storage and tell it about user actions (Callback).
#pragma once
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiString.h"

// Fixes the binary interface through which HII code reads, writes and notifies one driver's
// settings, from the GUID it is found by to the three-slot function table. In a Callback, Action
// says what is happening, Type selects the member of EFI_IFR_TYPE_VALUE that holds the question's
// value, and ActionRequest carries the driver's wish back to the browser. Nothing here keeps
// state: the two sides agree by layout and numeric value alone, so the static asserts stop the
// build when a record's size drifts.
inline constexpr EFI_GUID EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;

// Plain UINTN constants rather than an enum keep the argument at a fixed, pointer-sized width.
// Values 0 to 5 run on, while the default actions start at 0x1000 with gaps between them, so
// compare for exact values and keep a fallback branch for the rest.
typedef UINTN EFI_BROWSER_ACTION;
// CHANGING arrives while the new value can still be refused by returning an error; CHANGED arrives
// once it has been accepted.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGING = 0;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_CHANGED = 1;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_RETRIEVE = 2;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_OPEN = 3;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_FORM_CLOSE = 4;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_SUBMITTED = 5;
// For the default actions the value flows from driver to browser: the callback stores the default
// through Value.
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_STANDARD = 0x1000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING = 0x1001;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_SAFE = 0x1002;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_PLATFORM = 0x2000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_HARDWARE = 0x3000;
inline constexpr EFI_BROWSER_ACTION EFI_BROWSER_ACTION_DEFAULT_FIRMWARE = 0x4000;

// Travels the opposite way to the action: the driver stores one of these codes through the
// ActionRequest pointer. The two sets overlap in number (1 is both CHANGED and RESET) and share
// the type UINTN, so the compiler does not notice a mix-up.
typedef UINTN EFI_BROWSER_ACTION_REQUEST;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_NONE = 0;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RESET = 1;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_SUBMIT = 2;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_EXIT = 3;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT = 4;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT = 5;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_APPLY = 6;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD = 7;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_RECONNECT = 8;
inline constexpr EFI_BROWSER_ACTION_REQUEST EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY = 9;

// Question value types (the Type argument of Callback).
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
// For the four numeric codes the byte count is 1 << code: 0x01 gives 2 bytes (u16), 0x03 gives 8
// bytes (u64).
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// Question values are byte-packed like every IFR record.
#pragma pack(push, 1)

struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
static_assert(sizeof(EFI_HII_TIME) == 3);

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
static_assert(sizeof(EFI_HII_DATE) == 4);

// 2 + 2 + 16 + 2 = 22 bytes, which makes this the largest member of the value union and so sets
// the union's size. DevicePath is a string id, not a pointer to a path.
struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22);

// Type decides which member is live. The members all start at offset 0 and the union has alignment
// 1, so it may lie at any address; a pointer taken to u64 cannot be assumed to be 8-byte aligned.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;  // EFI_IFR_TYPE_STRING: an id in the form's package list
  EFI_HII_REF ref;
  // EFI_IFR_TYPE_BUFFER: the bytes start here and run past the union.
};
// Copying the union by value moves exactly 22 bytes, so a 32-byte buffer value would lose its last
// 10; copy those by their own length.
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22 && alignof(EFI_IFR_TYPE_VALUE) == 1);

#pragma pack(pop)

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;

// Request null asks for every storage the driver has; Progress points into
// Request (at its end on success, at the failing element otherwise).
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                          const CHAR16* Request, const CHAR16** Progress,
                                                          EFI_STRING* Results);
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                        const CHAR16* Configuration, const CHAR16** Progress);
typedef EFI_STATUS(EFIAPI* EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                                         EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId,
                                                         UINT8 Type, EFI_IFR_TYPE_VALUE* Value,
                                                         EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// Callers reach the functions by offset (0, 8, 16), so the member order is part of the interface.
// Swapping two slots would keep the size at 24 and pass the assert below. The table has no context
// field; an implementation finds its own data from This.
struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);
