// The hosted ACPI tables as firmware code finds them: the RSDP through the
// configuration table, the RSDT through its 32-bit address, and tables
// installed and removed by key through EFI_ACPI_TABLE_PROTOCOL.
#include "platform/acpi/AcpiTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/PlatformFixture.h"

namespace {

// Adds the bytes modulo 256. An ACPI checksum byte is chosen so that the whole structure adds up
// to 0, for example 0xF0 + 0x10 = 0x100, which wraps to 0, so a result of 0 means the checksum
// holds.
uint8_t Sum(const uint8_t* p, std::size_t n) {
  uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Copies instead of casting the pointer because the fields are not naturally aligned: XSDT entries
// start at offset 36, which is not a multiple of 8.
uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Builds a table whose Length field at offset 4 equals its real size, with the signature in front
// and `fill` elsewhere. The length must be at least 10, since byte 9, the header's checksum, is
// written too.
std::vector<uint8_t> Table(const char* signature, uint32_t length, uint8_t fill) {
  std::vector<uint8_t> t(length, fill);
  std::memcpy(t.data(), signature, 4);
  std::memcpy(t.data() + 4, &length, 4);
  t[9] = 0x5A;  // a checksum that is wrong on purpose
  return t;
}

class AcpiTest : public testing_support::PlatformTest {
 protected:
  void SetUp() override { StartPlatform({.acpi = true}); }

  // Finds the RSDP the way firmware does, by comparing GUIDs in the configuration table, and gives
  // null when no entry matches. Rsdt and Xsdt read through the result, so they need a platform
  // that was started with ACPI.
  const uint8_t* Rsdp() {
    for (UINTN i = 0; i < st()->NumberOfTableEntries; ++i)
      if (std::memcmp(&st()->ConfigurationTable[i].VendorGuid, &EFI_ACPI_20_TABLE_GUID, sizeof(EFI_GUID)) == 0)
        return static_cast<const uint8_t*>(st()->ConfigurationTable[i].VendorTable);
    return nullptr;
  }
  // RsdtAddress is the 32-bit field at offset 16. It is widened to a pointer and followed, which
  // works because the arena is mapped below 4 GiB.
  const uint8_t* Rsdt() { return reinterpret_cast<const uint8_t*>(uintptr_t{Read32(Rsdp() + 16)}); }
  const uint8_t* Xsdt() { return reinterpret_cast<const uint8_t*>(uintptr_t{Read64(Rsdp() + 24)}); }

  EFI_ACPI_TABLE_PROTOCOL* Protocol() {
    VOID* p = nullptr;
    EXPECT_EQ(bs()->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    return static_cast<EFI_ACPI_TABLE_PROTOCOL*>(p);
  }

  // Both roots list exactly `tables`, in order, and every checksum holds.
  void ExpectListed(const std::vector<const uint8_t*>& tables) {
    const uint8_t* rsdp = Rsdp();
    // A revision 2 RSDP carries two checksums: one over its first 20 bytes, the ACPI 1.0 part, and
    // one over the full length stored at offset 20.
    EXPECT_EQ(Sum(rsdp, 20), 0);
    EXPECT_EQ(Sum(rsdp, Read32(rsdp + 20)), 0);
    const uint8_t* xsdt = Xsdt();
    const uint8_t* rsdt = Rsdt();
    // The length is a 36-byte header plus one address per table, so three tables give 60 bytes
    // here and 48 in the RSDT. These are ASSERTs because the loop below reads as many entries as
    // `tables` has, and fewer would take it past the end of a root.
    ASSERT_EQ(Read32(xsdt + 4), 36 + 8 * tables.size());
    ASSERT_EQ(Read32(rsdt + 4), 36 + 4 * tables.size());
    EXPECT_EQ(Sum(xsdt, Read32(xsdt + 4)), 0);
    EXPECT_EQ(Sum(rsdt, Read32(rsdt + 4)), 0);
    for (std::size_t i = 0; i < tables.size(); ++i) {
      EXPECT_EQ(Read64(xsdt + 36 + 8 * i), reinterpret_cast<uintptr_t>(tables[i]));
      // The 32-bit entry is compared with the full pointer, so this also fails for a table placed
      // at or above 4 GiB.
      EXPECT_EQ(Read32(rsdt + 36 + 4 * i), reinterpret_cast<uintptr_t>(tables[i]));
      EXPECT_EQ(Sum(tables[i], Read32(tables[i] + 4)), 0) << "table " << i;
    }
  }
};

TEST_F(AcpiTest, TheRsdpLeadsToRootTablesWithThePlatformsOemIdentity) {
  const uint8_t* rsdp = Rsdp();
  ASSERT_NE(rsdp, nullptr);
  EXPECT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
  EXPECT_EQ(rsdp[15], 2) << "revision";
  EXPECT_EQ(Read32(rsdp + 20), 36u);
  ASSERT_NE(Read32(rsdp + 16), 0u) << "the RSDT sits below 4 GiB";
  for (const uint8_t* root : {Rsdt(), Xsdt()}) {
    EXPECT_EQ(std::memcmp(root + 10, "HOSTED", 6), 0);
    EXPECT_EQ(std::memcmp(root + 16, "FWNETPLT", 8), 0);
  }
  EXPECT_EQ(std::memcmp(Rsdt(), "RSDT", 4), 0);
  EXPECT_EQ(std::memcmp(Xsdt(), "XSDT", 4), 0);
  // With nothing installed both roots are bare 36-byte headers, and their checksums must hold even
  // so.
  ExpectListed({});
}

TEST_F(AcpiTest, InstalledTablesAreListedChecksummedAndRemovedByKey) {
  EFI_ACPI_TABLE_PROTOCOL* acpi = Protocol();
  std::vector<uint8_t> ibft = Table("iBFT", 2048, 0x11);
  std::vector<uint8_t> other = Table("SSDT", 40, 0x22);
  UINTN k1 = 0, k2 = 0, k3 = 0;
  ASSERT_EQ(acpi->InstallAcpiTable(acpi, ibft.data(), ibft.size(), &k1), EFI_SUCCESS);
  ASSERT_EQ(acpi->InstallAcpiTable(acpi, other.data(), other.size(), &k2), EFI_SUCCESS);
  // The same bytes go in a second time: a duplicate is accepted as a table of its own, with its
  // own key and its own place in the roots.
  ASSERT_EQ(acpi->InstallAcpiTable(acpi, ibft.data(), ibft.size(), &k3), EFI_SUCCESS);
  EXPECT_NE(k1, k2);
  EXPECT_NE(k2, k3);
  EXPECT_EQ(platform().TakeAccount().acpiTables, 3u) << "a table left installed shows in the account";
  // The installed copy must not follow this change; byte 20 is expected to read 0x11 below.
  ibft[20] = 0x99;  // the caller's buffer is its own again

  hosted::AcpiTables& tables = *platform().acpi();
  std::vector<hosted::AcpiTables::Table> found = tables.WithSignature("iBFT");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].key, k1);
  EXPECT_EQ(found[0].bytes[20], 0x11);
  EXPECT_EQ(Sum(found[0].bytes.data(), 2048), 0) << "the checksum was fixed up";
  const uint8_t* xsdt = Xsdt();
  std::vector<const uint8_t*> listed;
  // The addresses are taken from the XSDT, and ExpectListed then requires the RSDT to hold the
  // same ones in the same order.
  for (int i = 0; i < 3; ++i) listed.push_back(reinterpret_cast<const uint8_t*>(Read64(xsdt + 36 + 8 * i)));
  ExpectListed(listed);

  ASSERT_EQ(acpi->UninstallAcpiTable(acpi, k2), EFI_SUCCESS);
  // The pointers were read before the removal, so this also shows that the remaining tables keep
  // their addresses and the gap in the list closes.
  ExpectListed({listed[0], listed[2]});
  // A key is spent once its table is gone; using it again finds nothing.
  EXPECT_EQ(acpi->UninstallAcpiTable(acpi, k2), EFI_NOT_FOUND);
  ASSERT_EQ(acpi->UninstallAcpiTable(acpi, k1), EFI_SUCCESS);
  ASSERT_EQ(acpi->UninstallAcpiTable(acpi, k3), EFI_SUCCESS);
  ExpectListed({});
  EXPECT_TRUE(tables.Installed().empty());
}

TEST_F(AcpiTest, InstallRefusesWhatIsNotOneWholeTable) {
  EFI_ACPI_TABLE_PROTOCOL* acpi = Protocol();
  std::vector<uint8_t> good = Table("iBFT", 64, 0);
  struct Row {
    const char* name;
    std::vector<uint8_t> table;
    UINTN size;
    bool nullKey;
  };
  // Raises the low byte of the little-endian Length from 64 to 65 while the buffer stays at 64
  // bytes.
  std::vector<uint8_t> lying = good;
  lying[4] = 65;
  const Row rows[] = {
      {"shorter than a header", Table("iBFT", 35, 0), 35, false},
      {"size and Length disagree", lying, 64, false},
      {"size smaller than the buffer's table", good, 63, false},
      {"a root table of the platform's own", Table("XSDT", 44, 0), 44, false},
      {"no key", good, 64, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UINTN key = 0;
    EXPECT_EQ(acpi->InstallAcpiTable(acpi, row.table.data(), row.size, row.nullKey ? nullptr : &key),
              EFI_INVALID_PARAMETER);
  }
  UINTN key = 0;
  // The null table stands outside the rows because each row passes the data pointer of a non-empty
  // vector.
  EXPECT_EQ(acpi->InstallAcpiTable(acpi, nullptr, 64, &key), EFI_INVALID_PARAMETER);
  // A refusal must leave no trace, neither in the list of installed tables nor in the roots.
  EXPECT_TRUE(platform().acpi()->Installed().empty());
  ExpectListed({});
}

TEST_F(AcpiTest, TheRootsHoldAsManyTablesAsTheyHaveRoomFor) {
  EFI_ACPI_TABLE_PROTOCOL* acpi = Protocol();
  // 36 bytes is a bare header, the smallest table Install takes; a 35-byte one is refused in the
  // test above.
  std::vector<uint8_t> t = Table("SSDT", 36, 0);
  std::vector<UINTN> keys;
  UINTN key = 0;
  while (acpi->InstallAcpiTable(acpi, t.data(), t.size(), &key) == EFI_SUCCESS) keys.push_back(key);
  // 64 is the default of AcpiOptions::maxTables.
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_EQ(acpi->InstallAcpiTable(acpi, t.data(), t.size(), &key), EFI_OUT_OF_RESOURCES);
  for (UINTN k : keys) ASSERT_EQ(acpi->UninstallAcpiTable(acpi, k), EFI_SUCCESS);
  ExpectListed({});
}

class NoAcpiTest : public testing_support::PlatformTest {};

TEST_F(NoAcpiTest, APlatformWithoutAcpiHasNoTablesAndARootWithoutRsdtCanBeMade) {
  VOID* p = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&EFI_ACPI_TABLE_PROTOCOL_GUID, nullptr, &p), EFI_NOT_FOUND);
  EXPECT_EQ(st()->NumberOfTableEntries, 0u);
  {
    // Built by hand on a platform without ACPI, so that its one configuration table entry can be
    // watched coming and going. The inner block ends its life before the last check, which expects
    // the destructor to have taken the entry out again.
    hosted::AcpiTables tables(platform(), {.rsdt = false});
    ASSERT_EQ(tables.Status(), EFI_SUCCESS);
    ASSERT_EQ(st()->NumberOfTableEntries, 1u);
    const auto* rsdp = static_cast<const uint8_t*>(st()->ConfigurationTable[0].VendorTable);
    EXPECT_EQ(Read32(rsdp + 16), 0u) << "RsdtAddress";
    EXPECT_NE(Read64(rsdp + 24), 0u) << "XsdtAddress";
  }
  EXPECT_EQ(st()->NumberOfTableEntries, 0u);
}

}  // namespace
