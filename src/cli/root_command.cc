#include "cli/root_command.h"

#include <CLI/CLI.hpp>
#include <iostream>

#include "base/check_error.h"
#include "base/gofmt.h"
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

// The parser's own layout, plus what users of Kubernetes command-line tools look for in a
// sub-command's help: the root's flags, which every sub-command accepts, under "Global Flags".
class CommandFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = CLI::Formatter::make_help(app, std::move(name), mode);
    const CLI::App* root = app->get_parent();
    if (root == nullptr || mode == CLI::AppFormatMode::Sub) return out;
    auto flags = root->get_options([root](const CLI::Option* o) {
      return !o->get_group().empty() && o->nonpositional() && o != root->get_help_ptr() &&
             o != root->get_help_all_ptr();
    });
    if (flags.empty()) return out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out + "\n" + make_group("Global Flags", false, flags) + "\n";
  }
};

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
  auto formatter = std::make_shared<CommandFormatter>();
  root.formatter(formatter);
  for (auto& c : subcommands) {
    c.app->formatter(formatter);
    root.add_subcommand(c.app);
  }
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
    // A sub-command's usage line starts with the program's name, as its --help shows it.
    std::cerr << failing->help(failing == &root ? "" : root.get_name());
    CheckError(Error::New(e.what()));
  }

  // Every text input is checked before a command runs: objects are written as JSON, which has no
  // room for bytes that are not UTF-8, and a command must not stop halfway through its writes.
  std::vector<const CLI::App*> parsed_apps{&root};
  for (auto& c : subcommands) {
    if (c.app->parsed()) parsed_apps.push_back(c.app.get());
  }
  for (const CLI::App* app : parsed_apps) {
    for (const CLI::Option* opt : app->get_options()) {
      for (const auto& value : opt->results()) {
        if (!gofmt::ValidUtf8(value)) {
          CheckError(Error::New("invalid argument " + gofmt::Quote(value) + " for " +
                                gofmt::Quote(opt->get_name()) + " flag: not valid UTF-8"));
        }
      }
    }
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
