// The IscsiInitiator image end to end, loaded through the platform's image
// loader as the firmware loads it: connected to a port whose settings the
// form stored, its pass-thru interface used as the firmware's SCSI stack
// uses it, against the project's test target and against tgtd with no
// authentication, one-way and mutual CHAP, the target's disk or backing
// file as witness; then unloaded with nothing of it left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "iscsi/IscsiDriverTestFixture.h"
#include "testing/DriverImages.h"
#include "platform/core/HandleDatabase.h"
#include "testing/Tgtd.h"

namespace {

using driver_test::HostedNic;
using driver_test::Ip;
using driver_test::IscsiDriverTest;
using driver_test::Pattern;
using driver_test::ScsiRequest;
using hosted::testing::IscsiTargetConfig;
using hosted::testing::TargetAuth;
using hosted::testing::Tgtd;
using hosted::testing::TgtdAccount;
using hosted::testing::TgtdOptions;

// Each direction has its own user and secret, so mixing up the two accounts would make the login
// fail.
const TgtdAccount kInitiatorAccount = {"fw-initiator", "init-secret-0001"};
const TgtdAccount kTargetAccount = {"tgtd-target", "target-secret-02"};

class IscsiInitiatorImageTest : public IscsiDriverTest {
 protected:
  // The fixture is torn down while tgtd still runs, so a driver left loaded by a failed test does
  // not lose its target first.
  void TearDown() override {
    IscsiDriverTest::TearDown();
    tgtd_.reset();
  }

  // The firmware's SCSI stack: find the pass-thru handle, enumerate its one
  // target and LUN, and check the path it builds for them.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* FindPassThru(UINT64* lun) {
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    EXPECT_EQ(bs()->LocateHandleBuffer(ByProtocol, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, nullptr, &count, &handles),
              EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    // The count is checked before the first handle is used; callers assert on the null result.
    if (count != 1) return nullptr;
    VOID* interface = nullptr;
    EXPECT_EQ(bs()->HandleProtocol(handles[0], &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    EXPECT_TRUE(Carries(handles[0], EFI_DEVICE_PATH_PROTOCOL_GUID)) << "visible to the SCSI bus";
    (void)bs()->FreePool(handles);
    auto* pt = static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface);
    UINT8 target[TARGET_MAX_BYTES];
    // A target of all 0xFF bytes is the UEFI convention for starting the enumeration from the
    // beginning.
    std::memset(target, 0xFF, sizeof target);
    UINT8* t = target;
    EXPECT_EQ(pt->GetNextTargetLun(pt, &t, lun), EFI_SUCCESS);
    EXPECT_EQ(target[0], 0);
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    EXPECT_EQ(pt->BuildDevicePath(pt, target, *lun, &node), EFI_SUCCESS);
    // The preset value cannot pass for the real LUN, so the comparison below succeeds only if
    // GetTargetLun stored its result.
    UINT64 back = ~0ull;
    EXPECT_EQ(pt->GetTargetLun(pt, node, &t, &back), EFI_SUCCESS);
    EXPECT_EQ(back, *lun);
    (void)bs()->FreePool(node);
    // Asking again from the LUN just returned must end the enumeration. The LUN is an in and out
    // parameter of this call, so the caller's value is set again from the copy taken out of the
    // device path.
    EXPECT_EQ(pt->GetNextTargetLun(pt, &t, lun), EFI_NOT_FOUND);
    *lun = back;
    return pt;
  }

  // A target that reports a unit attention first is asked until it is ready.
  void WaitUntilReady(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt, UINT64 lun) {
    UINT8 target[TARGET_MAX_BYTES] = {};
    // PassThru succeeds whenever the command was carried out, even if the target answered with a
    // check condition. Readiness therefore shows only in TargetStatus, and a pending unit
    // attention is normally cleared by being reported.
    for (int i = 0; i < 3; ++i) {
      ScsiRequest ready = ScsiRequest::TestUnitReady();
      ASSERT_EQ(pt->PassThru(pt, target, lun, ready.Packet(), nullptr), EFI_SUCCESS);
      if (ready.packet.TargetStatus == 0) return;
    }
    ADD_FAILURE() << "the unit never became ready";
  }

  // Writes patterns at a few sizes and reads them back; `witness` gives the
  // target's bytes at an LBA.
  void WriteAndRead(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt, UINT64 lun,
                    const std::function<std::vector<UINT8>(UINT32 lba, std::size_t n)>& witness) {
    UINT8 target[TARGET_MAX_BYTES] = {};
    UINT32 lba = 64;
    // The sizes are 1, 128 and 512 blocks. The seeds become 1, 128 and 0, as 512 wraps in 8 bits,
    // so each round writes a different pattern.
    for (std::size_t size : {std::size_t(512), std::size_t(65536), std::size_t(262144)}) {
      SCOPED_TRACE(size);
      std::vector<UINT8> bytes = Pattern(size, UINT8(size >> 9));
      ScsiRequest write = ScsiRequest::Write10(lba, bytes);
      ASSERT_EQ(pt->PassThru(pt, target, lun, write.Packet(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(write.packet.TargetStatus, 0);
      // The target's own bytes are compared before the read, because a write and a read that went
      // to the same wrong place would still agree with each other.
      EXPECT_EQ(witness(lba, size), bytes);
      ScsiRequest read = ScsiRequest::Read10(lba, UINT16(size / 512));
      ASSERT_EQ(pt->PassThru(pt, target, lun, read.Packet(), nullptr), EFI_SUCCESS);
      EXPECT_EQ(read.packet.TargetStatus, 0);
      EXPECT_EQ(read.data, bytes);
      // Eight blocks are left between rounds, so the writes start at LBA 64, 73 and 209 and never
      // overlap; the last one ends before LBA 721.
      lba += UINT32(size / 512) + 8;
    }
  }

  std::unique_ptr<Tgtd> tgtd_;
};

TEST_F(IscsiInitiatorImageTest, TheImageLoadedASecondTimeIsDenied) {
  LoadDriverImage();
  EFI_HANDLE second = nullptr;
  // Loading the second copy must succeed; the refusal is expected only when its entry point runs.
  ASSERT_EQ(platform().images().LoadImageFromFile(testing_support::DriverImagePath("IscsiInitiator"), &second),
            EFI_SUCCESS);
  EXPECT_EQ(bs()->StartImage(second, nullptr, nullptr), EFI_ACCESS_DENIED);
  EXPECT_FALSE(platform().handles().IsHandle(second)) << "a failed start unloads the image";
}

TEST_F(IscsiInitiatorImageTest, AgainstTheTestTargetInEachAuthenticationMode) {
  struct Row {
    const char* name;
    TargetAuth auth;
    UINT8 mode;
  };
  const Row rows[] = {
      {"no authentication", TargetAuth::None, ISCSI_CHAP_NONE},
      {"one-way CHAP", TargetAuth::Chap, ISCSI_CHAP_ONE_WAY},
      {"mutual CHAP", TargetAuth::MutualChap, ISCSI_CHAP_MUTUAL},
  };
  HostedNic& nic = AddNic();
  StoreInitiatorName();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StartTarget(IscsiTargetConfig{.auth = row.auth});
    ConfigureForTarget(nic.Handle(), 2, TargetChap(row.mode));
    // The account is taken after the settings are stored and the target is up, but before the
    // image is loaded. Any difference after the unload is then something the image left behind.
    hosted::PlatformAccount before = platform().TakeAccount();

    LoadDriverImage();
    EXPECT_EQ(bs()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    UINT64 lun = 0;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = FindPassThru(&lun);
    ASSERT_NE(pt, nullptr);
    // Disk returns the contents at the time of the call, so the witness fetches them afresh for
    // each comparison and cuts out the range at 512 bytes per block.
    WriteAndRead(pt, lun, [&](UINT32 lba, std::size_t n) {
      std::vector<UINT8> disk = target_->Disk(0);
      return std::vector<UINT8>(disk.begin() + lba * 512, disk.begin() + lba * 512 + n);
    });
    EXPECT_EQ(Ibfts().size(), 1u);
    EXPECT_TRUE(target_->Violations().empty());

    UnloadDriver();
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount()) << "\n"
                                                << platform().pool().DescribeLiveBlocks();
    // The target notices a closed connection on its own time, so the test waits for the two counts
    // to meet instead of comparing them once.
    EXPECT_TRUE(target_->WaitUntil([&] { return target_->ConnectionsClosed() == target_->ConnectionsAccepted(); }));
    target_.reset();
  }
}

TEST_F(IscsiInitiatorImageTest, AgainstTgtdInEachAuthenticationModeWithTheBackingFileAsWitness) {
  // A missing tgtd fails the test instead of skipping it, so this coverage cannot vanish
  // unnoticed.
  ASSERT_TRUE(Tgtd::Installed()) << "tgtd is missing: run tools/install-deps.sh";
  struct Row {
    const char* name;
    bool incoming;
    bool outgoing;
    UINT8 mode;
  };
  const Row rows[] = {
      {"no authentication", false, false, ISCSI_CHAP_NONE},
      {"one-way CHAP", true, false, ISCSI_CHAP_ONE_WAY},
      {"mutual CHAP", true, true, ISCSI_CHAP_MUTUAL},
  };
  HostedNic& nic = AddNic();
  StoreInitiatorName();
  // The disk is LUN 1; LUN 0 is the target's controller.
  const UINT8 diskLun[8] = {0x00, 0x01, 0, 0, 0, 0, 0, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TgtdOptions options;
    // Incoming is the account the initiator proves itself with, outgoing the one the target
    // answers with; mutual CHAP needs both.
    if (row.incoming) options.incoming = kInitiatorAccount;
    if (row.outgoing) options.outgoing = kTargetAccount;
    tgtd_ = std::make_unique<Tgtd>(options);
    ASSERT_TRUE(tgtd_->Ok()) << tgtd_->Error();
    // Both accounts are passed in every row, and the mode alone tells which of them apply.
    StoreSettings(nic.Handle(), StaticSettings(Ip(127, 0, 0, 2), tgtd_->Port(), tgtd_->TargetName(), diskLun),
                  ChapRecord(row.mode, kInitiatorAccount.user, kInitiatorAccount.secret, kTargetAccount.user,
                             kTargetAccount.secret));
    hosted::PlatformAccount before = platform().TakeAccount();

    LoadDriverImage();
    EXPECT_EQ(bs()->ConnectController(nic.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
    UINT64 lun = 0;
    EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = FindPassThru(&lun);
    ASSERT_NE(pt, nullptr);
    // The enumerated LUN must match the eight stored bytes, which shows that the driver reached
    // the disk and not the controller at LUN 0.
    EXPECT_EQ(lun, driver_test::LunValue(diskLun));
    // A new session with tgtd may start with a unit attention, which would otherwise fail the
    // first write.
    WaitUntilReady(pt, lun);
    // The backing file is addressed in bytes, so LBA 64 is offset 32768; widening before the
    // multiplication keeps the product in 64 bits.
    WriteAndRead(pt, lun, [&](UINT32 lba, std::size_t n) { return tgtd_->ReadBacking(UINT64(lba) * 512, n); });

    UnloadDriver();
    EXPECT_EQ(platform().TakeAccount(), before) << hosted::Describe(platform().TakeAccount());
    // This row's tgtd ends only after the driver is gone, and before the next row starts one with
    // other accounts.
    tgtd_.reset();
  }
}

}  // namespace
