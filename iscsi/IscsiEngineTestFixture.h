// Fixture for tests of the iSCSI engine against a real peer on loopback:
// the hosted TCP4 service on a port handle, the driver's image handle, a
// port context whose session points at the peer, and a check at the end
// that every connection, buffer, event and open the engine made is gone.
#pragma once
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/IscsiLogin.h"
#include "iscsi/IscsiPortContext.h"
#include "iscsi/IscsiScsi.h"
#include "lib/driver/LibGlobals.h"
#include "lib/net/ServiceChild.h"
#include "platform/core/Pool.h"
#include "testing/IscsiTestTarget.h"
#include "testing/IscsiTcpTestFixture.h"

namespace engine_test {

using hosted::testing::Ip;
using hosted::testing::kSecond;

inline const std::string kInitiatorName = "iqn.2026-12.test.firmware:initiator";
inline const std::string kInitiatorSecret = "initiator-sec-16";

inline std::vector<UINT8> Pattern(std::size_t n, UINT8 seed) {
  std::vector<UINT8> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = UINT8(seed + i * 13 + (i >> 9));
  return bytes;
}

// READ (10) / WRITE (10) of `blocks` 512-byte blocks at `lba`.
inline std::vector<UINT8> Rw10(UINT8 op, UINT32 lba, UINT16 blocks) {
  return {op, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8(blocks >> 8),
          UINT8(blocks), 0};
}
inline constexpr UINT8 kRead10 = 0x28;
inline constexpr UINT8 kWrite10 = 0x2A;

// One pass-thru request and the buffers it points at.
struct Request {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  std::vector<UINT8> cdb;
  std::vector<UINT8> in;
  std::vector<UINT8> out;
  std::vector<UINT8> sense = std::vector<UINT8>(96, 0xEE);

  static Request Read(UINT32 lba, UINT32 bytes, UINT64 timeout = 0) {
    Request r;
    r.cdb = Rw10(kRead10, lba, UINT16(bytes / 512));
    r.in.assign(bytes, 0xCC);
    r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    r.packet.InTransferLength = bytes;
    r.packet.Timeout = timeout;
    return r;
  }
  static Request Write(UINT32 lba, const std::vector<UINT8>& data, UINT64 timeout = 0) {
    Request r;
    r.cdb = Rw10(kWrite10, lba, UINT16(data.size() / 512));
    r.out = data;
    r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
    r.packet.OutTransferLength = UINT32(data.size());
    r.packet.Timeout = timeout;
    return r;
  }
  // The packet with its pointers into this request's buffers.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet() {
    packet.Cdb = cdb.data();
    packet.CdbLength = UINT8(cdb.size());
    packet.InDataBuffer = in.empty() ? nullptr : in.data();
    packet.OutDataBuffer = out.empty() ? nullptr : out.data();
    packet.SenseData = sense.data();
    packet.SenseDataLength = UINT8(sense.size());
    return &packet;
  }
};

class EngineTest : public hosted::testing::IscsiTcpTest {
 protected:
  void SetUp() override {
    IscsiTcpTest::SetUp();
    storage_ = std::make_unique<UINT8[]>(sizeof(ISCSI_PORT_CONTEXT));
    std::memset(storage_.get(), 0, sizeof(ISCSI_PORT_CONTEXT));
    port_ = reinterpret_cast<ISCSI_PORT_CONTEXT*>(storage_.get());
    port_->Signature = ISCSI_PORT_SIGNATURE;
    port_->ImageHandle = image_;
    port_->NicHandle = nic_;
    InitSessionState(&Session(), /* ValuesOnly= */ FALSE);
    ISCSI_PORT_SETTINGS& s = Session().Settings;
    s.LocalAddress = Ip(127, 0, 0, 1);
    s.LocalNetmask = Ip(255, 0, 0, 0);
    s.TargetIpAddress = Ip(127, 0, 0, 1);
    const UINT8 isid[6] = {0x00, 0x02, 0x3D, 0x41, 0x42, 0x43};
    std::memcpy(s.SessionIsid, isid, sizeof isid);
    std::strcpy(Session().InitiatorIqn, kInitiatorName.c_str());
    Session().InitiatorIqnSize = kInitiatorName.size() + 1;
    before_ = SettledAccount();
  }
  void TearDown() override {
    TearDownSession(&Session());
    ExpectNothingLeft();
    IscsiTcpTest::TearDown();
  }

  // Nothing of a session that is not logged in: no connection, no buffer,
  // no event, no open, no TCP4 child.
  void ExpectNothingLeft() {
    if (Session().LoginState == ISCSI_SESSION_LOGGED_IN) return;
    EXPECT_EQ(Session().Connection, nullptr);
    EXPECT_FALSE(Session().TaskActive);
    EXPECT_EQ(platform().TakeAccount(), before_) << hosted::Describe(platform().TakeAccount()) << "\n"
                                                 << platform().pool().DescribeLiveBlocks();
    EXPECT_EQ(service_->ChildCount(), 0u);
  }

  ISCSI_SESSION_STATE& Session() { return port_->Session; }
  ISCSI_CONNECTION_STATE* Connection() {
    return Session().Connection;
  }

  // A test target with the configuration, and the session pointed at it.
  // The stored CHAP record takes at most 16 characters of a secret, fewer
  // than the test target's default, which is replaced by one that fits.
  hosted::testing::IscsiTestTarget& StartTarget(hosted::testing::IscsiTargetConfig config = {}) {
    if (config.initiatorChapSecret == hosted::testing::IscsiTargetConfig{}.initiatorChapSecret) {
      config.initiatorChapSecret = kInitiatorSecret;
    }
    hosted::testing::IscsiTestTarget& target = StartTestTarget(std::move(config));
    PointAt(target.Port(), target.TargetName());
    return target;
  }
  void PointAt(UINT16 port, const std::string& targetName) {
    Session().Settings.TargetTcpPort.Set(port);
    std::memset(Session().Settings.TargetIqn, 0, sizeof Session().Settings.TargetIqn);
    std::strncpy(Session().Settings.TargetIqn, targetName.c_str(), sizeof Session().Settings.TargetIqn - 1);
  }
  void Chap(UINT8 mode, const std::string& name, const std::string& secret, const std::string& targetName = "",
            const std::string& targetSecret = "") {
    ISCSI_CHAP_SETTINGS& c = Session().ChapSettings;
    std::memset(&c, 0, sizeof c);
    c.ChapMode = mode;
    std::strncpy(c.InitiatorChapName, name.c_str(), sizeof c.InitiatorChapName - 1);
    std::strncpy(c.InitiatorChapSecret, secret.c_str(), sizeof c.InitiatorChapSecret - 1);
    std::strncpy(c.TargetChapName, targetName.c_str(), sizeof c.TargetChapName - 1);
    std::strncpy(c.TargetChapSecret, targetSecret.c_str(), sizeof c.TargetChapSecret - 1);
  }
  // The CHAP settings the test target expects by default.
  void DefaultChap(UINT8 mode) {
    hosted::testing::IscsiTargetConfig d;
    Chap(mode, d.initiatorChapName, kInitiatorSecret, d.targetChapName, d.targetChapSecret);
  }

  EFI_STATUS Run(Request& request) {
    const UINT8 target = 0;
    const UINT8 lun[8] = {};
    return RunScsiRequest(port_, &target, lun, request.Packet());
  }

  UINT64 Now() { return platform().clock().Now(); }

  std::unique_ptr<UINT8[]> storage_;
  ISCSI_PORT_CONTEXT* port_ = nullptr;
  hosted::PlatformAccount before_;
};

}  // namespace engine_test
