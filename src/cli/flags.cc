#include "cli/flags.h"

#include <CLI/CLI.hpp>

#include "base/gofmt.h"

namespace kl::cli {

CLI::Option* AddMapFlag(CLI::App& app, const std::string& name, installer::Map map, const std::string& help) {
  std::string flag = "--" + name;
  auto parse = [map, flag](const CLI::results_t& values) mutable {
    for (const auto& v : values) {
      auto r = map.Set(v);
      if (!r) {
        throw CLI::ValidationError("invalid argument " + gofmt::Quote(v) + " for " + gofmt::Quote(flag) +
                                   " flag: " + r.error().Message());
      }
    }
    return true;
  };
  return app.add_option(flag, CLI::callback_t(parse), help)
      ->type_name("mapStringString")
      ->type_size(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
}

CLI::Option* AddBoolFlag(CLI::App& app, const std::string& name, bool& target, const std::string& help) {
  std::string flag = "--" + name;
  // The parser's own flag names a flag hidden from help by nothing in a conversion error; this one
  // always says which flag the value was meant for.
  auto parse = [&target, flag](const CLI::results_t& values) {
    if (values.empty() || !CLI::detail::lexical_cast(values.back(), target)) throw CLI::ConversionError(flag, values);
    return true;
  };
  return app.add_option(flag, CLI::callback_t(parse), help)
      ->expected(0)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->default_str(target ? "true" : "false");
}

}  // namespace kl::cli
