// The pass-thru members on a claimed port's context: the one target and
// LUN handed out and recognised, the iSCSI node built and read back, and
// the requests refused before they reach the session.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "iscsi/IscsiDriverTestFixture.h"
#include "iscsi/IscsiPassThru.h"
#include "iscsi/IscsiPortLifecycle.h"
#include "lib/base/Pool.h"

namespace {

using driver_test::IscsiDriverTest;
using driver_test::LunValue;
using Target = std::array<UINT8, TARGET_MAX_BYTES>;

// Holds the LUN as raw bytes, the first one lowest when read as a UINT64, so LunValue gives
// 0x01000500 and flipping 0x01 in that value changes byte 0.
const UINT8 kBootLun[8] = {0x00, 0x05, 0x00, 0x01, 0, 0, 0, 0};

// Gives each test a fresh port context on its own NIC. No login takes place, so the session fields
// a member reads are filled in by hand.
class IscsiPassThruTest : public IscsiDriverTest {
 protected:
  // The base fixture has to be up and the driver entered before the context can be created. A
  // failed ASSERT here skips the test body, but TearDown still runs.
  void SetUp() override {
    IscsiDriverTest::SetUp();
    EnterDriver();
    nic_ = AddNic().Handle();
    context_ = CreatePortContext(image_, nic_);
    ASSERT_NE(context_, nullptr);
    ISCSI_PORT_SETTINGS& s = context_->Session.Settings;
    std::memcpy(s.BootLogicalUnit, kBootLun, 8);
    std::strcpy(s.TargetIqn, "iqn.2026-12.test.firmware:disk");
    // Two different bytes make the order visible in the device-path node: 0x03 must come first,
    // then 0x02.
    context_->Session.TargetPortalGroupTag = 0x0203;
    pt_ = &context_->PassThru;
  }
  // Destroys the context while the base fixture's environment still exists; context_ is null when
  // SetUp failed to create it.
  void TearDown() override {
    if (context_ != nullptr) DestroyPortContext(context_);
    IscsiDriverTest::TearDown();
  }
  // All bytes 0xFF is the target value that asks for the beginning of an enumeration.
  static Target Start() {
    Target t;
    t.fill(0xFF);
    return t;
  }
  EFI_HANDLE nic_ = nullptr;
  ISCSI_PORT_CONTEXT* context_ = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt_ = nullptr;
};

TEST_F(IscsiPassThruTest, TheInterfaceOnTheChildLeadsBackToTheContextAndDescribesTheAdapter) {
  VOID* interface = nullptr;
  ASSERT_EQ(bs()->HandleProtocol(context_->PassThruHandle, &EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  // The interface is embedded in the context, so the context is recovered from the interface's
  // address alone; a copy of the interface would not lead back.
  EXPECT_EQ(PortContextFromPassThru(static_cast<EFI_EXT_SCSI_PASS_THRU_PROTOCOL*>(interface)), context_);
  EXPECT_EQ(pt_->Mode, &context_->PassThruMode);
  EXPECT_EQ(pt_->Mode->AdapterId, 2u);
  // 3 is the physical bit (1) and the logical bit (2) together.
  EXPECT_EQ(pt_->Mode->Attributes, 3u);
  EXPECT_EQ(pt_->Mode->IoAlign, 4u);
  EXPECT_EQ(context_->Signature, ISCSI_PORT_SIGNATURE);
  // No device path before a login.
  EXPECT_FALSE(Carries(context_->PassThruHandle, EFI_DEVICE_PATH_PROTOCOL_GUID));
  EXPECT_EQ(context_->ChildDevicePath, nullptr);
}

TEST_F(IscsiPassThruTest, AnEnumerationYieldsTheOneTargetAndLunOnce) {
  Target t = Start();
  UINT8* target = t.data();
  // An arbitrary LUN shows that the start is recognised by the target alone and that the LUN is
  // overwritten.
  UINT64 lun = 0x1122334455667788ull;
  ASSERT_EQ(pt_->GetNextTargetLun(pt_, &target, &lun), EFI_SUCCESS);
  EXPECT_EQ(t[0], 0);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], 0xFF) << "only the first byte is written";
  EXPECT_EQ(lun, LunValue(kBootLun));
  // Target and LUN go back in just as they were handed out, which marks them as the last ones seen
  // and ends the enumeration.
  EXPECT_EQ(pt_->GetNextTargetLun(pt_, &target, &lun), EFI_NOT_FOUND);

  // Target 0 with another LUN, and a target that is neither 0 nor the start.
  UINT64 other = lun ^ 0x0100;
  // The flipped bit turns the second LUN byte from 0x05 into 0x04.
  EXPECT_EQ(pt_->GetNextTargetLun(pt_, &target, &other), EFI_INVALID_PARAMETER);
  t[0] = 5;
  EXPECT_EQ(pt_->GetNextTargetLun(pt_, &target, &lun), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pt_->GetNextTargetLun(pt_, nullptr, &lun), EFI_INVALID_PARAMETER);

  // LUN 0 is a LUN like any other.
  std::memset(context_->Session.Settings.BootLogicalUnit, 0, 8);
  // Assigning the array replaces its bytes in place, so target still points at them.
  t = Start();
  // All ones, so that a result of 0 proves the LUN was written.
  lun = ~0ull;
  ASSERT_EQ(pt_->GetNextTargetLun(pt_, &target, &lun), EFI_SUCCESS);
  EXPECT_EQ(lun, 0u);
  EXPECT_EQ(pt_->GetNextTargetLun(pt_, &target, &lun), EFI_NOT_FOUND);
}

TEST_F(IscsiPassThruTest, GetNextTargetHandsOutTargetZeroOnce) {
  struct Row {
    const char* name;
    UINT8 first;
    bool start;
    EFI_STATUS status;
  };
  const Row rows[] = {
      {"the start of an enumeration", 0xFF, true, EFI_SUCCESS},
      {"target 0, the last", 0, false, EFI_NOT_FOUND},
      {"target 5, not one of ours", 5, false, EFI_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Target t = Start();
    // Only the first byte varies; the other fifteen stay 0xFF, so target 0 is recognised without
    // them being zero.
    t[0] = row.first;
    UINT8* target = t.data();
    EXPECT_EQ(pt_->GetNextTarget(pt_, &target), row.status);
    if (row.start) {
      EXPECT_EQ(t[0], 0);
    }
  }
}

TEST_F(IscsiPassThruTest, TheDevicePathNodeCarriesTheTargetAndReadsBack) {
  std::memset(context_->Session.Settings.TargetIqn, 0, sizeof context_->Session.Settings.TargetIqn);
  std::strcpy(context_->Session.Settings.TargetIqn, "iqn.2026-12.test.firmware:abcde");  // 31 characters
  struct Row {
    const char* name;
    UINT8 chapMode;
    UINT16 loginOption;
  };
  const Row rows[] = {
      {"no CHAP", ISCSI_CHAP_NONE, 0x0800},
      {"one-way CHAP", ISCSI_CHAP_ONE_WAY, 0x1000},
      {"mutual CHAP", ISCSI_CHAP_MUTUAL, 0x0000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context_->Session.ChapSettings.ChapMode = row.chapMode;
    Target t{};
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(pt_->BuildDevicePath(pt_, t.data(), LunValue(kBootLun), &node), EFI_SUCCESS);
    // Reading raw bytes checks the layout independently of any struct; two-byte fields are put
    // together low byte first.
    const auto* b = reinterpret_cast<const UINT8*>(node);
    EXPECT_EQ(b[0], MESSAGING_DEVICE_PATH);
    EXPECT_EQ(b[1], MSG_ISCSI_DP);
    // 18 fixed bytes, 31 characters of name and the terminating zero make 50, which puts the
    // terminator at offset 49.
    EXPECT_EQ(b[2] | (b[3] << 8), 50);
    EXPECT_EQ(b[4] | (b[5] << 8), 0) << "TCP";
    EXPECT_EQ(b[6] | (b[7] << 8), row.loginOption);
    EXPECT_EQ(std::memcmp(b + 8, kBootLun, 8), 0);
    EXPECT_EQ(b[16] | (b[17] << 8), 0x0203);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 18)), "iqn.2026-12.test.firmware:abcde");
    EXPECT_EQ(b[49], 0);

    Target back{};
    UINT8* target = back.data();
    UINT64 lun = 0;
    EXPECT_EQ(pt_->GetTargetLun(pt_, node, &target, &lun), EFI_SUCCESS);
    EXPECT_EQ(back[0], 0);
    // Unlike GetNextTargetLun, which writes the first byte only, GetTargetLun fills the rest with
    // 0xFF; back started as zeros, so this last byte shows it.
    EXPECT_EQ(back[15], 0xFF);
    EXPECT_EQ(lun, LunValue(kBootLun));

    // Another name: not ours, but the target was set before the comparison.
    const_cast<UINT8*>(b)[30] ^= 1;
    // Clears what the successful call left behind, so the values checked below can only come from
    // the refused one.
    back.fill(0x11);
    EXPECT_EQ(pt_->GetTargetLun(pt_, node, &target, &lun), EFI_UNSUPPORTED);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0xFF);
    // Each pass builds a new node that belongs to the caller, so it is freed once both read-backs
    // are done.
    PoolFree(node);
  }
}

TEST_F(IscsiPassThruTest, NodesThatAreNotOursAndRequestsForOtherUnitsAreRefused) {
  Target zero{};
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  EXPECT_EQ(pt_->BuildDevicePath(pt_, zero.data(), LunValue(kBootLun), nullptr), EFI_INVALID_PARAMETER);
  Target five{};
  five[0] = 5;
  // BuildDevicePath answers EFI_NOT_FOUND for a foreign target or LUN, where PassThru answers
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(pt_->BuildDevicePath(pt_, five.data(), LunValue(kBootLun), &node), EFI_NOT_FOUND);
  EXPECT_EQ(pt_->BuildDevicePath(pt_, zero.data(), LunValue(kBootLun) + 1, &node), EFI_NOT_FOUND);

  // A MAC node, and an iSCSI node too short to hold a name.
  UINT8 mac[] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
  // 18 bytes are exactly the fixed part of the node, leaving none for a name.
  UINT8 shortIscsi[18] = {MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, 18, 0};
  UINT8* target = zero.data();
  UINT64 lun = 0;
  // The array holds only the four header bytes although it declares 37, so the refusal must come
  // from the header alone.
  EXPECT_EQ(pt_->GetTargetLun(pt_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(mac), &target, &lun),
            EFI_UNSUPPORTED);
  EXPECT_EQ(pt_->GetTargetLun(pt_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(shortIscsi), &target, &lun),
            EFI_UNSUPPORTED);
  EXPECT_EQ(pt_->GetTargetLun(pt_, nullptr, &target, &lun), EFI_INVALID_PARAMETER);

  // Requests that do not address the port's unit never reach the session,
  // which is not logged in and would answer EFI_DEVICE_ERROR.
  UINT8 cdb[6] = {};
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.Cdb = cdb;
  packet.CdbLength = sizeof cdb;
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET noCdb{};
  struct Row {
    const char* name;
    const Target* target;
    UINT64 lun;
    EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet;
    EFI_STATUS status;
  };
  UINT64 boot = LunValue(kBootLun);
  // Each refused row departs from the last one in a single respect. The last row is the control:
  // its EFI_DEVICE_ERROR shows that a well-addressed request does pass the checks. The first-byte
  // and last-byte rows together show that the LUN comparison spans all eight bytes.
  const Row rows[] = {
      {"target 5", &five, boot, &packet, EFI_INVALID_PARAMETER},
      {"a LUN differing in its first byte", &zero, boot ^ 0x01, &packet, EFI_INVALID_PARAMETER},
      {"a LUN differing in its last byte", &zero, boot ^ (0x80ull << 56), &packet, EFI_INVALID_PARAMETER},
      {"no packet", &zero, boot, nullptr, EFI_INVALID_PARAMETER},
      {"no CDB", &zero, boot, &noCdb, EFI_INVALID_PARAMETER},
      {"the port's unit, not logged in", &zero, boot, &packet, EFI_DEVICE_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // PassThru takes a non-const target, so it gets a copy and the shared rows stay unchanged.
    Target t = *row.target;
    EXPECT_EQ(pt_->PassThru(pt_, t.data(), row.lun, row.packet, nullptr), row.status);
  }
  // Both resets are refused even for the port's own target and LUN.
  EXPECT_EQ(pt_->ResetChannel(pt_), EFI_UNSUPPORTED);
  EXPECT_EQ(pt_->ResetTargetLun(pt_, zero.data(), boot), EFI_UNSUPPORTED);
}

}  // namespace
