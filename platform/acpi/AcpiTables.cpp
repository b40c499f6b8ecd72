/*
 * Keeps a set of ACPI tables in memory below 4 GiB and publishes them through an RSDP, an XSDT and
 * optionally an RSDT. The constructor maps one arena, carves the root tables from it, then
 * registers the protocol and the configuration table entry. Protocol calls find their object
 * through a map keyed by the protocol's address. Installing or uninstalling a table changes the
 * entry list, and Relist then rewrites the root tables and their checksums, so it must follow each
 * such change.
 */
#include "platform/acpi/AcpiTables.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <unordered_map>

namespace hosted {
namespace {

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

constexpr std::size_t kArenaSize = 1u << 20;
constexpr std::size_t kAlign = 16;
constexpr std::size_t kHeader = sizeof(EFI_ACPI_DESCRIPTION_HEADER);

std::unordered_map<const void*, AcpiTables*>& Live() {
  static std::unordered_map<const void*, AcpiTables*> map;
  return map;
}

// An arena the RSDT's 32-bit addresses can reach.
uint8_t* MapBelow4G(std::size_t size) {
  // Tries start addresses 16 MiB apart from 256 MiB upwards. MAP_FIXED_NOREPLACE makes mmap fail
  // on an occupied range instead of replacing what is mapped there, so a failure just moves on to
  // the next address.
  for (uintptr_t hint = 0x10000000; hint + size <= 0xFFFFFFFFu; hint += 0x01000000) {
    void* p = ::mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    // A kernel that does not know the flag takes it as a hint only.
    if (reinterpret_cast<uintptr_t>(p) + size <= 0xFFFFFFFFu) return static_cast<uint8_t*>(p);
    ::munmap(p, size);
  }
  return nullptr;
}

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // ACPI is little-endian, as every host this runs on
}
void Write32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Write64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

uint8_t Sum(const uint8_t* p, std::size_t n) {
  uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

// Sets the checksum byte so that the `n` bytes sum to zero.
void FixChecksum(uint8_t* p, std::size_t n, std::size_t at) {
  p[at] = 0;
  // If the other bytes sum to 0xF0, this stores 0x10 and the total wraps to zero. A sum of 0 gives
  // 0x100, which the cast turns into 0.
  p[at] = static_cast<uint8_t>(0x100 - Sum(p, n));
}

void FillHeader(uint8_t* table, const char signature[4], uint32_t length, uint8_t revision,
                const AcpiOptions& options) {
  std::memcpy(table, signature, 4);
  Write32(table + 4, length);
  table[8] = revision;
  std::memcpy(table + 10, options.oemId, 6);
  std::memcpy(table + 16, options.oemTableId, 8);
  Write32(table + 24, 1);           // OEM revision
  std::memcpy(table + 28, "HOST", 4);  // creator
  Write32(table + 32, 1);
}

EFI_STATUS EFIAPI InstallMember(EFI_ACPI_TABLE_PROTOCOL* This, const VOID* Table, UINTN Size, UINTN* Key) {
  AcpiTables* acpi = AcpiTables::FromProtocol(This);
  if (acpi == nullptr) return EFI_INVALID_PARAMETER;
  // A C++ exception must not escape into a firmware caller, so running out of memory becomes a
  // status code.
  try {
    return acpi->Install(Table, Size, Key);
  } catch (const std::bad_alloc&) {
    return EFI_OUT_OF_RESOURCES;
  }
}

EFI_STATUS EFIAPI UninstallMember(EFI_ACPI_TABLE_PROTOCOL* This, UINTN Key) {
  AcpiTables* acpi = AcpiTables::FromProtocol(This);
  if (acpi == nullptr) return EFI_INVALID_PARAMETER;
  return acpi->Uninstall(Key);
}

}  // namespace

// Looks the pointer up without dereferencing it, so an unknown or null protocol yields null.
AcpiTables* AcpiTables::FromProtocol(const EFI_ACPI_TABLE_PROTOCOL* protocol) {
  auto it = Live().find(protocol);
  return it == Live().end() ? nullptr : it->second;
}

AcpiTables::AcpiTables(Platform& platform, AcpiOptions options) : platform_(platform), options_(options) {
  protocol_.InstallAcpiTable = &InstallMember;
  protocol_.UninstallAcpiTable = &UninstallMember;
  arena_ = MapBelow4G(kArenaSize);
  if (arena_ == nullptr) {
    status_ = EFI_OUT_OF_RESOURCES;
    return;
  }
  arenaSize_ = kArenaSize;

  rsdp_ = reinterpret_cast<ACPI_RSDP*>(Allocate(sizeof(ACPI_RSDP)));
  // Both root tables get room for maxTables entries up front, so Relist can rewrite them in place
  // and their addresses in the RSDP stay valid.
  xsdt_ = Allocate(kHeader + 8 * options_.maxTables);
  if (options_.rsdt) rsdt_ = Allocate(kHeader + 4 * options_.maxTables);
  if (rsdp_ == nullptr || xsdt_ == nullptr || (options_.rsdt && rsdt_ == nullptr)) {
    status_ = EFI_OUT_OF_RESOURCES;
    return;
  }
  FillHeader(xsdt_, "XSDT", kHeader, 1, options_);
  if (rsdt_ != nullptr) FillHeader(rsdt_, "RSDT", kHeader, 1, options_);
  auto* r = reinterpret_cast<uint8_t*>(rsdp_);
  std::memcpy(r, "RSD PTR ", 8);
  std::memcpy(r + 9, options_.oemId, 6);
  r[15] = 2;
  // The cast loses nothing because the arena lies below 4 GiB; without an RSDT the field is zero.
  Write32(r + 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rsdt_)));
  Write32(r + 20, sizeof(ACPI_RSDP));
  Write64(r + 24, reinterpret_cast<uintptr_t>(xsdt_));
  Relist();

  // Registered before the protocol is published, so a call through it can already be resolved.
  Live()[&protocol_] = this;
  status_ = platform_.BootServices()->InstallProtocolInterface(&handle_, &EFI_ACPI_TABLE_PROTOCOL_GUID,
                                                               EFI_NATIVE_INTERFACE, &protocol_);
  if (status_ != EFI_SUCCESS) return;

  // Through the boot service where the platform offers it; otherwise the
  // entry is added to the system table here.
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  if (platform_.BootServices()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, rsdp_) == EFI_SUCCESS) {
    configurationTableSet_ = true;
    return;
  }
  savedCount_ = st->NumberOfTableEntries;
  savedTable_ = st->ConfigurationTable;
  // The existing entries are copied and the RSDP appended. The system table then points into
  // directTable_, which must not reallocate while it is in use; the saved pointer and count let
  // the destructor undo this.
  directTable_.assign(savedTable_, savedTable_ + savedCount_);
  directTable_.push_back({EFI_ACPI_20_TABLE_GUID, rsdp_});
  st->NumberOfTableEntries = directTable_.size();
  st->ConfigurationTable = directTable_.data();
  configurationTableDirect_ = true;
}

AcpiTables::~AcpiTables() {
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  if (configurationTableSet_) (void)platform_.BootServices()->InstallConfigurationTable(&EFI_ACPI_20_TABLE_GUID, nullptr);
  if (configurationTableDirect_) {
    st->NumberOfTableEntries = savedCount_;
    st->ConfigurationTable = savedTable_;
  }
  if (handle_ != nullptr)
    (void)platform_.BootServices()->UninstallProtocolInterface(handle_, &EFI_ACPI_TABLE_PROTOCOL_GUID, &protocol_);
  Live().erase(&protocol_);
  if (arena_ != nullptr) ::munmap(arena_, arenaSize_);
}

uint8_t* AcpiTables::Allocate(std::size_t size) {
  // Rounds up to a multiple of 16: 36 becomes 48.
  size = (size + kAlign - 1) & ~(kAlign - 1);
  std::size_t at = 0;
  // First fit, relying on used_ being walked in ascending offset order. With blocks at 0 (length
  // 48) and 64, a request for 16 bytes skips the first and lands in the gap at 48.
  for (const auto& [offset, length] : used_) {
    if (offset - at >= size) break;
    at = offset + length;
  }
  if (at + size > arenaSize_) return nullptr;
  used_[at] = size;
  std::memset(arena_ + at, 0, size);
  return arena_ + at;
}

void AcpiTables::Free(uint8_t* block) { used_.erase(static_cast<std::size_t>(block - arena_)); }

void AcpiTables::Relist() {
  uint32_t count = static_cast<uint32_t>(entries_.size());
  // With 36-byte headers, two tables give an XSDT length of 52 and an RSDT length of 44. Old
  // entries past the length no longer count.
  Write32(xsdt_ + 4, static_cast<uint32_t>(kHeader + 8 * count));
  for (uint32_t i = 0; i < count; ++i) Write64(xsdt_ + kHeader + 8 * i, reinterpret_cast<uintptr_t>(entries_[i].table));
  // Comes after the length and entries are written, since it covers both.
  FixChecksum(xsdt_, Read32(xsdt_ + 4), 9);
  if (rsdt_ != nullptr) {
    Write32(rsdt_ + 4, static_cast<uint32_t>(kHeader + 4 * count));
    for (uint32_t i = 0; i < count; ++i)
      Write32(rsdt_ + kHeader + 4 * i, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entries_[i].table)));
    FixChecksum(rsdt_, Read32(rsdt_ + 4), 9);
  }
  auto* r = reinterpret_cast<uint8_t*>(rsdp_);
  // The order matters: the first checksum byte lies inside the range of the second, so it must be
  // final before the whole structure is summed.
  FixChecksum(r, ACPI_RSDP_V1_LENGTH, 8);
  FixChecksum(r, sizeof(ACPI_RSDP), 32);
}

EFI_STATUS AcpiTables::Install(const VOID* table, UINTN size, UINTN* key) {
  if (table == nullptr || key == nullptr || size < kHeader) return EFI_INVALID_PARAMETER;
  const auto* bytes = static_cast<const uint8_t*>(table);
  if (Read32(bytes + 4) != size) return EFI_INVALID_PARAMETER;
  // The root tables are this platform's own.
  if (std::memcmp(bytes, "XSDT", 4) == 0 || std::memcmp(bytes, "RSDT", 4) == 0) return EFI_INVALID_PARAMETER;
  // Keeps Relist within the space reserved for the root tables.
  if (entries_.size() >= options_.maxTables) return EFI_OUT_OF_RESOURCES;
  uint8_t* copy = Allocate(size);
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, bytes, size);
  // Recomputed on the copy, so the caller's checksum need not be right and its buffer stays
  // untouched.
  FixChecksum(copy, size, 9);
  entries_.reserve(entries_.size() + 1);
  entries_.push_back({nextKey_++, copy, size});
  Relist();
  *key = entries_.back().key;
  return EFI_SUCCESS;
}

EFI_STATUS AcpiTables::Uninstall(UINTN key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    uint8_t* table = it->table;
    entries_.erase(it);
    // The root tables drop the address before its block becomes available for reuse.
    Relist();
    Free(table);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

std::vector<AcpiTables::Table> AcpiTables::Installed() const {
  std::vector<Table> out;
  // Copies the bytes, so the result stays valid after a table is uninstalled.
  for (const Entry& e : entries_) out.push_back({e.key, std::vector<uint8_t>(e.table, e.table + e.size)});
  return out;
}

std::vector<AcpiTables::Table> AcpiTables::WithSignature(const char signature[4]) const {
  std::vector<Table> out;
  // Moving is fine here because Installed() returns fresh copies. Install's minimum size
  // guarantees the four bytes compared.
  for (Table& t : Installed())
    if (std::memcmp(t.bytes.data(), signature, 4) == 0) out.push_back(std::move(t));
  return out;
}

}  // namespace hosted
