/*
 * Keeps flags in registration order in one process-wide list, built on first use and searched
 * linearly by exact name.
 */
#include "base/flag_registry.h"

namespace kl {

FlagRegistry& FlagRegistry::Process() {
  static FlagRegistry registry;
  return registry;
}

void FlagRegistry::Add(RegisteredFlag flag) {
  if (Has(flag.name)) return;
  flags_.push_back(std::move(flag));
}

bool FlagRegistry::Has(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return true;
  }
  return false;
}

}  // namespace kl
