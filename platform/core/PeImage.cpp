#include "platform/core/PeImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/core/PeImageFormat.h"

namespace hosted {
namespace {

// The largest image the platform maps: far above any driver, and a bound on
// what a header may ask of the host.
constexpr UINT32 kMaxImageSize = 256u << 20;
// The PE format's own limit on an image's sections.
constexpr UINT16 kMaxSections = 96;
// ImageBase is a multiple of 64 KiB in every valid image.
constexpr UINT64 kImageBaseAlignment = 64 * 1024;

bool PowerOfTwo(UINT64 v) { return v != 0 && (v & (v - 1)) == 0; }
UINT64 AlignUp(UINT64 v, UINT64 a) { return (v + a - 1) & ~(a - 1); }
std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

template <typename T>
bool ReadRecord(const std::uint8_t* bytes, std::size_t size, UINT64 offset, T& record) {
  static_assert(alignof(T) == 1, "records are read from any offset");
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&record, bytes + offset, sizeof(T));
  return true;
}

EFI_STATUS Refuse(EFI_STATUS status, std::string& why, std::string text) {
  why = std::move(text);
  return status;
}

std::string Hex(UINT64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string SectionName(const pe::SECTION_HEADER& header) {
  std::string name;
  for (UINT8 c : header.Name) {
    if (c == 0) break;
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return name;
}

int HostProtection(const PeSection& section) {
  if (section.Executable()) return PROT_READ | PROT_EXEC;
  if (section.Writable()) return PROT_READ | PROT_WRITE;
  return PROT_READ;
}

// The section table, checked entry by entry: aligned, in ascending order,
// clear of the headers and of each other, inside SizeOfImage, its file data
// inside the file, and never both writable and executable.
EFI_STATUS ReadSections(const std::uint8_t* bytes, std::size_t size, UINT64 fileSize, UINT64 tableOffset,
                        UINT16 count, PeHeaders& headers, std::string& why) {
  UINT64 firstFree = AlignUp(headers.sizeOfHeaders, headers.sectionAlignment);
  for (UINT16 i = 0; i < count; ++i) {
    pe::SECTION_HEADER header;
    if (!ReadRecord(bytes, size, tableOffset + UINT64(i) * sizeof header, header))
      return Refuse(EFI_LOAD_ERROR, why, "the section table runs past the end of the file");
    PeSection section;
    section.name = SectionName(header);
    section.rva = header.VirtualAddress.Get();
    section.characteristics = header.Characteristics.Get();
    UINT32 rawSize = header.SizeOfRawData.Get();
    section.memorySize = header.VirtualSize.Get() != 0 ? header.VirtualSize.Get() : rawSize;
    section.fileOffset = header.PointerToRawData.Get();
    section.fileSize = (section.characteristics & pe::kSectionUninitializedData) != 0
                           ? 0
                           : (rawSize < section.memorySize ? rawSize : section.memorySize);
    const std::string label = "section " + std::to_string(i + 1) + " (" + section.name + ")";

    if (section.rva % headers.sectionAlignment != 0)
      return Refuse(EFI_LOAD_ERROR, why, label + " is not at a multiple of the section alignment");
    if (section.rva < firstFree)
      return Refuse(EFI_LOAD_ERROR, why, label + " overlaps the headers or the section before it");
    UINT64 end = UINT64(section.rva) + AlignUp(section.memorySize, headers.sectionAlignment);
    if (end > headers.sizeOfImage) return Refuse(EFI_LOAD_ERROR, why, label + " reaches past SizeOfImage");
    if (section.fileSize != 0 && UINT64(section.fileOffset) + section.fileSize > fileSize)
      return Refuse(EFI_LOAD_ERROR, why, label + "'s data runs past the end of the file");
    if (section.Executable() && section.Writable())
      return Refuse(EFI_UNSUPPORTED, why, label + " is both writable and executable");
    firstFree = end;
    headers.sections.push_back(std::move(section));
  }
  return EFI_SUCCESS;
}

}  // namespace

bool PeSection::Executable() const { return (characteristics & pe::kSectionExecute) != 0; }
bool PeSection::Writable() const { return (characteristics & pe::kSectionWrite) != 0; }
std::string PeSection::Protection() const { return Executable() ? "r-x" : Writable() ? "rw-" : "r--"; }

UINT16 HostPeMachine() {
#if defined(__x86_64__)
  return pe::kMachineX64;
#elif defined(__aarch64__)
  return pe::kMachineAArch64;
#else
#error "no PE machine is known for this host"
#endif
}

const char* PeMachineName(UINT16 machine) {
  switch (machine) {
    case pe::kMachineX64: return "X64";
    case pe::kMachineAArch64: return "AArch64";
    default: return "unknown";
  }
}

const char* PeSubsystemName(UINT16 subsystem) {
  switch (subsystem) {
    case pe::kSubsystemEfiApplication: return "EFI application";
    case pe::kSubsystemEfiBootServiceDriver: return "EFI boot service driver";
    case pe::kSubsystemEfiRuntimeDriver: return "EFI runtime driver";
    default: return "unknown";
  }
}

bool LooksLikePeImage(const std::uint8_t* bytes, std::size_t size) {
  return size >= 2 && ReadLe16(bytes) == pe::kDosMagic;
}

EFI_STATUS ReadPeHeaders(const std::uint8_t* bytes, std::size_t size, PeHeaders& headers, std::string& why) {
  return ReadPeHeaders(bytes, size, size, headers, why);
}

EFI_STATUS ReadPeHeaders(const std::uint8_t* bytes, std::size_t size, UINT64 fileSize, PeHeaders& headers,
                         std::string& why) {
  headers = PeHeaders{};
  pe::DOS_HEADER dos;
  if (!ReadRecord(bytes, size, 0, dos) || dos.Magic.Get() != pe::kDosMagic)
    return Refuse(EFI_LOAD_ERROR, why, "no MS-DOS header");
  const UINT64 peOffset = dos.NewHeaderOffset.Get();
  if (peOffset < sizeof dos) return Refuse(EFI_LOAD_ERROR, why, "the PE header offset points into the MS-DOS header");
  pe::U32 signature;
  if (!ReadRecord(bytes, size, peOffset, signature) || signature.Get() != pe::kPeSignature)
    return Refuse(EFI_LOAD_ERROR, why, "no PE signature at " + Hex(peOffset));

  pe::FILE_HEADER file;
  if (!ReadRecord(bytes, size, peOffset + 4, file)) return Refuse(EFI_LOAD_ERROR, why, "the file header is cut short");
  headers.machine = file.Machine.Get();
  if (headers.machine != HostPeMachine())
    return Refuse(EFI_UNSUPPORTED, why,
                  "machine " + Hex(headers.machine) + " (" + PeMachineName(headers.machine) + ") is not this machine's (" +
                      PeMachineName(HostPeMachine()) + ")");
  if ((file.Characteristics.Get() & pe::kFileExecutableImage) == 0)
    return Refuse(EFI_LOAD_ERROR, why, "not marked as an executable image");

  const UINT64 optOffset = peOffset + 4 + sizeof file;
  const UINT32 optSize = file.SizeOfOptionalHeader.Get();
  pe::U16 magic;
  if (optSize < sizeof magic || !ReadRecord(bytes, size, optOffset, magic))
    return Refuse(EFI_LOAD_ERROR, why, "no optional header");
  if (magic.Get() == pe::kPe32Magic) return Refuse(EFI_UNSUPPORTED, why, "a PE32 image: only PE32+ images run here");
  if (magic.Get() != pe::kPe32PlusMagic) return Refuse(EFI_LOAD_ERROR, why, "optional header magic " + Hex(magic.Get()));
  pe::OPTIONAL_HEADER64 opt;
  if (optSize < sizeof opt || optOffset + optSize > size || !ReadRecord(bytes, size, optOffset, opt))
    return Refuse(EFI_LOAD_ERROR, why, "the optional header is cut short");

  headers.subsystem = opt.Subsystem.Get();
  if (headers.subsystem != pe::kSubsystemEfiApplication && headers.subsystem != pe::kSubsystemEfiBootServiceDriver &&
      headers.subsystem != pe::kSubsystemEfiRuntimeDriver)
    return Refuse(EFI_UNSUPPORTED, why, "subsystem " + std::to_string(headers.subsystem) + " is not a UEFI image's");

  const UINT32 directories = opt.NumberOfRvaAndSizes.Get();
  if (directories > pe::kMaxDirectories || sizeof opt + UINT64(directories) * sizeof(pe::DATA_DIRECTORY) > optSize)
    return Refuse(EFI_LOAD_ERROR, why, "the data directories do not fit the optional header");

  headers.sectionAlignment = opt.SectionAlignment.Get();
  const UINT32 fileAlignment = opt.FileAlignment.Get();
  if (!PowerOfTwo(headers.sectionAlignment) || !PowerOfTwo(fileAlignment) || fileAlignment > headers.sectionAlignment)
    return Refuse(EFI_LOAD_ERROR, why,
                  "section alignment " + Hex(headers.sectionAlignment) + " and file alignment " + Hex(fileAlignment));
  if (headers.sectionAlignment < PageSize())
    return Refuse(EFI_UNSUPPORTED, why, "section alignment below the page size: sections cannot be protected apart");

  headers.preferredBase = opt.ImageBase.Get();
  if (headers.preferredBase % kImageBaseAlignment != 0)
    return Refuse(EFI_LOAD_ERROR, why, "ImageBase " + Hex(headers.preferredBase) + " is not a multiple of 64 KiB");

  headers.sizeOfImage = opt.SizeOfImage.Get();
  if (headers.sizeOfImage == 0 || headers.sizeOfImage % headers.sectionAlignment != 0)
    return Refuse(EFI_LOAD_ERROR, why, "SizeOfImage " + Hex(headers.sizeOfImage) + " is not a multiple of the section alignment");
  if (headers.sizeOfImage > kMaxImageSize)
    return Refuse(EFI_OUT_OF_RESOURCES, why, "SizeOfImage " + Hex(headers.sizeOfImage) + " is more than the platform maps");

  const UINT16 sectionCount = file.NumberOfSections.Get();
  if (sectionCount == 0 || sectionCount > kMaxSections)
    return Refuse(EFI_LOAD_ERROR, why, std::to_string(sectionCount) + " sections");
  const UINT64 tableOffset = optOffset + optSize;
  const UINT64 tableEnd = tableOffset + UINT64(sectionCount) * sizeof(pe::SECTION_HEADER);
  headers.sizeOfHeaders = opt.SizeOfHeaders.Get();
  if (headers.sizeOfHeaders < tableEnd || headers.sizeOfHeaders > size || headers.sizeOfHeaders > headers.sizeOfImage)
    return Refuse(EFI_LOAD_ERROR, why, "SizeOfHeaders " + Hex(headers.sizeOfHeaders) +
                                           " does not hold the section table or lies beyond the file or the image");

  EFI_STATUS status = ReadSections(bytes, size, fileSize, tableOffset, sectionCount, headers, why);
  if (EFI_ERROR(status)) return status;

  headers.entryRva = opt.AddressOfEntryPoint.Get();
  bool entryInCode = false;
  for (const PeSection& s : headers.sections)
    if (s.Executable() && headers.entryRva >= s.rva && headers.entryRva - s.rva < s.memorySize) entryInCode = true;
  if (!entryInCode)
    return Refuse(EFI_LOAD_ERROR, why, "the entry point " + Hex(headers.entryRva) + " is not in an executable section");

  pe::DATA_DIRECTORY directory[pe::kMaxDirectories] = {};
  for (UINT32 i = 0; i < directories; ++i)
    (void)ReadRecord(bytes, size, optOffset + sizeof opt + UINT64(i) * sizeof(pe::DATA_DIRECTORY), directory[i]);
  const pe::DATA_DIRECTORY& imports = directory[pe::kDirectoryImport];
  if (imports.VirtualAddress.Get() != 0 || imports.Size.Get() != 0)
    return Refuse(EFI_UNSUPPORTED, why, "the image imports from other images");
  const pe::DATA_DIRECTORY& relocations = directory[pe::kDirectoryBaseRelocation];
  headers.relocationRva = relocations.VirtualAddress.Get();
  headers.relocationSize = relocations.Size.Get();
  if (headers.relocationSize != 0 &&
      (headers.relocationRva < headers.sizeOfHeaders ||
       UINT64(headers.relocationRva) + headers.relocationSize > headers.sizeOfImage))
    return Refuse(EFI_LOAD_ERROR, why, "the base relocation directory lies outside the image");
  headers.relocationsStripped = (file.Characteristics.Get() & pe::kFileRelocsStripped) != 0;
  if (headers.relocationsStripped)
    return Refuse(EFI_UNSUPPORTED, why, "relocations stripped: the image runs only at its preferred base");
  return EFI_SUCCESS;
}

PeMapping::~PeMapping() { Unmap(); }

void PeMapping::Unmap() {
  if (reservation_ != nullptr) munmap(reservation_, reservationSize_);
  reservation_ = nullptr;
  reservationSize_ = 0;
  base_ = nullptr;
  size_ = 0;
  entry_ = nullptr;
}

EFI_STATUS PeMapping::Reserve(const PeHeaders& headers, std::string& why) {
  Unmap();
  // Over-reserved and trimmed by alignment, so that an image whose sections
  // are aligned beyond the page size keeps that alignment in memory.
  const std::size_t alignment = headers.sectionAlignment > PageSize() ? headers.sectionAlignment : PageSize();
  reservationSize_ = headers.sizeOfImage + (alignment > PageSize() ? alignment : 0);
  void* reservation = mmap(nullptr, reservationSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) {
    reservationSize_ = 0;
    return Refuse(EFI_OUT_OF_RESOURCES, why, "cannot map " + Hex(headers.sizeOfImage) + " bytes");
  }
  reservation_ = reservation;
  base_ = reinterpret_cast<std::uint8_t*>(AlignUp(reinterpret_cast<std::uintptr_t>(reservation), alignment));
  size_ = headers.sizeOfImage;
  if (mprotect(base_, size_, PROT_READ | PROT_WRITE) != 0) {
    Unmap();
    return Refuse(EFI_OUT_OF_RESOURCES, why, "cannot make the image writable for loading");
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeMapping::Finish(const PeHeaders& headers, std::string& why) {
  EFI_STATUS status = Relocate(headers, why);
  if (!EFI_ERROR(status)) status = Protect(headers, why);
  if (EFI_ERROR(status)) {
    Unmap();
    return status;
  }
  entry_ = base_ + headers.entryRva;
  return EFI_SUCCESS;
}

EFI_STATUS PeMapping::Map(const std::uint8_t* bytes, std::size_t size, const PeHeaders& headers, std::string& why) {
  EFI_STATUS status = Reserve(headers, why);
  if (EFI_ERROR(status)) return status;
  std::memcpy(base_, bytes, headers.sizeOfHeaders);
  for (const PeSection& s : headers.sections)
    if (s.fileSize != 0) std::memcpy(base_ + s.rva, bytes + s.fileOffset, s.fileSize);
  (void)size;  // every copy was checked against the file by ReadPeHeaders
  return Finish(headers, why);
}

EFI_STATUS PeMapping::MapFromFile(int fd, const std::uint8_t* headerBytes, const PeHeaders& headers,
                                  std::string& why) {
  EFI_STATUS status = Reserve(headers, why);
  if (EFI_ERROR(status)) return status;
  std::memcpy(base_, headerBytes, headers.sizeOfHeaders);
  for (const PeSection& s : headers.sections) {
    // The pages the read fills are made present in one call rather than by
    // one fault each (a kernel without the advice just faults).
    if (s.fileSize != 0) (void)madvise(base_ + s.rva, AlignUp(s.fileSize, PageSize()), MADV_POPULATE_WRITE);
    std::size_t done = 0;
    while (done < s.fileSize) {
      ssize_t n = pread(fd, base_ + s.rva + done, s.fileSize - done, static_cast<off_t>(s.fileOffset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done != s.fileSize) {
      Unmap();
      return Refuse(EFI_LOAD_ERROR, why, "the data of section " + s.name + " could not be read from the file");
    }
  }
  return Finish(headers, why);
}

EFI_STATUS PeMapping::Relocate(const PeHeaders& headers, std::string& why) {
  const UINT64 delta = reinterpret_cast<std::uintptr_t>(base_) - headers.preferredBase;
  UINT64 offset = headers.relocationRva;
  const UINT64 end = offset + headers.relocationSize;
  while (offset < end) {
    pe::BASE_RELOCATION_BLOCK block;
    if (end - offset < sizeof block) return Refuse(EFI_LOAD_ERROR, why, "a base relocation block is cut short");
    std::memcpy(&block, base_ + offset, sizeof block);
    const UINT32 blockSize = block.BlockSize.Get();
    if (blockSize < sizeof block || blockSize > end - offset || blockSize % 4 != 0)
      return Refuse(EFI_LOAD_ERROR, why, "a base relocation block of " + std::to_string(blockSize) + " bytes");
    const UINT64 page = block.PageRva.Get();
    for (UINT64 at = offset + sizeof block; at + 2 <= offset + blockSize; at += 2) {
      const UINT16 entry = ReadLe16(base_ + at);
      const UINT16 type = entry >> 12;
      const UINT64 target = page + (entry & 0xFFF);
      if (type == pe::kRelocationAbsolute) continue;
      if (type != pe::kRelocationDir64)
        return Refuse(EFI_UNSUPPORTED, why, "base relocation type " + std::to_string(type) + " at " + Hex(target));
      if (target < headers.sizeOfHeaders || target + 8 > headers.sizeOfImage)
        return Refuse(EFI_LOAD_ERROR, why, "a base relocation at " + Hex(target) + " lies outside the sections");
      WriteLe64(base_ + target, ReadLe64(base_ + target) + delta);
    }
    offset += blockSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeMapping::Protect(const PeHeaders& headers, std::string& why) {
  // Everything not named by a section (the gap after the headers, the tail
  // past the last section) is left inaccessible.
  const std::size_t page = PageSize();
  const std::size_t headerSpan = AlignUp(headers.sizeOfHeaders, page);
  bool ok = mprotect(base_ + headerSpan, size_ - headerSpan, PROT_NONE) == 0 &&
            mprotect(base_, headerSpan, PROT_READ) == 0;
  for (const PeSection& s : headers.sections) {
    if (!ok) break;
    if (s.memorySize == 0) continue;
    // Code was written through the data side: the instruction side must see it.
    if (s.Executable()) __builtin___clear_cache(reinterpret_cast<char*>(base_ + s.rva),
                                                reinterpret_cast<char*>(base_ + s.rva + s.memorySize));
    ok = mprotect(base_ + s.rva, AlignUp(s.memorySize, headers.sectionAlignment), HostProtection(s)) == 0;
  }
  if (!ok) return Refuse(EFI_OUT_OF_RESOURCES, why, "cannot protect the image's sections");
  return EFI_SUCCESS;
}

}  // namespace hosted
