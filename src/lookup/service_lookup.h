// Finding the operator's namespace and configuration in the cluster, fetching the KessaroService of
// an operation, and keeping the annotation that records which service namespace owns the
// installation. Every call reads the cluster afresh; nothing is cached, logged or retried here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/kessaroservice_types.h"
#include "base/result.h"
#include "kube/client.h"

namespace kl::lookup {

// The two annotation error kinds; callers tell them apart with IsAnnotationAlreadyExits /
// IsAnnotationNotFound (or kl::IsKind).
inline constexpr ErrorKind kAnnotationAlreadyExists = LayerKind(0);
inline constexpr ErrorKind kAnnotationNotFound = LayerKind(1);
Error AnnotationAlreadyExitsError(std::string message);
Error AnnotationNotFoundError(std::string message);
inline bool IsAnnotationAlreadyExits(const Error& e) { return IsKind(e, kAnnotationAlreadyExists); }
inline bool IsAnnotationNotFound(const Error& e) { return IsKind(e, kAnnotationNotFound); }

// The operator namespace: Active, and annotated with the operator's service id.
bool IsOperatorNamespace(const nlohmann::json& ns);
inline constexpr const char* kOperatorNamespaceNotFound = "Namespace of Kessaro App Operator not found";
// The first operator namespace of a list of Namespace objects, in list order.
Result<nlohmann::json> SelectOperatorNamespace(const nlohmann::json& namespaces);
// The first Active Namespace, in list order, annotated as the operator's.
Result<nlohmann::json> GetKessaroCorvelServiceNamespace(const kube::Client& client);

// Readers of the plugin ConfigMap in `ns` (normally the operator namespace).
Result<std::string> GetKessaroServiceNamespace(const kube::Client& client, const std::string& ns);
// The engine image; empty, without error, when the configuration names none.
Result<std::string> GetKessaroImage(const kube::Client& client, const std::string& ns);
// The object-store plugin image, then the Lumora plugin image. When only the first is configured the
// one-element list comes back together with an error, so callers test the error first.
struct PluginImages {
  std::vector<std::string> images;
  std::optional<Error> error;
};
PluginImages GetKessaroPluginImagesWithPartial(const kube::Client& client, const std::string& ns);
Result<std::vector<std::string>> GetKessaroPluginImages(const kube::Client& client, const std::string& ns);

// The KessaroService "default" in `ns`; `operation` names the command in messages.
Result<api::KessaroService> GetDefaultKessaroServiceForOperation(const kube::Client& client, const std::string& ns,
                                                                 std::string_view operation);
// As above, with the messages of commands that act on an existing installation.
Result<api::KessaroService> GetDefaultKessaroServiceForPostInstallOperation(const kube::Client& client,
                                                                            const std::string& ns,
                                                                            std::string_view operation);

// Records `service_ns` on the operator namespace unless the annotation is there already.
Result<> SetAnnotationToNamespaceIfNone(const kube::Client& client, const std::string& operator_ns,
                                        const std::string& service_ns);
// Removes the annotation when it names `service_ns`.
Result<> ClearAnnotationFromNamespaceIfAny(const kube::Client& client, const std::string& operator_ns,
                                           const std::string& service_ns);

// True when the object's deletion timestamp is set and is not the zero time.
bool IsBeingDeleted(const nlohmann::json& object);
bool IsBeingDeleted(const api::KessaroService& service);

// A new, unsaved Secret with the source's data and type under the destination name and labels.
Result<nlohmann::json> CopySecretInCluster(const kube::Client& client, const std::string& src_ns,
                                           const std::string& src_name, const std::map<std::string, std::string>& labels,
                                           const std::string& dst_ns, const std::string& dst_name);

}  // namespace kl::lookup
