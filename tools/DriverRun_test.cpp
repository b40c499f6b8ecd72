#include "tools/DriverRun.h"

#include <sstream>

#include "testing/DriverImages.h"
#include "testing/PlatformFixture.h"

namespace {

const std::string kImages = testing_support::DriverImageDirectory();

using DriverRunTest = testing_support::PlatformTest;

TEST_F(DriverRunTest, TheThreeDriversInstallOneBindingEachAndGiveEverythingBack) {
  std::ostringstream out;
  tools::DriverRunResult result = tools::RunDrivers(platform(), kImages, out);
  SCOPED_TRACE(out.str());
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.after, result.before);
  ASSERT_EQ(result.bindings.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const tools::BindingRow& row = result.bindings[i];
    SCOPED_TRACE(row.imageFile);
    EXPECT_EQ(row.imageFile, hosted::DriverImageFile(kImages, tools::kDriverImages[i]));
    EXPECT_EQ(row.version, 0x0Au);
    EXPECT_TRUE(row.onImageHandle);
    // The loaded image, its device path and the binding (and the iSCSI
    // initiator name on the iSCSI image): the names are switched off in
    // this build.
    EXPECT_EQ(row.protocolsOnHandle, i == 0 ? 4u : 3u);
    EXPECT_FALSE(row.componentName);
    EXPECT_FALSE(row.componentName2);
  }
  EXPECT_TRUE(result.ok());
}

// What a shell's load shows: for a PE image its machine, subsystem, size,
// entry and sections, the entry inside the one executable section.
TEST_F(DriverRunTest, EachImageIsDescribedAsAShellShowsALoadedImage) {
  std::ostringstream out;
  tools::DriverRunResult result = tools::RunDrivers(platform(), kImages, out);
  ASSERT_EQ(result.images.size(), 3u) << out.str();
  for (const tools::ImageRow& row : result.images) {
    SCOPED_TRACE(row.file);
    const bool pe = row.file.size() > 4 && row.file.compare(row.file.size() - 4, 4, ".efi") == 0;
    EXPECT_EQ(row.pe, pe);
    EXPECT_GT(row.size, row.entryOffset);
    if (!pe) continue;
    EXPECT_EQ(row.machine, hosted::PeMachineName(hosted::HostPeMachine()));
    EXPECT_EQ(row.subsystem, "EFI boot service driver");
    std::size_t executable = 0;
    for (const hosted::PeSection& s : row.sections) {
      if (s.Protection() != "r-x") continue;
      ++executable;
      EXPECT_GE(row.entryOffset, s.rva);
      EXPECT_LT(row.entryOffset, s.rva + s.memorySize);
    }
    EXPECT_EQ(executable, 1u);
    EXPECT_NE(out.str().find("image " + row.file + ": PE32+ "), std::string::npos) << out.str();
  }
}

TEST_F(DriverRunTest, AMissingImageIsReportedAndTheOthersStillComeBack) {
  std::ostringstream out;
  tools::DriverRunResult result = tools::RunDrivers(platform(), "/nonexistent", out);
  EXPECT_EQ(result.errors.size(), 3u);
  EXPECT_TRUE(result.bindings.empty());
  EXPECT_EQ(result.after, result.before);
  EXPECT_FALSE(result.ok());
}

}  // namespace
