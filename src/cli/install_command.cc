/*
 * Gathers the settings of a new Kessaro instance from flags and from the cluster, checks them,
 * then writes a credential Secret and a KessaroService for the operator to act on. One
 * InstallOptions object carries the state through: the parser fills the flag members, Complete
 * adds the client, namespaces and images, Validate settles the image and version in place, and Run
 * writes. The steps depend on that order. AsKessaroServiceOptions and NewKessaroService turn the
 * checked members into the object without touching the cluster.
 */
#include "cli/install_command.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "api/manager_scheme.h"
#include "api/names.h"
#include "base/check_error.h"
#include "base/gofmt.h"
#include "cli/connect.h"
#include "cli/flags.h"
#include "installer/options.h"
#include "kube/base64.h"
#include "kube/object.h"
#include "kube/object_functions.h"
#include "lookup/image_rules.h"
#include "lookup/service_lookup.h"

namespace kl::cli::install {
namespace {

std::string S(std::string_view v) { return std::string(v); }

const kube::GroupVersionKind kNamespaceGvk{"", "v1", "Namespace"};

// The most a Secret can hold (1 MiB): a longer credential file is refused before anything is
// written, and reading stops there.
constexpr std::size_t kMaxSecretFileBytes = 1 << 20;

}  // namespace

// The parser keeps references to these members, so the object must stay at the same address until
// parsing is done; NewCommand holds it behind a shared pointer.
void InstallOptions::BindFlags(CLI::App& app) {
  app.add_option("--version", Version, "version for kessaro to be installed. Optional.");
  app.add_option("--provider", ProviderName, "provider name for backup and volume storage");
  app.add_option("--bucket", BucketName, "name of the object storage bucket where backups should be stored");
  app.add_option("--upgrade-option", UpgradeOption, "upgrade option: manual or automatic. Optional.")
      ->capture_default_str();
  app.add_option("--secret-file", SecretFile,
                 "file containing credentials for backup and volume provider. If not specified, --no-secret must be "
                 "used for confirmation. Optional.");
  AddBoolFlag(app, "no-secret", NoSecret,
              "flag indicating if a secret should be created. Must be used as confirmation if --secret-file is not "
              "provided. Optional.");
  AddBoolFlag(app, "no-default-backup-location", NoDefaultBackupLocation,
              "flag indicating if a default backup location should be created. Must be used as confirmation if "
              "--bucket or --provider are not provided. Optional.");
  AddMapFlag(app, "backup-location-config", BackupLocationConfig,
             "configuration to use for the backup storage location. Format is key1=value1,key2=value2");
  AddMapFlag(app, "snapshot-location-config", SnapshotLocationConfig,
             "configuration to use for the volume snapshot location. Format is key1=value1,key2=value2");
  AddBoolFlag(app, "use-volume-snapshots", UseVolumeSnapshots,
              "whether or not to create snapshot location automatically. Optional");
  AddBoolFlag(app, "use-private-registry", UsePrivateRegistry,
              "whether or not to pull instance images from a private registry. Optional");
  AddBoolFlag(app, "enable-cbt-in-guests", EnableCBTinGuests,
              "whether or not to enable the ChangeBlockTracking option in guest clusters. Optional.");
  // The empty group hides the flag from help and from shell completion; it is still parsed.
  AddBoolFlag(app, "debug-mode", DebugMode, "Whether or not to install kessaro in the debug mode. Optional.")
      ->group("");
}

// Later lookups use the results of earlier ones: the client finds Namespace, and Namespace leads
// to the namespace of the KessaroService and to the images. The first failure returns, leaving the
// members set so far.
Result<> InstallOptions::Complete() {
  auto client = NewCommandClient(api::InstallCommandScheme());
  if (!client) return Fail(client.error().Wrap("Failed to new operatorClient"));
  Client = std::move(*client);

  auto ns = lookup::GetKessaroCorvelServiceNamespace(*Client);
  if (!ns) return Fail(ns.error());
  Namespace = kube::ConstObject(*ns).Name();

  auto service_ns = lookup::GetKessaroServiceNamespace(*Client, Namespace);
  if (!service_ns) return Fail(service_ns.error());
  // An empty name would put the object in no namespace at all; refuse it before anything is written.
  if (service_ns->empty()) {
    return Fail("The KessaroService configuration namespace is empty: " + gofmt::Quote(api::ConfigNamespaceKey) +
                " in ConfigMap " + Namespace + "/" + S(api::PluginConfigMapName) +
                " must name the namespace of the KessaroService");
  }
  KessaroServiceNamespace = *service_ns;

  // No flag in BindFlags sets the plugin images or the main image; both are read from the cluster.
  auto plugins = lookup::GetKessaroPluginImages(*Client, Namespace);
  if (!plugins) return Fail(plugins.error());
  Plugins = *plugins;

  auto image = lookup::GetKessaroImage(*Client, Namespace);
  if (!image) return Fail(image.error());
  Image = *image;
  return {};
}

// Checks the flags first, then the versions, then the cluster, so a wrong flag combination is
// reported before the namespace is fetched. It also overwrites Image and Version with the settled
// values, so Run must come after it.
Result<> InstallOptions::Validate(const std::string& command) {
  if (!BucketName.empty() && BucketName[0] == '-') {
    return Fail("Bucket names cannot begin with a dash. Bucket name was: " + BucketName);
  }
  if (NoDefaultBackupLocation) {
    if (!BucketName.empty()) return Fail("Cannot use both --bucket and --no-default-backup-location at the same time");
    if (!BackupLocationConfig.Data().empty()) {
      return Fail("Cannot use both --backup-location-config and --no-default-backup-location at the same time");
    }
  } else {
    if (ProviderName.empty()) return Fail("--provider is required");
    if (BucketName.empty()) return Fail("--bucket is required");
  }
  if (UseVolumeSnapshots) {
    if (ProviderName.empty()) return Fail("--provider is required when --use-volume-snapshots is set to true");
  } else if (!SnapshotLocationConfig.Data().empty()) {
    return Fail("--snapshot-location-config must be empty when --use-volume-snapshots=false");
  }
  // Plugins are needed as soon as backups or snapshots have a place to go. With
  // --no-default-backup-location and no snapshots the provider has no purpose, so it must be
  // empty; with snapshots on, the check above requires it.
  if (!NoDefaultBackupLocation || UseVolumeSnapshots) {
    if (Plugins.empty()) return Fail("--plugins flag is required");
  } else if (!ProviderName.empty()) {
    return Fail("--provider must be empty when using --no-default-backup-location and --use-volume-snapshots=false");
  }
  if (SecretFile.empty() && !NoSecret) return Fail("One of --secret-file or --no-secret is required");
  if (!SecretFile.empty() && NoSecret) return Fail("Cannot use both --secret-file and --no-secret");

  auto versions = lookup::getVersionsFromImages(Plugins);
  auto plugin = versions.find(S(api::PluginContainerName));
  if (plugin == versions.end()) return Fail("Lumora plugin is required to be specified via --plugins flag");

  auto settled = lookup::CheckImageAndVersion(Image, Version);
  if (!settled) return Fail(settled.error());
  Image = settled->image;
  Version = settled->version;

  // DebugMode goes into this check and no further; it is not copied into the KessaroService.
  KL_TRY(lookup::IsMinimumVersionSatisfied(plugin->second, api::MinimumPluginVersion, DebugMode));

  std::string unavailable = "The " + command + " operation failed since the expected namespace, " + Namespace +
                            ", is not available. Please double check and create the expected namespace via "
                            "Lumora/Jentra before running the command";
  auto ns = Client->Get(kNamespaceGvk, "", Namespace);
  if (!ns) return Fail(ns.error().Wrap(unavailable));
  // A status or phase of another type (null included) is no phase at all.
  const auto status = ns->is_object() ? ns->find("status") : ns->end();
  // The iterator is compared with end before it is dereferenced, and the type is tested before the
  // search for a phase, so a namespace without a status passes.
  if (status != ns->end() && status->is_object()) {
    const auto phase = status->find("phase");
    // Kubernetes still returns a namespace that is being deleted but rejects new objects in it, so
    // this state counts as unavailable.
    if (phase != status->end() && phase->is_string() && *phase == "Terminating") return Fail(unavailable);
  }

  // Success is the bad outcome here: a service found means there is already an instance. Not found
  // lets the install go on, and any other error stops it because it leaves the question open.
  auto existing = lookup::GetDefaultKessaroServiceForOperation(*Client, KessaroServiceNamespace, "install");
  if (existing) return Fail("The " + command + " operation failed due to there is existing Kessaro instance");
  if (!IsNotFound(existing.error())) {
    return Fail(existing.error().Wrap("The " + command + " operation failed due to unexpected error"));
  }
  return {};
}

Result<KessaroServiceOptions> InstallOptions::AsKessaroServiceOptions() const {
  KessaroServiceOptions o;
  // Reading happens before Run writes anything, so an unreadable or oversized file changes nothing
  // in the cluster. SecretData stays unset when no secret is wanted.
  if (!SecretFile.empty() && !NoSecret) {
    auto data = installer::ReadFileAbsolute(SecretFile, kMaxSecretFileBytes);
    if (!data) return Fail(data.error());
    o.SecretData = std::move(*data);
  }
  o.BSLConfig = BackupLocationConfig.String();
  o.VSLConfig = SnapshotLocationConfig.String();
  o.Namespace = Namespace;
  o.Version = Version;
  o.Image = Image;
  o.ProviderName = ProviderName;
  o.Bucket = BucketName;
  o.Upgrade = UpgradeOption;
  o.Plugins = Plugins;
  o.NoDefaultBackupLocation = NoDefaultBackupLocation;
  o.UseVolumeSnapshots = UseVolumeSnapshots;
  o.NoSecret = NoSecret;
  o.EnableCBTinGuests = EnableCBTinGuests;
  o.UsePrivateRegistry = UsePrivateRegistry;
  return o;
}

api::KessaroService NewKessaroService(const KessaroServiceOptions& o, const std::string& service_namespace) {
  api::KessaroService svc;
  svc.SetTypeMeta();
  svc.SetName(api::DefaultServiceName);
  svc.SetNamespace(service_namespace);
  // With a finalizer set, Kubernetes keeps a deleted object until the finalizer is removed, which
  // leaves time for cleanup.
  svc.SetFinalizers({S(api::ServiceFinalizer)});
  auto& spec = svc.Spec;
  spec.Plugins = o.Plugins;
  spec.Version = o.Version;
  spec.Image = o.Image;
  spec.ObjectStoreProvider = o.ProviderName;
  spec.Bucket = o.Bucket;
  spec.Namespace = o.Namespace;
  spec.BackupLocationConfig = o.BSLConfig;
  spec.SnapshotLocationConfig = o.VSLConfig;
  spec.NoDefaultBackupLocation = o.NoDefaultBackupLocation;
  spec.UseVolumeSnapshots = o.UseVolumeSnapshots;
  spec.NoSecret = o.NoSecret;
  spec.GuestCBTEnabled = o.EnableCBTinGuests;
  spec.UsePrivateRegistry = o.UsePrivateRegistry;
  spec.UpgradeOption = o.Upgrade;
  return svc;
}

Result<> InstallOptions::Run(std::ostream& out) {
  auto options = AsKessaroServiceOptions();
  if (!options) return Fail(options.error());

  // The Secret goes first, so it exists when the operator sees the KessaroService. If the later
  // Create fails the Secret remains, and a second run updates it instead of failing on it.
  if (!NoSecret) {
    nlohmann::json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"type", "Opaque"}};
    kube::Object so(secret);
    so.SetName(api::ObjectStoreSecretName);
    so.SetNamespace(Namespace);
    so.SetLabel(api::ComponentLabelKey, api::ComponentLabelValue);
    std::string encoded = kube::Base64Encode(options->SecretData.value_or(""));
    auto written = kube::CreateOrUpdate(*Client, secret, [&encoded](nlohmann::json& obj) -> Result<void> {
      // Secret data must be base64 in JSON, so a file holding abc is stored as YWJj. The whole
      // data field is replaced, which drops other keys it may have had.
      obj["data"] = nlohmann::json{{S(api::ObjectStoreSecretKey), encoded}};
      return {};
    });
    if (!written) return Fail(written.error().Wrap("Failed to create secret, error message"));
  }

  nlohmann::json obj = api::ToJson(NewKessaroService(*options, KessaroServiceNamespace));
  // A plain create, so a KessaroService that appeared after Validate makes this fail instead of
  // being overwritten.
  auto created = Client->Create(obj);
  if (!created) return Fail(created.error().Wrap("Failed to create KessaroService CR, error message "));

  out << "Send the request to the operator about installing Kessaro in namespace " << KessaroServiceNamespace << "\n";
  return {};
}

Command NewCommand() {
  auto app = NewSubcommandApp("install", "Install Kessaro Instance", /*hidden=*/false);
  auto options = std::make_shared<InstallOptions>();
  options->BindFlags(*app);
  return {app, [options] {
            CheckError(options->Complete());
            CheckError(options->Validate("install"));
            CheckError(options->Run(std::cout));
          }};
}

}  // namespace kl::cli::install
