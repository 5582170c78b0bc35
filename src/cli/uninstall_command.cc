/*
 * Removes an instance in two deletes: the KessaroService first, then the credential Secret in the
 * namespace named by the service's spec. Parsing fills Namespace, Complete uses it to load Client
 * and KessaroService, and Run dereferences both, so it needs a successful Complete. A failed first
 * delete does not stop the second.
 */
#include "cli/uninstall_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "api/manager_scheme.h"
#include "base/check_error.h"
#include "cli/connect.h"
#include "lookup/service_lookup.h"

namespace kl::cli::uninstall {

void UninstallOption::BindFlags(CLI::App& app) {
  app.add_option("-n,--namespace", Namespace, "The namespace of Kessaro instance. Optional.")->capture_default_str();
}

Result<> UninstallOption::Complete(const std::string& command) {
  return ConnectAndFindService(Namespace, command, Client, KessaroService);
}

Result<> UninstallOption::Run(std::ostream& out) {
  // With foreground propagation Kubernetes keeps the object until its blocking dependents are
  // gone. The call returns before that, which is why the message below speaks only of a request.
  kube::DeleteOptions foreground;
  foreground.propagation_policy = "Foreground";
  foreground.grace_period_seconds = api::UninstallGracePeriodSeconds;
  nlohmann::json svc = api::ToJson(KessaroService);
  auto deleted = Client->Delete(svc, foreground);
  // NotFound takes the success branch: an object that vanished after Complete found it needs no
  // further delete.
  if (!deleted && !IsNotFound(deleted.error())) {
    out << "Errors occur when uninstall: "
        << deleted.error()
               .Wrap("Failed to delete KessaroService " + KessaroService.Name() + " in namespace " +
                     KessaroService.Namespace())
               .Message()
        << "\n";
  } else {
    out << "Sent the request to the operator about uninstalling Kessaro in namespace " << KessaroService.Namespace()
        << ". Please remove the namespace via Lumora UI/Jentra if needed\n";
  }

  // The Secret lies in Spec.Namespace, which is a separate value from the KessaroService's own
  // namespace used above.
  const std::string& secret_ns = KessaroService.Spec.Namespace;
  nlohmann::json secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", std::string(api::ObjectStoreSecretName)}, {"namespace", secret_ns}}}};
  auto secret_deleted = Client->Delete(secret);
  if (!secret_deleted && !IsNotFound(secret_deleted.error())) {
    out << "Errors occur when uninstall: "
        << secret_deleted.error()
               .Wrap("Failed to delete Secret " + std::string(api::ObjectStoreSecretName) + " in namespace " +
                     secret_ns)
               .Message()
        << "\n";
  }
  // Success even after printed failures, so only Complete can make this command fail.
  return {};
}

Command NewCommand() {
  auto app = NewSubcommandApp("uninstall", "Uninstall Kessaro Instance", /*hidden=*/false);
  auto options = std::make_shared<UninstallOption>();
  options->BindFlags(*app);
  return {app, [options] {
            CheckError(options->Complete("uninstall"));
            CheckError(options->Run(std::cout));
          }};
}

}  // namespace kl::cli::uninstall
