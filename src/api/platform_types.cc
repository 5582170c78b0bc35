/*
 * Gives typed views of platform objects while modelling only a few of their fields. FromJson keeps
 * the whole document in `raw` and lifts out the fields in use; where a type can be written back,
 * ToJson copies `raw` and lays those fields over it, so the rest passes through. A changed typed
 * field therefore shows in ToJson but not in `raw`, which the name, label and deletion accessors
 * read. A virtual machine with a badly typed option is refused, while the other kinds do not fail
 * on odd inner values.
 */
#include "api/platform_types.h"

#include "api/json_fields.h"
#include "api/names.h"

namespace kl::api {

using nlohmann::json;

namespace {

Result<> RequireObject(const json& j, const char* go_type) {
  if (!j.is_object()) return Fail(UnmarshalTypeError(j, "", go_type));
  return {};
}

// Follows the keys one level at a time and gives nullptr when one is missing or its parent is not
// an object. A null at the end of the path is found, not missing, so callers test the type as
// well. The pointer refers into `j` and lasts only as long as `j` is alive and unchanged.
const json* Path(const json& j, std::initializer_list<const char*> keys) {
  const json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<ObjectReference> ReadRef(const json& j, std::initializer_list<const char*> keys) {
  const json* ref = Path(j, keys);
  if (ref == nullptr || !ref->is_object()) return std::nullopt;
  ObjectReference out;
  if (auto it = ref->find("name"); it != ref->end() && it->is_string()) out.Name = it->get<std::string>();
  if (auto it = ref->find("namespace"); it != ref->end() && it->is_string()) out.Namespace = it->get<std::string>();
  return out;
}

}  // namespace

std::string MetaString(const json& obj, const char* key) {
  const json* v = Path(obj, {"metadata", key});
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool IsBeingDeleted(const json& obj) {
  std::string ts = MetaString(obj, "deletionTimestamp");
  // This is Go's zero time; an encoder that writes it for an unset timestamp means the object is
  // not being deleted.
  return !ts.empty() && ts != "0001-01-01T00:00:00Z";
}

Result<Capabilities> Capabilities::FromJson(const json& j) {
  KL_TRY(RequireObject(j, "v1alpha1.Capabilities"));
  Capabilities c;
  c.raw = j;
  if (const json* corvel = Path(j, {"status", "corvel"}); corvel != nullptr && corvel->is_object()) {
    for (const auto& [name, st] : corvel->items()) {
      // Only a JSON true activates; null or a value of another type counts as absent.
      const json* activated = Path(st, {"activated"});
      // With {"one": {"activated": true}, "two": {}} both names are stored, one as true and two as
      // false; IsActivated gives false for two and for a name not listed.
      c.CorvelActivated[name] = activated != nullptr && activated->is_boolean() && activated->get<bool>();
    }
  }
  return c;
}

bool Capabilities::IsActivated(std::string_view capability) const {
  auto it = CorvelActivated.find(std::string(capability));
  return it != CorvelActivated.end() && it->second;
}

namespace {

// The typed view of spec.advancedOptions, or why the machine does not decode. `keep_carried`: also
// copy the fields that are only carried along.
Result<std::optional<VirtualMachineAdvancedOptions>> DecodeMachine(const json& j, bool keep_carried) {
  KL_TRY(RequireObject(j, "v1alpha1.VirtualMachine"));
  const json* adv = Path(j, {"spec", "advancedOptions"});
  // No options is a success holding an empty optional, which callers must keep apart from a failed
  // Result.
  if (adv == nullptr || adv->is_null()) return std::optional<VirtualMachineAdvancedOptions>();
  if (!adv->is_object()) {
    return Fail(UnmarshalTypeError(*adv, "VirtualMachineSpec.advancedOptions", "v1alpha1.VirtualMachineAdvancedOptions"));
  }
  VirtualMachineAdvancedOptions opts;
  if (auto it = adv->find("defaultVolumeProvisioningOptions"); keep_carried && it != adv->end() && !it->is_null()) {
    opts.DefaultVolumeProvisioningOptions = *it;
  }
  if (auto it = adv->find("changeBlockTracking"); it != adv->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Fail(UnmarshalTypeError(*it, "VirtualMachineAdvancedOptions.changeBlockTracking", "bool"));
    }
    opts.ChangeBlockTracking = it->get<bool>();
  }
  return std::optional<VirtualMachineAdvancedOptions>(std::move(opts));
}

}  // namespace

Result<VirtualMachine> VirtualMachine::FromJson(const json& j) {
  auto opts = DecodeMachine(j, true);
  if (!opts) return Fail(opts.error());
  VirtualMachine vm;
  vm.raw = j;
  vm.AdvancedOptions = std::move(*opts);
  return vm;
}

// Runs the same decoder as FromJson, so both accept the same documents, but copies neither the
// document nor the carried options.
Result<void> VirtualMachine::Check(const json& j) {
  if (auto opts = DecodeMachine(j, false); !opts) return Fail(opts.error());
  return {};
}

json VirtualMachine::ToJson() const {
  json out = raw;
  if (!AdvancedOptions) {
    // contains comes first because indexing with [] on the non-const copy would insert a null spec
    // into a document that has none.
    if (out.contains("spec") && out["spec"].is_object()) out["spec"].erase("advancedOptions");
    return out;
  }
  // Indexing creates levels that are missing, as when SetChangeBlockTracking ran on a machine
  // without options. A new entry starts as null, and erase by key throws on null, so it is made an
  // object before the fields are laid over it.
  json& adv = out["spec"]["advancedOptions"];
  if (!adv.is_object()) adv = json::object();
  if (AdvancedOptions->DefaultVolumeProvisioningOptions) {
    adv["defaultVolumeProvisioningOptions"] = *AdvancedOptions->DefaultVolumeProvisioningOptions;
  } else {
    adv.erase("defaultVolumeProvisioningOptions");
  }
  if (AdvancedOptions->ChangeBlockTracking) {
    adv["changeBlockTracking"] = *AdvancedOptions->ChangeBlockTracking;
  } else {
    adv.erase("changeBlockTracking");
  }
  return out;
}

std::string VirtualMachine::Name() const { return MetaString(raw, "name"); }
std::string VirtualMachine::Namespace() const { return MetaString(raw, "namespace"); }
// The api:: qualifier is needed: inside the class the plain name finds this member, which takes no
// argument.
bool VirtualMachine::IsBeingDeleted() const { return api::IsBeingDeleted(raw); }

// An unset option and an explicit false give the same answer here, though ToJson keeps them apart.
bool VirtualMachine::ChangeBlockTrackingEnabled() const {
  return AdvancedOptions && AdvancedOptions->ChangeBlockTracking.value_or(false);
}

void VirtualMachine::SetChangeBlockTracking(bool enabled) {
  if (!AdvancedOptions) AdvancedOptions.emplace();
  AdvancedOptions->ChangeBlockTracking = enabled;
}

Result<Cluster> Cluster::FromJson(const json& j) {
  KL_TRY(RequireObject(j, "v1beta1.Cluster"));
  Cluster c;
  c.raw = j;
  c.InfrastructureRef = ReadRef(j, {"spec", "infrastructureRef"});
  return c;
}

std::string Cluster::Name() const { return MetaString(raw, "name"); }
std::string Cluster::Namespace() const { return MetaString(raw, "namespace"); }
bool Cluster::IsBeingDeleted() const { return api::IsBeingDeleted(raw); }

std::optional<std::string> Cluster::Label(std::string_view key) const {
  const json* v = Path(raw, {"metadata", "labels"});
  if (v == nullptr || !v->is_object()) return std::nullopt;
  auto it = v->find(std::string(key));
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ObjectReference> Cluster::LumoraClusterRef() const {
  // A usable reference needs both parts: one with only a name is kept in InfrastructureRef but
  // gives nothing here.
  if (!InfrastructureRef || InfrastructureRef->Name.empty() || InfrastructureRef->Namespace.empty()) {
    return std::nullopt;
  }
  return InfrastructureRef;
}

Result<LumoraCluster> LumoraCluster::FromJson(const json& j) {
  KL_TRY(RequireObject(j, "v1beta1.LumoraCluster"));
  LumoraCluster c;
  c.raw = j;
  return c;
}

std::string LumoraCluster::Name() const { return MetaString(raw, "name"); }
std::string LumoraCluster::Namespace() const { return MetaString(raw, "namespace"); }

Result<ProviderServiceAccount> ProviderServiceAccount::FromJson(const json& j) {
  KL_TRY(RequireObject(j, "v1beta1.ProviderServiceAccount"));
  ProviderServiceAccount p;
  p.raw = j;
  // Values of the wrong type are skipped here and below, so ToJson later replaces them with what
  // Spec holds by default.
  if (auto ref = ReadRef(j, {"spec", "ref"})) p.Spec.Ref = *ref;
  if (const json* rules = Path(j, {"spec", "rules"}); rules != nullptr && rules->is_array()) p.Spec.Rules = *rules;
  if (const json* v = Path(j, {"spec", "targetNamespace"}); v != nullptr && v->is_string()) {
    p.Spec.TargetNamespace = v->get<std::string>();
  }
  if (const json* v = Path(j, {"spec", "targetSecretName"}); v != nullptr && v->is_string()) {
    p.Spec.TargetSecretName = v->get<std::string>();
  }
  return p;
}

json ProviderServiceAccount::ToJson() const {
  json out = raw;
  json& spec = out["spec"];
  if (!spec.is_object()) spec = json::object();
  json& ref = spec["ref"];
  // PutString erases the key when a part is empty, and that throws unless `ref` is an object.
  if (!ref.is_object()) ref = json::object();
  PutString(ref, "name", Spec.Ref.Name);
  PutString(ref, "namespace", Spec.Ref.Namespace);
  spec["rules"] = Spec.Rules;
  spec["targetNamespace"] = Spec.TargetNamespace;
  spec["targetSecretName"] = Spec.TargetSecretName;
  return out;
}

void AddPlatformKinds(kube::Scheme& scheme) {
  const std::string caps(CapabilitiesApiGroup), vm(VirtualMachineApiGroup), infra(GuestInfraApiGroup),
      capi(ClusterApiGroup);
  // The last value marks a kind as namespaced: the two capability kinds are cluster-wide, the
  // others live in a namespace.
  scheme.Add({{caps, "v1alpha1", std::string(CapabilitiesKind)}, "capabilities", false});
  scheme.Add({{caps, "v1alpha1", std::string(CorvelCapabilitiesKind)}, "corvelcapabilities", false});
  scheme.Add({{vm, "v1alpha1", std::string(VirtualMachineKind)}, "virtualmachines", true});
  scheme.Add({{capi, "v1beta1", std::string(ClusterKind)}, "clusters", true});
  scheme.Add({{infra, "v1beta1", std::string(LumoraClusterKind)}, "lumoraclusters", true});
  scheme.Add({{infra, "v1beta1", std::string(ProviderServiceAccountKind)}, "providerserviceaccounts", true});
}

}  // namespace kl::api
