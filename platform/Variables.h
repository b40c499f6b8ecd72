// Placeholder: replaced by the subsystem's real implementation.
#pragma once
#include <cstddef>
#include "platform/Platform.h"

namespace hosted {

class VariableStore {
 public:
  explicit VariableStore(Platform& platform) : platform_(platform) {}
  static void Install(EFI_RUNTIME_SERVICES& rt) { (void)rt; }



 private:
  [[maybe_unused]] Platform& platform_;
};

}  // namespace hosted
