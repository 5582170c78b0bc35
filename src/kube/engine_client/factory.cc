/*
 * Builds API clients from settings that can change until the moment a client is requested. Flags
 * and setters write into the factory's fields; each client getter then resolves a fresh RestConfig
 * from them, opens a RestClient on it and wraps that in the requested client type. Clients already
 * handed out therefore keep their old settings, and flags must be parsed before the first client
 * is made. The discovery client sends plain GET-style requests and returns the parsed JSON.
 */
#include "kube/engine_client/factory.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <utility>

namespace kl::kube::engine {
namespace {

// The engine's own API: its group and, per version, each kind with its plural (the names its
// CustomResourceDefinitions declare). All are namespaced.
constexpr const char* kEngineGroup = "engine.kessaro.lumora";
// Kinds listed here are registered under version v1 by the loop in KubebuilderScheme; a new v1
// kind needs only a row with its plural.
constexpr std::pair<const char*, const char*> kEngineV1Kinds[] = {
    {"BackupRepository", "backuprepositories"},
    {"Backup", "backups"},
    {"BackupStorageLocation", "backupstoragelocations"},
    {"DeleteBackupRequest", "deletebackuprequests"},
    {"DownloadRequest", "downloadrequests"},
    {"PodVolumeBackup", "podvolumebackups"},
    {"PodVolumeRestore", "podvolumerestores"},
    {"Restore", "restores"},
    {"Schedule", "schedules"},
    {"ServerStatusRequest", "serverstatusrequests"},
    {"VolumeSnapshotLocation", "volumesnapshotlocations"},
};
constexpr std::pair<const char*, const char*> kEngineV2alpha1Kinds[] = {
    {"DataDownload", "datadownloads"},
    {"DataUpload", "datauploads"},
};

// The registry of the controller-framework clients, in this order: the engine's v1 and v2alpha1
// kinds, the built-in kinds, CustomResourceDefinition of apiextensions v1beta1 and v1, and the CSI
// volume-snapshot v1 kinds.
std::shared_ptr<Scheme> KubebuilderScheme() {
  auto scheme = std::make_shared<Scheme>();
  for (const auto& [kind, plural] : kEngineV1Kinds) scheme->Add({{kEngineGroup, "v1", kind}, plural, true});
  for (const auto& [kind, plural] : kEngineV2alpha1Kinds) scheme->Add({{kEngineGroup, "v2alpha1", kind}, plural, true});
  AddBuiltinKinds(*scheme);
  // The last field says whether the kind is namespaced. CustomResourceDefinition is cluster-wide,
  // as are the snapshot contents and classes below, while VolumeSnapshot itself lives in a
  // namespace.
  scheme->Add({{"apiextensions.k8s.io", "v1beta1", "CustomResourceDefinition"}, "customresourcedefinitions", false});
  AddApiextensionsKinds(*scheme);
  scheme->Add({{"snapshot.storage.k8s.io", "v1", "VolumeSnapshot"}, "volumesnapshots", true});
  scheme->Add({{"snapshot.storage.k8s.io", "v1", "VolumeSnapshotContent"}, "volumesnapshotcontents", false});
  scheme->Add({{"snapshot.storage.k8s.io", "v1", "VolumeSnapshotClass"}, "volumesnapshotclasses", false});
  return scheme;
}

// Holds the settings behind the Factory interface. BindFlags gives the command-line library
// references to these fields, so the factory must outlive the parsing of `app`.
class factory : public Factory {  // NOLINT(readability-identifier-naming)
 public:
  factory(std::string base_name, std::string ns) : base_name_(std::move(base_name)), namespace_(std::move(ns)) {}

  void BindFlags(CLI::App& app) override {
    // Registering a name twice makes the command-line library throw, so each flag is looked up
    // first. A flag that was already there stays bound to its earlier target and does not reach
    // this factory.
    auto has = [&app](const std::string& name) { return app.get_option_no_throw("--" + name) != nullptr; };
    if (!has("kubeconfig")) {
      app.add_option("--kubeconfig", kubeconfig_,
                     "Path to the kubeconfig file to use to talk to the Kubernetes apiserver. If unset, try the "
                     "environment variable KUBECONFIG, as well as in-cluster configuration");
    }
    if (!has("namespace")) {
      // The field already holds the namespace chosen by NewFactory, so the help text shows it as
      // the default and it stays in force when the flag is not given.
      app.add_option("-n,--namespace", namespace_, "The namespace in which Kessaro should operate")
          ->default_str(namespace_);
    }
    if (!has("kubecontext")) {
      app.add_option("--kubecontext", kubecontext_,
                     "The context to use to talk to the Kubernetes apiserver. If unset defaults to whatever your "
                     "current-context is (kubectl config current-context)");
    }
  }

  // Repeats the kubeconfig search on each call with the current field values, so nothing is cached
  // between clients.
  [[nodiscard]] Result<RestConfig> ClientConfig() const override {
    return Config(kubeconfig_, kubecontext_, base_name_, client_burst_, client_qps_);
  }

  [[nodiscard]] Result<engine::DiscoveryClient> DiscoveryClient() const override {
    auto rest = Rest();
    if (!rest) return Fail(rest.error());
    return engine::DiscoveryClient(std::move(*rest));
  }

  [[nodiscard]] Result<kube::DynamicClient> DynamicClient() const override {
    auto rest = Rest();
    if (!rest) return Fail(rest.error());
    return kube::DynamicClient(std::move(*rest));
  }

  [[nodiscard]] Result<kube::Client> KubeClient() const override {
    // A new registry is filled for each client and then shared with it as const.
    auto scheme = std::make_shared<Scheme>();
    AddBuiltinKinds(*scheme);
    return ClientOn(std::move(scheme));
  }

  [[nodiscard]] Result<kube::Client> KubebuilderClient() const override { return ClientOn(KubebuilderScheme()); }

  [[nodiscard]] Result<kube::Client> KubebuilderWatchClient() const override { return KubebuilderClient(); }

  [[nodiscard]] std::string Namespace() const override { return namespace_; }
  void SetBasename(const std::string& name) override { base_name_ = name; }
  void SetClientBurst(int burst) override { client_burst_ = burst; }
  void SetClientQPS(float qps) override { client_qps_ = qps; }

 private:
  // The common first step of the client getters. It fails either when the settings cannot be
  // resolved or when RestClient::New rejects them, and callers pass that error on.
  Result<std::shared_ptr<RestClient>> Rest() const {
    auto cfg = ClientConfig();
    if (!cfg) return Fail(cfg.error());
    return RestClient::New(std::move(*cfg));
  }

  Result<kube::Client> ClientOn(std::shared_ptr<const Scheme> scheme) const {
    auto rest = Rest();
    if (!rest) return Fail(rest.error());
    return kube::Client(std::move(*rest), std::move(scheme));
  }

  std::string kubeconfig_;
  std::string kubecontext_;
  std::string base_name_;
  std::string namespace_;
  // Zero keeps the value from the resolved configuration, because Config applies only positive
  // limits.
  float client_qps_ = 0;
  int client_burst_ = 0;
};

}  // namespace

Result<nlohmann::json> DiscoveryClient::ServerVersion() const {
  HttpRequest req;
  req.path = "/version";
  auto body = rest_->Do(req);
  if (!body) return Fail(body.error());
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into an error.
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Fail("unable to decode the server's version");
  return j;
}

Result<nlohmann::json> DiscoveryClient::ServerResourcesForGroupVersion(const std::string& group_version) const {
  HttpRequest req;
  // The core group has no group name and lives under another root: "v1" becomes "/api/v1", while
  // "apps/v1" becomes "/apis/apps/v1".
  req.path = group_version.find('/') == std::string::npos ? "/api/" + group_version : "/apis/" + group_version;
  auto body = rest_->Do(req);
  if (!body) return Fail(body.error());
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Fail("unable to decode the resource list of " + group_version);
  return j;
}

// Picks the starting namespace: the configuration file wins over KESSARO_NAMESPACE, and "kessaro"
// is used when both are absent or empty. With "a" in the environment and "b" in the file the
// result is "b". The -n flag, once bound and parsed, overrides all of these.
std::unique_ptr<Factory> NewFactory(const std::string& base_name, const KessaroConfig& config) {
  const char* env = std::getenv("KESSARO_NAMESPACE");
  std::string ns = env == nullptr ? "" : env;
  if (!config.Namespace().empty()) ns = config.Namespace();
  if (ns.empty()) ns = "kessaro";
  return std::make_unique<factory>(base_name, ns);
}

}  // namespace kl::kube::engine
