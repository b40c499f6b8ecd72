/*
 * Pins where the fields of a stored NIC IPv4 record lie and which records CheckNicSettings
 * accepts. The tests edit a RecordFields, whose defaults form a valid static record with two
 * routes, let Bytes() lay it out in a vector and view that vector through a NIC_IP4_SETTINGS
 * pointer. Such a pointer, and a route table address taken from it, holds only while the vector
 * lives.
 */
#include "ip4config/NicIp4Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ip4config/NicIp4TestFixture.h"

namespace {

using nic_ip4_test::Ip;
using nic_ip4_test::RecordFields;
using nic_ip4_test::Route;

TEST(NicIp4SettingsLayout, FieldsLandWhereAReaderOfTheStoredBytesLooks) {
  RecordFields fields;
  fields.interfaceType = 0x0201;
  fields.origin = 0x04030201;
  fields.persistent = 1;
  // Bytes() writes this at offset 64; 0 lets bytes 64 to 71 match the zero fill of the expected
  // record.
  fields.storedRouteTable = 0;
  std::vector<UINT8> bytes = fields.Bytes();
  // 72 header bytes and the two default routes of 12 bytes: 72 + 2 * 12 = 96.
  ASSERT_EQ(bytes.size(), 96u);

  // The zero fill also stands for bytes that nothing below sets, such as 9 to 35 after the six MAC
  // bytes and 41 to 47 after Persistent, so these must come out zero.
  std::vector<UINT8> expected(96, 0);
  expected[0] = 0x01;  // InterfaceType, little-endian
  expected[1] = 0x02;
  expected[2] = 6;  // AddressLength
  const UINT8 mac[] = {0x00, 0x1B, 0x21, 0x0A, 0xBC, 0xDE};
  std::memcpy(&expected[3], mac, 6);
  const UINT8 origin[] = {0x01, 0x02, 0x03, 0x04};
  std::memcpy(&expected[36], origin, 4);
  expected[40] = 1;
  const UINT8 ipConfig[] = {192, 168, 1, 10, 255, 255, 255, 0, 2, 0, 0, 0};
  std::memcpy(&expected[48], ipConfig, sizeof ipConfig);
  const UINT8 routes[] = {192, 168, 1, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 1};
  std::memcpy(&expected[72], routes, sizeof routes);
  EXPECT_EQ(bytes, expected);

  auto* record = reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data());
  // The stored reference is 0 here, so the address must come from the record's own position, not
  // from its RouteTable field.
  EXPECT_EQ(reinterpret_cast<UINT8*>(NicRoutes(record)), bytes.data() + 72);
}

TEST(NicIp4SettingsLayout, TheRouteTableIsTheCopysOwnFirstEntryOrNull) {
  // The record starts with a stale nonzero reference, so a count of 0 passes only if
  // SetNicRouteTable writes null over it.
  for (UINT32 count : {0u, 1u, 2u}) {
    SCOPED_TRACE(count);
    RecordFields fields;
    fields.routes.resize(count);
    std::vector<UINT8> bytes = fields.Bytes();
    auto* record = reinterpret_cast<NIC_IP4_SETTINGS*>(bytes.data());
    SetNicRouteTable(record);
    EFI_IP4_ROUTE_TABLE* expected = count == 0 ? nullptr : reinterpret_cast<EFI_IP4_ROUTE_TABLE*>(bytes.data() + 72);
    EXPECT_EQ(record->IpConfig.RouteTable, expected);
    // The field sits where EFI_IP4_IPCONFIG_DATA keeps it, so a bare copy of
    // IpConfig reads the same reference.
    EXPECT_EQ(ReadLe64(bytes.data() + 64), reinterpret_cast<UINTN>(expected));
  }
}

TEST(CheckNicSettings, TheValidityRules) {
  struct Row {
    const char* name;
    std::function<void(RecordFields&)> change;
    bool valid;
  };
  const Ip zero{0, 0, 0, 0};
  const Row rows[] = {
      {"static 192.168.1.10/24 with on-link and default routes", [](RecordFields&) {}, true},
      {"static without routes", [](RecordFields& s) { s.routes.clear(); }, true},
      {"static 10.1.2.3/8",
       [](RecordFields& s) {
         s.station = {10, 1, 2, 3};
         s.mask = {255, 0, 0, 0};
         s.routes = {Route({0, 0, 0, 0}, {0, 0, 0, 0}, {10, 200, 0, 1})};
       },
       true},
      {"static /30",
       [](RecordFields& s) {
         s.station = {10, 0, 0, 1};
         s.mask = {255, 255, 255, 252};
         s.routes = {Route({0, 0, 0, 0}, {0, 0, 0, 0}, {10, 0, 0, 2})};
       },
       true},
      // Only gateways are looked at: a route without one may name any subnet.
      {"routes without gateway are not examined",
       [&](RecordFields& s) {
         s.routes = {Route({224, 0, 0, 0}, {255, 255, 0, 255}, zero), Route({255, 255, 255, 255}, zero, zero)};
       },
       true},
      {"gateway on another subnet",
       [](RecordFields& s) {
         s.routes[1].GatewayAddress = {{192, 168, 2, 1}};
       },
       false},
      {"gateway is the subnet's broadcast",
       [](RecordFields& s) {
         // Passes the same-subnet comparison, so the refusal has to come from IsUnicastIpv4 with
         // the mask.
         s.routes[1].GatewayAddress = {{192, 168, 1, 255}};
       },
       false},
      {"gateway is the subnet itself",
       [](RecordFields& s) {
         s.routes[1].GatewayAddress = {{192, 168, 1, 0}};
       },
       false},
      {"a bad gateway in the last of three routes",
       [](RecordFields& s) {
         s.routes.push_back(Route({10, 0, 0, 0}, {255, 0, 0, 0}, {192, 168, 3, 1}));
       },
       false},
      {"mask 0", [&](RecordFields& s) { s.mask = zero; }, false},
      {"mask 255.0.255.0 is not contiguous",
       [](RecordFields& s) {
         s.mask = {255, 0, 255, 0};
       },
       false},
      {"mask 255.255.255.254 leaves no host part",
       [](RecordFields& s) {
         s.mask = {255, 255, 255, 254};
         s.routes.clear();
       },
       false},
      {"mask 255.255.255.255 leaves no host part",
       [](RecordFields& s) {
         s.mask = {255, 255, 255, 255};
         s.routes.clear();
       },
       false},
      {"station 0.0.0.0", [&](RecordFields& s) { s.station = zero; }, false},
      {"station is the subnet's broadcast",
       [](RecordFields& s) {
         s.station = {192, 168, 1, 255};
       },
       false},
      {"station is the subnet itself",
       [](RecordFields& s) {
         s.station = {192, 168, 1, 0};
       },
       false},
      {"station is multicast",
       [](RecordFields& s) {
         s.station = {224, 0, 0, 5};
         s.routes.clear();
       },
       false},
      {"station is class E",
       [](RecordFields& s) {
         s.station = {240, 0, 0, 1};
         s.routes.clear();
       },
       false},
      // A DHCP record is valid whatever else it holds.
      {"dhcp with nothing",
       [&](RecordFields& s) {
         // The check returns TRUE on the origin before it reads station or mask, either of which
         // would fail a static record.
         s.origin = NIC_IP4_ORIGIN_DHCP;
         s.station = zero;
         s.mask = zero;
         s.routes.clear();
       },
       true},
      {"dhcp with nonsense addresses and routes",
       [](RecordFields& s) {
         s.origin = NIC_IP4_ORIGIN_DHCP;
         s.station = {255, 255, 255, 255};
         s.mask = {255, 0, 255, 0};
         s.routes[1].GatewayAddress = {{10, 9, 8, 7}};
       },
       true},
      {"origin 2", [](RecordFields& s) { s.origin = 2; }, false},
      {"origin 0x100 (not a one-byte field)", [](RecordFields& s) { s.origin = 0x100; }, false},
      {"origin 0xFFFFFFFF", [](RecordFields& s) { s.origin = 0xFFFFFFFF; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordFields fields;
    row.change(fields);
    std::vector<UINT8> bytes = fields.Bytes();
    // Bytes() left the stale RouteTable in place and SetNicRouteTable was not called: the check
    // must reach the routes through NicRoutes, since following the field would read a meaningless
    // address.
    EXPECT_EQ(CheckNicSettings(reinterpret_cast<const NIC_IP4_SETTINGS*>(bytes.data())), row.valid ? TRUE : FALSE);
  }
}

}  // namespace
