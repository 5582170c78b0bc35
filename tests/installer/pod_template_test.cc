/*
 * Checks the Kubernetes JSON that Deployment builds for the server and DaemonSet for the node
 * agent. Each test passes a namespace and a list of options, then reads parts of the workload
 * through Args and PodSpec. Both builders take the same kind of option, so the tests also cover
 * what one of them leaves out: plugins become init containers in the Deployment but are ignored by
 * the DaemonSet. The helpers for pull policies, container names, labels, annotations, ports and
 * resources are also tested directly.
 */
#include "installer/pod_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace kl::installer {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Reads the first container only. On a const json, operator[] with a missing key is undefined
// behaviour, so the whole path down to "args" must exist; use contains() first for a key that may
// be absent.
std::vector<std::string> Args(const json& workload) {
  return workload["spec"]["template"]["spec"]["containers"][0]["args"].get<std::vector<std::string>>();
}

// Returns a reference into the workload, so the workload must be a named variable that outlives
// it. Passing the result of Deployment() directly and keeping the reference would leave it
// dangling.
const json& PodSpec(const json& workload) { return workload["spec"]["template"]["spec"]; }

// The server option list that the operator's usual options give.
std::vector<PodTemplateOption> OperatorServerOptions() {
  // The zero durations and counts and the empty resources are passed on purpose to show that they
  // add no argument. The feature list holds one empty string, which is what splitting an empty
  // feature text gives.
  return {WithAnnotations({}),
          WithLabels({}),
          WithImage("registry/kessaro:v1.2.3"),
          WithResources({}),
          WithSecret(true),
          WithDefaultRepoMaintenanceFrequency(Duration{0}),
          WithServiceAccountName("kessaro"),
          WithGarbageCollectionFrequency(Duration{0}),
          WithPodVolumeOperationTimeout(Duration{0}),
          WithUploaderType("kopia"),
          WithScheduleSkipImmediately(false),
          WithPodResources({}),
          WithKeepLatestMaintenanceJobs(0),
          WithItemBlockWorkerCount(0),
          WithFeatures({""}),
          WithPlugins({"registry/team/plugin-for-x:v1.0"})};
}

TEST(DeploymentTest, OperatorOptionsGiveTheExpectedServer) {
  json d = Deployment("kessaro", OperatorServerOptions());
  EXPECT_EQ(d["apiVersion"], "apps/v1");
  EXPECT_EQ(d["kind"], "Deployment");
  // Comparing the whole object also catches extra keys. Key order inside an object does not
  // matter, but the order of array elements does, as for the volumes, mounts and env below.
  EXPECT_EQ(d["metadata"], json::parse(R"({"name":"kessaro","namespace":"kessaro",
      "labels":{"component":"kessaro"},"creationTimestamp":null})"));
  EXPECT_EQ(d["spec"]["selector"], json::parse(R"({"matchLabels":{"deploy":"kessaro"}})"));
  // Without this field Kubernetes runs one replica.
  EXPECT_FALSE(d["spec"].contains("replicas"));
  // "--features=" appears because the list has one item, even though that item is empty.
  EXPECT_THAT(Args(d), ElementsAre("server", "--features=", "--uploader-type=kopia"));

  const json& pod = PodSpec(d);
  EXPECT_EQ(pod["restartPolicy"], "Always");
  EXPECT_EQ(pod["serviceAccountName"], "kessaro");
  EXPECT_EQ(pod["nodeSelector"], json::parse(R"({"kubernetes.io/os":"linux"})"));
  EXPECT_EQ(pod["os"], json::parse(R"({"name":"linux"})"));
  EXPECT_FALSE(pod.contains("securityContext"));
  // The credentials volume comes last and depends on WithSecret(true); the two emptyDir volumes
  // are there with or without a secret.
  EXPECT_EQ(pod["volumes"], json::parse(R"([{"name":"plugins","emptyDir":{}},{"name":"scratch","emptyDir":{}},
      {"name":"cloud-credentials","secret":{"secretName":"cloud-credentials"}}])"));

  ASSERT_EQ(pod["containers"].size(), 1U);
  const json& c = pod["containers"][0];
  EXPECT_EQ(c["name"], "kessaro");
  EXPECT_EQ(c["image"], "registry/kessaro:v1.2.3");
  EXPECT_EQ(c["imagePullPolicy"], "IfNotPresent");
  EXPECT_EQ(c["command"], json::parse(R"(["/kessaro"])"));
  EXPECT_EQ(c["ports"], json::parse(R"([{"name":"metrics","containerPort":8085}])"));
  EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name":"plugins","mountPath":"/plugins"},
      {"name":"scratch","mountPath":"/scratch"},{"name":"cloud-credentials","mountPath":"/credentials"}])"));
  // The namespace is filled in by Kubernetes when the pod starts. The four credential variables
  // name the same file, which lies under the "/credentials" mount checked above, so the mount path
  // and these values have to change together.
  EXPECT_EQ(c["env"], json::parse(R"([
      {"name":"KESSARO_SCRATCH_DIR","value":"/scratch"},
      {"name":"KESSARO_NAMESPACE","valueFrom":{"fieldRef":{"fieldPath":"metadata.namespace"}}},
      {"name":"LD_LIBRARY_PATH","value":"/plugins"},
      {"name":"GOOGLE_APPLICATION_CREDENTIALS","value":"/credentials/cloud"},
      {"name":"AWS_SHARED_CREDENTIALS_FILE","value":"/credentials/cloud"},
      {"name":"AZURE_CREDENTIALS_FILE","value":"/credentials/cloud"},
      {"name":"ALIBABA_CLOUD_CREDENTIALS_FILE","value":"/credentials/cloud"}])"));
  EXPECT_FALSE(c.contains("securityContext"));
  EXPECT_FALSE(c.contains("livenessProbe"));

  ASSERT_EQ(pod["initContainers"].size(), 1U);
  // The init container mounts the "plugins" volume at /target and the server mounts the same
  // volume at /plugins, so files written to /target are there when the server starts. Its pull
  // policy is the server's.
  EXPECT_EQ(pod["initContainers"][0], json::parse(R"({"name":"team-plugin-for-x",
      "image":"registry/team/plugin-for-x:v1.0","imagePullPolicy":"IfNotPresent","resources":{},
      "volumeMounts":[{"name":"plugins","mountPath":"/target"}]})"));
}

TEST(DeploymentTest, WithoutSecretThereAreNoCredentials) {
  json d = Deployment("ns", {WithSecret(false)});
  const json& pod = PodSpec(d);
  EXPECT_EQ(pod["volumes"].size(), 2U);
  EXPECT_EQ(pod["containers"][0]["volumeMounts"].size(), 2U);
  std::vector<std::string> env;
  for (const json& e : pod["containers"][0]["env"]) env.push_back(e["name"]);
  EXPECT_THAT(env, ElementsAre("KESSARO_SCRATCH_DIR", "KESSARO_NAMESPACE", "LD_LIBRARY_PATH"));
  // With no plugins the key is missing altogether, not an empty array.
  EXPECT_FALSE(pod.contains("initContainers"));
  EXPECT_FALSE(pod.contains("serviceAccountName"));
  // Only the default image and the bare argument list are left.
  EXPECT_EQ(pod["containers"][0]["image"], "kessaro/kessaro:latest");
  EXPECT_EQ(pod["containers"][0]["imagePullPolicy"], "Always");
  // Unlike the operator's list, no feature option is given here at all, so even "--features=" is
  // absent.
  EXPECT_THAT(Args(d), ElementsAre("server"));
}

TEST(DeploymentTest, ConfiguredLabelsAndAnnotationsMerge) {
  json d = Deployment("ns", {WithLabels({{"deploy", "x"}, {"component", "mine"}, {"team", "a"}}),
                             WithAnnotations({{"prometheus.io/port", "9090"}, {"note", "n"}})});
  const json& meta = d["spec"]["template"]["metadata"];
  // The configured "component" replaces the default, but "deploy" stays "kessaro" although "x" was
  // asked for. The selector matches on that label, and Kubernetes refuses a Deployment whose pod
  // template does not match its own selector.
  EXPECT_EQ(meta["labels"], json::parse(R"({"component":"mine","deploy":"kessaro","team":"a"})"));
  EXPECT_EQ(meta["annotations"], json::parse(R"({"prometheus.io/scrape":"true","prometheus.io/port":"9090",
      "prometheus.io/path":"/metrics","note":"n"})"));
  // Changing the port annotation does not move the port the container declares.
  EXPECT_EQ(PodSpec(d)["containers"][0]["ports"][0]["containerPort"], 8085);
  // Configured labels go to the pod template only, not to the Deployment's own metadata.
  EXPECT_EQ(d["metadata"]["labels"], json::parse(R"({"component":"kessaro"})"));
}

TEST(DeploymentTest, EveryServerArgumentInOrder) {
  using namespace std::chrono_literals;
  // The options are listed out of order on purpose: the order of the arguments comes from the
  // builder, not from the caller.
  json d =
      Deployment("ns", {WithItemBlockWorkerCount(4), WithRepoMaintenanceJobConfigMap("jobs-cm"),
                        WithBackupRepoConfigMap("repo-cm"), WithPodResources({"100m", "64Mi", "1", "1Gi"}),
                        WithKeepLatestMaintenanceJobs(3), WithPodVolumeOperationTimeout(4min + 30s),
                        WithGarbageCollectionFrequency(1500ms), WithDefaultRepoMaintenanceFrequency(1h),
                        WithRestoreOnly(true), WithUploaderType("restic"), WithScheduleSkipImmediately(true),
                        WithDisableInformerCache(true), WithDefaultSnapshotMoveData(true),
                        WithDefaultVolumesToFsBackup(true), WithFeatures({"EnableCSI", "EnableAPIGroupVersions"})});
  // Durations are written the way Go prints them: 1h as "1h0m0s", 1500ms as "1.5s" and 4min + 30s
  // as "4m30s". The pod resources go in as CPU request, memory request, CPU limit, memory limit,
  // but come out with each limit before its request. "--restore-only" is a bare flag with no
  // "=true".
  EXPECT_THAT(
      Args(d),
      ElementsAre("server", "--features=EnableCSI,EnableAPIGroupVersions", "--default-volumes-to-fs-backup=true",
                  "--default-snapshot-move-data=true", "--disable-informer-cache=true",
                  "--schedule-skip-immediately=true", "--uploader-type=restic", "--restore-only",
                  "--default-repo-maintain-frequency=1h0m0s", "--garbage-collection-frequency=1.5s",
                  "--fs-backup-timeout=4m30s", "--keep-latest-maintenance-jobs=3", "--maintenance-job-cpu-limit=1",
                  "--maintenance-job-cpu-request=100m", "--maintenance-job-mem-limit=1Gi",
                  "--maintenance-job-mem-request=64Mi", "--backup-repository-configmap=repo-cm",
                  "--repo-maintenance-job-configmap=jobs-cm", "--item-block-worker-count=4"));
}

TEST(DeploymentTest, NonPositiveDurationsAndCountsGiveNoArgument) {
  using namespace std::chrono_literals;
  // The rule is "greater than zero", not "other than zero": even -1ns, the closest value below
  // zero, must give no argument.
  json d = Deployment(
      "ns", {WithDefaultRepoMaintenanceFrequency(-1h), WithGarbageCollectionFrequency(0s),
             WithPodVolumeOperationTimeout(-1ns), WithKeepLatestMaintenanceJobs(-1), WithItemBlockWorkerCount(0)});
  EXPECT_THAT(Args(d), ElementsAre("server"));
}

TEST(DeploymentTest, PluginsInOrderWithTheServerPullPolicy) {
  // The plugins take their pull policy from the server image. "a/b/one:v1" on its own would give
  // IfNotPresent, but the server's "latest" makes it Always for both.
  json d = Deployment("ns", {WithImage("registry/kessaro:latest"), WithPlugins({"a/b/one:v1", "two@sha256:abc"})});
  const json& init = PodSpec(d)["initContainers"];
  ASSERT_EQ(init.size(), 2U);
  EXPECT_EQ(init[0]["name"], "b-one");
  EXPECT_EQ(init[1]["name"], "two");
  for (const json& c : init) {
    EXPECT_EQ(c["imagePullPolicy"], "Always");
    EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name":"plugins","mountPath":"/target"}])"));
  }
}

TEST(DeploymentTest, ImagesFromARegistryWithAPortAndNoTag) {
  // The ":5000" is a port, so both images count as untagged, and the registry host is left out of
  // the plugin's container name.
  json d = Deployment("ns", {WithImage("registry:5000/kessaro"), WithPlugins({"registry:5000/team/plugin"})});
  const json& pod = PodSpec(d);
  EXPECT_EQ(pod["containers"][0]["imagePullPolicy"], "Always");
  const json& init = pod["initContainers"];
  ASSERT_EQ(init.size(), 1U);
  EXPECT_EQ(init[0]["name"], "team-plugin");
  EXPECT_EQ(init[0]["imagePullPolicy"], "Always");
}

TEST(ImagePullPolicyTest, FollowsTheTag) {
  EXPECT_EQ(ImagePullPolicy("registry/kessaro:v1.2.3"), "IfNotPresent");
  EXPECT_EQ(ImagePullPolicy("registry/kessaro:latest"), "Always");
  EXPECT_EQ(ImagePullPolicy("registry/kessaro"), "Always");
  EXPECT_EQ(ImagePullPolicy("registry:5000/kessaro:v1"), "Always");
  // A registry port is not a tag: untagged, like "latest".
  EXPECT_EQ(ImagePullPolicy("registry:5000/kessaro"), "Always");
  EXPECT_EQ(ImagePullPolicy("registry:5000/team/kessaro"), "Always");
  EXPECT_EQ(ImagePullPolicy("registry/team/kessaro:v1"), "IfNotPresent");
  // An empty image name has no tag either, so it is handled like an untagged image.
  EXPECT_EQ(ImagePullPolicy(""), "Always");
}

TEST(GetNameTest, DerivesContainerNames) {
  EXPECT_EQ(GetName("registry/team/plugin-for-x:v1.0"), "team-plugin-for-x");
  // Kubernetes container names may not hold "/", "_" or ".", so each becomes "-" once the tag is
  // cut off: "team/plugin_for.x:v1" gives "team-plugin-for-x".
  EXPECT_EQ(GetName("team/plugin_for.x:v1"), "team-plugin-for-x");
  EXPECT_EQ(GetName("plugin@sha256:0123abcd"), "plugin");
  // The empty part before the slash must not leave a leading "-", which a container name may not
  // have.
  EXPECT_EQ(GetName("/plugin:v1"), "plugin");
  EXPECT_EQ(GetName("plugin"), "plugin");
  EXPECT_EQ(GetName("registry:5000/plugin"), "registry");
  EXPECT_EQ(GetName("registry:5000/team/plugin:v2"), "team-plugin");
  // A ":" or "@" before the name's start belongs to the registry, not to a tag or digest.
  EXPECT_EQ(GetName("registry:5000/team/plugin"), "team-plugin");
  EXPECT_EQ(GetName("registry:5000/team/plugin@sha256:0123abcd"), "team-plugin");
  EXPECT_EQ(GetName("host:1/a/b"), "a-b");
  EXPECT_EQ(GetName("user@host/a/b"), "a-b");
}

TEST(DaemonSetTest, LinuxNodeAgent) {
  // Passes a "name" label and a plugin that must not take effect, next to options that must.
  json ds = DaemonSet("kessaro", {WithImage("registry/kessaro:v1"), WithSecret(true), WithServiceAccountName("sa"),
                                  WithFeatures({"f1"}), WithNodeAgentConfigMap("agent-cm"),
                                  WithLabels({{"name", "x"}, {"team", "a"}}), WithPlugins({"ignored/plugin:v1"})});
  EXPECT_EQ(ds["kind"], "DaemonSet");
  EXPECT_EQ(ds["metadata"]["name"], "node-agent");
  EXPECT_EQ(ds["spec"]["selector"], json::parse(R"({"matchLabels":{"name":"node-agent"}})"));
  const json& meta = ds["spec"]["template"]["metadata"];
  // "name" stays "node-agent" in spite of the configured "x", since the DaemonSet's selector
  // matches on it; "team" is simply added.
  EXPECT_EQ(meta["labels"],
            json::parse(R"({"component":"kessaro","name":"node-agent","role":"node-agent","team":"a"})"));
  // The Prometheus annotations belong to the server alone, so without configured ones the key is
  // missing here.
  EXPECT_FALSE(meta.contains("annotations"));
  const json& pod = PodSpec(ds);
  EXPECT_EQ(pod["securityContext"], json::parse(R"({"runAsUser":0})"));
  EXPECT_EQ(pod["serviceAccountName"], "sa");
  EXPECT_FALSE(pod.contains("restartPolicy"));
  EXPECT_FALSE(pod.contains("initContainers"));
  EXPECT_FALSE(pod.contains("tolerations"));
  EXPECT_EQ(pod["nodeSelector"], json::parse(R"({"kubernetes.io/os":"linux"})"));
  EXPECT_EQ(pod["volumes"], json::parse(R"([
      {"name":"host-pods","hostPath":{"path":"/var/lib/kubelet/pods"}},
      {"name":"host-plugins","hostPath":{"path":"/var/lib/kubelet/plugins"}},
      {"name":"scratch","emptyDir":{}},
      {"name":"cloud-credentials","secret":{"secretName":"cloud-credentials"}}])"));
  const json& c = pod["containers"][0];
  EXPECT_EQ(c["name"], "node-agent");
  EXPECT_EQ(c["imagePullPolicy"], "IfNotPresent");
  // The pod runs as user 0 but is not privileged unless asked, and the false is written out rather
  // than omitted.
  EXPECT_EQ(c["securityContext"], json::parse(R"({"privileged":false})"));
  EXPECT_THAT(c["args"].get<std::vector<std::string>>(),
              ElementsAre("node-agent", "server", "--features=f1", "--node-agent-configmap=agent-cm"));
  // With HostToContainer, volumes mounted on the host after this pod has started still become
  // visible inside it.
  EXPECT_EQ(c["volumeMounts"], json::parse(R"([
      {"name":"host-pods","mountPath":"/host_pods","mountPropagation":"HostToContainer"},
      {"name":"host-plugins","mountPath":"/var/lib/kubelet/plugins","mountPropagation":"HostToContainer"},
      {"name":"scratch","mountPath":"/scratch"},
      {"name":"cloud-credentials","mountPath":"/credentials"}])"));
  std::vector<std::string> env;
  for (const json& e : c["env"]) env.push_back(e["name"]);
  EXPECT_THAT(env,
              ElementsAre("NODE_NAME", "KESSARO_NAMESPACE", "KESSARO_SCRATCH_DIR", "GOOGLE_APPLICATION_CREDENTIALS",
                          "AWS_SHARED_CREDENTIALS_FILE", "AZURE_CREDENTIALS_FILE", "ALIBABA_CLOUD_CREDENTIALS_FILE"));
  // Index 0 is NODE_NAME, as the order check above has just shown.
  EXPECT_EQ(c["env"][0]["valueFrom"]["fieldRef"]["fieldPath"], "spec.nodeName");
}

TEST(DaemonSetTest, WindowsNodeAgentDropsSecurityContextsAndTolerates) {
  json ds = DaemonSet("kessaro", {WithPrivilegedNodeAgent(true), WithAnnotations({{"a", "b"}}), WithForWindows()});
  EXPECT_EQ(ds["metadata"]["name"], "node-agent-windows");
  EXPECT_EQ(ds["spec"]["template"]["metadata"]["labels"]["name"], "node-agent-windows");
  EXPECT_EQ(ds["spec"]["template"]["metadata"]["annotations"], json::parse(R"({"a":"b"})"));
  const json& pod = PodSpec(ds);
  // Kubernetes rejects runAsUser and privileged on a pod whose os is "windows", so both security
  // contexts must go, even though a privileged agent was requested.
  EXPECT_FALSE(pod.contains("securityContext"));
  EXPECT_FALSE(pod["containers"][0].contains("securityContext"));
  EXPECT_EQ(pod["nodeSelector"], json::parse(R"({"kubernetes.io/os":"windows"})"));
  EXPECT_EQ(pod["os"], json::parse(R"({"name":"windows"})"));
  // The toleration only lets the pod onto nodes tainted os=windows:NoSchedule; the node selector
  // is what restricts it to Windows nodes.
  EXPECT_EQ(pod["tolerations"],
            json::parse(R"([{"key":"os","operator":"Equal","value":"windows","effect":"NoSchedule"}])"));
}

TEST(DaemonSetTest, PrivilegedIsWrittenWhenSet) {
  json ds = DaemonSet("kessaro", {WithPrivilegedNodeAgent(true)});
  EXPECT_EQ(PodSpec(ds)["containers"][0]["securityContext"], json::parse(R"({"privileged":true})"));
}

TEST(ResourcesJsonTest, LeavesOutEmptyMaps) {
  ResourceRequirements r;
  // No requests and no limits must give "{}", not null and not two empty maps.
  EXPECT_EQ(ResourcesJson(r), json::object());
  // The result is dereferenced unchecked, which is valid only because "0.5" parses; it is written
  // back in canonical form as "500m".
  r.requests["cpu"] = *Quantity::Parse("0.5");
  EXPECT_EQ(ResourcesJson(r), json::parse(R"({"requests":{"cpu":"500m"}})"));
}

}  // namespace
}  // namespace kl::installer

namespace kl::installer {
namespace {

TEST(PodHelpersTest, LaterSourcesWin) {
  // Sources are applied from left to right, so "a" is set to "1" and then replaced by "2". The
  // default "component" label holds only if no source sets it.
  EXPECT_EQ(PodLabels({{"component", "x"}, {"a", "1"}}, {{"a", "2"}}), (StringMap{{"component", "x"}, {"a", "2"}}));
  EXPECT_EQ(PodLabels({}, {}), (StringMap{{"component", "kessaro"}}));
  // Turning scraping off replaces that one default and leaves the port and path in place.
  EXPECT_EQ(PodAnnotations({{"prometheus.io/scrape", "false"}}), (StringMap{{"prometheus.io/scrape", "false"},
                                                                            {"prometheus.io/port", "8085"},
                                                                            {"prometheus.io/path", "/metrics"}}));
  // The port number here and the default "prometheus.io/port" annotation above must stay equal, or
  // Prometheus would scrape a port that the container does not declare.
  EXPECT_EQ(ContainerPorts(), nlohmann::json::parse(R"([{"name":"metrics","containerPort":8085}])"));
}

}  // namespace
}  // namespace kl::installer
