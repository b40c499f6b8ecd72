// EFI_ACPI_TABLE_PROTOCOL and the ACPI records reached through the system
// configuration table. ACPI records are packed, little-endian, and sit at
// any address in memory: read their multi-byte fields through the
// little-endian helpers, never by casting an arbitrary pointer.
#pragma once
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID EFI_ACPI_TABLE_PROTOCOL_GUID = {
    0xffe06bdd, 0x6107, 0x46a6, {0x7b, 0xb2, 0x5a, 0x9c, 0x7e, 0xc5, 0x27, 0x5c}};

// Configuration-table entries pointing at the RSDP.
inline constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
inline constexpr EFI_GUID ACPI_10_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr EFI_GUID EFI_ACPI_TABLE_GUID = EFI_ACPI_20_TABLE_GUID;
inline constexpr EFI_GUID ACPI_TABLE_GUID = ACPI_10_TABLE_GUID;

#pragma pack(push, 1)

struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;  // whole table, header included
  UINT8 Revision;
  UINT8 Checksum;  // all Length bytes sum to 0 (mod 256)
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Length) == 4);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, OemRevision) == 24);
static_assert(__builtin_offsetof(EFI_ACPI_DESCRIPTION_HEADER, CreatorRevision) == 32);

// Root System Description Pointer. Revision 0 (ACPI 1.0) has only the first
// ACPI_RSDP_V1_LENGTH bytes, covered by Checksum; revision 2 and later add
// the rest, covered by ExtendedChecksum over Length bytes.
struct ACPI_RSDP {
  UINT64 Signature;  // "RSD PTR "
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};
static_assert(sizeof(ACPI_RSDP) == 36);
static_assert(__builtin_offsetof(ACPI_RSDP, Checksum) == 8);
static_assert(__builtin_offsetof(ACPI_RSDP, Revision) == 15);
static_assert(__builtin_offsetof(ACPI_RSDP, RsdtAddress) == 16);
static_assert(__builtin_offsetof(ACPI_RSDP, Length) == 20);
static_assert(__builtin_offsetof(ACPI_RSDP, XsdtAddress) == 24);
static_assert(__builtin_offsetof(ACPI_RSDP, ExtendedChecksum) == 32);
inline constexpr UINTN ACPI_RSDP_V1_LENGTH = 20;

// Entry has (Header.Length - 36) / 8 table addresses; they are not 8-byte
// aligned (the first sits at offset 36).
struct ACPI_XSDT {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT64 Entry[1];
};
static_assert(__builtin_offsetof(ACPI_XSDT, Entry) == 36);

struct ACPI_RSDT {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT32 Entry[1];
};
static_assert(__builtin_offsetof(ACPI_RSDT, Entry) == 36);

#pragma pack(pop)

inline constexpr UINT64 ACPI_RSDP_SIGNATURE = 0x2052545020445352ull;  // "RSD PTR "
inline constexpr UINT32 ACPI_XSDT_SIGNATURE = 0x54445358u;            // "XSDT"
inline constexpr UINT32 ACPI_RSDT_SIGNATURE = 0x54445352u;            // "RSDT"

struct EFI_ACPI_TABLE_PROTOCOL;

// The protocol copies the table; the caller keeps and frees its buffer.
typedef EFI_STATUS(EFIAPI* EFI_ACPI_TABLE_INSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL* This,
                                                              const VOID* AcpiTableBuffer,
                                                              UINTN AcpiTableBufferSize, UINTN* TableKey);
typedef EFI_STATUS(EFIAPI* EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE)(EFI_ACPI_TABLE_PROTOCOL* This, UINTN TableKey);

struct EFI_ACPI_TABLE_PROTOCOL {
  EFI_ACPI_TABLE_INSTALL_ACPI_TABLE InstallAcpiTable;
  EFI_ACPI_TABLE_UNINSTALL_ACPI_TABLE UninstallAcpiTable;
};
static_assert(sizeof(EFI_ACPI_TABLE_PROTOCOL) == 16);
