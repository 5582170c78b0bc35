// KessaroService: the custom resource through which an administrator asks for the backup engine and
// its plugin, and through which the operator reports progress. Keys are all lower case. Fields the
// model does not know are kept and written back unchanged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/conditions.h"
#include "base/result.h"
#include "kube/scheme.h"

namespace kl::api {

using KessaroServiceInstallPhase = std::string;
inline constexpr std::string_view InstallPhaseNew = "";
inline constexpr std::string_view InstallPhaseInProgress = "InProgress";
inline constexpr std::string_view InstallPhaseCompleted = "Completed";
inline constexpr std::string_view InstallPhaseFailed = "Failed";
inline constexpr std::string_view InstallPhasePartiallyFailed = "PartiallyFailed";

using KessaroServiceUpgradeOption = std::string;
inline constexpr std::string_view UpgradeOptionManual = "Manual";

inline constexpr std::string_view KessaroServiceKind = "KessaroService";
inline constexpr std::string_view KessaroServiceListKind = "KessaroServiceList";
inline constexpr std::string_view KessaroServiceResource = "kessaroservices";

struct KessaroServiceSpec {
  std::optional<std::vector<std::string>> Plugins;  // always written; absent is null
  std::string Version;
  std::string Image;
  std::string ObjectStoreProvider;
  std::string Bucket;
  std::string Namespace;
  std::string BackupLocationConfig;
  std::string SnapshotLocationConfig;
  bool NoDefaultBackupLocation = false;
  bool UseVolumeSnapshots = false;
  bool NoSecret = false;
  bool GuestCBTEnabled = false;
  bool UsePrivateRegistry = false;
  KessaroServiceUpgradeOption UpgradeOption;
  nlohmann::json unknown = nlohmann::json::object();  // keys this model does not know

  [[nodiscard]] KessaroServiceSpec DeepCopy() const { return *this; }
  void DeepCopyInto(KessaroServiceSpec& out) const { out = *this; }
};

struct KessaroServiceStatus {
  std::string Version;
  KessaroServiceInstallPhase InstallPhase;
  std::string InstallMessage;
  bool Enabled = false;
  bool GuestCBTEnabled = false;
  // Standard conditions ("Ready" is ours; others are kept as read).
  std::vector<Condition> Conditions;
  nlohmann::json unknown = nlohmann::json::object();

  [[nodiscard]] KessaroServiceStatus DeepCopy() const { return *this; }
  void DeepCopyInto(KessaroServiceStatus& out) const { out = *this; }
};

struct KessaroService {
  std::string ApiVersion;
  std::string Kind;
  nlohmann::json Metadata = nlohmann::json::object();  // standard object metadata, kept whole
  KessaroServiceSpec Spec;
  KessaroServiceStatus Status;
  nlohmann::json unknown = nlohmann::json::object();

  // Metadata accessors.
  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] std::string ResourceVersion() const;
  [[nodiscard]] std::int64_t Generation() const;
  [[nodiscard]] std::vector<std::string> Finalizers() const;
  void SetName(std::string_view name);
  void SetNamespace(std::string_view ns);
  void SetFinalizers(const std::vector<std::string>& finalizers);
  // Sets apiVersion and kind to this kind's.
  void SetTypeMeta();

  // Value semantics make every copy deep: a copy shares nothing with its source.
  [[nodiscard]] KessaroService DeepCopy() const { return *this; }
  void DeepCopyInto(KessaroService& out) const { out = *this; }
  [[nodiscard]] nlohmann::json DeepCopyObject() const;
};

struct KessaroServiceList {
  std::string ApiVersion;
  std::string Kind;
  nlohmann::json Metadata = nlohmann::json::object();
  std::vector<KessaroService> Items;

  [[nodiscard]] KessaroServiceList DeepCopy() const { return *this; }
  [[nodiscard]] nlohmann::json DeepCopyObject() const;
};

nlohmann::json ToJson(const KessaroServiceSpec& spec);
nlohmann::json ToJson(const KessaroServiceStatus& status);
nlohmann::json ToJson(const KessaroService& obj);
nlohmann::json ToJson(const KessaroServiceList& list);

Result<KessaroService> KessaroServiceFromJson(const nlohmann::json& j);
Result<KessaroServiceList> KessaroServiceListFromJson(const nlohmann::json& j);

// The group-version this kind lives in.
std::string KessaroServiceApiVersion();

// Registers KessaroService (namespaced, plural "kessaroservices") under OperatorApiGroup/v1alpha1.
void AddToScheme(kube::Scheme& scheme);

}  // namespace kl::api
