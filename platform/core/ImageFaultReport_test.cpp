/*
 * Runs a faulting PE image in a death-test child process and matches the line the fault handler
 * prints, then checks map parsing and the map file's identity check on their own, with no
 * platform. All the tests write the same map text, and the fixture puts it beside the image under
 * one base name, which is how the report gets its symbol.
 */
#include "platform/core/ImageFaultReport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/core/ImageMap.h"
#include "platform/core/Images.h"
#include "platform/core/PeImage.h"
#include "testing/PeImageBuilder.h"
#include "testing/PlatformFixture.h"

namespace {

using Fixture = testing_support::PeImageFixture;

// The small image whose entry reads through the pointer in .data, with that
// pointer null and its relocation gone: the entry's second load faults.
std::vector<std::uint8_t> FaultingImage() {
  std::vector<std::uint8_t> bytes = Fixture::Build(hosted::HostPeMachine(), 0);
  WriteLe64(bytes.data() + 0x600, 0);
  // The relocation block's header takes 8 bytes, so this is its first entry. Left active, it could
  // add the load delta to the null pointer, and the reported address would not be nil.
  WriteLe16(bytes.data() + Fixture::kRelocFile + 8, 0);  // ABSOLUTE: nothing to fix up
  return bytes;
}

// Less the preferred base, the two symbols lie at offsets 0x1000 and 0x1010.
const char kMap[] =
    " Fault\n\n Preferred load address is 0000000140000000\n\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
    " 0001:00000000       ?Enter@Fault@@YA_KPEAX0@Z 0000000140001000     Fault.obj\n"
    " 0001:00000010       Later                      0000000140001010     Fault.obj\n";

class ImageFaultReportTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    base_ = "/tmp/image-fault-" + std::to_string(getpid());
    const std::vector<std::uint8_t> bytes = FaultingImage();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // test loads it.
    std::ofstream(base_ + ".efi", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::ofstream(base_ + ".map") << kMap;
  }
  void TearDown() override {
    std::remove((base_ + ".efi").c_str());
    std::remove((base_ + ".map").c_str());
    PlatformTest::TearDown();
  }
  std::string base_;
};

TEST_F(ImageFaultReportTest, AFaultInAPeImageNamesTheImageTheOffsetAndTheNearestSymbol) {
  // In this style the child runs the test again from SetUp, under its own process id; hence the
  // digit pattern in the expected file name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second load of the entry: 7 bytes in on X64, 4 on AArch64.
  const std::string offset = hosted::HostPeMachine() == 0x8664 ? "7" : "4";
  const std::string expected = "Segmentation fault in image-fault-[0-9]+\\.efi\\+0x100" + offset +
                               " \\(Fault::Enter\\+0x" + offset + "\\), address (\\(nil\\)|0x0)";
  // If the image fails to load, the block ends without a death and the test fails.
  EXPECT_DEATH(
      {
        hosted::ReportFaultsInImages();
        EFI_HANDLE image = nullptr;
        if (platform().images().LoadImageFromFile(base_ + ".efi", &image) == EFI_SUCCESS)
          (void)bs()->StartImage(image, nullptr, nullptr);
      },
      expected);
}

TEST(ImageMap, NearestSymbolAtOrBeforeAnOffset) {
  const std::string path = "/tmp/image-map-" + std::to_string(getpid()) + ".map";
  std::ofstream(path) << kMap;
  const hosted::ImageMap map = hosted::ImageMap::Read(path);
  std::remove(path.c_str());
  EXPECT_EQ(map.Nearest(0xFFF), "");
  EXPECT_EQ(map.Nearest(0x1000), "Fault::Enter+0x0");
  EXPECT_EQ(map.Nearest(0x100F), "Fault::Enter+0xf");
  // 0x1234 - 0x1010 = 0x224: the last symbol has no upper bound.
  EXPECT_EQ(map.Nearest(0x1234), "Later+0x224");
  EXPECT_TRUE(hosted::ImageMap::Read("/nonexistent.map").Empty());
  EXPECT_EQ(hosted::MapFileOf("/a.b/IscsiInitiator.efi"), "/a.b/IscsiInitiator.map");
  EXPECT_EQ(hosted::MapFileOf("/a.b/Image"), "/a.b/Image.map");
}

TEST(ImageMapFile, NamesSymbolsOnlyFromTheMapThatWasBesideTheImageAtLoad) {
  const std::string base = "/tmp/image-map-file-" + std::to_string(getpid());
  std::ofstream(base + ".map") << kMap;
  const hosted::ImageMapFile atLoad = hosted::ImageMapFile::Beside(base + ".efi");
  EXPECT_EQ(atLoad.Read().Nearest(0x1000), "Fault::Enter+0x0");

  // Another build's map in its place: its symbols would name the wrong code.
  std::ofstream(base + ".map") << kMap << " 0001:00000020       Extra                      0000000140001020     Fault.obj\n";
  // The extra line changes the size, so the mismatch shows even when both writes get the same
  // timestamp.
  EXPECT_TRUE(atLoad.Read().Empty());
  std::remove((base + ".map").c_str());
  EXPECT_TRUE(atLoad.Read().Empty());
  EXPECT_TRUE(hosted::ImageMapFile::Beside(base + ".efi").Read().Empty());
}

}  // namespace
