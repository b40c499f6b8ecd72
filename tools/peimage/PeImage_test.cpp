// The PE driver images, read back from their bytes: what firmware's loader
// checks before it runs a boot-service driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/PeImage.h"

namespace {

// A file that cannot be opened gives an empty vector, which the callers assert against.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads up to four bytes, least significant first, by going from the last byte down: 4D 5A gives
// 0x5A4D. An offset past the end makes at() throw, which fails the test instead of reading outside
// the image.
std::uint32_t Le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

// The entry symbol's address from lld-link's map: "<sec>:<off>  <name>  <Rva+Base> ...".
std::uint64_t MapAddressOf(const std::string& mapPath, const std::string& symbol) {
  std::ifstream in(mapPath);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string section, name, address;
    // The whole second word must match, and the third is read as hexadecimal. Lines with fewer
    // than three words are passed over; 0 stands for no match or no map file.
    if (words >> section >> name >> address && name == symbol) return std::stoull(address, nullptr, 16);
  }
  return 0;
}

struct ImageCase {
  const char* arch;
  std::uint32_t machine;
  const char* driver;
};

class DriverImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(DriverImage, IsARelocatableBootServiceDriverWithoutImports) {
  const ImageCase& c = GetParam();
  const std::string base = std::string(UEFI_IMAGE_ROOT) + "/images-" + c.arch + "/" + c.driver;
  const std::vector<std::uint8_t> image = ReadFile(base + ".efi");
  // A missing file reads as empty and stops here, before the fixed header offsets are used.
  ASSERT_GT(image.size(), 0x200u) << base << ".efi is missing";

  ASSERT_EQ(Le(image, 0, 2), 0x5A4Du);  // "MZ"
  // The four bytes at 0x3C hold the offset of the PE signature, from which the later positions are
  // counted.
  const std::size_t pe = Le(image, 0x3C, 4);
  ASSERT_EQ(Le(image, pe, 4), 0x00004550u);  // "PE\0\0"

  // The COFF header follows the 4-byte signature and is 20 bytes long, with its characteristics at
  // 18; the optional header starts right after it.
  const std::size_t coff = pe + 4;
  EXPECT_EQ(Le(image, coff, 2), c.machine) << "machine";
  const std::uint32_t characteristics = Le(image, coff + 18, 2);
  EXPECT_TRUE(characteristics & 0x0002) << "executable image";
  EXPECT_FALSE(characteristics & 0x0001) << "relocations stripped";

  const std::size_t opt = coff + 20;
  // This has to hold before going on: the offsets below, and the 64-bit image base, are those of
  // the PE32+ layout.
  ASSERT_EQ(Le(image, opt, 2), 0x20Bu) << "PE32+";
  EXPECT_EQ(Le(image, opt + 68, 2), 11u) << "subsystem: EFI boot service driver";

  const std::uint32_t directories = Le(image, opt + 108, 4);
  // Each directory is 8 bytes, an RVA and then a size. Imports are entry 1 (dir + 8) and base
  // relocations entry 5 (dir + 40), so at least six must be present.
  ASSERT_GE(directories, 6u);
  const std::size_t dir = opt + 112;
  EXPECT_EQ(Le(image, dir + 1 * 8, 4), 0u) << "import table RVA";
  EXPECT_EQ(Le(image, dir + 1 * 8 + 4, 4), 0u) << "import table size";
  EXPECT_GT(Le(image, dir + 5 * 8 + 4, 4), 0u) << "base relocation table size";

  // Le returns 32 bits, so the base is joined from two halves; the upper one is widened before the
  // shift, since shifting a 32-bit value by 32 is undefined.
  const std::uint64_t imageBase =
      Le(image, opt + 24, 4) | (static_cast<std::uint64_t>(Le(image, opt + 28, 4)) << 32);
  const std::uint64_t entry = MapAddressOf(base + ".map", "DriverImageEntry");
  ASSERT_NE(entry, 0u) << "DriverImageEntry is not in " << base << ".map";
  // The map gives base plus RVA while the header holds the RVA alone: 0x180001010 with base
  // 0x180000000 must read 0x1010.
  EXPECT_EQ(Le(image, opt + 16, 4), entry - imageBase) << "entry point is DriverImageEntry";
}

// The platform's loader takes the images built for this machine whole
// (every header, section and relocation check, then the mapping) and
// refuses the other machine's as unsupported, not as malformed.
TEST_P(DriverImage, ThePlatformsLoaderMapsItOnItsOwnMachineOnly) {
  const ImageCase& c = GetParam();
  const std::vector<std::uint8_t> image =
      ReadFile(std::string(UEFI_IMAGE_ROOT) + "/images-" + c.arch + "/" + c.driver + ".efi");
  ASSERT_FALSE(image.empty());
  hosted::PeHeaders headers;
  std::string why;
  EFI_STATUS status = hosted::ReadPeHeaders(image.data(), image.size(), headers, why);
  // Each machine's images are run on every host, so this branch tests the refusal and the rest
  // tests the mapping.
  if (c.machine != hosted::HostPeMachine()) {
    EXPECT_EQ(status, EFI_UNSUPPORTED) << why;
    return;
  }
  ASSERT_EQ(status, EFI_SUCCESS) << why;
  EXPECT_EQ(headers.subsystem, 11u);
  EXPECT_GT(headers.relocationSize, 0u);
  hosted::PeMapping mapping;
  ASSERT_EQ(mapping.Map(image.data(), image.size(), headers, why), EFI_SUCCESS) << why;
  EXPECT_EQ(mapping.Size(), headers.sizeOfImage);
}

constexpr ImageCase kImages[] = {
    {"aarch64", 0xAA64, "IscsiInitiator"}, {"aarch64", 0xAA64, "Ip4NicConfig"}, {"aarch64", 0xAA64, "VlanConfigUi"},
    {"x64", 0x8664, "IscsiInitiator"},     {"x64", 0x8664, "Ip4NicConfig"},     {"x64", 0x8664, "VlanConfigUi"},
};

// Builds names such as x64_Ip4NicConfig; gtest accepts only letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Drivers, DriverImage, ::testing::ValuesIn(kImages), [](const auto& info) {
  return std::string(info.param.arch) + "_" + info.param.driver;
});

}  // namespace
