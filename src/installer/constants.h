// Names and defaults shared by the backup engine installer.
#pragma once

#include <chrono>
#include <string_view>

namespace kl::installer {

// API group of the backup engine's own resources.
inline constexpr std::string_view kBackupEngineApiGroup = "engine.kessaro.lumora";

// The one label every generated object carries.
inline constexpr std::string_view kComponentLabelKey = "component";
inline constexpr std::string_view kComponentLabelValue = "kessaro";

// Name of the server Deployment, its container, its "deploy" label value and the generated
// service account.
inline constexpr std::string_view kServerName = "kessaro";

inline constexpr std::string_view kDefaultKessaroNamespace = "kessaro";
inline constexpr std::string_view kDefaultKessaroPodCPURequest = "500m";
inline constexpr std::string_view kDefaultKessaroPodMemRequest = "128Mi";
inline constexpr std::string_view kDefaultKessaroPodCPULimit = "1000m";
inline constexpr std::string_view kDefaultKessaroPodMemLimit = "512Mi";
inline constexpr std::string_view kDefaultNodeAgentPodCPURequest = "0";
inline constexpr std::string_view kDefaultNodeAgentPodMemRequest = "0";
inline constexpr std::string_view kDefaultNodeAgentPodCPULimit = "0";
inline constexpr std::string_view kDefaultNodeAgentPodMemLimit = "0";
inline constexpr std::string_view kDefaultUploaderType = "kopia";

// Names inside the generated set.
inline constexpr std::string_view kCredentialsSecretName = "cloud-credentials";
inline constexpr std::string_view kCredentialsSecretKey = "cloud";
inline constexpr std::string_view kDefaultLocationName = "default";
inline constexpr std::string_view kNodeAgentName = "node-agent";
inline constexpr std::string_view kNodeAgentWindowsName = "node-agent-windows";

// How Install waits for the custom resource definitions to be established.
inline constexpr std::chrono::milliseconds kCrdReadyPollInterval{1000};
inline constexpr std::chrono::milliseconds kCrdReadyTimeout{60000};

}  // namespace kl::installer
