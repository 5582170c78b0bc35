// The server Deployment and the node-agent DaemonSets, built from a pod-template configuration
// that a list of options fills in.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "installer/options.h"

namespace kl::installer {

struct PodTemplateConfig {
  std::string image = DefaultKessaroImage();
  bool restoreOnly = false;
  StringMap annotations;
  StringMap labels;
  ResourceRequirements resources;
  bool withSecret = false;
  Duration defaultRepoMaintenanceFrequency{0};
  Duration garbageCollectionFrequency{0};
  Duration podVolumeOperationTimeout{0};
  std::vector<std::string> plugins;
  std::vector<std::string> features;
  bool defaultVolumesToFsBackup = false;
  std::string serviceAccountName;
  std::string uploaderType;
  bool defaultSnapshotMoveData = false;
  bool privilegedNodeAgent = false;
  bool disableInformerCache = false;
  bool scheduleSkipImmediately = false;
  installer::PodResources podResources;
  std::int64_t keepLatestMaintenanceJobs = 0;
  std::string backupRepoConfigMap;
  std::string repoMaintenanceJobConfigMap;
  std::string nodeAgentConfigMap;
  std::int64_t itemBlockWorkerCount = 0;
  bool forWindows = false;
};

using PodTemplateOption = std::function<void(PodTemplateConfig&)>;

PodTemplateOption WithImage(std::string image);
PodTemplateOption WithRestoreOnly(bool value);
PodTemplateOption WithAnnotations(StringMap annotations);
PodTemplateOption WithLabels(StringMap labels);
PodTemplateOption WithResources(ResourceRequirements resources);
PodTemplateOption WithSecret(bool value);
PodTemplateOption WithDefaultRepoMaintenanceFrequency(Duration value);
PodTemplateOption WithGarbageCollectionFrequency(Duration value);
PodTemplateOption WithPodVolumeOperationTimeout(Duration value);
PodTemplateOption WithPlugins(std::vector<std::string> plugins);
PodTemplateOption WithFeatures(std::vector<std::string> features);
PodTemplateOption WithDefaultVolumesToFsBackup(bool value);
PodTemplateOption WithServiceAccountName(std::string name);
PodTemplateOption WithUploaderType(std::string type);
PodTemplateOption WithDefaultSnapshotMoveData(bool value);
PodTemplateOption WithPrivilegedNodeAgent(bool value);
PodTemplateOption WithDisableInformerCache(bool value);
PodTemplateOption WithScheduleSkipImmediately(bool value);
PodTemplateOption WithPodResources(installer::PodResources resources);
PodTemplateOption WithKeepLatestMaintenanceJobs(std::int64_t value);
PodTemplateOption WithBackupRepoConfigMap(std::string name);
PodTemplateOption WithRepoMaintenanceJobConfigMap(std::string name);
PodTemplateOption WithNodeAgentConfigMap(std::string name);
PodTemplateOption WithItemBlockWorkerCount(std::int64_t value);
PodTemplateOption WithForWindows();

// The server Deployment "kessaro" of apps/v1, as its JSON form.
nlohmann::json Deployment(std::string_view ns, const std::vector<PodTemplateOption>& options);
// The node-agent DaemonSet of apps/v1 ("node-agent", or "node-agent-windows" for Windows).
nlohmann::json DaemonSet(std::string_view ns, const std::vector<PodTemplateOption>& options);

// "Always" for an untagged, "latest" or otherwise ambiguous image, "IfNotPresent" for any other tag.
std::string ImagePullPolicy(std::string_view image);
// The init container that copies a plugin into the shared "plugins" volume.
nlohmann::json ForPluginContainer(std::string_view image, std::string_view pull_policy);
// Container name derived from an image reference ("registry/team/plugin:v1" -> "team-plugin").
std::string GetName(std::string_view image);
// Pod labels: the common labels, the configured ones over them, then the fixed ones over both.
StringMap PodLabels(const StringMap& configured, const StringMap& fixed);
// The server's pod annotations: the metrics scrape settings, the configured ones over them.
StringMap PodAnnotations(const StringMap& configured);
// The one container port, "metrics" 8085.
nlohmann::json ContainerPorts();
// Resource requirements in their JSON form ({"limits":{...},"requests":{...}}, empty maps left out).
nlohmann::json ResourcesJson(const ResourceRequirements& resources);

}  // namespace kl::installer
