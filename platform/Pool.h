// Placeholder: replaced by the subsystem's real implementation.
#pragma once
#include <cstddef>
#include "platform/Platform.h"

namespace hosted {

class Pool {
 public:
  explicit Pool(Platform& platform) : platform_(platform) {}
  static void Install(EFI_BOOT_SERVICES& bs) { (void)bs; }
  std::size_t LiveBlocks() const { return 0; }
  std::size_t LiveBytes() const { return 0; }


 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace hosted
