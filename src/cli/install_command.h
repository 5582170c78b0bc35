// The `install` command: reads the operator's configuration from the cluster, checks the request,
// stores the object-store credentials in a Secret and creates the KessaroService that the operator
// then reconciles.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/kessaroservice_types.h"
#include "base/result.h"
#include "cli/command.h"
#include "installer/map.h"
#include "kube/client.h"

namespace kl::cli::install {

// The intermediate record that Run turns into the object.
struct KessaroServiceOptions {
  std::string Namespace;
  std::string Version;
  std::string Image;
  std::string ProviderName;
  std::string Bucket;
  api::KessaroServiceUpgradeOption Upgrade;
  std::string BSLConfig;
  std::string VSLConfig;
  std::optional<std::string> SecretData;  // absent with --no-secret
  std::vector<std::string> Plugins;
  bool NoDefaultBackupLocation = false;
  bool UseVolumeSnapshots = false;
  bool NoSecret = false;
  bool EnableCBTinGuests = false;
  bool UsePrivateRegistry = false;
};

struct InstallOptions {
  std::string Version;
  std::string Image;
  std::string Namespace;
  std::string KessaroServiceNamespace;
  std::string BucketName;
  std::string ProviderName;
  std::string UpgradeOption = std::string(api::UpgradeOptionManual);
  std::string SecretFile;
  bool NoSecret = false;
  installer::Map BackupLocationConfig;
  installer::Map SnapshotLocationConfig;
  std::vector<std::string> Plugins;
  bool NoDefaultBackupLocation = false;
  bool UseVolumeSnapshots = true;
  bool EnableCBTinGuests = false;
  bool UsePrivateRegistry = false;
  bool DebugMode = false;
  std::optional<kube::Client> Client;

  void BindFlags(CLI::App& app);
  // Connects and fills the namespaces, plugins and image from the cluster.
  Result<> Complete();
  // Checks the request; `command` names the command in messages.
  Result<> Validate(const std::string& command);
  // Writes the Secret and the KessaroService and prints the confirmation to `out`.
  Result<> Run(std::ostream& out);
  [[nodiscard]] Result<KessaroServiceOptions> AsKessaroServiceOptions() const;
};

// The object Run creates from the intermediate record.
api::KessaroService NewKessaroService(const KessaroServiceOptions& o, const std::string& service_namespace);

Command NewCommand();

}  // namespace kl::cli::install
