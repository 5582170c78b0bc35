/*
 * Creates a generated set of objects in a cluster in two phases. Install splits the list by kind,
 * creates the custom resource definitions, polls until the cluster reports them usable, and then
 * creates the rest, since custom resources are refused before their definitions exist. Each object
 * gets its own client, built from its apiVersion, kind and namespace. One that already exists
 * counts as success, so a repeated run passes over finished work.
 */
#include "installer/install.h"

#include "base/gofmt.h"

namespace kl::installer {
namespace {

using nlohmann::json;

// A missing path, a value of another type and an empty string all come back as empty text, so
// callers cannot tell them apart.
std::string StringAt(const json& object, const json::json_pointer& p) {
  if (!object.is_object() || !object.contains(p)) return "";
  const json& v = object.at(p);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string ResourceId(const json& object) {
  return StringAt(object, json::json_pointer("/kind")) + "/" + StringAt(object, json::json_pointer("/metadata/name"));
}

// Each line is flushed as written: in the operator, standard output is a pipe that someone reads
// while the installation runs.
void Progress(std::ostream& out, const std::string& id, std::string_view message) {
  out << id << ": " << message << "\n" << std::flush;
}

bool HasTrueCondition(const json& conditions, std::string_view type) {
  for (const json& c : conditions) {
    // Condition status is the text True, not a JSON boolean.
    if (StringAt(c, json::json_pointer("/type")) == type && StringAt(c, json::json_pointer("/status")) == "True") {
      return true;
    }
  }
  return false;
}

bool ConditionsReady(const json& crd) {
  // A freshly created definition may have no status yet; that counts as not ready, and the poll
  // goes on.
  if (!crd.is_object() || !crd.contains("status") || !crd["status"].is_object()) return false;
  const json& status = crd["status"];
  if (!status.contains("conditions") || !status["conditions"].is_array()) return false;
  return HasTrueCondition(status["conditions"], "Established") &&
         HasTrueCondition(status["conditions"], "NamesAccepted");
}

// One pass over the definitions: ready, not ready yet, or a failure that ends the wait.
Result<bool> CheckOnce(CrdGetter& client, std::string_view version, const std::vector<const json*>& crds,
                       bool (*ready)(const json&)) {
  std::vector<json> found;
  found.reserve(crds.size());
  for (const json* crd : crds) {
    const std::string name = StringAt(*crd, json::json_pointer("/metadata/name"));
    auto got = client.Get(version, name);
    if (!got) {
      // A definition the API does not show yet is worth another pass; any other read error ends
      // the wait.
      if (IsNotFound(got.error())) return false;
      return Fail(got.error().Wrap("error waiting for " + name + " to be ready"));
    }
    found.push_back(std::move(*got));
  }
  for (const json& crd : found) {
    if (!ready(crd)) return false;
  }
  return true;
}

}  // namespace

// A kind without a row gives an empty name, which CreateClient hands to the factory as it is, so a
// new kind in the generated set needs a row here.
std::string KindToResource(std::string_view kind) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"CustomResourceDefinition", "customresourcedefinitions"},
      {"Namespace", "namespaces"},
      {"ClusterRoleBinding", "clusterrolebindings"},
      {"ServiceAccount", "serviceaccounts"},
      {"Deployment", "deployments"},
      {"DaemonSet", "daemonsets"},
      {"Secret", "secrets"},
      {"ConfigMap", "configmaps"},
      {"BackupStorageLocation", "backupstoragelocations"},
      {"VolumeSnapshotLocation", "volumesnapshotlocations"},
  };
  for (const auto& [k, resource] : kTable) {
    if (k == kind) return std::string(resource);
  }
  return "";
}

// The groups hold pointers into list, so list must outlive them and stay unmodified. Order within
// each group is kept, and a value without an items array gives two empty groups.
ResourceGroup GroupResources(const json& list) {
  ResourceGroup group;
  if (!list.is_object() || !list.contains("items") || !list["items"].is_array()) return group;
  for (const json& item : list["items"]) {
    if (StringAt(item, json::json_pointer("/kind")) == "CustomResourceDefinition") {
      group.CRDResources.push_back(&item);
    } else {
      group.OtherResources.push_back(&item);
    }
  }
  return group;
}

Result<std::unique_ptr<Dynamic>> CreateClient(const json& object, DynamicFactory& factory, std::ostream& out) {
  const std::string id = ResourceId(object);
  Progress(out, id, "attempting to create resource client");
  const std::string api_version = StringAt(object, json::json_pointer("/apiVersion"));
  std::string group;
  std::string version = api_version;
  // For example, apps/v1 splits into group apps and version v1. Without a slash, as in plain v1,
  // the group stays empty, which means the core API group.
  if (size_t slash = api_version.find('/'); slash != std::string::npos) {
    group = api_version.substr(0, slash);
    version = api_version.substr(slash + 1);
  }
  const std::string ns = StringAt(object, json::json_pointer("/metadata/namespace"));
  ApiResource resource;
  resource.name = KindToResource(StringAt(object, json::json_pointer("/kind")));
  // Scope follows from the object itself: no namespace in its metadata means cluster-wide.
  resource.namespaced = !ns.empty();
  auto client = factory.ClientForGroupVersionResource(group, version, resource, ns);
  if (!client) return Fail(client.error().Wrap("Error creating client for resource " + id));
  return client;
}

Result<void> CreateResource(const json& object, DynamicFactory& factory, std::ostream& out) {
  const std::string id = ResourceId(object);
  Progress(out, id, "attempting to create resource");
  auto client = CreateClient(object, factory, out);
  if (!client) return Fail(client.error());
  auto created = (*client)->Create(object);
  if (!created) {
    // An object that is already there is left as it stands, not updated to match the new one.
    if (!IsAlreadyExists(created.error())) return Fail(created.error().Wrap("Error creating resource " + id));
    Progress(out, id, "already exists, proceeding");
  }
  Progress(out, id, "created");
  return {};
}

bool IsV1CRDReady(const json& crd) { return ConditionsReady(crd); }
bool IsV1Beta1CRDReady(const json& crd) { return ConditionsReady(crd); }

Result<bool> CrdsAreReady(CrdGetter& client, const std::vector<const json*>& crds, const PollSettings& poll) {
  if (crds.empty()) return true;
  // The first definition's version decides how all of them are read and judged, so the set must
  // not mix versions.
  const std::string api_version = StringAt(*crds.front(), json::json_pointer("/apiVersion"));
  const size_t slash = api_version.find('/');
  const std::string version = slash == std::string::npos ? api_version : api_version.substr(slash + 1);
  bool (*ready)(const json&) = nullptr;
  if (version == "v1beta1") {
    ready = IsV1Beta1CRDReady;
  } else if (version == "v1") {
    ready = IsV1CRDReady;
  } else {
    return Fail("unsupported CRD version " + gofmt::Quote(version));
  }

  const Clock& clock = *poll.clock;
  const auto deadline = clock.Now() + poll.timeout;
  while (true) {
    auto pass = CheckOnce(client, version, crds, ready);
    if (!pass) return Fail(pass.error().Wrap("Error polling for CRDs"));
    if (*pass) return true;
    auto now = clock.Now();
    if (now >= deadline) break;
    // The last sleep is cut to the time left: with a 1000 ms interval and 400 ms remaining it
    // lasts 400 ms. The deadline has then passed, so no further check follows. The first check
    // comes before any deadline test and so runs even with a zero timeout.
    clock.Sleep(std::min<Clock::Duration>(poll.interval, deadline - now));
    if (clock.Now() >= deadline) break;
  }
  // The error's kind, not its text, is how Install recognises a timeout.
  return Fail(
      Error::OfKind(ErrorKind::kPollTimeout, "timed out waiting for the condition").Wrap("Error polling for CRDs"));
}

Result<void> Install(DynamicFactory& factory, CrdGetter& client, const json& resources, std::ostream& out,
                     const PollSettings& poll) {
  const ResourceGroup group = GroupResources(resources);
  for (const json* crd : group.CRDResources) KL_TRY(CreateResource(*crd, factory, out));
  out << "Waiting for resources to be ready in cluster...\n" << std::flush;
  auto ready = CrdsAreReady(client, group.CRDResources, poll);
  if (!ready) {
    if (IsKind(ready.error(), ErrorKind::kPollTimeout)) return Fail("timeout reached, CRDs not ready");
    return Fail(ready.error());
  }
  for (const json* other : group.OtherResources) KL_TRY(CreateResource(*other, factory, out));
  return {};
}

}  // namespace kl::installer
