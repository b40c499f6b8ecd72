// Shared by the NIC IPv4 record tests: records built from a few fields,
// the variable store seen from the host, hosted ports, and the library
// globals pointed at the platform as the image's constructors leave them.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ip4config/NicIp4Purge.h"
#include "ip4config/NicIp4Settings.h"
#include "lib/driver/LibGlobals.h"
#include "testing/NetworkPortFixture.h"
#include "platform/core/Variables.h"

namespace nic_ip4_test {

using Ip = std::array<UINT8, 4>;

inline EFI_IPv4_ADDRESS Addr(const Ip& ip) {
  EFI_IPv4_ADDRESS a{};
  std::memcpy(a.Addr, ip.data(), 4);
  return a;
}

inline EFI_IP4_ROUTE_TABLE Route(const Ip& subnet, const Ip& mask, const Ip& gateway) {
  return EFI_IP4_ROUTE_TABLE{Addr(subnet), Addr(mask), Addr(gateway)};
}

inline constexpr hosted::MacBytes kPortMac = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};

// What a record says; Bytes() lays it out as the store would hold it.
struct RecordFields {
  hosted::MacBytes mac = kPortMac;
  UINT8 addressLength = 6;
  UINT16 interfaceType = 1;
  UINT32 origin = NIC_IP4_ORIGIN_STATIC;
  UINT8 persistent = 1;
  Ip station{192, 168, 1, 10};
  Ip mask{255, 255, 255, 0};
  std::vector<EFI_IP4_ROUTE_TABLE> routes{Route({192, 168, 1, 0}, {255, 255, 255, 0}, {0, 0, 0, 0}),
                                          Route({0, 0, 0, 0}, {0, 0, 0, 0}, {192, 168, 1, 1})};
  // A stale memory reference, as a writer's copy leaves it in storage.
  UINT64 storedRouteTable = 0x00007F00DEADBEE0;

  std::vector<UINT8> Bytes() const {
    std::vector<UINT8> bytes(NicSettingsSize(UINT32(routes.size())), 0);
    auto* record = reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data());
    record->Identity.InterfaceType.Set(interfaceType);
    record->Identity.AddressLength = addressLength;
    std::memcpy(record->Identity.MacAddress.Addr, mac.data(), mac.size());
    record->Origin.Set(origin);
    record->Persistent = persistent;
    record->IpConfig.StationAddress = Addr(station);
    record->IpConfig.SubnetMask = Addr(mask);
    record->IpConfig.RouteTableSize.Set(UINT32(routes.size()));
    WriteLe64(bytes.data() + 64, storedRouteTable);
    if (!routes.empty()) std::memcpy(NicRoutes(record), routes.data(), routes.size() * sizeof(EFI_IP4_ROUTE_TABLE));
    return bytes;
  }
};

class NicIp4Test : public testing_support::NetworkPortTest {
 protected:
  void SetUp() override {
    NetworkPortTest::SetUp();
    PointLibraryAtPlatform();
    NicSettingsPurged = FALSE;
  }
  void TearDown() override {
    NicSettingsPurged = FALSE;
    LibRuntimeServices = nullptr;
    LibBootServices = nullptr;
    LibSystemTable = nullptr;
    NetworkPortTest::TearDown();
    if (!storeDir_.empty()) std::filesystem::remove_all(storeDir_);
  }

  // From here on non-volatile variables are kept in a file, so that they
  // outlive Restart().
  void UseStoreFile() {
    char pattern[] = "/tmp/nicip4-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    storeDir_ = pattern;
    Restart();
  }
  // A reset: the ports go with the platform, the store file stays, and a
  // new load of the image starts with its purge flag clear.
  void Restart() {
    DestroyPorts();
    StopPlatform();
    hosted::PlatformOptions options;
    if (!storeDir_.empty()) options.variableStoreFile = storeDir_ + "/variables.bin";
    StartPlatform(options);
    PointLibraryAtPlatform();
    NicSettingsPurged = FALSE;
  }

  hosted::VariableStore& Store() { return platform().variables(); }

  void Seed(const std::u16string& name, const std::vector<UINT8>& bytes, const EFI_GUID& vendor = NIC_IP4_SETTINGS_GUID,
            UINT32 attributes = NIC_IP4_SETTINGS_ATTRIBUTES) {
    ASSERT_EQ(Store().Seed(name, vendor, attributes, bytes), EFI_SUCCESS);
  }
  std::optional<std::vector<UINT8>> Stored(const std::u16string& name, const EFI_GUID& vendor = NIC_IP4_SETTINGS_GUID) {
    auto v = Store().Find(name, vendor);
    if (!v) return std::nullopt;
    return std::vector<UINT8>(v->data.begin(), v->data.end());
  }
  bool Exists(const std::u16string& name, const EFI_GUID& vendor = NIC_IP4_SETTINGS_GUID) {
    return Store().Find(name, vendor).has_value();
  }

 private:
  void PointLibraryAtPlatform() {
    LibSystemTable = st();
    LibBootServices = bs();
    LibRuntimeServices = rt();
  }

  std::string storeDir_;
};

}  // namespace nic_ip4_test
