#include "cli/root_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/check_error.h"
#include "base/flag_registry.h"

namespace kl::cli {

namespace {

constexpr const char* kShort = "Manage Kessaro and Kessaro plugin for Lumora on Corvel cluster";
constexpr const char* kLong =
    "Kessaro Lumora operator CLI is a tool to manage Kessaro and Kessaro plugin for Lumora on\n"
    "Corvel cluster of Lumora with Kubernetes.";

void AddGlobalFlags(CLI::App& root) {
  for (const auto& f : FlagRegistry::Process().Flags()) {
    std::string name = "--" + f.name;
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, bool>) {
            root.add_flag(name, *target, f.help)->default_str(*target ? "true" : "false");
          } else {
            root.add_option(name, *target, f.help)->capture_default_str();
          }
        },
        f.target);
  }
}

}  // namespace

std::shared_ptr<CLI::App> NewSubcommandApp(const std::string& name, const std::string& short_text, bool hidden) {
  auto app = std::make_shared<CLI::App>(short_text, name);
  if (hidden) app->group("");
  app->fallthrough();
  // Positional arguments are accepted and ignored.
  auto ignored = std::make_shared<std::vector<std::string>>();
  app->add_option("args", *ignored)->group("");
  app->callback([ignored] {});  // keeps the ignored arguments alive with the node
  return app;
}

std::string CommandName(std::string_view argv0) {
  auto slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

int Execute(const std::string& name, std::vector<Command> subcommands, int argc, const char* const* argv) {
  CLI::App root(std::string(kShort) + "\n\n" + kLong, name);
  root.fallthrough();
  root.require_subcommand(0, 1);
  for (auto& c : subcommands) root.add_subcommand(c.app);
  // Only now: flags that sub-command constructors put into the registry become global flags too.
  AddGlobalFlags(root);

  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    const CLI::App* failing = &root;
    for (const auto* sub : root.get_subcommands()) failing = sub;
    std::cerr << failing->help();
    CheckError(Error::New(e.what()));
  }

  for (auto& c : subcommands) {
    if (c.app->parsed()) {
      c.run();
      return 0;
    }
  }
  std::cout << root.help();
  return 0;
}

}  // namespace kl::cli
