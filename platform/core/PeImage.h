// A PE32+ UEFI image as firmware's loader takes it: the headers are checked
// against the file and against this machine, then the image is mapped at an
// address of the loader's choosing, its base relocations applied and each
// section given its own protection (code read-execute, data read-write,
// read-only data read-only; the headers read-only, anything else none).
//
// A refusal is EFI_LOAD_ERROR for an image that is malformed and
// EFI_UNSUPPORTED for a well-formed one that this machine does not run
// (another machine, a PE32 image, an application of another subsystem, an
// image with imports or with relocations this loader does not know).
// EFI_OUT_OF_RESOURCES is an image larger than the platform maps (256 MiB)
// or a mapping the host refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"
#include "uefi/Status.h"

namespace hosted {

struct PeSection {
  std::string name;
  UINT32 rva = 0;
  UINT32 memorySize = 0;  // bytes the section spans in memory (before alignment)
  UINT32 fileOffset = 0;
  UINT32 fileSize = 0;  // bytes copied from the file; the rest is zero
  UINT32 characteristics = 0;

  bool Executable() const;
  bool Writable() const;
  // "r-x", "rw-" or "r--": the protection the loader gives the section.
  std::string Protection() const;
};

struct PeHeaders {
  UINT16 machine = 0;
  UINT16 subsystem = 0;
  UINT64 preferredBase = 0;
  UINT32 sizeOfImage = 0;
  UINT32 sizeOfHeaders = 0;
  UINT32 sectionAlignment = 0;
  UINT32 entryRva = 0;
  UINT32 relocationRva = 0;
  UINT32 relocationSize = 0;
  bool relocationsStripped = false;
  std::vector<PeSection> sections;
};

// The PE machine of the images this host runs (X64 on x86-64, AArch64 on
// AArch64 Linux).
UINT16 HostPeMachine();
const char* PeMachineName(UINT16 machine);
const char* PeSubsystemName(UINT16 subsystem);

// Whether the bytes begin as a PE image does (the MS-DOS header's "MZ").
bool LooksLikePeImage(const std::uint8_t* bytes, std::size_t size);

// Every check of the headers and the section table; `why` names the check
// that refused the image. `bytes` holds the whole file, or (with fileSize)
// only its first `size` bytes, which must then hold every header.
EFI_STATUS ReadPeHeaders(const std::uint8_t* bytes, std::size_t size, PeHeaders& headers, std::string& why);
EFI_STATUS ReadPeHeaders(const std::uint8_t* bytes, std::size_t size, UINT64 fileSize, PeHeaders& headers,
                         std::string& why);

// A mapped image; the mapping goes with the object.
class PeMapping {
 public:
  PeMapping() = default;
  ~PeMapping();
  PeMapping(const PeMapping&) = delete;
  PeMapping& operator=(const PeMapping&) = delete;

  // Maps checked headers' image from its file bytes. On failure nothing
  // stays mapped.
  EFI_STATUS Map(const std::uint8_t* bytes, std::size_t size, const PeHeaders& headers, std::string& why);
  // The same from the image's file: the headers from the bytes they were
  // checked in, each section's data read from the file straight into its
  // place.
  EFI_STATUS MapFromFile(int fd, const std::uint8_t* headerBytes, const PeHeaders& headers, std::string& why);
  void Unmap();

  std::uint8_t* Base() const { return base_; }
  std::size_t Size() const { return size_; }
  void* Entry() const { return entry_; }

 private:
  EFI_STATUS Reserve(const PeHeaders& headers, std::string& why);
  EFI_STATUS Finish(const PeHeaders& headers, std::string& why);  // relocated and protected
  EFI_STATUS Relocate(const PeHeaders& headers, std::string& why);
  EFI_STATUS Protect(const PeHeaders& headers, std::string& why);

  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  void* reservation_ = nullptr;  // the whole mmap, aligned base inside it
  std::size_t reservationSize_ = 0;
  void* entry_ = nullptr;
};

}  // namespace hosted
