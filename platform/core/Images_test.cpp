/*
 * Runs the image loader against a small shared object and checks its three services from loading
 * to unloading. The fixture puts control_ on a handle of its own; a test sets its fields first,
 * then loads and starts the image, and looks at the results through the image's probe interface
 * and the platform's handle database. The control interface is installed before a test body runs
 * and uninstalled after it, so each test has to leave it in place.
 */
#include "platform/core/Images.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/HandleDatabase.h"
#include "testing/PlatformFixture.h"
#include "testing/images/ProbeImage.h"

namespace {

const std::string kProbeImage = std::string(PROJECT_BUILD_DIR) + "/test-images/ProbeImage.so";

// An unreadable file gives an empty vector, which the caller has to check.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ImagesTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(bs()->InstallProtocolInterface(&controlHandle_, &PROBE_IMAGE_CONTROL_GUID, EFI_NATIVE_INTERFACE,
                                             &control_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(controlHandle_, &PROBE_IMAGE_CONTROL_GUID, &control_), EFI_SUCCESS);
    PlatformTest::TearDown();
  }

  // A failed load is reported with the loader's own reason, and the null handle is still returned,
  // since EXPECT_EQ does not end the test.
  EFI_HANDLE Load() {
    EFI_HANDLE image = nullptr;
    EXPECT_EQ(platform().images().LoadImageFromFile(kProbeImage, &image), EFI_SUCCESS)
        << platform().images().LastError();
    return image;
  }
  EFI_HANDLE LoadAndStart() {
    EFI_HANDLE image = Load();
    EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    return image;
  }
  // The pointer is the installed interface itself, not a copy: tests can write through it, and it
  // dangles once the image that holds it is unmapped.
  template <typename T>
  T* Interface(EFI_HANDLE handle, const EFI_GUID& guid) {
    VOID* interface = nullptr;
    if (EFI_ERROR(bs()->HandleProtocol(handle, &guid, &interface))) return nullptr;
    return static_cast<T*>(interface);
  }

  // Both statuses start as success and the three flags are off; tests that need a failing or
  // unusual image change them before loading it.
  PROBE_IMAGE_CONTROL control_{EFI_SUCCESS, EFI_SUCCESS, FALSE, FALSE, FALSE};
  EFI_HANDLE controlHandle_ = nullptr;
};

TEST_F(ImagesTest, LoadedImageDescribesTheImageAndStartHooksTheUnload) {
  EFI_HANDLE image = Load();
  auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded->ParentHandle, nullptr);
  EXPECT_EQ(loaded->SystemTable, st());
  EXPECT_NE(loaded->ImageBase, nullptr);
  EXPECT_GT(loaded->ImageSize, 0u);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(loaded->Unload, nullptr);

  std::vector<std::uint8_t> expectedPath = hosted::ImageLoader::FilePathOf(kProbeImage);
  auto* path = Interface<EFI_DEVICE_PATH_PROTOCOL>(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID);
  ASSERT_NE(path, nullptr);
  // Compares the path with its end node included. The loader holds its own copy, so the bytes
  // agree although the vector given to LoadImage is gone.
  EXPECT_EQ(std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(path),
                                      reinterpret_cast<std::uint8_t*>(path) + expectedPath.size()),
            expectedPath);
  EXPECT_EQ(static_cast<void*>(loaded->FilePath), static_cast<void*>(path));
  EXPECT_EQ(platform().images().FileOf(image), kProbeImage);

  ASSERT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // The same pointer is read before and after the start: the record is live, and UnloadImage looks
  // at its Unload field only when called.
  EXPECT_NE(loaded->Unload, nullptr);
  auto* probe = Interface<PROBE_IMAGE_PROBE>(image, PROBE_IMAGE_PROBE_GUID);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->EntryCount, 1u);
  EXPECT_EQ(probe->LibraryImageHandle, image);
  // The probe lies inside the mapping, so this also checks the measured base and size of the
  // shared object.
  EXPECT_EQ(platform().images().ImageContaining(probe), image);

  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(platform().images().IsImage(image));
  EXPECT_FALSE(platform().handles().IsHandle(image));
}

// Each load gets a memory file of its own. Had dlopen handed back the first object again, the two
// handles would share one set of globals, and the probes could not differ in address and image
// handle.
TEST_F(ImagesTest, TwoLoadsOfOneFileAreIndependentInstances) {
  EFI_HANDLE first = LoadAndStart();
  EFI_HANDLE second = LoadAndStart();
  ASSERT_NE(first, second);
  auto* probe1 = Interface<PROBE_IMAGE_PROBE>(first, PROBE_IMAGE_PROBE_GUID);
  auto* probe2 = Interface<PROBE_IMAGE_PROBE>(second, PROBE_IMAGE_PROBE_GUID);
  ASSERT_NE(probe1, nullptr);
  ASSERT_NE(probe2, nullptr);
  EXPECT_NE(probe1, probe2);
  EXPECT_EQ(probe1->EntryCount, 1u);
  EXPECT_EQ(probe2->EntryCount, 1u);
  EXPECT_EQ(probe1->LibraryImageHandle, first);
  EXPECT_EQ(probe2->LibraryImageHandle, second);

  EXPECT_EQ(bs()->UnloadImage(first), EFI_SUCCESS);
  EXPECT_EQ(probe2->UnloadCount, 0u);  // still mapped and untouched by the other's unload
  EXPECT_EQ(bs()->UnloadImage(second), EFI_SUCCESS);
}

TEST_F(ImagesTest, ImageFromABufferHasNoFilePath) {
  std::vector<std::uint8_t> bytes = ReadFile(kProbeImage);
  ASSERT_FALSE(bytes.empty());
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(bs()->LoadImage(FALSE, nullptr, nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
  // Overwriting the buffer between load and start would break the entry call if the image still
  // used it.
  bytes.assign(bytes.size(), 0);  // the loader keeps its own copy
  auto* loaded = Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->FilePath, nullptr);
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(ImagesTest, LoadStartAndUnloadRefuseWhatIsNotAnImage) {
  // These bytes are neither a PE image nor an ELF object, so they get as far as dlopen and are
  // refused there.
  std::vector<std::uint8_t> notElf(4096, 0x5A);
  std::vector<std::uint8_t> missing = hosted::ImageLoader::FilePathOf("/nonexistent/Driver.so");
  auto* missingPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(missing.data());
  std::string emptyFile = "/tmp/images-test-empty-" + std::to_string(getpid()) + ".so";
  std::ofstream(emptyFile).close();
  std::vector<std::uint8_t> empty = hosted::ImageLoader::FilePathOf(emptyFile);
  std::vector<std::uint8_t> directory = hosted::ImageLoader::FilePathOf("/tmp");
  std::uint8_t endOnly[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  auto* endPath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(endOnly);
  EFI_HANDLE image = nullptr;

  struct Row {
    const char* name;
    EFI_HANDLE parent;
    EFI_DEVICE_PATH_PROTOCOL* path;
    VOID* buffer;
    UINTN size;
    EFI_HANDLE* out;
    EFI_STATUS expected;
  };
  // The row with a bad parent names a missing file as well: EFI_INVALID_PARAMETER and not
  // EFI_NOT_FOUND shows that the parent is checked before the path is read. The empty buffer has a
  // valid pointer and size 0, which is a load error and not a missing source.
  const Row rows[] = {
      {"no handle out", nullptr, nullptr, notElf.data(), notElf.size(), nullptr, EFI_INVALID_PARAMETER},
      {"neither path nor buffer", nullptr, nullptr, nullptr, 0, &image, EFI_NOT_FOUND},
      {"file that does not exist", nullptr, missingPath, nullptr, 0, &image, EFI_NOT_FOUND},
      {"path without a file node", nullptr, endPath, nullptr, 0, &image, EFI_NOT_FOUND},
      {"a directory", nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(directory.data()), nullptr, 0, &image,
       EFI_NOT_FOUND},
      {"empty file", nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(empty.data()), nullptr, 0, &image,
       EFI_LOAD_ERROR},
      {"bytes that are no image", nullptr, nullptr, notElf.data(), notElf.size(), &image, EFI_LOAD_ERROR},
      {"empty buffer", nullptr, nullptr, notElf.data(), 0, &image, EFI_LOAD_ERROR},
      {"parent that is no image", controlHandle_, missingPath, nullptr, 0, &image, EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the check after the call shows that this failure wrote no handle.
    image = nullptr;
    EXPECT_EQ(bs()->LoadImage(FALSE, row.parent, row.path, row.buffer, row.size, row.out), row.expected);
    EXPECT_EQ(image, nullptr);
  }
  std::remove(emptyFile.c_str());

  EXPECT_EQ(bs()->StartImage(controlHandle_, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->StartImage(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->UnloadImage(controlHandle_), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(platform().handles().IsHandle(controlHandle_));
}

TEST_F(ImagesTest, AnImageStartsOnlyOnce) {
  EFI_HANDLE image = LoadAndStart();
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Interface<PROBE_IMAGE_PROBE>(image, PROBE_IMAGE_PROBE_GUID)->EntryCount, 1u);
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(ImagesTest, AChildImageNamesItsParent) {
  // The parent is loaded but never started: being loaded is enough to be named as one.
  EFI_HANDLE parent = Load();
  std::vector<std::uint8_t> path = hosted::ImageLoader::FilePathOf(kProbeImage);
  EFI_HANDLE child = nullptr;
  ASSERT_EQ(bs()->LoadImage(FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()), nullptr, 0,
                            &child),
            EFI_SUCCESS);
  EXPECT_EQ(Interface<EFI_LOADED_IMAGE_PROTOCOL>(child, EFI_LOADED_IMAGE_PROTOCOL_GUID)->ParentHandle, parent);
  // Images that never started are simply unloaded.
  EXPECT_EQ(bs()->UnloadImage(child), EFI_SUCCESS);
  EXPECT_EQ(bs()->UnloadImage(parent), EFI_SUCCESS);
}

TEST_F(ImagesTest, AFailingEntryUnloadsTheImageAndClosesItsOpens) {
  control_.EntryStatus = EFI_DEVICE_ERROR;
  control_.OpenControl = TRUE;
  EFI_HANDLE image = Load();
  EXPECT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_FALSE(platform().images().IsImage(image));
  EXPECT_FALSE(platform().handles().IsHandle(image));
  // StartImage removes the failed image, and Remove closes the opens made under its handle, which
  // brings the count to 0.
  EXPECT_EQ(platform().handles().OpenCount(), 0u);
}

TEST_F(ImagesTest, AFailingUnloadKeepsTheImage) {
  control_.UnloadStatus = EFI_ACCESS_DENIED;
  EFI_HANDLE image = LoadAndStart();
  auto* probe = Interface<PROBE_IMAGE_PROBE>(image, PROBE_IMAGE_PROBE_GUID);
  // The driver's refusal is passed on and the image stays started, so the second UnloadImage below
  // calls its Unload again.
  EXPECT_EQ(bs()->UnloadImage(image), EFI_ACCESS_DENIED);
  EXPECT_TRUE(platform().images().IsImage(image));
  EXPECT_EQ(probe->UnloadCount, 1u);

  control_.UnloadStatus = EFI_SUCCESS;
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(platform().images().IsImage(image));
}

// An Unload function receives only the image handle, so the interface to remove has to reach
// TestSideUnload through a global.
PROBE_IMAGE_PROBE* gProbeToRemove = nullptr;
EFI_STATUS EFIAPI TestSideUnload(EFI_HANDLE image) {
  return hosted::Platform::Current().BootServices()->UninstallProtocolInterface(image, &PROBE_IMAGE_PROBE_GUID,
                                                                                gProbeToRemove);
}

TEST_F(ImagesTest, AnImageWithoutUnloadCannotBeUnloaded) {
  control_.DropUnload = TRUE;
  EFI_HANDLE image = LoadAndStart();
  EXPECT_EQ(bs()->UnloadImage(image), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform().images().IsImage(image));

  gProbeToRemove = Interface<PROBE_IMAGE_PROBE>(image, PROBE_IMAGE_PROBE_GUID);
  // Supplying an Unload lets the image go. It must remove the probe, since an interface left
  // inside the mapping would make Remove keep the image mapped.
  Interface<EFI_LOADED_IMAGE_PROTOCOL>(image, EFI_LOADED_IMAGE_PROTOCOL_GUID)->Unload = TestSideUnload;
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
}

TEST_F(ImagesTest, AnImageLeavingInterfacesBehindStaysMapped) {
  control_.LeaveProbe = TRUE;
  EFI_HANDLE image = LoadAndStart();
  auto* probe = Interface<PROBE_IMAGE_PROBE>(image, PROBE_IMAGE_PROBE_GUID);
  // The caller sees success although the loader moves the image to lingering_.
  EXPECT_EQ(bs()->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(platform().images().IsImage(image));
  // The leftover interface is still readable: the image was not unmapped.
  EXPECT_EQ(probe->UnloadCount, 1u);
  // The leftover interface kept the handle in the database, so it can still be named here.
  EXPECT_EQ(bs()->UninstallProtocolInterface(image, &PROBE_IMAGE_PROBE_GUID, probe), EFI_SUCCESS);
}

}  // namespace
