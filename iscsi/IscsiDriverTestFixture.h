// Fixture for tests of the iSCSI driver as the firmware drives it: a
// platform with ACPI tables, hosted network ports each with its TCP4
// service, the driver's image handle, settings stored in variables as the
// setup form stores them, and the project's test target. The driver is
// entered in-process (its own sources linked into the test) or loaded as
// the IscsiInitiator image through the platform's image loader; either way
// the teardown unloads it, takes the ports down and checks the account.
#pragma once
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/IscsiConfigStore.h"
#include "iscsi/IscsiDriver.h"
#include "iscsi/IscsiInitiatorName.h"
#include "iscsi/IscsiPortContext.h"
#include "lib/driver/DriverEntry.h"
#include "lib/driver/LibGlobals.h"
#include "platform/acpi/AcpiTables.h"
#include "platform/core/Events.h"
#include "platform/core/Images.h"
#include "platform/core/Pool.h"
#include "platform/net/NetworkPort.h"
#include "platform/net/Tcp4Service.h"
#include "testing/IbftDecode.h"
#include "testing/IscsiTestTarget.h"
#include "testing/PlatformFixture.h"
#include "testing/DriverImages.h"
#include "uefi/protocol/LoadedImage.h"

namespace driver_test {

inline const std::string kInitiatorName = "iqn.2026-12.test.firmware:driver";
// PROJECT_BUILD_DIR has to be defined by the build as a string literal; LoadDriverImage looks for
// the driver image below this directory.
inline const std::string kHostImages = std::string(PROJECT_BUILD_DIR) + "/images-host";

inline EFI_IPv4_ADDRESS Ip(UINT8 a, UINT8 b, UINT8 c, UINT8 d) { return EFI_IPv4_ADDRESS{{a, b, c, d}}; }

// The service is created on the port's handle. Members are destroyed in reverse order, so tcp4 has
// to stay declared after port to go first.
struct HostedNic {
  std::unique_ptr<hosted::NetworkPort> port;
  std::unique_ptr<hosted::Tcp4Service> tcp4;
  EFI_HANDLE Handle() const { return port->Handle(); }
};

class IscsiDriverTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override {
    hosted::PlatformOptions options;
    options.acpi = PlatformAcpi();
    options.rng = true;
    StartPlatform(options);
    // Driver sources linked into the test reach the firmware through these globals; DriverEntry,
    // for one, calls LibBootServices. They must be set before any such code runs.
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
    loaded_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_.SystemTable = st();
    loaded_.ImageCodeType = EfiBootServicesCode;
    loaded_.ImageDataType = EfiBootServicesData;
    // image_ is null here, which makes the firmware create a new handle for the protocol and
    // return it in image_.
    ASSERT_EQ(bs()->InstallProtocolInterface(&image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                             &loaded_),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Unloading the driver and removing protocols need boot services, so a test that ended them
    // gets them back first.
    if (bootServicesEnded_) platform().events().ReviveBootServicesForTeardown();
    // The driver leaves while its ports and the target still exist, so it can close what it holds
    // on them. The globals are cleared only after that, because an in-process driver uses them
    // while unloading.
    UnloadDriver();
    nics_.clear();
    target_.reset();
    EXPECT_EQ(bs()->UninstallProtocolInterface(image_, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_), EFI_SUCCESS);
    LibImageHandle = nullptr;
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    PlatformTest::TearDown();
  }

  // The platform's own ACPI tables; a test that builds tables of another
  // shape says no.
  virtual bool PlatformAcpi() { return true; }

  // The driver's own sources, entered as the firmware enters an image.
  void EnterDriver() {
    ASSERT_EQ(DriverImageEntry(image_, st()), EFI_SUCCESS);
    driverImage_ = image_;
    binding_ = &IscsiDriverBinding;
  }
  // The IscsiInitiator image, loaded and started through the boot services.
  void LoadDriverImage() {
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(platform().images().LoadImageFromFile(testing_support::DriverImagePath("IscsiInitiator"), &image), EFI_SUCCESS)
        << platform().images().LastError();
    ASSERT_EQ(bs()->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
    driverImage_ = image;
    VOID* interface = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(image, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    binding_ = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(interface);
  }
  void UnloadDriver() {
    if (driverImage_ == nullptr) return;
    if (driverImage_ == image_) {
      EXPECT_EQ(loaded_.Unload(image_), EFI_SUCCESS);
    } else {
      EXPECT_EQ(bs()->UnloadImage(driverImage_), EFI_SUCCESS);
    }
    driverImage_ = nullptr;
    binding_ = nullptr;
  }

  // The defaults describe a port with MAC 00:11:22:AA:BB:CC at PCI device 3. A test with several
  // ports passes a different MAC byte and device for each, so that they can be told apart.
  HostedNic& AddNic(UINT8 lastMacByte = 0xCC, UINT8 pciDevice = 3, bool dhcp4 = false) {
    hosted::NetworkPortOptions options;
    options.macAddress = {0x00, 0x11, 0x22, 0xAA, 0xBB, lastMacByte};
    options.pciBus = 1;
    options.pciDevice = pciDevice;
    options.pciFunction = 1;
    if (dhcp4) options.dhcp4 = hosted::Dhcp4ServiceOptions{};
    return AddNic(options);
  }
  // A port made with these options and the TCP4 service on it.
  HostedNic& AddNic(const hosted::NetworkPortOptions& options) {
    HostedNic nic;
    nic.port = std::make_unique<hosted::NetworkPort>(platform(), options);
    EXPECT_EQ(nic.port->Status(), EFI_SUCCESS);
    nic.tcp4 = std::make_unique<hosted::Tcp4Service>(platform(), nic.port->Handle());
    EXPECT_EQ(nic.tcp4->Status(), EFI_SUCCESS);
    nics_.push_back(std::move(nic));
    return nics_.back();
  }

  // A CHAP secret still at the configuration's default is replaced by the one TargetChap stores,
  // so the two sides agree without further setup. A test therefore cannot select the default
  // secret explicitly. A second call replaces the target, and references from the first become
  // invalid.
  hosted::testing::IscsiTestTarget& StartTarget(hosted::testing::IscsiTargetConfig config = {}) {
    if (config.initiatorChapSecret == hosted::testing::IscsiTargetConfig{}.initiatorChapSecret) {
      config.initiatorChapSecret = "initiator-sec-16";
    }
    target_ = std::make_unique<hosted::testing::IscsiTestTarget>(std::move(config));
    EXPECT_TRUE(target_->Ok());
    return *target_;
  }

  void StoreInitiatorName(const std::string& name = kInitiatorName) {
    std::vector<char> text(name.begin(), name.end());
    text.push_back(0);
    // The size includes the terminator: the default name has 32 characters, so 33 is passed.
    UINTN size = text.size();
    ASSERT_EQ(IscsiInitiatorNameSet(&IscsiInitiatorName, &size, text.data()), EFI_SUCCESS);
  }

  // What the form saves for a port with a static address towards a target.
  static ISCSI_PORT_SETTINGS StaticSettings(EFI_IPv4_ADDRESS local, UINT16 targetPort, const std::string& targetName,
                                            const UINT8 lun[8] = nullptr) {
    ISCSI_PORT_SETTINGS s{};
    s.PortEnabled = 1;
    s.LocalAddress = local;
    // The wide mask puts every 127.x.x.x address on the target's subnet, so no gateway has to be
    // set.
    s.LocalNetmask = Ip(255, 0, 0, 0);
    s.TargetIpAddress = Ip(127, 0, 0, 1);
    s.TargetTcpPort.Set(targetPort);
    // The record starts zeroed and the last byte is never copied to, so the name stays terminated
    // even when a long one is cut.
    std::strncpy(s.TargetIqn, targetName.c_str(), sizeof s.TargetIqn - 1);
    if (lun != nullptr) std::memcpy(s.BootLogicalUnit, lun, 8);
    const UINT8 isid[6] = {0x00, 0x11, 0x22, 0x01, 0x02, 0x03};
    std::memcpy(s.SessionIsid, isid, sizeof isid);
    return s;
  }
  // Arguments left out leave their fields zero, and each text is cut to fit with its terminator,
  // so a record for one-way CHAP needs only the first three.
  static ISCSI_CHAP_SETTINGS ChapRecord(UINT8 mode, const std::string& name = "", const std::string& secret = "",
                                        const std::string& targetName = "", const std::string& targetSecret = "") {
    ISCSI_CHAP_SETTINGS c{};
    c.ChapMode = mode;
    std::strncpy(c.InitiatorChapName, name.c_str(), sizeof c.InitiatorChapName - 1);
    std::strncpy(c.InitiatorChapSecret, secret.c_str(), sizeof c.InitiatorChapSecret - 1);
    std::strncpy(c.TargetChapName, targetName.c_str(), sizeof c.TargetChapName - 1);
    std::strncpy(c.TargetChapSecret, targetSecret.c_str(), sizeof c.TargetChapSecret - 1);
    return c;
  }
  // The CHAP record the test target expects by default.
  static ISCSI_CHAP_SETTINGS TargetChap(UINT8 mode) {
    hosted::testing::IscsiTargetConfig d;
    return ChapRecord(mode, d.initiatorChapName, "initiator-sec-16", d.targetChapName, d.targetChapSecret);
  }
  // Both records are stored under the name derived from the port's handle, so the port must exist
  // first. The CHAP record is written even when none is given, and a cleared one then replaces
  // what an earlier call stored.
  void StoreSettings(EFI_HANDLE nic, const ISCSI_PORT_SETTINGS& settings,
                     const ISCSI_CHAP_SETTINGS& chap = ISCSI_CHAP_SETTINGS{}) {
    CHAR16 name[PORT_NAME_UNITS];
    ASSERT_EQ(PortVariableNameOfHandle(nic, name), EFI_SUCCESS);
    ASSERT_EQ(WritePortSettings(name, &settings), EFI_SUCCESS);
    ASSERT_EQ(WriteChapSettings(name, &chap), EFI_SUCCESS);
  }
  // A port pointed at the test target, static address 127.0.0.<host>.
  void ConfigureForTarget(EFI_HANDLE nic, UINT8 host, const ISCSI_CHAP_SETTINGS& chap = ISCSI_CHAP_SETTINGS{}) {
    // StartTarget must have run, since the port number and name come from the running target. Host
    // 5 gives the local address 127.0.0.5.
    StoreSettings(nic, StaticSettings(Ip(127, 0, 0, host), target_->Port(), target_->TargetName()), chap);
  }

  EFI_STATUS Supported(EFI_HANDLE nic, EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr) {
    return binding_->Supported(binding_, nic, remaining);
  }
  EFI_STATUS Start(EFI_HANDLE nic) { return binding_->Start(binding_, nic, nullptr); }

  // The driver's tag on the port's handle leads back to its context. Null means that the tag is
  // not there, as on a port the driver has not started.
  ISCSI_PORT_CONTEXT* ContextOf(EFI_HANDLE nic) {
    VOID* tag = nullptr;
    if (EFI_ERROR(bs()->HandleProtocol(nic, &ISCSI_PORT_TAG_PROTOCOL_GUID, &tag))) return nullptr;
    return PortContextFromTag(tag);
  }
  // The interface is a member of the port's context, so the pointer is good only as long as that
  // context.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThruOf(EFI_HANDLE nic) {
    ISCSI_PORT_CONTEXT* context = ContextOf(nic);
    return context == nullptr ? nullptr : &context->PassThru;
  }
  // Stops the port as the firmware does: through the TCP4 child the driver
  // holds for it.
  EFI_STATUS StopPort(EFI_HANDLE nic) {
    ISCSI_PORT_CONTEXT* context = ContextOf(nic);
    if (context == nullptr) return EFI_NOT_FOUND;
    // Naming neither a driver nor a child disconnects everything that manages the TCP4 child.
    return bs()->DisconnectController(context->HoldTcpChild, nullptr, nullptr);
  }

  bool Carries(EFI_HANDLE handle, const EFI_GUID& guid) {
    VOID* interface = nullptr;
    return !EFI_ERROR(bs()->HandleProtocol(handle, &guid, &interface));
  }

  std::vector<hosted::AcpiTables::Table> Ibfts() { return platform().acpi()->WithSignature("iBFT"); }
  testing_support::IbftDecoded DecodedIbft() {
    auto tables = Ibfts();
    // Two tables are as wrong as none, so both cases give an empty result; callers check ok before
    // they use the records.
    if (tables.size() != 1) return {};
    return testing_support::DecodeIbft(tables[0].bytes);
  }

  // The first call only asks for the size and the second fetches the map with its key. Ending boot
  // services requires the key of the current map, so nothing that changes firmware memory may come
  // between the second call and the last.
  void ExitBootServices() {
    UINTN size = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    ASSERT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    map_.assign(size, 0);
    ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_.data()), &key,
                                 &descriptorSize, &version),
              EFI_SUCCESS);
    ASSERT_EQ(bs()->ExitBootServices(image_, key), EFI_SUCCESS);
    // Set only once boot services have really ended; TearDown then revives them.
    bootServicesEnded_ = true;
  }

  EFI_LOADED_IMAGE_PROTOCOL loaded_{};
  EFI_HANDLE image_ = nullptr;
  EFI_HANDLE driverImage_ = nullptr;
  // Points at the linked driver's binding or into the loaded image, so it is cleared when the
  // driver is unloaded.
  EFI_DRIVER_BINDING_PROTOCOL* binding_ = nullptr;
  std::deque<HostedNic> nics_;  // references stay valid as ports are added
  std::unique_ptr<hosted::testing::IscsiTestTarget> target_;
  std::vector<UINT8> map_;
  bool bootServicesEnded_ = false;
};

// One pass-thru request and its buffers.
struct ScsiRequest {
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  std::vector<UINT8> cdb;
  std::vector<UINT8> data;
  // The size must fit the packet's one-byte sense length, so at most 255.
  std::vector<UINT8> sense = std::vector<UINT8>(96, 0);

  // The CDB holds its numbers high byte first: 512 blocks are 02 00 in bytes 7 and 8. The buffer
  // is filled with 0xCC so that bytes the transfer did not reach can be seen.
  static ScsiRequest Read10(UINT32 lba, UINT16 blocks, UINT32 blockSize = 512) {
    ScsiRequest r;
    r.cdb = {0x28, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8(blocks >> 8),
             UINT8(blocks), 0};
    r.data.assign(std::size_t(blocks) * blockSize, 0xCC);
    r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    r.packet.InTransferLength = UINT32(r.data.size());
    return r;
  }
  // The bytes must be a whole number of blocks. The CDB's count is rounded down while the transfer
  // length is not, so 700 bytes would announce one block and 700 bytes.
  static ScsiRequest Write10(UINT32 lba, const std::vector<UINT8>& bytes, UINT32 blockSize = 512) {
    ScsiRequest r;
    auto blocks = UINT16(bytes.size() / blockSize);
    r.cdb = {0x2A, 0, UINT8(lba >> 24), UINT8(lba >> 16), UINT8(lba >> 8), UINT8(lba), 0, UINT8(blocks >> 8),
             UINT8(blocks), 0};
    r.data = bytes;
    r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_WRITE;
    r.packet.OutTransferLength = UINT32(bytes.size());
    return r;
  }
  static ScsiRequest TestUnitReady() {
    ScsiRequest r;
    r.cdb = {0x00, 0, 0, 0, 0, 0};
    // No data moves: the length stays 0 and Packet() passes a null buffer for the empty vector.
    r.packet.DataDirection = EFI_EXT_SCSI_DATA_DIRECTION_READ;
    return r;
  }
  // The pointers are set here and not in the factories, because they must refer to the vectors of
  // the object the caller holds. Call it anew for each PassThru: it restores the sense length,
  // which the call may shorten, but it does not restore the transfer lengths.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* Packet() {
    packet.Cdb = cdb.data();
    packet.CdbLength = UINT8(cdb.size());
    if (packet.DataDirection == EFI_EXT_SCSI_DATA_DIRECTION_WRITE) {
      packet.OutDataBuffer = data.empty() ? nullptr : data.data();
    } else {
      packet.InDataBuffer = data.empty() ? nullptr : data.data();
    }
    packet.SenseData = sense.data();
    packet.SenseDataLength = UINT8(sense.size());
    return &packet;
  }
};

inline std::vector<UINT8> Pattern(std::size_t n, UINT8 seed) {
  std::vector<UINT8> bytes(n);
  // Seven times 512 is a multiple of 256, so without the last term every 512-byte block would be
  // the same and a misplaced block would go unnoticed. With it, each block starts one higher than
  // the one before, and the pattern repeats only after 256 blocks.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = UINT8(seed + i * 7 + (i >> 9));
  return bytes;
}

// The interface carries the eight LUN bytes in memory order inside a UINT64, so they are copied
// and not computed: 00 01 followed by zeros reads as 0x100 on a little-endian machine, not as 1.
inline UINT64 LunValue(const UINT8 lun[8]) {
  UINT64 v = 0;
  std::memcpy(&v, lun, 8);
  return v;
}

}  // namespace driver_test
