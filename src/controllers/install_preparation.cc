/*
 * Turns a KessaroService spec into the JSON list of objects to install. The spec becomes installer
 * options, these become engine options, credentials are added, and the installer generates the
 * set; a private registry then adds a pull secret to the engine Deployment and a Secret to the
 * list. Credentials are either read from the cluster or handed in by the caller, and the second
 * way needs no client. Each step stops at the first error and returns it, mostly with a prefix
 * naming the step.
 */
#include "controllers/install_preparation.h"

#include <map>
#include <string_view>

#include "api/names.h"
#include "installer/resources.h"
#include "kube/base64.h"
#include "lookup/service_lookup.h"

namespace kl::controllers {
namespace {

using nlohmann::json;

const kube::GroupVersionKind kSecretGvk{"", "v1", "Secret"};

constexpr std::string_view kParsingOptions =
    "WARNING: Error parsing kessaro install options into kessaro service options";
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

Result<installer::Options> getKessaroInstallOptions(const log::Logger& log, const api::KessaroService& service) {
  const auto& spec = service.Spec;
  installer::Options o = installer::NewInstallOptions();
  o.Namespace = spec.Namespace;
  o.Image = spec.Image;
  o.ProviderName = spec.ObjectStoreProvider;
  // An absent plugin list becomes an empty one, so the installer's default plugins do not come
  // back when the spec names none.
  o.Plugins.Items() = spec.Plugins.value_or(std::vector<std::string>{});
  o.BucketName = spec.Bucket;
  o.UseVolumeSnapshots = spec.UseVolumeSnapshots;
  o.NoDefaultBackupLocation = spec.NoDefaultBackupLocation;
  o.NoSecret = spec.NoSecret;
  // An empty string is not parsed, which leaves the configuration as NewInstallOptions made it.
  if (!spec.BackupLocationConfig.empty()) {
    auto set = o.BackupStorageConfig.Set(spec.BackupLocationConfig);
    if (!set) return Fail(set.error().Wrap("WARNING: Error reading backup location config"));
  }
  if (!spec.SnapshotLocationConfig.empty()) {
    auto set = o.VolumeSnapshotConfig.Set(spec.SnapshotLocationConfig);
    if (!set) return Fail(set.error().Wrap("WARNING: Error reading snapshot location config"));
  }
  if (o.NoSecret) log.Info("No secret file was specified, no Secret will be created");
  if (o.NoDefaultBackupLocation) {
    log.Info("No bucket and provider were specified, no default backup storage location will be created");
  }
  if (!o.UseVolumeSnapshots) log.Info("No default volume snapshot location will be created");
  return o;
}

Result<installer::KessaroOptions> prepareKessaroOptions(const kube::Client& client, const api::KessaroService& service,
                                                        const installer::Options& options) {
  auto k = options.AsKessaroOptions();
  if (!k) return Fail(k.error().Wrap(kParsingOptions));
  log::ProcessLogger().Info(
      "WARNING: Installing kessaro on guest cluster automatically through Kessaro Lumora Operatoris deprecated and "
      "will be removed from future releases");
  if (!options.NoSecret) {
    auto data = getObjectStoreSecretData(client, service.Spec.Namespace);
    if (!data) return Fail(data.error());
    k->SecretData = std::move(*data);
  }
  return k;
}

Result<std::string> getObjectStoreSecretData(const kube::Client& client, const std::string& ns) {
  auto secret = client.Get(kSecretGvk, ns, S(api::ObjectStoreSecretName));
  if (!secret) {
    return Fail(secret.error().Wrap("The expected secret, " + ns + "/" + S(api::ObjectStoreSecretName) +
                                    ", for object store not found"));
  }
  auto data = secret->find("data");
  if (data != secret->end() && data->is_object()) {
    auto entry = data->find(S(api::ObjectStoreSecretKey));
    if (entry != data->end() && entry->is_string()) {
      auto bytes = kube::Base64Decode(entry->get_ref<const std::string&>());
      if (!bytes) return Fail("illegal base64 data in the object store secret");
      return *bytes;
    }
  }
  // Reached when `data` is missing or no object, or when the entry is missing or no string. An
  // entry holding an empty string does not end here; it goes through the decoder.
  return Fail("The expected secret data not found");
}

// Walks down one key at a time, creating what is missing, and returns a pointer into `deployment`,
// valid only while that object stays in place. A Deployment with an empty "spec" gains "template"
// and, inside it, "spec"; one whose template is a string fails with "spec.template: expected an
// object, got string". Records made before such a failure remain, and `deployment` itself must be
// an object or null.
Result<json*> podTemplateSpecOf(json& deployment) {
  json* node = &deployment;
  std::string path;
  for (const char* key : {"spec", "template", "spec"}) {
    path += path.empty() ? key : std::string(".") + key;
    json& next = (*node)[key];
    if (next.is_null()) next = json::object();
    if (!next.is_object()) return Fail(Error::New(path + ": expected an object, got " + next.type_name()));
    node = &next;
  }
  return node;
}

// The result points into `resources`, so it must not be used after items are added, which can move
// the array's elements.
json* findKessaroDeployment(json& resources) {
  auto items = resources.find("items");
  if (items == resources.end() || !items->is_array()) return nullptr;
  for (auto& item : *items) {
    if (!item.is_object()) continue;
    // The null default makes a missing kind compare unequal, and a kind that is not a string is
    // passed over without the exception a string default would raise.
    if (item.value("kind", json()) != "Deployment") continue;
    auto meta = item.find("metadata");
    if (meta != item.end() && meta->is_object() && meta->value("name", json()) == api::ServerName) return &item;
  }
  return nullptr;
}

Result<json> prepareDeploymentForPrivateRegistry(json resources, const kube::Client& client, const log::Logger& log,
                                                 const std::string& operator_ns, const std::string& engine_ns) {
  json* deployment = findKessaroDeployment(resources);
  if (deployment == nullptr) return Fail(S(kNoKessaroDeployment));
  // The edit is made on a copy and moved back only after the pod spec was reached, so records that
  // podTemplateSpecOf creates before failing never enter the set. It is also finished before the
  // Secret is appended, while `deployment` is still valid.
  json edited = *deployment;
  auto pod = podTemplateSpecOf(edited);
  if (!pod) return Fail(pod.error().Wrap("error converting deployment from unstructured"));
  (**pod)["imagePullSecrets"] = json::array({{{"name", S(api::ServiceRegcredSecretName)}}});
  *deployment = std::move(edited);

  auto copy = lookup::CopySecretInCluster(client, operator_ns, S(api::OperatorRegcredSecretName),
                                          {{S(api::ComponentLabelKey), S(api::ComponentLabelValue)}}, engine_ns,
                                          S(api::ServiceRegcredSecretName));
  if (!copy) {
    // The Deployment keeps its reference to the regcred name although no such Secret joins the
    // set.
    if (IsNotFound(copy.error())) {
      log.V(2).Info("operator regcred secret cannot be found",
                    {{"ns", operator_ns}, {"name", S(api::OperatorRegcredSecretName)}});
      return resources;
    }
    return Fail(copy.error().Wrap("WARNING: Error retrieving operator regcred secret, " + operator_ns + "/" +
                                  S(api::OperatorRegcredSecretName)));
  }
  auto appended = installer::AppendUnstructured(resources, *copy);
  if (!appended) return Fail(appended.error().Wrap("WARNING: Error converting regcred secret to unstructured"));
  // Logs only the Secret's namespace and name; its content is a registry credential and must stay
  // out of the log.
  log.V(2).Info("Printing kessaro regcred object",
                {{"obj", "Secret " + engine_ns + "/" + S(api::ServiceRegcredSecretName)}});
  return resources;
}

Result<json> generateKessaroResources(const kube::Client& client, const log::Logger& log,
                                      const api::KessaroService& service) {
  auto options = getKessaroInstallOptions(log, service);
  if (!options) return Fail(options.error());
  auto kessaro = prepareKessaroOptions(client, service, *options);
  if (!kessaro) return Fail(kessaro.error().Wrap(kParsingOptions));
  return installer::AllResources(*kessaro);
}

Result<json> generateKessaroResourcesWithSecretData(const log::Logger& log, const api::KessaroService& service,
                                                   std::optional<std::string> secret_data) {
  auto options = getKessaroInstallOptions(log, service);
  if (!options) return Fail(options.error());
  auto kessaro = options->AsKessaroOptions();
  // The prefix is added twice to match generateKessaroResources, where prepareKessaroOptions adds
  // it once and the caller again, so the same failure reads alike on both paths.
  if (!kessaro) return Fail(kessaro.error().Wrap(kParsingOptions).Wrap(kParsingOptions));
  kessaro->SecretData = std::move(secret_data);
  return installer::AllResources(*kessaro);
}

Result<json> prepareKessaroResources(const kube::Client& client, const log::Logger& log,
                                     const api::KessaroService& service, const std::string& regcred_source_ns,
                                     const std::string& regcred_destination_ns) {
  auto resources = generateKessaroResources(client, log, service);
  // A failed generation and a set that needs no registry edit both leave here unchanged.
  if (!resources || !service.Spec.UsePrivateRegistry) return resources;
  return prepareDeploymentForPrivateRegistry(std::move(*resources), client, log, regcred_source_ns,
                                             regcred_destination_ns);
}

}  // namespace kl::controllers
