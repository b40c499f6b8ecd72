// A small PE32+ image for this machine, laid out byte by byte, for the
// loader's tests: four sections (.text, .rdata, .data, .reloc) at 4 KiB
// alignment. The entry loads the pointer that .data holds (fixed up by the
// one DIR64 relocation) to the 64-bit value in .rdata and returns that value.
// The offsets below are where a test corrupts one field.
#pragma once
#include <cstdint>
#include <vector>

#include "lib/base/ByteOrder.h"

namespace testing_support {

struct PeImageFixture {
  static constexpr std::size_t kPeHeader = 0x40;  // e_lfanew
  static constexpr std::size_t kFileHeader = kPeHeader + 4;
  static constexpr std::size_t kOptionalHeader = kFileHeader + 20;
  static constexpr std::size_t kOptionalHeaderSize = 112 + 16 * 8;
  static constexpr std::size_t kSectionTable = kOptionalHeader + kOptionalHeaderSize;
  static constexpr std::size_t Section(int i) { return kSectionTable + 40 * static_cast<std::size_t>(i); }
  static constexpr std::size_t Directory(int i) { return kOptionalHeader + 112 + 8 * static_cast<std::size_t>(i); }

  static constexpr UINT64 kPreferredBase = 0x140000000;
  static constexpr UINT32 kSizeOfImage = 0x5000;
  static constexpr UINT32 kTextRva = 0x1000, kRdataRva = 0x2000, kDataRva = 0x3000, kRelocRva = 0x4000;
  static constexpr std::size_t kFileSize = 0xA00;
  static constexpr std::size_t kRelocFile = 0x800;  // the relocation block in the file

  static std::vector<std::uint8_t> Build(UINT16 machine, UINT64 returnValue, UINT16 subsystem = 11) {
    std::vector<std::uint8_t> b(kFileSize, 0);
    auto* p = b.data();
    WriteLe16(p, 0x5A4D);
    WriteLe32(p + 0x3C, kPeHeader);
    WriteLe32(p + kPeHeader, 0x00004550);

    WriteLe16(p + kFileHeader, machine);
    WriteLe16(p + kFileHeader + 2, 4);
    WriteLe16(p + kFileHeader + 16, kOptionalHeaderSize);
    WriteLe16(p + kFileHeader + 18, 0x0022);  // executable, large-address aware

    auto* o = p + kOptionalHeader;
    WriteLe16(o, 0x20B);
    WriteLe32(o + 16, kTextRva);  // AddressOfEntryPoint
    WriteLe64(o + 24, kPreferredBase);
    WriteLe32(o + 32, 0x1000);  // SectionAlignment
    WriteLe32(o + 36, 0x200);   // FileAlignment
    WriteLe32(o + 56, kSizeOfImage);
    WriteLe32(o + 60, 0x200);  // SizeOfHeaders
    WriteLe16(o + 68, subsystem);
    WriteLe32(o + 108, 16);  // NumberOfRvaAndSizes
    WriteLe32(p + Directory(5), kRelocRva);
    WriteLe32(p + Directory(5) + 4, 12);

    AddSection(b, 0, ".text", kTextRva, 16, 0x200, 0x60000020);    // code, execute, read
    AddSection(b, 1, ".rdata", kRdataRva, 8, 0x400, 0x40000040);  // initialised data, read
    AddSection(b, 2, ".data", kDataRva, 8, 0x600, 0xC0000040);    // initialised data, read, write
    AddSection(b, 3, ".reloc", kRelocRva, 12, kRelocFile, 0x42000040);  // discardable, read

    std::uint8_t* code = p + 0x200;
    if (machine == 0x8664) {
      // mov rax, [rip + (.data - next)]; mov rax, [rax]; ret
      const std::uint8_t x64[] = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x48, 0x8B, 0x00, 0xC3};
      for (std::size_t i = 0; i < sizeof x64; ++i) code[i] = x64[i];
      WriteLe32(code + 3, kDataRva - (kTextRva + 7));
    } else {
      // ldr x0, .data (literal); ldr x0, [x0]; ret
      WriteLe32(code, 0x58000000 | (((kDataRva - kTextRva) / 4) << 5));
      WriteLe32(code + 4, 0xF9400000);
      WriteLe32(code + 8, 0xD65F03C0);
    }
    WriteLe64(p + 0x400, returnValue);
    WriteLe64(p + 0x600, kPreferredBase + kRdataRva);
    WriteLe32(p + kRelocFile, kDataRva);
    WriteLe32(p + kRelocFile + 4, 12);
    WriteLe16(p + kRelocFile + 8, 0xA000);  // DIR64 at offset 0 of the page
    WriteLe16(p + kRelocFile + 10, 0);      // ABSOLUTE: padding
    return b;
  }

  static void AddSection(std::vector<std::uint8_t>& b, int i, const char* name, UINT32 rva, UINT32 virtualSize,
                         UINT32 fileOffset, UINT32 characteristics) {
    std::uint8_t* s = b.data() + Section(i);
    for (int k = 0; k < 8 && name[k] != 0; ++k) s[k] = static_cast<std::uint8_t>(name[k]);
    WriteLe32(s + 8, virtualSize);
    WriteLe32(s + 12, rva);
    WriteLe32(s + 16, 0x200);  // SizeOfRawData
    WriteLe32(s + 20, fileOffset);
    WriteLe32(s + 36, characteristics);
  }
};

}  // namespace testing_support
