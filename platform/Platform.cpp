/*
 * Builds the platform's subsystems, wires them into the firmware tables and takes them down again.
 * The constructor claims the single live slot first, so services can find their instance through
 * Current() from then on; the core subsystems follow, then the tables, then the optional services
 * that build on them. Accounting reads the subsystems' counters into a plain snapshot that can be
 * compared or printed.
 */
#include "platform/Platform.h"

#include <cstdio>
#include <cstdlib>

#include "platform/acpi/AcpiTables.h"
#include "platform/core/Clock.h"
#include "platform/console/Console.h"
#include "platform/core/Events.h"
#include "platform/core/HandleDatabase.h"
#include "platform/hii/Hii.h"
#include "platform/core/Images.h"
#include "platform/core/Pool.h"
#include "platform/core/Rng.h"
#include "platform/core/Variables.h"

namespace hosted {
namespace {
Platform* gCurrent = nullptr;
}

Platform::Platform(PlatformOptions options) : options_(std::move(options)) {
  if (gCurrent != nullptr) {
    std::fprintf(stderr, "hosted platform: a second platform was created while one is live\n");
    std::abort();
  }
  gCurrent = this;
  firmwareVendor_ = u"Hosted platform";
  pool_ = std::make_unique<Pool>(*this);
  clock_ = std::make_unique<Clock>(*this);
  events_ = std::make_unique<EventSystem>(*this);
  console_ = std::make_unique<Console>(*this);
  handles_ = std::make_unique<HandleDatabase>(*this);
  variables_ = std::make_unique<VariableStore>(*this);
  images_ = std::make_unique<ImageLoader>(*this);
  // Needs console_ for ConIn and ConOut, and has to precede the optional parts: AcpiTables calls
  // boot services from its constructor and would otherwise jump through a null pointer.
  FillTables();
  if (options_.hii) hii_ = std::make_unique<Hii>(*this);
  if (options_.rng) (void)InstallRngService(*this);
  if (options_.acpi) acpi_ = std::make_unique<AcpiTables>(*this);
}

Platform::~Platform() {
  // AcpiTables goes first because its destructor still calls boot services and may edit the system
  // table.
  acpi_.reset();
  hii_.reset();
  images_.reset();
  variables_.reset();
  handles_.reset();
  console_.reset();
  events_.reset();
  clock_.reset();
  pool_.reset();
  // Cleared last, so a service called during teardown still resolves Current() instead of
  // aborting.
  gCurrent = nullptr;
}

Platform& Platform::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "hosted platform: a firmware service was called with no platform live\n");
    std::abort();
  }
  return *gCurrent;
}

bool Platform::Exists() { return gCurrent != nullptr; }

void Platform::FillTables() {
  // Has to come first: it writes every slot, so running it later would overwrite the services the
  // subsystems install below.
  InstallUnsupportedServices(bootServices_, runtimeServices_);
  bootServices_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_SPECIFICATION_VERSION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  runtimeServices_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_SPECIFICATION_VERSION,
                          sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Pool::Install(bootServices_);
  Clock::Install(bootServices_, runtimeServices_);
  EventSystem::Install(bootServices_);
  HandleDatabase::Install(bootServices_);
  VariableStore::Install(runtimeServices_);
  ImageLoader::Install(bootServices_);

  systemTable_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SPECIFICATION_VERSION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  // Points into the string's own buffer, so firmwareVendor_ must not change afterwards.
  systemTable_.FirmwareVendor = firmwareVendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.ConIn = console_->In();
  systemTable_.ConOut = console_->Out();
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;
}

PlatformAccount Platform::TakeAccount() const {
  PlatformAccount a;
  a.poolBlocks = pool_->LiveBlocks();
  a.poolBytes = pool_->LiveBytes();
  a.handles = handles_->HandleCount();
  a.protocols = handles_->ProtocolCount();
  a.opens = handles_->OpenCount();
  a.events = events_->EventCount();
  a.badFrees = pool_->BadFrees();
  // The optional subsystems may be absent; they then count as zero.
  a.hiiPackageLists = hii_ ? hii_->PackageListCount() : 0;
  a.acpiTables = acpi_ ? acpi_->Count() : 0;
  return a;
}

std::string Describe(const PlatformAccount& a) {
  char text[256];
  std::snprintf(text, sizeof text, "%zu pool blocks (%zu bytes), %zu handles, %zu protocols, %zu opens, %zu events, %zu bad frees, "
                "%zu HII package lists, %zu ACPI tables",
                a.poolBlocks, a.poolBytes, a.handles, a.protocols, a.opens, a.events, a.badFrees,
                a.hiiPackageLists, a.acpiTables);
  return text;
}

}  // namespace hosted
