// The records of a PE32+ image that a UEFI image loader reads: the MS-DOS
// header's two fields that matter, the COFF file header, the PE32+ optional
// header, its data directories, the section table and the base relocation
// blocks. Every integer in a PE file is little-endian.
#pragma once
#include "lib/base/ByteOrder.h"

namespace hosted::pe {

using U16 = LittleEndian<UINT16>;
using U32 = LittleEndian<UINT32>;
using U64 = LittleEndian<UINT64>;

inline constexpr UINT16 kDosMagic = 0x5A4D;          // "MZ"
inline constexpr UINT32 kPeSignature = 0x00004550;   // "PE\0\0"
inline constexpr UINT16 kPe32PlusMagic = 0x20B;
inline constexpr UINT16 kPe32Magic = 0x10B;

inline constexpr UINT16 kMachineX64 = 0x8664;
inline constexpr UINT16 kMachineAArch64 = 0xAA64;

inline constexpr UINT16 kSubsystemEfiApplication = 10;
inline constexpr UINT16 kSubsystemEfiBootServiceDriver = 11;
inline constexpr UINT16 kSubsystemEfiRuntimeDriver = 12;

// File header characteristics.
inline constexpr UINT16 kFileRelocsStripped = 0x0001;
inline constexpr UINT16 kFileExecutableImage = 0x0002;

// Section characteristics.
inline constexpr UINT32 kSectionCode = 0x00000020;
inline constexpr UINT32 kSectionUninitializedData = 0x00000080;
inline constexpr UINT32 kSectionDiscardable = 0x02000000;
inline constexpr UINT32 kSectionExecute = 0x20000000;
inline constexpr UINT32 kSectionRead = 0x40000000;
inline constexpr UINT32 kSectionWrite = 0x80000000;

// Data directory indexes.
inline constexpr UINT32 kDirectoryImport = 1;
inline constexpr UINT32 kDirectoryBaseRelocation = 5;
inline constexpr UINT32 kMaxDirectories = 16;

// Base relocation types (the top four bits of an entry).
inline constexpr UINT16 kRelocationAbsolute = 0;
inline constexpr UINT16 kRelocationDir64 = 10;

struct DOS_HEADER {
  U16 Magic;
  UINT8 Unused[58];
  U32 NewHeaderOffset;  // e_lfanew: where the "PE\0\0" signature stands
};
static_assert(sizeof(DOS_HEADER) == 64 && __builtin_offsetof(DOS_HEADER, NewHeaderOffset) == 0x3C);

struct FILE_HEADER {
  U16 Machine;
  U16 NumberOfSections;
  U32 TimeDateStamp;
  U32 PointerToSymbolTable;
  U32 NumberOfSymbols;
  U16 SizeOfOptionalHeader;
  U16 Characteristics;
};
static_assert(sizeof(FILE_HEADER) == 20 && __builtin_offsetof(FILE_HEADER, SizeOfOptionalHeader) == 16);

struct DATA_DIRECTORY {
  U32 VirtualAddress;
  U32 Size;
};
static_assert(sizeof(DATA_DIRECTORY) == 8);

// The fixed part of the PE32+ optional header; NumberOfRvaAndSizes data
// directories follow it.
struct OPTIONAL_HEADER64 {
  U16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  U32 SizeOfCode;
  U32 SizeOfInitializedData;
  U32 SizeOfUninitializedData;
  U32 AddressOfEntryPoint;
  U32 BaseOfCode;
  U64 ImageBase;
  U32 SectionAlignment;
  U32 FileAlignment;
  U16 MajorOperatingSystemVersion;
  U16 MinorOperatingSystemVersion;
  U16 MajorImageVersion;
  U16 MinorImageVersion;
  U16 MajorSubsystemVersion;
  U16 MinorSubsystemVersion;
  U32 Win32VersionValue;
  U32 SizeOfImage;
  U32 SizeOfHeaders;
  U32 CheckSum;
  U16 Subsystem;
  U16 DllCharacteristics;
  U64 SizeOfStackReserve;
  U64 SizeOfStackCommit;
  U64 SizeOfHeapReserve;
  U64 SizeOfHeapCommit;
  U32 LoaderFlags;
  U32 NumberOfRvaAndSizes;
};
static_assert(sizeof(OPTIONAL_HEADER64) == 112);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, AddressOfEntryPoint) == 16);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, SectionAlignment) == 32);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(__builtin_offsetof(OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);

struct SECTION_HEADER {
  UINT8 Name[8];  // NUL-padded, not terminated when all eight are used
  U32 VirtualSize;
  U32 VirtualAddress;
  U32 SizeOfRawData;
  U32 PointerToRawData;
  U32 PointerToRelocations;
  U32 PointerToLinenumbers;
  U16 NumberOfRelocations;
  U16 NumberOfLinenumbers;
  U32 Characteristics;
};
static_assert(sizeof(SECTION_HEADER) == 40 && __builtin_offsetof(SECTION_HEADER, Characteristics) == 36);

// One page's block of base relocations: the header, then 16-bit entries
// (type in the top four bits, offset into the page in the low twelve).
struct BASE_RELOCATION_BLOCK {
  U32 PageRva;
  U32 BlockSize;  // header included
};
static_assert(sizeof(BASE_RELOCATION_BLOCK) == 8);

}  // namespace hosted::pe
