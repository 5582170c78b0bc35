/*
 * Sends a request to switch change tracking in guest clusters, in three steps that share one
 * ConfigureOptions object. Complete connects and loads the current KessaroService, Validate
 * refuses a request that would change nothing, and Run patches the one spec field. The order
 * matters: Run dereferences the client and uses the service that Complete stored.
 */
#include "cli/configure_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "api/manager_scheme.h"
#include "base/check_error.h"
#include "cli/connect.h"
#include "cli/flags.h"
#include "kube/object.h"
#include "lookup/dynamic.h"
#include "lookup/service_lookup.h"

namespace kl::cli::configure {

Result<> ConfigureOptions::Complete(const std::string& command) {
  auto client = NewCommandClient(api::CommandScheme());
  if (!client) return Fail(client.error().Wrap("Failed to new client"));
  // Stored before the lookups because they dereference the optional.
  Client = std::move(*client);
  auto ns = lookup::GetKessaroCorvelServiceNamespace(*Client);
  if (!ns) return Fail(ns.error());
  Namespace = kube::ConstObject(*ns).Name();
  auto service_ns = lookup::GetKessaroServiceNamespace(*Client, Namespace);
  if (!service_ns) return Fail(service_ns.error());
  auto svc = lookup::GetDefaultKessaroServiceForPostInstallOperation(*Client, *service_ns, command);
  if (!svc) return Fail(svc.error());
  KessaroService = std::move(*svc);
  return {};
}

Result<> ConfigureOptions::Validate() const {
  // Both refusals mean that request and status already agree. With status true, a request of true
  // fails and false goes on to Run; since the flag defaults to false, leaving it out asks for
  // disabling.
  bool applied = KessaroService.Status.GuestCBTEnabled;
  if (EnableCBTinGuests && applied) {
    return Fail("No request of enabling CBT will be sent to the operator as CBT is enabled in guest clusters");
  }
  if (!EnableCBTinGuests && !applied) {
    return Fail("No request of disabling CBT will be sent to the operator as CBT is disabled in guest clusters");
  }
  return {};
}

Result<> ConfigureOptions::Run(std::ostream& out) {
  bool enable = EnableCBTinGuests;
  auto patched = lookup::PatchKessaroService(*Client, KessaroService,
                                             [enable](api::KessaroService& svc) { svc.Spec.GuestCBTEnabled = enable; });
  if (!patched) return Fail(patched.error().Wrap("Failed to configure the CBT option for the backup"));
  out << "Send the request to the operator about " << (enable ? "enabling" : "disabling") << " CBT in guest clusters\n";
  return {};
}

Command NewCommand() {
  auto app = NewSubcommandApp("configure", "Configure backup option(s)", /*hidden=*/false);
  auto options = std::make_shared<ConfigureOptions>();
  AddBoolFlag(*app, "enable-cbt-in-guests", options->EnableCBTinGuests,
              "Whether or not to enable the ChangeBlockTracking option in guest clusters. Optional.");
  // The parser writes into this object through a reference, so the captured shared pointer must
  // keep it alive until the steps run.
  return {app, [options] {
            CheckError(options->Complete("configure"));
            CheckError(options->Validate());
            CheckError(options->Run(std::cout));
          }};
}

}  // namespace kl::cli::configure
