// Turning a KessaroService into the backup engine's resource set: the installer's options from the
// object's spec, the engine options with the object-store credentials, the generated set, and the
// private-registry edit of the engine Deployment. Everything here takes what it needs as arguments,
// so the service reconciler (installation on the Corvel cluster) and the guest cluster reconciler
// (installation into guest clusters) prepare the set the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/kessaroservice_types.h"
#include "base/logger.h"
#include "base/result.h"
#include "installer/options.h"
#include "kube/client.h"

namespace kl::controllers {

// NewInstallOptions with every spec field of `service` copied over its default (empty values too).
// The two location configurations are parsed as "k=v,..." when not empty. Notes what will not be
// created on `log` at info level.
Result<installer::Options> getKessaroInstallOptions(const log::Logger& log, const api::KessaroService& service);

// The engine options of `options`, with the object-store credentials of spec.namespace as SecretData
// unless spec.nosecret is set.
Result<installer::KessaroOptions> prepareKessaroOptions(const kube::Client& client, const api::KessaroService& service,
                                                        const installer::Options& options);

// The bytes of the "cloud" entry of the object-store credential Secret in `ns`.
Result<std::string> getObjectStoreSecretData(const kube::Client& client, const std::string& ns);

// Points the engine Deployment's pod template at the regcred copy (its only image pull secret) and
// appends that copy, made from the operator's regcred Secret in `operator_ns`, to the set's end as a
// Secret in `engine_ns`. A missing operator regcred Secret appends nothing and is not an error.
Result<nlohmann::json> prepareDeploymentForPrivateRegistry(nlohmann::json resources, const kube::Client& client,
                                                           const log::Logger& log, const std::string& operator_ns,
                                                           const std::string& engine_ns);

// The engine's resource set for `service` exactly as the installer generates it: options, engine
// options, the ordered set. No edit is made to it.
Result<nlohmann::json> generateKessaroResources(const kube::Client& client, const log::Logger& log,
                                                const api::KessaroService& service);

// The same set with `secret_data` in place of the object-store credentials (absent: no credentials
// Secret), without reading the object-store Secret. The names of the objects are those of the set
// an installation creates, which is all a deletion needs.
Result<nlohmann::json> generateKessaroResourcesWithSecretData(const log::Logger& log,
                                                              const api::KessaroService& service,
                                                              std::optional<std::string> secret_data);

// generateKessaroResources, then, when spec.useprivateregistry is set, the private-registry edit with
// the regcred Secret read from `regcred_source_ns` and its copy placed in `regcred_destination_ns`.
// The edits that adapt the set to the Corvel cluster itself are not made here.
Result<nlohmann::json> prepareKessaroResources(const kube::Client& client, const log::Logger& log,
                                               const api::KessaroService& service,
                                               const std::string& regcred_source_ns,
                                               const std::string& regcred_destination_ns);

inline constexpr std::string_view kNoKessaroDeployment =
    "WARNING: Error finding deployment resource from unstructured list of kessaro resources";

// The first item of the set whose kind is "Deployment" and whose name is the engine server's; null
// when there is none.
nlohmann::json* findKessaroDeployment(nlohmann::json& resources);

// The pod spec of a Deployment's template, in the shape a typed Deployment gives it: missing records
// are made; a record of another JSON type cannot be converted (error naming its path).
Result<nlohmann::json*> podTemplateSpecOf(nlohmann::json& deployment);

}  // namespace kl::controllers
