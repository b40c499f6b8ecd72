// The hosted platform: one live instance provides the system table, boot
// services and runtime services that driver images call. Services are plain
// function pointers without a context argument, so each reaches its
// subsystem through Platform::Current().
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "uefi/SystemTable.h"

namespace hosted {

class Pool;
class HandleDatabase;
class EventSystem;
class Clock;
class VariableStore;
class ImageLoader;
class Console;
class Hii;
class AcpiTables;

enum class ClockMode {
  Virtual,  // time moves only when a test (or an idle wait) moves it
  Real,     // time follows the host's monotonic clock
};

struct PlatformOptions {
  // File that keeps non-volatile variables across platform restarts; empty
  // keeps them in memory only.
  std::string variableStoreFile;
  ClockMode clock = ClockMode::Virtual;
  // HII database, string, configuration-routing and form-browser services on
  // a platform handle. Off by default: most tests want a firmware without.
  bool hii = false;
  // An RSDP with XSDT and RSDT in the configuration table and
  // EFI_ACPI_TABLE_PROTOCOL. Off by default.
  bool acpi = false;
  // EFI_RNG_PROTOCOL over the host's getrandom on a platform handle. Off by default.
  bool rng = false;
};

// What the platform holds on behalf of callers; a driver that unloads
// cleanly returns every count to its value before it was loaded.
struct PlatformAccount {
  std::size_t poolBlocks = 0;
  std::size_t poolBytes = 0;
  std::size_t handles = 0;
  std::size_t protocols = 0;
  std::size_t opens = 0;
  std::size_t events = 0;
  std::size_t hiiPackageLists = 0;
  std::size_t acpiTables = 0;  // installed through EFI_ACPI_TABLE_PROTOCOL
  std::size_t badFrees = 0;  // FreePool of something that was not a live block
  bool operator==(const PlatformAccount&) const = default;
};
std::string Describe(const PlatformAccount& account);

class Platform {
 public:
  explicit Platform(PlatformOptions options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The live platform; only one exists at a time.
  static Platform& Current();
  static bool Exists();

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }

  Pool& pool() { return *pool_; }
  HandleDatabase& handles() { return *handles_; }
  EventSystem& events() { return *events_; }
  Clock& clock() { return *clock_; }
  VariableStore& variables() { return *variables_; }
  ImageLoader& images() { return *images_; }
  Console& console() { return *console_; }
  Hii* hii() { return hii_.get(); }  // null unless the options asked for it
  AcpiTables* acpi() { return acpi_.get(); }  // null unless the options asked for it
  const PlatformOptions& options() const { return options_; }

  PlatformAccount TakeAccount() const;

 private:
  void FillTables();

  PlatformOptions options_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::u16string firmwareVendor_;

  // Declared in the order they are built; torn down in reverse.
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<EventSystem> events_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<HandleDatabase> handles_;
  std::unique_ptr<VariableStore> variables_;
  std::unique_ptr<ImageLoader> images_;
  std::unique_ptr<Hii> hii_;
  std::unique_ptr<AcpiTables> acpi_;
};

// Fills every slot of the tables with a service that answers
// EFI_UNSUPPORTED; each subsystem then installs its own services.
void InstallUnsupportedServices(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rt);

}  // namespace hosted
