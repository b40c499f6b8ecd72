// Placeholder: replaced by the subsystem's real implementation.
#pragma once
#include <cstddef>
#include "platform/Platform.h"

namespace hosted {

class Clock {
 public:
  explicit Clock(Platform& platform) : platform_(platform) {}
  static void Install(EFI_BOOT_SERVICES& bs, EFI_RUNTIME_SERVICES& rt) { (void)bs; (void)rt; }



 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace hosted
