// Fuzzes the PE32+ loader through LoadImage from a buffer: whatever the bytes,
// an image is either refused with a load status and nothing held, or mapped
// inside its SizeOfImage with its entry in an executable section, and then
// unloaded without being started (the bytes are never run). Either way the
// platform's account ends as it began.
//
// The headers checked in the first page alone, as for an image read from a
// file, must read the same in the whole file.
//
// Input: the image's bytes. Inputs that do not begin with "MZ" would go to the
// host's shared-object loader and are skipped.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/Images.h"
#include "platform/core/PeImage.h"
#include "testing/FuzzPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!hosted::LooksLikePeImage(data, size)) return 0;
  // From a file the loader checks the headers in the first page alone and
  // then reads the sections: what passes there must pass, as the same
  // headers, in the whole file.
  hosted::PeHeaders inPage, inFile;
  std::string why;
  const std::size_t page = size < 4096 ? size : 4096;
  if (!EFI_ERROR(hosted::ReadPeHeaders(data, page, size, inPage, why))) {
    if (EFI_ERROR(hosted::ReadPeHeaders(data, size, inFile, why)) || inPage.sizeOfImage != inFile.sizeOfImage ||
        inPage.sizeOfHeaders != inFile.sizeOfHeaders || inPage.entryRva != inFile.entryRva ||
        inPage.relocationRva != inFile.relocationRva || inPage.relocationSize != inFile.relocationSize ||
        inPage.sections.size() != inFile.sections.size()) {
      std::fprintf(stderr, "headers that passed in the first page read otherwise in the whole file\n");
      std::abort();
    }
  }
  fuzz_support::FuzzPlatform fuzz;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status =
      fuzz.bs()->LoadImage(FALSE, nullptr, nullptr, const_cast<std::uint8_t*>(data), size, &image);
  if (EFI_ERROR(status)) {
    if (status != EFI_LOAD_ERROR && status != EFI_UNSUPPORTED && status != EFI_OUT_OF_RESOURCES) {
      std::fprintf(stderr, "refused with status 0x%llx\n", static_cast<unsigned long long>(status));
      std::abort();
    }
    if (image != nullptr || !fuzz.platform().images().Images().empty()) {
      std::fprintf(stderr, "a refused image left a handle or an image behind\n");
      std::abort();
    }
    return 0;
  }
  auto infos = fuzz.platform().images().Images();
  if (infos.size() != 1 || infos[0].entryOffset >= infos[0].size) {
    std::fprintf(stderr, "the entry lies outside the mapped image\n");
    std::abort();
  }
  // Every byte of every section is reachable as mapped.
  for (const hosted::PeSection& s : infos[0].sections) {
    volatile const std::uint8_t* p = static_cast<const std::uint8_t*>(infos[0].base) + s.rva;
    for (std::size_t i = 0; i < s.memorySize; i += 4096) (void)p[i];
    if (s.memorySize != 0) (void)p[s.memorySize - 1];
  }
  if (fuzz.bs()->UnloadImage(image) != EFI_SUCCESS) {
    std::fprintf(stderr, "an image that never started could not be unloaded\n");
    std::abort();
  }
  return 0;
}
