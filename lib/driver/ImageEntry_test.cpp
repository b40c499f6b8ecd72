/*
 * Runs the image entry and unload code against the test platform, with a handle that carries a
 * loaded image record in place of a real image. Each test sets the driver hooks, calls
 * RunImageEntry with a chosen set of constants, and then looks at the returned status, the library
 * globals and the record's Unload field. Those globals outlive a test, so the fixture clears them
 * on both sides.
 */
#include "lib/driver/DriverEntry.h"

#include "lib/driver/DriverHooks_test.h"
#include "lib/driver/LibGlobals.h"
#include "testing/PlatformFixture.h"
#include "uefi/protocol/DeferredCall.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// The first value is the required firmware revision (0 for no check), the second says whether the
// image has an unload, and the last whether it locates the deferred call service. The two sets
// below each change one of these flags.
constexpr DRIVER_IMAGE_CONSTANTS kPlain = {0, TRUE, TRUE, TRUE, FALSE};
constexpr DRIVER_IMAGE_CONSTANTS kNoUnload = {0, FALSE, TRUE, TRUE, FALSE};
constexpr DRIVER_IMAGE_CONSTANTS kWithDeferredCall = {0, TRUE, TRUE, TRUE, TRUE};

// An image handle as the firmware makes it: a handle carrying the loaded
// image record.
class ImageEntryTest : public testing_support::PlatformTest {
 protected:
  // The base SetUp comes first because st() and bs() are used below. Installing on a null image_
  // makes a new handle and writes it back.
  void SetUp() override {
    PlatformTest::SetUp();
    driver_hooks::Reset();
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = st();
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &loaded_),
              EFI_SUCCESS);
  }
  // Runs in the reverse order of SetUp: the record must leave the handle while the platform's boot
  // services still work.
  void TearDown() override {
    EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_), EFI_SUCCESS);
    driver_hooks::Reset();
    PlatformTest::TearDown();
  }

  // A member, so that the record stays valid for as long as it is installed on image_.
  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE image_ = nullptr;
};

TEST_F(ImageEntryTest, FirmwareRevisionGatesTheWholeEntry) {
  const UINT32 revision = st()->Hdr.Revision;
  static constexpr DRIVER_IMAGE_CONSTANTS kAnyRevision = {0, TRUE, TRUE, TRUE, FALSE};
  // RunLibraryConstructors keeps the address of the constants it gets, so these are static; they
  // are filled below because the table's revision is known only at run time.
  static DRIVER_IMAGE_CONSTANTS kSame, kOlder, kNewer;
  kSame = {revision, TRUE, TRUE, TRUE, FALSE};
  // This relies on a table revision above 1: with 1 the row would hold 0 and only repeat the
  // switched-off check.
  kOlder = {revision - 1, TRUE, TRUE, TRUE, FALSE};
  kNewer = {revision + 1, TRUE, TRUE, TRUE, FALSE};
  struct Row {
    const char* name;
    const DRIVER_IMAGE_CONSTANTS* constants;
    EFI_STATUS expected;
    bool entered;
  } rows[] = {
      {"check switched off", &kAnyRevision, EFI_SUCCESS, true},
      {"required equals the table's", &kSame, EFI_SUCCESS, true},
      {"required is older", &kOlder, EFI_SUCCESS, true},
      {"required is newer", &kNewer, EFI_INCOMPATIBLE_VERSION, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from null globals and a null Unload, or a refused image would seem to have
    // run because of what an earlier row left.
    driver_hooks::Reset();
    loaded_.Unload = nullptr;
    bool entered = false;
    driver_hooks::Entry = [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
      entered = true;
      return EFI_SUCCESS;
    };
    EXPECT_EQ(RunImageEntry(image_, st(), *row.constants), row.expected);
    EXPECT_EQ(entered, row.entered);
    // A refused image runs nothing at all: no constructor, no unload hook.
    EXPECT_EQ(LibSystemTable != nullptr, row.entered);
    EXPECT_EQ(loaded_.Unload != nullptr, row.entered);
  }
}

TEST_F(ImageEntryTest, ConstructorsStoreTheGlobalsBeforeTheDriverRuns) {
  // A made-up address serves as the interface, since it is only stored and compared, never
  // followed.
  EFI_HII_STRING_PROTOCOL* hiiString = reinterpret_cast<EFI_HII_STRING_PROTOCOL*>(0x1000);
  EFI_HANDLE hiiHandle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&hiiHandle, &EFI_HII_STRING_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                           hiiString),
            EFI_SUCCESS);
  bool sawGlobals = false;
  driver_hooks::Entry = [&](EFI_HANDLE image, EFI_SYSTEM_TABLE* table) {
    // Compared inside the hook, because a check after RunImageEntry could not tell whether the
    // globals were set before the driver ran or after it.
    sawGlobals = LibImageHandle == image && LibSystemTable == table && LibBootServices == table->BootServices &&
                 LibRuntimeServices == table->RuntimeServices;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(RunImageEntry(image_, st(), kPlain), EFI_SUCCESS);
  EXPECT_TRUE(sawGlobals);
  EXPECT_EQ(LibHiiString, hiiString);
  // Missing protocols leave their pointers null; nothing fails.
  EXPECT_EQ(LibHiiDatabase, nullptr);
  EXPECT_EQ(LibHiiConfigRouting, nullptr);
  EXPECT_EQ(LibHiiFont, nullptr);
  EXPECT_EQ(LibHiiImage, nullptr);
  EXPECT_EQ(ActiveImageConstants(), &kPlain);
  EXPECT_EQ(bs()->UninstallProtocolInterface(hiiHandle, &EFI_HII_STRING_PROTOCOL_GUID, hiiString), EFI_SUCCESS);
}

TEST_F(ImageEntryTest, OnlyAnImageThatAsksLocatesTheDeferredCallService) {
  DEFERRED_CALL_PROTOCOL dpc{};
  EFI_HANDLE dpcHandle = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &dpc),
            EFI_SUCCESS);
  // The plain image has to go first: a run without the flag does not clear LibDpc, so in the other
  // order it would still hold &dpc.
  EXPECT_EQ(RunImageEntry(image_, st(), kPlain), EFI_SUCCESS);
  EXPECT_EQ(LibDpc, nullptr);
  EXPECT_EQ(RunImageEntry(image_, st(), kWithDeferredCall), EFI_SUCCESS);
  EXPECT_EQ(LibDpc, &dpc);
  // The interface is a local variable, so it is taken out of the database before it goes out of
  // scope.
  EXPECT_EQ(bs()->UninstallProtocolInterface(dpcHandle, &DEFERRED_CALL_PROTOCOL_GUID, &dpc), EFI_SUCCESS);
}

TEST_F(ImageEntryTest, UnloadIsHookedOnlyWhenTheImageHasOne) {
  // The image without an unload goes first, since RunImageEntry never sets the field back to null.
  EXPECT_EQ(RunImageEntry(image_, st(), kNoUnload), EFI_SUCCESS);
  EXPECT_EQ(loaded_.Unload, nullptr);
  EXPECT_EQ(RunImageEntry(image_, st(), kPlain), EFI_SUCCESS);
  EXPECT_EQ(loaded_.Unload, DriverImageUnload);
}

TEST_F(ImageEntryTest, AHandleWithoutLoadedImageStillEntersTheDriver) {
  EFI_HANDLE bare = nullptr;
  int marker = 0;
  // A handle exists only while it carries a protocol, so an unrelated one is installed, with an
  // int as its interface. The entry also stores that address in LibHiiDatabase, which TearDown
  // clears.
  ASSERT_EQ(bs()->InstallProtocolInterface(&bare, &EFI_HII_DATABASE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);
  bool entered = false;
  driver_hooks::Entry = [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    entered = true;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(RunImageEntry(bare, st(), kPlain), EFI_SUCCESS);
  EXPECT_TRUE(entered);
  EXPECT_EQ(bs()->UninstallProtocolInterface(bare, &EFI_HII_DATABASE_PROTOCOL_GUID, &marker), EFI_SUCCESS);
}

TEST_F(ImageEntryTest, EntryAndUnloadPassTheDriversStatusBack) {
  // An error from DriverEntry must reach the caller unchanged, and so must one from DriverUnload,
  // which DriverImageUnload returns early.
  for (EFI_STATUS status : {EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_OUT_OF_RESOURCES}) {
    SCOPED_TRACE(status);
    EFI_HANDLE seen = nullptr;
    driver_hooks::Entry = [&](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return status; };
    driver_hooks::Unload = [&](EFI_HANDLE image) {
      seen = image;
      return status;
    };
    EXPECT_EQ(RunImageEntry(image_, st(), kPlain), status);
    EXPECT_EQ(DriverImageUnload(image_), status);
    EXPECT_EQ(seen, image_);
  }
}

}  // namespace
