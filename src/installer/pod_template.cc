/*
 * Generates the JSON of the workloads the engine runs as: a Deployment for the server and a
 * DaemonSet for the node agent, the latter for Linux or Windows nodes. Callers pass a list of
 * options, functions that each write to a PodTemplateConfig; Configure runs them in order and the
 * builder then reads the finished config. Helpers work out labels, arguments, pull policy and
 * resources, and the builder assembles them into a pod spec, to which credentials are added once
 * its container is in place. No state is kept between calls.
 */
#include "installer/pod_template.h"

#include <algorithm>

#include "base/gofmt.h"
#include "installer/constants.h"
#include "installer/object_meta.h"

namespace kl::installer {
namespace {

using nlohmann::json;

constexpr std::string_view kServerBinary = "/kessaro";
// Used for both the container port and the scrape annotation, so the two cannot drift apart.
constexpr int kMetricsPort = 8085;
constexpr std::string_view kCredentialsMountPath = "/credentials";
// Must lie under kCredentialsMountPath. Kubernetes mounts each key of a secret as a file, so the
// secret needs a key named "cloud".
constexpr std::string_view kCredentialsFile = "/credentials/cloud";
constexpr std::string_view kCredentialVariables[] = {
    "GOOGLE_APPLICATION_CREDENTIALS",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AZURE_CREDENTIALS_FILE",
    "ALIBABA_CLOUD_CREDENTIALS_FILE",
};

// Options run in list order, so of two that set the same field the later wins, and a field no
// option touches keeps the default of PodTemplateConfig.
PodTemplateConfig Configure(const std::vector<PodTemplateOption>& options) {
  PodTemplateConfig config;
  for (const auto& option : options) option(config);
  return config;
}

// nlohmann turns a braced list into an object when each item is a pair that starts with a string,
// and into an array otherwise. The helpers here rely on that rule.
json EnvValue(std::string_view name, std::string_view value) { return {{"name", name}, {"value", value}}; }

json EnvField(std::string_view name, std::string_view path) {
  return {{"name", name}, {"valueFrom", {{"fieldRef", {{"fieldPath", path}}}}}};
}

json Mount(std::string_view name, std::string_view path) { return {{"name", name}, {"mountPath", path}}; }

// json::object() is spelled out because a default-built json would be null, not {}.
json EmptyDirVolume(std::string_view name) { return {{"name", name}, {"emptyDir", json::object()}}; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Appends the credentials volume, its mount on the first container and the variables that
// point the cloud SDKs at it.
void AddCredentials(json& pod_spec) {
  // Volume and mount are tied together by name, so both use the secret's name.
  pod_spec["volumes"].push_back(
      {{"name", kCredentialsSecretName}, {"secret", {{"secretName", kCredentialsSecretName}}}});
  // The main container must already be at index 0. Init containers get neither the mount nor the
  // variables.
  json& container = pod_spec["containers"][0];
  container["volumeMounts"].push_back(Mount(kCredentialsSecretName, kCredentialsMountPath));
  // All the variables name the same file; each cloud SDK looks at the one it knows.
  for (std::string_view var : kCredentialVariables) container["env"].push_back(EnvValue(var, kCredentialsFile));
}

// A flag is added only for a value that is switched on, non-empty or above zero; otherwise it is
// left out and the server's own default applies. The order is fixed, so equal configs give equal
// argument lists.
std::vector<std::string> ServerArgs(const PodTemplateConfig& c) {
  std::vector<std::string> args{"server"};
  // The test is on the list, not its items: {"a", "b"} gives "--features=a,b", and a list holding
  // one empty item still gives "--features=".
  if (!c.features.empty()) args.push_back("--features=" + Join(c.features, ","));
  if (c.defaultVolumesToFsBackup) args.emplace_back("--default-volumes-to-fs-backup=true");
  if (c.defaultSnapshotMoveData) args.emplace_back("--default-snapshot-move-data=true");
  if (c.disableInformerCache) args.emplace_back("--disable-informer-cache=true");
  if (c.scheduleSkipImmediately) args.emplace_back("--schedule-skip-immediately=true");
  if (!c.uploaderType.empty()) args.push_back("--uploader-type=" + c.uploaderType);
  if (c.restoreOnly) args.emplace_back("--restore-only");
  // Zero stands for "not set" here, and a negative duration is dropped in the same way.
  if (c.defaultRepoMaintenanceFrequency.count() > 0) {
    args.push_back("--default-repo-maintain-frequency=" + gofmt::Duration(c.defaultRepoMaintenanceFrequency));
  }
  if (c.garbageCollectionFrequency.count() > 0) {
    args.push_back("--garbage-collection-frequency=" + gofmt::Duration(c.garbageCollectionFrequency));
  }
  if (c.podVolumeOperationTimeout.count() > 0) {
    args.push_back("--fs-backup-timeout=" + gofmt::Duration(c.podVolumeOperationTimeout));
  }
  if (c.keepLatestMaintenanceJobs > 0) {
    args.push_back("--keep-latest-maintenance-jobs=" + std::to_string(c.keepLatestMaintenanceJobs));
  }
  // The maintenance job quantities are passed on as the text given; unlike the pods' own requests
  // and limits, AsKessaroOptions does not parse them.
  if (!c.podResources.CPULimit.empty()) args.push_back("--maintenance-job-cpu-limit=" + c.podResources.CPULimit);
  if (!c.podResources.CPURequest.empty()) {
    args.push_back("--maintenance-job-cpu-request=" + c.podResources.CPURequest);
  }
  if (!c.podResources.MemoryLimit.empty()) {
    args.push_back("--maintenance-job-mem-limit=" + c.podResources.MemoryLimit);
  }
  if (!c.podResources.MemoryRequest.empty()) {
    args.push_back("--maintenance-job-mem-request=" + c.podResources.MemoryRequest);
  }
  if (!c.backupRepoConfigMap.empty()) args.push_back("--backup-repository-configmap=" + c.backupRepoConfigMap);
  if (!c.repoMaintenanceJobConfigMap.empty()) {
    args.push_back("--repo-maintenance-job-configmap=" + c.repoMaintenanceJobConfigMap);
  }
  if (c.itemBlockWorkerCount > 0) args.push_back("--item-block-worker-count=" + std::to_string(c.itemBlockWorkerCount));
  return args;
}

}  // namespace

// Defines one setter per config field: WithImage("x") returns a function that keeps its own "x"
// and assigns it to c.image when Configure runs. The assignment copies, so one option can be
// applied to several configs. A Type containing a comma, such as a two-parameter template, would
// split into two macro arguments; give it an alias first, like StringMap.
#define KL_FIELD_OPTION(Name, Type, field)                                        \
  PodTemplateOption Name(Type value) {                                            \
    return [value = std::move(value)](PodTemplateConfig& c) { c.field = value; }; \
  }

KL_FIELD_OPTION(WithImage, std::string, image)
KL_FIELD_OPTION(WithRestoreOnly, bool, restoreOnly)
KL_FIELD_OPTION(WithAnnotations, StringMap, annotations)
KL_FIELD_OPTION(WithLabels, StringMap, labels)
KL_FIELD_OPTION(WithResources, ResourceRequirements, resources)
KL_FIELD_OPTION(WithSecret, bool, withSecret)
KL_FIELD_OPTION(WithDefaultRepoMaintenanceFrequency, Duration, defaultRepoMaintenanceFrequency)
KL_FIELD_OPTION(WithGarbageCollectionFrequency, Duration, garbageCollectionFrequency)
KL_FIELD_OPTION(WithPodVolumeOperationTimeout, Duration, podVolumeOperationTimeout)
KL_FIELD_OPTION(WithPlugins, std::vector<std::string>, plugins)
KL_FIELD_OPTION(WithFeatures, std::vector<std::string>, features)
KL_FIELD_OPTION(WithDefaultVolumesToFsBackup, bool, defaultVolumesToFsBackup)
KL_FIELD_OPTION(WithServiceAccountName, std::string, serviceAccountName)
KL_FIELD_OPTION(WithUploaderType, std::string, uploaderType)
KL_FIELD_OPTION(WithDefaultSnapshotMoveData, bool, defaultSnapshotMoveData)
KL_FIELD_OPTION(WithPrivilegedNodeAgent, bool, privilegedNodeAgent)
KL_FIELD_OPTION(WithDisableInformerCache, bool, disableInformerCache)
KL_FIELD_OPTION(WithScheduleSkipImmediately, bool, scheduleSkipImmediately)
KL_FIELD_OPTION(WithPodResources, installer::PodResources, podResources)
KL_FIELD_OPTION(WithKeepLatestMaintenanceJobs, std::int64_t, keepLatestMaintenanceJobs)
KL_FIELD_OPTION(WithBackupRepoConfigMap, std::string, backupRepoConfigMap)
KL_FIELD_OPTION(WithRepoMaintenanceJobConfigMap, std::string, repoMaintenanceJobConfigMap)
KL_FIELD_OPTION(WithNodeAgentConfigMap, std::string, nodeAgentConfigMap)
KL_FIELD_OPTION(WithItemBlockWorkerCount, std::int64_t, itemBlockWorkerCount)
#undef KL_FIELD_OPTION

StringMap PodLabels(const StringMap& configured, const StringMap& fixed) {
  // Later writes win, so fixed labels beat configured ones, which beat the common ones. The fixed
  // ones must come last because the selectors match on them: a configured "deploy" label would
  // otherwise give a pod template its own selector misses, which Kubernetes rejects.
  StringMap labels = Labels();
  for (const auto& [k, v] : configured) labels[k] = v;
  for (const auto& [k, v] : fixed) labels[k] = v;
  return labels;
}

// Configured entries are written last and may override the defaults, for example
// "prometheus.io/scrape" set to "false". The DaemonSet does not use these defaults.
StringMap PodAnnotations(const StringMap& configured) {
  StringMap annotations{{"prometheus.io/scrape", "true"},
                        {"prometheus.io/port", std::to_string(kMetricsPort)},
                        {"prometheus.io/path", "/metrics"}};
  for (const auto& [k, v] : configured) annotations[k] = v;
  return annotations;
}

// json::array keeps this a list even with a single item, instead of leaving the choice to
// nlohmann's handling of braces.
json ContainerPorts() { return json::array({{{"name", "metrics"}, {"containerPort", kMetricsPort}}}); }

// Written by hand because it takes no value. The DaemonSet reads the flag; the Deployment is fixed
// to Linux.
PodTemplateOption WithForWindows() {
  return [](PodTemplateConfig& c) { c.forWindows = true; };
}

std::string ImagePullPolicy(std::string_view image) {
  const auto colons = std::count(image.begin(), image.end(), ':');
  // Without a colon there is no tag, so the image means "latest". With several, as in
  // "reg:5000/app:v1", the tag is not worked out and the image is pulled each time.
  if (colons != 1) return "Always";
  // A ":" before the last "/" is a registry port, not a tag: the image is untagged.
  const size_t colon = image.find(':');
  if (const size_t slash = image.rfind('/'); slash != std::string_view::npos && colon < slash) return "Always";
  // "app:v1" gives IfNotPresent and "app:latest" gives Always. A digest such as "app@sha256:ab"
  // has one colon as well and gives IfNotPresent.
  return image.substr(colon + 1) == "latest" ? "Always" : "IfNotPresent";
}

// Derives a container name from an image reference by cutting the registry and the tag or digest:
// "reg.io/team/plugin:v1" becomes "team-plugin".
std::string GetName(std::string_view image) {
  const size_t slash = image.find('/');
  size_t start = 0;
  if (slash != std::string_view::npos) {
    const auto slashes = std::count(image.begin() + static_cast<std::ptrdiff_t>(slash), image.end(), '/');
    // The part before the first slash counts as a registry only if another slash follows:
    // "reg.io/team/plugin" starts at "team", while "team/plugin" is kept whole. A leading slash is
    // skipped.
    if (slashes > 1 || slash == 0) start = slash + 1;
  }
  // A separator before the name's start ("registry:5000/team/plugin") is part of the registry,
  // not a tag or digest: the name then runs to the end.
  size_t end = image.size();
  // "@" is tried before ":" because a digest holds a colon itself; cutting "team/plugin@sha256:ab"
  // at the colon would leave "@sha256" in the name.
  const size_t at = image.rfind('@');
  if (at != std::string_view::npos && at > 0 && at >= start) {
    end = at;
  } else if (const size_t colon = image.rfind(':'); colon != std::string_view::npos && colon > 0 && colon >= start) {
    end = colon;
  }
  std::string name(image.substr(start, end - start));
  // Kubernetes container names may hold only lower-case letters, digits and "-", so these
  // separators are replaced.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == '_' || c == '.'; }, '-');
  return name;
}

// Mounts the same "plugins" volume the server sees at /plugins, so whatever an init container
// leaves in /target is there when the server starts.
json ForPluginContainer(std::string_view image, std::string_view pull_policy) {
  return {{"name", GetName(image)},
          {"image", image},
          {"imagePullPolicy", pull_policy},
          {"resources", json::object()},
          {"volumeMounts", json::array({Mount("plugins", "/target")})}};
}

// Empty maps are left out, so a pod with nothing bounded gets plain {}.
json ResourcesJson(const ResourceRequirements& resources) {
  json out = json::object();
  auto list = [](const std::map<std::string, Quantity>& m) {
    json o = json::object();
    for (const auto& [name, q] : m) o[name] = q.String();
    return o;
  };
  if (!resources.limits.empty()) out["limits"] = list(resources.limits);
  if (!resources.requests.empty()) out["requests"] = list(resources.requests);
  return out;
}

json Deployment(std::string_view ns, const std::vector<PodTemplateOption>& options) {
  const PodTemplateConfig c = Configure(options);
  const std::string pull_policy = ImagePullPolicy(c.image);

  StringMap pod_labels = PodLabels(c.labels, {{"deploy", std::string(kServerName)}});
  StringMap pod_annotations = PodAnnotations(c.annotations);

  json template_meta = {
      {"labels", ToJson(pod_labels)}, {"annotations", ToJson(pod_annotations)}, {"creationTimestamp", nullptr}};
  json container = {
      {"name", kServerName},
      {"image", c.image},
      {"imagePullPolicy", pull_policy},
      {"command", json::array({kServerBinary})},
      {"args", ServerArgs(c)},
      {"ports", ContainerPorts()},
      {"volumeMounts", json::array({Mount("plugins", "/plugins"), Mount("scratch", "/scratch")})},
      {"env",
       json::array({EnvValue("KESSARO_SCRATCH_DIR", "/scratch"), EnvField("KESSARO_NAMESPACE", "metadata.namespace"),
                    EnvValue("LD_LIBRARY_PATH", "/plugins")})},
      {"resources", ResourcesJson(c.resources)},
  };
  json pod_spec = {
      {"restartPolicy", "Always"},
      {"nodeSelector", {{"kubernetes.io/os", "linux"}}},
      {"os", {{"name", "linux"}}},
      {"volumes", json::array({EmptyDirVolume("plugins"), EmptyDirVolume("scratch")})},
      {"containers", json::array({std::move(container)})},
  };
  // Without a name the key is left out, and Kubernetes uses the namespace's default service
  // account.
  if (!c.serviceAccountName.empty()) pod_spec["serviceAccountName"] = c.serviceAccountName;
  if (c.withSecret) AddCredentials(pod_spec);
  if (!c.plugins.empty()) {
    json init = json::array();
    // Plugins take the policy worked out from the server's image, not their own: with the server
    // at "latest", a plugin tagged "v1" gets Always too. Kubernetes runs init containers one by
    // one in this order.
    for (const auto& plugin : c.plugins) init.push_back(ForPluginContainer(plugin, pull_policy));
    pod_spec["initContainers"] = std::move(init);
  }
  // The "deploy" value in the selector must stay equal to the one passed to PodLabels above. No
  // replica count is given, so Kubernetes runs one pod.
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", ObjectMeta(ns, kServerName)},
      {"spec",
       {{"selector", {{"matchLabels", {{"deploy", kServerName}}}}},
        {"template", {{"metadata", std::move(template_meta)}, {"spec", std::move(pod_spec)}}},
        {"strategy", json::object()}}},
      {"status", json::object()},
  };
}

json DaemonSet(std::string_view ns, const std::vector<PodTemplateOption>& options) {
  const PodTemplateConfig c = Configure(options);
  // Each system has its own object name, so the two variants can exist side by side in a
  // namespace.
  const std::string name(c.forWindows ? kNodeAgentWindowsName : kNodeAgentName);
  const std::string os = c.forWindows ? "windows" : "linux";

  // "role" is the same for both variants, so one selector can find every agent, while "name"
  // differs and keeps each DaemonSet to its own pods.
  StringMap pod_labels = PodLabels(c.labels, {{"role", std::string(kNodeAgentName)}, {"name", name}});
  json template_meta = {{"labels", ToJson(pod_labels)}, {"creationTimestamp", nullptr}};
  if (!c.annotations.empty()) template_meta["annotations"] = ToJson(c.annotations);

  std::vector<std::string> args{"node-agent", "server"};
  if (!c.features.empty()) args.push_back("--features=" + Join(c.features, ","));
  if (!c.nodeAgentConfigMap.empty()) args.push_back("--node-agent-configmap=" + c.nodeAgentConfigMap);

  json propagated_pods = Mount("host-pods", "/host_pods");
  // Lets volumes mounted on the host after the agent started appear inside the container; mounts
  // made in the container do not reach the host.
  propagated_pods["mountPropagation"] = "HostToContainer";
  json propagated_plugins = Mount("host-plugins", "/var/lib/kubelet/plugins");
  propagated_plugins["mountPropagation"] = "HostToContainer";
  json container = {
      {"name", name},
      {"image", c.image},
      {"imagePullPolicy", ImagePullPolicy(c.image)},
      {"command", json::array({kServerBinary})},
      {"args", args},
      {"ports", ContainerPorts()},
      {"volumeMounts",
       json::array({std::move(propagated_pods), std::move(propagated_plugins), Mount("scratch", "/scratch")})},
      {"env", json::array({EnvField("NODE_NAME", "spec.nodeName"), EnvField("KESSARO_NAMESPACE", "metadata.namespace"),
                           EnvValue("KESSARO_SCRATCH_DIR", "/scratch")})},
      {"resources", ResourcesJson(c.resources)},
  };
  // Left out for Windows, where Kubernetes refuses the privileged setting on a pod whose os is
  // "windows". The same holds for runAsUser below.
  if (!c.forWindows) container["securityContext"] = {{"privileged", c.privilegedNodeAgent}};
  json pod_spec = {
      {"volumes", json::array({{{"name", "host-pods"}, {"hostPath", {{"path", "/var/lib/kubelet/pods"}}}},
                               {{"name", "host-plugins"}, {"hostPath", {{"path", "/var/lib/kubelet/plugins"}}}},
                               EmptyDirVolume("scratch")})},
      {"containers", json::array({std::move(container)})},
      {"nodeSelector", {{"kubernetes.io/os", os}}},
      {"os", {{"name", os}}},
  };
  if (!c.serviceAccountName.empty()) pod_spec["serviceAccountName"] = c.serviceAccountName;
  if (!c.forWindows) pod_spec["securityContext"] = {{"runAsUser", 0}};
  // Has to follow the building of pod_spec, since it edits the container already stored there.
  if (c.withSecret) AddCredentials(pod_spec);
  if (c.forWindows) {
    // Allows scheduling on nodes tainted os=windows:NoSchedule; without it such nodes would get no
    // agent.
    pod_spec["tolerations"] =
        json::array({{{"key", "os"}, {"operator", "Equal"}, {"value", "windows"}, {"effect", "NoSchedule"}}});
  }
  // The selector uses "name" alone, which must match the pod label set above. The empty
  // updateStrategy leaves the choice to Kubernetes, which defaults to a rolling update.
  return {
      {"apiVersion", "apps/v1"},
      {"kind", "DaemonSet"},
      {"metadata", ObjectMeta(ns, name)},
      {"spec",
       {{"selector", {{"matchLabels", {{"name", name}}}}},
        {"template", {{"metadata", std::move(template_meta)}, {"spec", std::move(pod_spec)}}},
        {"updateStrategy", json::object()}}},
      {"status", json::object()},
  };
}

}  // namespace kl::installer
