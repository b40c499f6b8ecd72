// Placeholder: replaced by the subsystem's real implementation.
#pragma once
#include <cstddef>
#include "platform/Platform.h"

namespace hosted {

class ImageLoader {
 public:
  explicit ImageLoader(Platform& platform) : platform_(platform) {}
  static void Install(EFI_BOOT_SERVICES& bs) { (void)bs; }



 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace hosted
