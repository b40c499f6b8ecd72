// Base types of the UEFI environment, shared by the freestanding driver code
// and the hosted platform. Nothing here includes a hosted header.
#pragma once

// Gives driver code and firmware one shared picture of integer widths, record layouts, calling
// convention and constants. Records cross the firmware boundary as raw memory, so their layout is
// part of the binary interface; the static_asserts turn many size mistakes into compile errors.
// Structures here use natural alignment, not packing, so padding counts towards the asserted
// sizes. Functions and callbacks that cross the boundary need EFIAPI, and variadic ones must walk
// their arguments with the EFI_VA macros.
typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef short              INT16;
typedef unsigned int       UINT32;
typedef int                INT32;
typedef unsigned long long UINT64;
typedef long long          INT64;
// Taken from compiler built-ins, so pointer-sized integers need no hosted header such as stdint.h.
typedef __UINTPTR_TYPE__   UINTN;
typedef __INTPTR_TYPE__    INTN;
// One byte rather than bool, so values other than 0 and 1 can arrive. Test for nonzero: a 2 is
// true but does not equal TRUE.
typedef UINT8              BOOLEAN;
typedef char               CHAR8;
// char16_t makes u"..." literals usable as const CHAR16* without a cast, whatever the width of
// wchar_t.
typedef char16_t           CHAR16;
typedef void               VOID;

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UTF-16 code unit");
static_assert(sizeof(UINTN) == sizeof(void*), "UINTN is pointer-sized");
static_assert(sizeof(UINTN) == 8, "only 64-bit targets are built");

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The UEFI calling convention of the target. On AArch64 it is the platform's
// own (AAPCS64); on x86-64 it is the Microsoft x64 convention, which the host
// build uses so that every call across the firmware boundary exercises the
// X64 UEFI ABI rather than the System V one.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

// Variable argument lists of EFIAPI functions (InstallMultipleProtocolInterfaces
// and its counterpart) follow the convention above.
#if defined(__x86_64__) && !defined(_WIN32)
typedef __builtin_ms_va_list EFI_VA_LIST;
// A Microsoft-convention list is a plain pointer, unlike the System V register-save structure, so
// the ordinary va_start cannot serve an ms_abi function.
#define EFI_VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define EFI_VA_END(ap) __builtin_ms_va_end(ap)
#define EFI_VA_COPY(dst, src) __builtin_ms_va_copy(dst, src)
#else
// Here the compiler's default list already matches the convention EFIAPI functions use.
typedef __builtin_va_list EFI_VA_LIST;
#define EFI_VA_START(ap, last) __builtin_va_start(ap, last)
#define EFI_VA_END(ap) __builtin_va_end(ap)
#define EFI_VA_COPY(dst, src) __builtin_va_copy(dst, src)
#endif
// Shared by both branches because the built-in accepts either list type. Name the promoted type: a
// UINT8 argument is passed as int.
#define EFI_VA_ARG(ap, type) __builtin_va_arg(ap, type)

// Handles and events are both VOID*, so the compiler will not notice one passed for the other.
typedef VOID*  EFI_HANDLE;
typedef VOID*  EFI_EVENT;
typedef UINTN  EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The first three fields are integers in native order: on a little-endian machine Data1 0x27abf055
// is stored as 55 f0 ab 27.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares field by field so that it also works in constant expressions, where memcmp does not.
constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Major version in the high 16 bits, minor in the low: 2.70 becomes 0x00020046. Revisions in this
// form can be ordered with a plain integer comparison.
inline constexpr UINT32 EFI_2_70_SYSTEM_TABLE_REVISION = (2u << 16) | 70u;
inline constexpr UINT32 EFI_SPECIFICATION_VERSION = EFI_2_70_SYSTEM_TABLE_REVISION;

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32);

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4);

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};

// The UINT32 view raises the alignment to 4; the byte-array members alone would need only 1.
// Setting v4 writes just the first four of the 16 bytes.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_IP_ADDRESS) == 16);

// Pad1 brings Nanosecond to offset 8 and Pad2 fills byte 15, so the padding is explicit.
struct EFI_TIME {
  UINT16 Year;
  UINT8  Month;
  UINT8  Day;
  UINT8  Hour;
  UINT8  Minute;
  UINT8  Second;
  UINT8  Pad1;
  UINT32 Nanosecond;
  INT16  TimeZone;
  UINT8  Daylight;
  UINT8  Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32  Resolution;
  UINT32  Accuracy;
  BOOLEAN SetsToZero;
};

// 0x07FF is 2047, beyond the 1440 minutes either way that a real offset can reach, so it cannot be
// mistaken for one.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

// Task priority levels.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
// Levels are ordered: code at a higher one can interrupt code at a lower one.
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Event types.
inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// This value contains EVT_NOTIFY_SIGNAL (0x200) plus 1, so compare the whole value; a test of the
// 0x200 bit also matches ordinary signal events.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// A callback defined without EFIAPI would, on x86-64 System V hosts, look for Event in RDI while
// the caller put it in RCX.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// Values come from position, for example EfiConventionalMemory is 7, so inserting or reordering
// entries would change what the firmware is told.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};

// Four bytes of padding follow Type, putting PhysicalStart at offset 8. Step through a memory map
// by the descriptor size GetMemoryMap returns, not by sizeof, since firmware may use larger
// entries.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010u;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020u;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32     Attributes;
  UINT32     OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24);

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
// These are bits to be combined; runtime access also requires boot-service access to be set.
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008u;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010u;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020u;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040u;

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Event groups.
inline constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE = {
    0x13fa7698, 0xc831, 0x49c7, {0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_MEMORY_MAP_CHANGE = {
    0x78bee926, 0x692f, 0x48fd, {0x9e, 0xdb, 0x01, 0x42, 0x2e, 0xf0, 0xd7, 0xab}};
inline constexpr EFI_GUID EFI_EVENT_GROUP_READY_TO_BOOT = {
    0x7ce88fb3, 0x4bd7, 0x4679, {0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b}};

// A variable is identified by name and GUID together; this is the GUID for architecturally defined
// ones such as BootOrder.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11d2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
