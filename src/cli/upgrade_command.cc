/*
 * Requests another engine version by changing one field of the KessaroService; no engine is
 * installed here. Complete connects and finds the service, Validate compares the version with the
 * supported list, and Run sends the patch through the client that Complete left behind.
 */
#include "cli/upgrade_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>

#include "api/manager_scheme.h"
#include "base/check_error.h"
#include "base/gofmt.h"
#include "cli/connect.h"
#include "lookup/dynamic.h"
#include "lookup/image_rules.h"
#include "lookup/service_lookup.h"

namespace kl::cli::upgrade {

void UpgradeOptions::BindFlags(CLI::App& app) {
  app.add_option("--version", Version, "version for kessaro to be installed");
  app.add_option("-n,--namespace", Namespace, "The namespace of Kessaro instance. Optional.")->capture_default_str();
}

Result<> UpgradeOptions::Complete(const std::string& command) {
  return ConnectAndFindService(Namespace, command, Client, KessaroService);
}

Result<> UpgradeOptions::Validate() const {
  if (Version.empty()) return Fail("--version flag is required");
  const auto& qualified = lookup::QualifiedVersions();
  // The match is on the exact string: if the list holds "v1.2.0", then "1.2.0" is refused.
  if (std::find(qualified.begin(), qualified.end(), Version) != qualified.end()) return {};
  return Fail("version number " + Version + " is unsupported. Supported version: " + gofmt::List(qualified));
}

Result<> UpgradeOptions::Run() {
  auto patched = lookup::PatchKessaroService(*Client, KessaroService,
                                             [this](api::KessaroService& svc) { svc.Spec.Version = Version; });
  if (!patched) return Fail(patched.error().Wrap("Failed to upgrade kessaro service"));
  return {};
}

Command NewCommand() {
  auto app = NewSubcommandApp("upgrade", "Upgrade Kessaro Instance", /*hidden=*/true);
  auto options = std::make_shared<UpgradeOptions>();
  options->BindFlags(*app);
  // The closure shares ownership of the options because the parser writes into their fields after
  // this function has returned. CheckError ends the process on a failure, so Run sees only a
  // validated version.
  return {app, [options] {
            CheckError(options->Complete("upgrade"));
            CheckError(options->Validate());
            CheckError(options->Run());
          }};
}

}  // namespace kl::cli::upgrade
