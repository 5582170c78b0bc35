// Models of the platform's kinds that the operator reads or writes. Each model keeps the whole
// object it was decoded from (`raw`) and overlays only the fields it knows when encoded, so no
// field of the platform's objects is ever lost by a read-modify-write.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kube/scheme.h"

namespace kl::api {

inline constexpr std::string_view CapabilitiesKind = "Capabilities";
inline constexpr std::string_view CorvelCapabilitiesKind = "CorvelCapabilities";
inline constexpr std::string_view VirtualMachineKind = "VirtualMachine";
inline constexpr std::string_view ClusterKind = "Cluster";
inline constexpr std::string_view LumoraClusterKind = "LumoraCluster";
inline constexpr std::string_view ProviderServiceAccountKind = "ProviderServiceAccount";

// The capability report. Only status.corvel[name].activated is read.
struct Capabilities {
  nlohmann::json raw = nlohmann::json::object();
  std::map<std::string, bool> CorvelActivated;  // status.corvel[name].activated

  static Result<Capabilities> FromJson(const nlohmann::json& j);
  // A missing entry counts as not activated.
  [[nodiscard]] bool IsActivated(std::string_view capability) const;
};

struct VirtualMachineAdvancedOptions {
  std::optional<nlohmann::json> DefaultVolumeProvisioningOptions;  // carried, never touched
  std::optional<bool> ChangeBlockTracking;
};

struct VirtualMachine {
  nlohmann::json raw = nlohmann::json::object();
  std::optional<VirtualMachineAdvancedOptions> AdvancedOptions;  // spec.advancedOptions

  static Result<VirtualMachine> FromJson(const nlohmann::json& j);
  // Whether `j` decodes as FromJson would take it, without keeping a copy (FromJson's error if not).
  static Result<void> Check(const nlohmann::json& j);
  [[nodiscard]] nlohmann::json ToJson() const;
  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] bool IsBeingDeleted() const;
  // Absent and false both mean off.
  [[nodiscard]] bool ChangeBlockTrackingEnabled() const;
  // Writes only changeBlockTracking, creating advancedOptions when absent.
  void SetChangeBlockTracking(bool enabled);
};

struct ObjectReference {
  std::string Name;
  std::string Namespace;
};

// A Cluster API cluster.
struct Cluster {
  nlohmann::json raw = nlohmann::json::object();
  std::optional<ObjectReference> InfrastructureRef;  // spec.infrastructureRef (name and namespace only)

  static Result<Cluster> FromJson(const nlohmann::json& j);
  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] std::optional<std::string> Label(std::string_view key) const;
  [[nodiscard]] bool IsBeingDeleted() const;
  // The LumoraCluster behind this cluster: none when the reference is absent or incomplete.
  [[nodiscard]] std::optional<ObjectReference> LumoraClusterRef() const;
};

struct LumoraCluster {
  nlohmann::json raw = nlohmann::json::object();
  static Result<LumoraCluster> FromJson(const nlohmann::json& j);
  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string Namespace() const;
};

struct ProviderServiceAccountSpec {
  ObjectReference Ref;                       // "ref": only name and namespace are written
  nlohmann::json Rules = nlohmann::json::array();  // RBAC policy rules
  std::string TargetNamespace;
  std::string TargetSecretName;
};

struct ProviderServiceAccount {
  nlohmann::json raw = nlohmann::json::object();
  ProviderServiceAccountSpec Spec;

  static Result<ProviderServiceAccount> FromJson(const nlohmann::json& j);
  // All four spec keys are always written.
  [[nodiscard]] nlohmann::json ToJson() const;
};

// Registers the platform's kinds: Capabilities and CorvelCapabilities (cluster-scoped),
// VirtualMachine, Cluster, LumoraCluster and ProviderServiceAccount (namespaced).
void AddPlatformKinds(kube::Scheme& scheme);

// Reads a metadata field of any object.
std::string MetaString(const nlohmann::json& obj, const char* key);
// True when metadata.deletionTimestamp is set and not the zero time.
bool IsBeingDeleted(const nlohmann::json& obj);

}  // namespace kl::api
