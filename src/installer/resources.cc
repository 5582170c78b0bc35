/*
 * Builds the Kubernetes objects of an installation as one JSON List. The builder functions return
 * single objects, and AllResources picks them by the options and appends them in order: custom
 * resource definitions, namespace, access rights, secret, storage locations, then workloads. On
 * the way into the list, AppendUnstructured checks an object, repairs its text and removes its
 * status. An object that fails the check is reported to the stream and left out while the rest is
 * still built, so a caller learns of it only from that text.
 */
#include "installer/resources.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "installer/constants.h"
#include "installer/crd_store.h"
#include "installer/object_meta.h"
#include "installer/pod_template.h"

namespace kl::installer {
namespace {

using nlohmann::json;

// Returns an empty name rather than failing, because it serves error messages about objects that
// may be malformed. The contains checks must come first: reading a missing key of a const json
// object is undefined.
std::string NameOf(const json& object) {
  if (object.is_object() && object.contains("metadata") && object["metadata"].is_object()) {
    const json& meta = object["metadata"];
    if (meta.contains("name") && meta["name"].is_string()) return meta["name"].get<std::string>();
  }
  return "";
}

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD, as Go's JSON encoder
// writes it; nullopt when `s` is valid already.
std::optional<std::string> ReplaceInvalidUtf8(const std::string& s) {
  std::optional<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const auto rune = gofmt::DecodeRune(s, i);
    // A real U+FFFD in the text takes three bytes in UTF-8, so a width of 1 tells a bad byte from
    // that character.
    const bool invalid = rune.value == 0xFFFD && rune.width == 1;
    // The copy starts at the first bad byte with all that came before it, so valid text costs no
    // copy. For "a", a bad byte and "b", it begins as "a", then receives U+FFFD and "b".
    if (invalid && !out) out = s.substr(0, i);
    if (invalid) {
      gofmt::AppendRune(*out, 0xFFFD);
    } else if (out) {
      out->append(s, i, static_cast<size_t>(rune.width));
    }
    i += static_cast<size_t>(rune.width);
  }
  return out;
}

// Replaces invalid UTF-8 in every key and text value of the tree.
void ReplaceInvalidText(json& value) {
  if (value.is_string()) {
    if (auto fixed = ReplaceInvalidUtf8(value.get_ref<const std::string&>())) value = std::move(*fixed);
  } else if (value.is_object()) {
    // Keys are collected first and renamed after the loop, since adding and erasing entries while
    // iterating would disturb the iteration.
    std::vector<std::pair<std::string, std::string>> renamed;
    for (auto it = value.begin(); it != value.end(); ++it) {
      ReplaceInvalidText(it.value());
      if (auto fixed = ReplaceInvalidUtf8(it.key())) renamed.emplace_back(it.key(), std::move(*fixed));
    }
    for (auto& [from, to] : renamed) {
      json moved = std::move(value[from]);
      value.erase(from);
      value[to] = std::move(moved);
    }
  } else if (value.is_array()) {
    for (json& item : value) ReplaceInvalidText(item);
  }
}

void AppendOrReport(json& list, json object, std::string_view what, std::ostream& out) {
  // The name is read before the object is moved away, as the message needs it afterwards.
  const std::string name = NameOf(object);
  if (auto r = AppendUnstructured(list, std::move(object)); !r) {
    out << "error appending " << what << " " << name << ": " << r.error().Message() << "\n";
  }
}

// Cluster role bindings have no namespace, so installations in two namespaces would collide on one
// name. The default namespace keeps the plain server name, and "prod" would add "-prod" to it.
std::string ClusterRoleBindingName(std::string_view ns) {
  if (ns == kDefaultKessaroNamespace) return std::string(kServerName);
  return std::string(kServerName) + "-" + std::string(ns);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes, padding included.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  // Written as i + 2 < size because size - 2 would wrap around for short input. Three bytes form
  // 24 bits, cut into four groups of six: "Man" gives "TWFu".
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left fills two characters and two bytes fill three; "=" pads to four. "M" gives
  // "TQ==" and "Ma" gives "TWE=". Empty input matches neither case and gives an empty string.
  if (i + 1 == data.size()) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

json NewResourceList() { return {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}}; }

// Takes the object by value, so the repair and the removal of the status never touch the caller's
// copy. The list is changed only after all checks have passed.
Result<void> AppendUnstructured(json& list, json object) {
  if (!object.is_object()) return Fail("object is not a JSON object");
  for (const char* key : {"apiVersion", "kind"}) {
    // An empty apiVersion or kind counts as missing. The contains test also keeps the indexing
    // from inserting a null entry.
    if (!object.contains(key) || !object[key].is_string() || object[key].get_ref<const std::string&>().empty()) {
      return Fail(std::string("Object '") + key + "' is missing in object");
    }
  }
  if (!object.contains("metadata") || !object["metadata"].is_object()) return Fail("object has no metadata");
  // Text goes out as JSON, which holds only UTF-8: invalid bytes become U+FFFD, as they do when Go
  // encodes the object, so nothing is dropped.
  ReplaceInvalidText(object);
  // The status is filled in by the cluster, so the empty one that some builders add does not reach
  // the list.
  object.erase("status");
  list["items"].push_back(std::move(object));
  return {};
}

json AllCRDs(std::ostream& out) {
  json list = NewResourceList();
  const CrdSet& crds = StoredCRDs();
  for (const auto* group : {&crds.v1, &crds.v2alpha1}) {
    const std::string what = group == &crds.v1 ? "v1 CRD" : "v2alpha1 CRD";
    for (const json& crd : *group) {
      // The stored definitions are shared and const, so the labels are set on a copy. They replace
      // any labels the definition had.
      json copy = crd;
      copy["metadata"]["labels"] = ToJson(Labels());
      AppendOrReport(list, std::move(copy), what, out);
    }
  }
  return list;
}

// A namespace belongs to no namespace itself, hence the empty first argument. Pod security
// admission reads the labels set here: enforce, audit and warn each get a level and a version, six
// labels in all, and "privileged" is the level without restrictions.
json Namespace(std::string_view ns) {
  json meta = ObjectMeta("", ns);
  for (const char* mode : {"enforce", "audit", "warn"}) {
    meta["labels"][std::string("pod-security.kubernetes.io/") + mode] = "privileged";
    meta["labels"][std::string("pod-security.kubernetes.io/") + mode + "-version"] = "latest";
  }
  return {{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", std::move(meta)},
          {"spec", json::object()},
          {"status", json::object()}};
}

// Gives the server's service account full rights on the cluster. The subject must name the
// account's namespace, because the binding has none of its own.
json ClusterRoleBinding(std::string_view ns) {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "ClusterRoleBinding"},
          {"metadata", ObjectMeta("", ClusterRoleBindingName(ns))},
          {"subjects", json::array({{{"kind", "ServiceAccount"}, {"namespace", ns}, {"name", kServerName}}})},
          {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "cluster-admin"}}}};
}

json ServiceAccount(std::string_view ns, const StringMap& annotations) {
  json meta = ObjectMeta(ns, kServerName);
  if (!annotations.empty()) meta["annotations"] = ToJson(annotations);
  return {{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", std::move(meta)}};
}

// Kubernetes expects the values under "data" in Base64, so the raw credentials are passed in and
// encoded here.
json Secret(std::string_view ns, std::string_view data) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", ObjectMeta(ns, kCredentialsSecretName)},
          {"type", "Opaque"},
          {"data", {{std::string(kCredentialsSecretKey), Base64Encode(data)}}}};
}

// Prefix, certificate and config are left out when empty instead of being written as empty values.
// The certificate is passed in raw and encoded here. The location is marked as the default one.
json BackupStorageLocation(std::string_view ns, std::string_view provider, std::string_view bucket,
                           std::string_view prefix, const StringMap& config, std::string_view ca_cert) {
  json object_storage = {{"bucket", bucket}};
  if (!prefix.empty()) object_storage["prefix"] = prefix;
  if (!ca_cert.empty()) object_storage["caCert"] = Base64Encode(ca_cert);
  json spec = {{"provider", provider}, {"objectStorage", std::move(object_storage)}, {"default", true}};
  if (!config.empty()) spec["config"] = ToJson(config);
  return {{"apiVersion", std::string(kBackupEngineApiGroup) + "/v1"},
          {"kind", "BackupStorageLocation"},
          {"metadata", ObjectMeta(ns, kDefaultLocationName)},
          {"spec", std::move(spec)},
          {"status", json::object()}};
}

// Can share its name with the backup location because the two are of different kinds.
json VolumeSnapshotLocation(std::string_view ns, std::string_view provider, const StringMap& config) {
  json spec = {{"provider", provider}};
  if (!config.empty()) spec["config"] = ToJson(config);
  return {{"apiVersion", std::string(kBackupEngineApiGroup) + "/v1"},
          {"kind", "VolumeSnapshotLocation"},
          {"metadata", ObjectMeta(ns, kDefaultLocationName)},
          {"spec", std::move(spec)},
          {"status", json::object()}};
}

json AllResources(const KessaroOptions& o, std::ostream& out) {
  // The definitions lead the list because the storage locations further down are custom resources,
  // which a cluster accepts only once their types exist. The namespace likewise precedes what
  // lives in it.
  json list = AllCRDs(out);
  const std::string& ns = o.Namespace;
  AppendOrReport(list, Namespace(ns), "Namespace", out);

  std::string service_account = o.ServiceAccountName;
  // A named account is taken as existing: neither the account nor a role binding is created for
  // it. Without a name both are built, and the pods run under the server's own name.
  if (service_account.empty()) {
    AppendOrReport(list, ClusterRoleBinding(ns), "ClusterRoleBinding", out);
    AppendOrReport(list, ServiceAccount(ns, *o.ServiceAccountAnnotations), "ServiceAccount", out);
    service_account = kServerName;
  }
  // Tests for presence, not content: secret data that is set but empty still produces a Secret,
  // and with_secret below follows the same test.
  if (o.SecretData) AppendOrReport(list, Secret(ns, *o.SecretData), "Secret", out);
  if (!o.NoDefaultBackupLocation) {
    AppendOrReport(list, BackupStorageLocation(ns, o.ProviderName, o.Bucket, o.Prefix, *o.BSLConfig, o.CACertData),
                   "BackupStorageLocation", out);
  }
  if (o.UseVolumeSnapshots) {
    AppendOrReport(list, VolumeSnapshotLocation(ns, o.ProviderName, *o.VSLConfig), "VolumeSnapshotLocation", out);
  }

  const bool with_secret = o.SecretData.has_value();
  std::vector<PodTemplateOption> server{
      WithAnnotations(*o.PodAnnotations),
      WithLabels(*o.PodLabels),
      WithImage(o.Image),
      WithResources(o.KessaroPodResources),
      WithSecret(with_secret),
      WithDefaultRepoMaintenanceFrequency(o.DefaultRepoMaintenanceFrequency),
      WithServiceAccountName(service_account),
      WithGarbageCollectionFrequency(o.GarbageCollectionFrequency),
      WithPodVolumeOperationTimeout(o.PodVolumeOperationTimeout),
      WithUploaderType(o.UploaderType),
      WithScheduleSkipImmediately(o.ScheduleSkipImmediately),
      WithPodResources(o.PodResources),
      WithKeepLatestMaintenanceJobs(o.KeepLatestMaintenanceJobs),
      WithItemBlockWorkerCount(o.ItemBlockWorkerCount),
  };
  // From here on, options are added only when set; leaving one out keeps the default in
  // PodTemplateConfig, such as restoreOnly = false.
  if (!o.Features.empty()) server.push_back(WithFeatures(o.Features));
  if (o.RestoreOnly) server.push_back(WithRestoreOnly(true));
  if (!o.Plugins.empty()) server.push_back(WithPlugins(o.Plugins.Items()));
  if (o.DefaultVolumesToFsBackup) server.push_back(WithDefaultVolumesToFsBackup(true));
  if (o.DefaultSnapshotMoveData) server.push_back(WithDefaultSnapshotMoveData(true));
  if (o.DisableInformerCache) server.push_back(WithDisableInformerCache(true));
  if (!o.BackupRepoConfigMap.empty()) server.push_back(WithBackupRepoConfigMap(o.BackupRepoConfigMap));
  if (!o.RepoMaintenanceJobConfigMap.empty()) {
    server.push_back(WithRepoMaintenanceJobConfigMap(o.RepoMaintenanceJobConfigMap));
  }
  AppendOrReport(list, Deployment(ns, server), "Deployment", out);

  if (o.UseNodeAgent || o.UseNodeAgentWindows) {
    // Shares annotations, labels, image, secret and account with the server, but takes its own
    // resource settings and no plugins.
    std::vector<PodTemplateOption> agent{
        WithAnnotations(*o.PodAnnotations),     WithLabels(*o.PodLabels), WithImage(o.Image),
        WithResources(o.NodeAgentPodResources), WithSecret(with_secret),  WithServiceAccountName(service_account),
    };
    if (!o.Features.empty()) agent.push_back(WithFeatures(o.Features));
    if (o.PrivilegedNodeAgent) agent.push_back(WithPrivilegedNodeAgent(true));
    if (!o.NodeAgentConfigMap.empty()) agent.push_back(WithNodeAgentConfigMap(o.NodeAgentConfigMap));
    if (o.UseNodeAgent) AppendOrReport(list, DaemonSet(ns, agent), "DaemonSet", out);
    if (o.UseNodeAgentWindows) {
      // Added only after the Linux DaemonSet has been built from the same list; any earlier and
      // that one would become a Windows DaemonSet too. With both switches on, the list receives
      // two DaemonSets under different names.
      agent.push_back(WithForWindows());
      AppendOrReport(list, DaemonSet(ns, agent), "DaemonSet", out);
    }
  }
  return list;
}

}  // namespace kl::installer
