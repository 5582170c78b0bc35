/*
 * Opens the cluster connection for the administrator's commands, with an optional lookup of the
 * service they act on.
 */
#include "cli/connect.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "kube/get_config.h"
#include "lookup/service_lookup.h"

namespace kl::cli {

Result<kube::Client> NewCommandClient(kube::Scheme scheme) {
  auto loaded = kube::GetConfig();
  if (!loaded) {
    // The command-line tool installs no operator log, so the reason is written here, where the
    // administrator sees it.
    std::cerr << "unable to get kubeconfig: " << loaded.error().Message() << "\n";
    // Ends the process here, so callers see just the failures of Client::New as an error Result.
    std::exit(1);
  }
  kube::RestConfig config = std::move(*loaded);
  config.qps = api::ClientQps;
  config.burst = api::ClientBurst;
  return kube::Client::New(std::move(config), std::make_shared<const kube::Scheme>(std::move(scheme)));
}

Result<> ConnectAndFindService(const std::string& ns, const std::string& command, std::optional<kube::Client>& client,
                               api::KessaroService& service) {
  auto connected = NewCommandClient(api::CommandScheme());
  if (!connected) return Fail(connected.error().Wrap("Failed to new client"));
  // Set before the lookup, which needs it, so after a failed lookup the caller's client is
  // connected while service keeps its old value.
  client = std::move(*connected);
  auto found = lookup::GetDefaultKessaroServiceForPostInstallOperation(*client, ns, command);
  if (!found) return Fail(found.error());
  service = std::move(*found);
  return {};
}

}  // namespace kl::cli
