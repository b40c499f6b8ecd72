// The hosted ACPI tables: an RSDP (revision 2) reached through the system
// table's configuration table under the ACPI 2.0 GUID, an XSDT and an RSDT
// with the platform's OEM ID and OEM table ID, and EFI_ACPI_TABLE_PROTOCOL,
// whose installed tables are listed in both and can be read back by tools
// and tests.
//
// The RSDT and its entries hold 32-bit physical addresses, so everything
// here lives in one arena mapped below 4 GiB; firmware code that follows
// RsdtAddress on the host reads real memory. The arena is the platform's,
// not the pool's, and is not counted in the platform's account.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "uefi/protocol/AcpiTable.h"

namespace hosted {

struct AcpiOptions {
  char oemId[6] = {'H', 'O', 'S', 'T', 'E', 'D'};
  char oemTableId[8] = {'F', 'W', 'N', 'E', 'T', 'P', 'L', 'T'};
  // An RSDT besides the XSDT, as ACPI 1.0 consumers need. Arm server
  // firmware often leaves it out (RsdtAddress 0); tests of consumers turn
  // it off to see that they cope.
  bool rsdt = true;
  // Installed tables the XSDT and RSDT can list.
  std::size_t maxTables = 64;
};

class AcpiTables {
 public:
  AcpiTables(Platform& platform, AcpiOptions options = {});
  ~AcpiTables();
  AcpiTables(const AcpiTables&) = delete;
  AcpiTables& operator=(const AcpiTables&) = delete;

  EFI_STATUS Status() const { return status_; }
  EFI_ACPI_TABLE_PROTOCOL* Protocol() { return &protocol_; }
  EFI_HANDLE Handle() const { return handle_; }
  const ACPI_RSDP* Rsdp() const { return rsdp_; }

  // The protocol's members.
  EFI_STATUS Install(const VOID* table, UINTN size, UINTN* key);
  EFI_STATUS Uninstall(UINTN key);

  // What tools and tests read back: the installed tables as they are in
  // memory now (checksum fixed), in the order they were installed.
  struct Table {
    UINTN key = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Table> Installed() const;
  std::size_t Count() const { return entries_.size(); }
  // The installed tables with this four-character signature ("iBFT").
  std::vector<Table> WithSignature(const char signature[4]) const;

  static AcpiTables* FromProtocol(const EFI_ACPI_TABLE_PROTOCOL* protocol);

 private:
  uint8_t* Allocate(std::size_t size);
  void Free(uint8_t* block);
  void Relist();

  Platform& platform_;
  AcpiOptions options_;
  EFI_STATUS status_ = EFI_NOT_STARTED;
  EFI_ACPI_TABLE_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;

  uint8_t* arena_ = nullptr;
  std::size_t arenaSize_ = 0;
  std::map<std::size_t, std::size_t> used_;  // offset -> size

  ACPI_RSDP* rsdp_ = nullptr;
  uint8_t* xsdt_ = nullptr;
  uint8_t* rsdt_ = nullptr;
  struct Entry {
    UINTN key;
    uint8_t* table;
    std::size_t size;
  };
  std::vector<Entry> entries_;
  UINTN nextKey_ = 1;
  bool configurationTableSet_ = false;
  bool configurationTableDirect_ = false;
  std::vector<EFI_CONFIGURATION_TABLE> directTable_;
  UINTN savedCount_ = 0;
  EFI_CONFIGURATION_TABLE* savedTable_ = nullptr;
};

}  // namespace hosted
