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
  return app.add_flag("--" + name, target, help)->default_str(target ? "true" : "false");
}

}  // namespace kl::cli
