// Placeholder: replaced by the subsystem's real implementation.
#pragma once
#include <cstddef>
#include "platform/Platform.h"

namespace hosted {

// Handle bookkeeping as a stub: installing leaves the boot services table unchanged and the counts
// read zero, so Platform::TakeAccount reports no handles, protocols or opens.
class HandleDatabase {
 public:
  explicit HandleDatabase(Platform& platform) : platform_(platform) {}
  static void Install(EFI_BOOT_SERVICES& bs) { (void)bs; }

  std::size_t HandleCount() const { return 0; }
  std::size_t ProtocolCount() const { return 0; }
  std::size_t OpenCount() const { return 0; }

 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace hosted
