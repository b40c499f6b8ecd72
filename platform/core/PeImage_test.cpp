/*
 * Runs the PE32+ loader against small images built in memory, checking both what it maps and what
 * it refuses. The good image is built for the host's machine with an entry that returns
 * EFI_ABORTED; tests load it from a buffer or a temporary file, look at the mapping through the
 * loaded-image protocol and the kernel's view of the pages, then start or unload it. The refusal
 * test changes one field at a time in that same image, so its results mean something only while
 * the unchanged image passes. File-based cases share one path per process, so each file has to be
 * removed before the next is written.
 */
#include "platform/core/PeImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/HandleDatabase.h"
#include "platform/core/Images.h"
#include "testing/PeImageBuilder.h"
#include "testing/PlatformFixture.h"

namespace {

using Fixture = testing_support::PeImageFixture;


// The permissions /proc/self/maps gives the page holding the address ("r-x",
// "rw-", ...), or "" when nothing is mapped there.
std::string ProtectionAt(const void* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The address is compared as an integer against ranges whose end is exclusive: for a line
  // "1000-2000", 0x1fff matches and 0x2000 belongs to whatever follows. The %4s fills perms up to
  // its terminator, and only the first three characters are returned, which drops the
  // private/shared flag.
  auto a = reinterpret_cast<std::uintptr_t>(address);
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, perms) == 3 && a >= start && a < end)
      return std::string(perms, 3);
  }
  return "";
}

// Asks the kernel whether a page exists without touching it, so an unmapped address gives false
// rather than a crash. msync fails with ENOMEM for an unmapped range; any other failure still
// counts as mapped.
bool Mapped(const void* address) {
  long page = sysconf(_SC_PAGESIZE);
  // msync insists on a page-aligned start, so the offset within the page is masked off: with
  // 4096-byte pages, 0x12345 becomes 0x12000. This relies on the page size being a power of two.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t(page - 1));
  return msync(start, static_cast<std::size_t>(page), MS_ASYNC) == 0 || errno != ENOMEM;
}

class PeImageTest : public testing_support::PlatformTest {
 protected:
  // Subsystem 11 is a boot-services driver, hence the boot-services memory types expected by
  // default. EFI_ABORTED is an error on purpose: it is what the entry returns, and it makes
  // StartImage unload the image as well.
  std::vector<std::uint8_t> Good(UINT16 subsystem = 11) {
    return Fixture::Build(hosted::HostPeMachine(), EFI_ABORTED, subsystem);
  }
  template <typename T>
  T* Interface(EFI_HANDLE handle, const EFI_GUID& guid) {
    // The protocol pointer is borrowed from the handle, so callers take what they need from it
    // before the image is unloaded. A handle without the protocol gives null, and T is not checked
    // against the GUID.
    VOID* interface = nullptr;
    if (EFI_ERROR(bs()->HandleProtocol(handle, &guid, &interface))) return nullptr;
    return static_cast<T*>(interface);
  }
  std::string WriteTemporary(const std::vector<std::uint8_t>& bytes) {
    // The process id keeps parallel test processes apart, but repeated calls within one process
    // overwrite the same file.
    std::string path = "/tmp/peimage-test-" + std::to_string(getpid()) + ".efi";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // anyone opens the path to load it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // The image loaded from the file at path, which is then removed; null
  // when the load failed.
  EFI_HANDLE LoadedFrom(const std::string& path) {
    EFI_HANDLE image = nullptr;
    // The handle is cleared on failure so that callers can test for null alone, whatever the
    // loader left in it. The file goes in either case, since the next temporary file reuses its
    // name.
    if (EFI_ERROR(platform().images().LoadImageFromFile(path, &image))) image = nullptr;
    std::remove(path.c_str());
    return image;
  }
};

TEST_F(PeImageTest, AFileIsMappedWithItsSectionsProtectedAndRelocatedAndStartRunsItsEntry) {
  const std::string path = WriteTemporary(Good());
  EFI_HANDLE image = LoadedFrom(path);
  ASSERT_NE(image, nullptr) << platform().images().LastError();
  auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  ASSERT_NE(loaded, nullptr);
  auto* base = static_cast<std::uint8_t*>(loaded->ImageBase);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(loaded->ImageSize, Fixture::kSizeOfImage);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(loaded->SystemTable, st());
  std::vector<std::uint8_t> expectedPath = hosted::ImageLoader::FilePathOf(path);
  auto* devicePath = Interface<std::uint8_t>(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_NE(devicePath, nullptr);
  // Only as many bytes as the expected path holds are compared, since the protocol hands out a
  // bare pointer with no length.
  EXPECT_EQ(std::vector<std::uint8_t>(devicePath, devicePath + expectedPath.size()), expectedPath);

  EXPECT_EQ(ProtectionAt(base), "r--");
  // The user-mode emulator keeps guest code pages non-executable on the
  // host and so shows no "x"; running the entry below shows it there.
  const bool emulated = std::string(TEST_PROGRAM_EMULATOR) != "";
  EXPECT_EQ(ProtectionAt(base + Fixture::kTextRva), emulated ? "r--" : "r-x");
  EXPECT_EQ(ProtectionAt(base + Fixture::kRdataRva), "r--");
  EXPECT_EQ(ProtectionAt(base + Fixture::kDataRva), "rw-");
  EXPECT_EQ(ProtectionAt(base + Fixture::kRelocRva), "r--");
  // The DIR64 relocation moved .data's pointer from the preferred base to
  // where the image is.
  EXPECT_EQ(ReadLe64(base + Fixture::kDataRva), reinterpret_cast<std::uintptr_t>(base) + Fixture::kRdataRva);

  // The loader's own listing has to agree with what the protocol and the page protections showed.
  // Sections keep their header order, so index 2 is .data, after .text and .rdata.
  auto infos = platform().images().Images();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].pe);
  EXPECT_EQ(infos[0].machine, hosted::HostPeMachine());
  EXPECT_EQ(infos[0].entryOffset, Fixture::kTextRva);
  ASSERT_EQ(infos[0].sections.size(), 4u);
  EXPECT_EQ(infos[0].sections[2].name, ".data");
  EXPECT_EQ(infos[0].sections[2].Protection(), "rw-");

  // The entry returns the value behind the relocated pointer; an error from
  // the entry unloads the image, and unloading unmaps it.
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_ABORTED);
  EXPECT_FALSE(platform().images().IsImage(image));
  // The base pointer dangles once the image is unloaded; here it serves only as an address to ask
  // about and is not read through.
  EXPECT_FALSE(Mapped(base + Fixture::kTextRva));
}

TEST_F(PeImageTest, UnloadingAnImageThatNeverStartedUnmapsIt) {
  std::vector<std::uint8_t> bytes = Good();
  EFI_HANDLE image = nullptr;
  // Loading from a buffer with no device path is what leaves FilePath null below, unlike a load
  // from a file.
  ASSERT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
  auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->FilePath, nullptr);
  // The address is worked out while the image is loaded, because the protocol structure must not
  // be read after the unload. Seeing the page mapped first is what gives the later negative check
  // its meaning.
  const void* text = static_cast<std::uint8_t*>(loaded->ImageBase) + Fixture::kTextRva;
  EXPECT_TRUE(Mapped(text));
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(Mapped(text));
}

TEST_F(PeImageTest, TheSubsystemGivesTheImagesMemoryTypes) {
  struct Row {
    UINT16 subsystem;
    EFI_MEMORY_TYPE code, data;
  };
  // Subsystems 10, 11 and 12 are application, boot-services driver and runtime driver. The image
  // is unloaded in each round, so the rounds don't pile up mappings.
  for (const Row& row : {Row{10, EfiLoaderCode, EfiLoaderData}, Row{11, EfiBootServicesCode, EfiBootServicesData},
                         Row{12, EfiRuntimeServicesCode, EfiRuntimeServicesData}}) {
    SCOPED_TRACE(row.subsystem);
    std::vector<std::uint8_t> bytes = Good(row.subsystem);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
    auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
    EXPECT_EQ(loaded->ImageCodeType, row.code);
    EXPECT_EQ(loaded->ImageDataType, row.data);
    EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  }
}

// One mutant per check of the loader: one field of the good image changed
// (or the file cut short), one status expected, and nothing left behind.
TEST_F(PeImageTest, EachMalformedOrForeignImageIsRefusedAndLeavesNothingBehind) {
  struct Row {
    const char* name;
    std::size_t offset;
    int width;  // 2, 4 or 8 bytes written at offset; 0: the file is cut to `offset` bytes
    UINT64 value;
    EFI_STATUS expected;
  };
  const std::size_t opt = Fixture::kOptionalHeader, file = Fixture::kFileHeader;
  // Picks a real machine type that differs from the host's: an x64 host (0x8664) gets the AArch64
  // value 0xAA64, and other hosts get 0x8664. The image is then foreign rather than malformed,
  // hence EFI_UNSUPPORTED.
  const UINT16 kOtherMachine = hosted::HostPeMachine() == 0x8664 ? 0xAA64 : 0x8664;
  // Values are chosen to trip the named check alone. Characteristics 0x0020 lacks the executable
  // bit 0x0002, while 0x0023 has it and adds relocations-stripped, 0x0001. Section flags
  // 0xE0000040 combine execute, read and write. The relocation entry 0x3000 carries its type, 3,
  // in the top four bits.
  const Row rows[] = {
      {"cut inside the MS-DOS header", 32, 0, 0, EFI_LOAD_ERROR},
      {"PE header offset past the file", 0x3C, 4, 0x10000, EFI_LOAD_ERROR},
      {"PE header offset inside the MS-DOS header", 0x3C, 4, 0x20, EFI_LOAD_ERROR},
      {"no PE signature", Fixture::kPeHeader, 4, 0x00004551, EFI_LOAD_ERROR},
      {"another machine", file, 2, kOtherMachine, EFI_UNSUPPORTED},
      {"not an executable image", file + 18, 2, 0x0020, EFI_LOAD_ERROR},
      {"relocations stripped", file + 18, 2, 0x0023, EFI_UNSUPPORTED},
      {"PE32 instead of PE32+", opt, 2, 0x10B, EFI_UNSUPPORTED},
      {"unknown optional header magic", opt, 2, 0x20C, EFI_LOAD_ERROR},
      {"optional header shorter than PE32+'s", file + 16, 2, 100, EFI_LOAD_ERROR},
      {"Windows subsystem", opt + 68, 2, 2, EFI_UNSUPPORTED},
      {"more data directories than the header holds", opt + 108, 4, 17, EFI_LOAD_ERROR},
      {"section alignment not a power of two", opt + 32, 4, 0x3000, EFI_LOAD_ERROR},
      {"file alignment above the section alignment", opt + 36, 4, 0x2000, EFI_LOAD_ERROR},
      {"section alignment below the page size", opt + 32, 4, 0x200, EFI_UNSUPPORTED},
      {"ImageBase not a multiple of 64 KiB", opt + 24, 8, Fixture::kPreferredBase + 0x1000, EFI_LOAD_ERROR},
      {"SizeOfImage not a multiple of the section alignment", opt + 56, 4, 0x4800, EFI_LOAD_ERROR},
      {"SizeOfImage beyond what the platform maps", opt + 56, 4, 0x20000000, EFI_OUT_OF_RESOURCES},
      {"no sections", file + 2, 2, 0, EFI_LOAD_ERROR},
      {"section table beyond SizeOfHeaders", file + 2, 2, 20, EFI_LOAD_ERROR},
      {"SizeOfHeaders beyond the file", opt + 60, 4, 0x1000, EFI_LOAD_ERROR},
      {"section at an unaligned address", Fixture::Section(1) + 12, 4, 0x2100, EFI_LOAD_ERROR},
      {"section overlapping the one before", Fixture::Section(2) + 12, 4, Fixture::kRdataRva, EFI_LOAD_ERROR},
      {"section beyond SizeOfImage", Fixture::Section(3) + 12, 4, Fixture::kSizeOfImage, EFI_LOAD_ERROR},
      {"section data beyond the file", Fixture::Section(1) + 20, 4, 0x9FC, EFI_LOAD_ERROR},
      {"file cut inside a section's data", 0x500, 0, 0, EFI_LOAD_ERROR},
      {"writable and executable section", Fixture::Section(2) + 36, 4, 0xE0000040, EFI_UNSUPPORTED},
      {"entry point outside the code", opt + 16, 4, Fixture::kRdataRva, EFI_LOAD_ERROR},
      {"imports", Fixture::Directory(1), 4, Fixture::kRdataRva, EFI_UNSUPPORTED},
      {"relocation directory beyond the image", Fixture::Directory(5), 4, 0x4FF8, EFI_LOAD_ERROR},
      {"relocation block shorter than its header", Fixture::kRelocFile + 4, 4, 4, EFI_LOAD_ERROR},
      {"relocation block longer than the directory", Fixture::kRelocFile + 4, 4, 16, EFI_LOAD_ERROR},
      {"relocation of type HIGHLOW", Fixture::kRelocFile + 8, 2, 0x3000, EFI_UNSUPPORTED},
      {"relocation into the headers", Fixture::kRelocFile, 4, 0, EFI_LOAD_ERROR},
  };
  // Taken once ahead of the loop, so something left behind by one row also shows in the
  // comparisons of the rows after it.
  const hosted::PlatformAccount before = platform().TakeAccount();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> bytes = Good();
    // Offsets for written rows must lie inside the good image, since nothing checks them here.
    // Cutting rows use the offset as the new length instead, so 0x500 keeps the first 1280 bytes
    // and this pointer goes unused.
    std::uint8_t* at = bytes.data() + row.offset;
    if (row.width == 0) bytes.resize(row.offset);
    if (row.width == 2) WriteLe16(at, static_cast<UINT16>(row.value));
    if (row.width == 4) WriteLe32(at, static_cast<UINT32>(row.value));
    if (row.width == 8) WriteLe64(at, row.value);

    hosted::PeHeaders headers;
    std::string why;
    // The two loader stages are first called directly, because some faults show in the headers and
    // others only while sections are mapped or relocated. A row passes if either stage gives the
    // expected status, and the stage that refused must also have filled in a reason.
    EFI_STATUS status = hosted::ReadPeHeaders(bytes.data(), bytes.size(), headers, why);
    if (!EFI_ERROR(status)) {
      hosted::PeMapping mapping;
      status = mapping.Map(bytes.data(), bytes.size(), headers, why);
      // No row is meant to load, so reaching Map must still end in a refusal, which has to leave
      // the mapping object empty.
      EXPECT_EQ(mapping.Base(), nullptr);
    }
    EXPECT_EQ(status, row.expected) << why;
    EXPECT_FALSE(why.empty());

    EFI_HANDLE image = nullptr;
    EXPECT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, bytes.data(), bytes.size(), &image), row.expected);
    EXPECT_EQ(image, nullptr);
    // A file is read section by section into the mapping when its headers
    // pass in its first page: the verdict is the same.
    const std::string path = WriteTemporary(bytes);
    EXPECT_EQ(platform().images().LoadImageFromFile(path, &image), row.expected);
    std::remove(path.c_str());
    EXPECT_EQ(image, nullptr);
    EXPECT_TRUE(platform().images().Images().empty());
    EXPECT_EQ(platform().TakeAccount(), before);
  }
}

TEST_F(PeImageTest, AnImageWhoseHeadersEndPastTheFilesFirstPageLoadsFromTheWholeFile) {
  // The good image behind an MS-DOS stub of 4 KiB: every header and
  // section lies 4 KiB further on, in the file and in memory.
  const UINT32 shift = 0x1000;
  const std::vector<std::uint8_t> good = Good();
  std::vector<std::uint8_t> bytes(good.begin(), good.begin() + Fixture::kPeHeader);
  bytes.resize(Fixture::kPeHeader + shift, 0);
  bytes.insert(bytes.end(), good.begin() + Fixture::kPeHeader, good.end());
  std::uint8_t* p = bytes.data();
  // Adjusts a 32-bit little-endian field in place. Offsets refer to the enlarged file, so fixture
  // offsets past the stub need the shift added, while 0x3C stays where it was.
  auto add = [&](std::size_t offset, UINT32 by) { WriteLe32(p + offset, ReadLe32(p + offset) + by); };
  add(0x3C, shift);  // e_lfanew
  const std::size_t opt = Fixture::kOptionalHeader + shift;
  // In order: the entry point, SizeOfImage, SizeOfHeaders and the relocation directory's address.
  // They have to move together with the sections, or the loader would refuse the image as
  // inconsistent.
  for (std::size_t field : {opt + 16, opt + 56, opt + 60, Fixture::Directory(5) + shift}) add(field, shift);
  for (int i = 0; i < 4; ++i) {
    add(Fixture::Section(i) + shift + 12, shift);  // VirtualAddress
    add(Fixture::Section(i) + shift + 20, shift);  // PointerToRawData
  }
  // The pointer is 64 bits wide but only its low half is changed, so the addition must not carry
  // out of 32 bits.
  add(0x600 + shift, shift);                 // .data's pointer to .rdata
  add(Fixture::kRelocFile + shift, shift);  // the relocation block's page

  EFI_HANDLE image = LoadedFrom(WriteTemporary(bytes));
  ASSERT_NE(image, nullptr) << platform().images().LastError();
  auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  ASSERT_NE(loaded, nullptr);
  auto* base = static_cast<std::uint8_t*>(loaded->ImageBase);
  EXPECT_EQ(loaded->ImageSize, Fixture::kSizeOfImage + shift);
  // The stored pointer has to follow both moves: the 4 KiB shift made in the file and the
  // relocation from the preferred base to the actual one.
  EXPECT_EQ(ReadLe64(base + Fixture::kDataRva + shift), reinterpret_cast<std::uintptr_t>(base) + Fixture::kRdataRva + shift);
  // Running the entry confirms that the shifted code and data still fit together, and its error
  // return unloads the image, so no separate unload is needed.
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_ABORTED);
}

TEST_F(PeImageTest, TheGoodImageItselfPassesEveryCheck) {
  // The table above is only as good as its base image.
  std::vector<std::uint8_t> bytes = Good();
  hosted::PeHeaders headers;
  std::string why;
  ASSERT_EQ(hosted::ReadPeHeaders(bytes.data(), bytes.size(), headers, why), EFI_SUCCESS) << why;
  hosted::PeMapping mapping;
  // Map takes the headers that ReadPeHeaders filled in and the same bytes, so it must follow a
  // successful read; the assertion above stops the test otherwise.
  ASSERT_EQ(mapping.Map(bytes.data(), bytes.size(), headers, why), EFI_SUCCESS) << why;
  EXPECT_EQ(mapping.Size(), Fixture::kSizeOfImage);
  EXPECT_EQ(mapping.Entry(), mapping.Base() + Fixture::kTextRva);
}

}  // namespace
