// Flag helpers shared by the administrator's commands.
#pragma once

#include <string>

#include "installer/map.h"

namespace CLI {  // NOLINT(readability-identifier-naming): the command-line library's own namespace
class App;
class Option;
}  // namespace CLI

namespace kl::cli {

// A key/value flag ("k1=v1,k2=v2"). Every occurrence is parsed into `map` as it is read, so repeated
// flags accumulate; a malformed value is a parse error. `map` shares its entries with the caller's
// copy.
CLI::Option* AddMapFlag(CLI::App& app, const std::string& name, installer::Map map, const std::string& help);

// A boolean flag; given alone it means true, and it also takes "=true" / "=false".
CLI::Option* AddBoolFlag(CLI::App& app, const std::string& name, bool& target, const std::string& help);

}  // namespace kl::cli
