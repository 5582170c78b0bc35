// The process-wide flag registry: modules put flags here while they initialise; the root command
// later turns every entry into a global flag of the command line. Entries bind to storage owned by
// the module that registered them, which must outlive the parse.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace kl {

struct RegisteredFlag {
  std::string name;  // without dashes
  std::string help;
  std::variant<std::string*, bool*, int*> target;
};

class FlagRegistry {
 public:
  static FlagRegistry& Process();

  // Adds a flag; a name already registered keeps its first binding.
  void Add(RegisteredFlag flag);
  [[nodiscard]] const std::vector<RegisteredFlag>& Flags() const { return flags_; }
  [[nodiscard]] bool Has(const std::string& name) const;

 private:
  std::vector<RegisteredFlag> flags_;
};

}  // namespace kl
