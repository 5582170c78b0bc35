/*
 * Maps the custom resource and its list between JSON and typed structs. Decoding works from the
 * outside in: the envelope is checked first while spec and status are held as raw objects, then
 * each is decoded by its own function, and the first failure ends the whole decode. Encoding a
 * resource starts from the `unknown` keys saved at each level and lays the typed fields over them.
 * Metadata stays a JSON object, which the accessors read and change in place.
 */
#include "api/kessaroservice_types.h"

#include "api/json_fields.h"
#include "api/names.h"

namespace kl::api {

using nlohmann::json;

namespace {

// Prefixes for type errors: a numeric version in the spec is reported as struct field
// KessaroServiceSpec.version of type string.
constexpr const char* kSpecType = "KessaroServiceSpec";
constexpr const char* kStatusType = "KessaroServiceStatus";

Result<KessaroServiceSpec> SpecFromJson(const json& j) {
  KessaroServiceSpec s;
  // An absent or null spec reaches this point as null and decodes to the defaults.
  if (j.is_null()) return s;
  FieldReader r(j, kSpecType, s.unknown);
  r.StringList("plugins", s.Plugins);
  r.String("version", s.Version);
  r.String("image", s.Image);
  r.String("objectstoreprovider", s.ObjectStoreProvider);
  r.String("bucket", s.Bucket);
  r.String("namespace", s.Namespace);
  r.String("backuplocationconfig", s.BackupLocationConfig);
  r.String("snapshotlocationconfig", s.SnapshotLocationConfig);
  r.Bool("nodefaultbackuplocation", s.NoDefaultBackupLocation);
  r.Bool("usevolumesnapshots", s.UseVolumeSnapshots);
  r.Bool("nosecret", s.NoSecret);
  r.Bool("guestcbtenabled", s.GuestCBTEnabled);
  r.Bool("useprivateregistry", s.UsePrivateRegistry);
  r.String("upgradeoption", s.UpgradeOption);
  KL_TRY(r.Finish());
  return s;
}

Result<KessaroServiceStatus> StatusFromJson(const json& j) {
  KessaroServiceStatus s;
  if (j.is_null()) return s;
  FieldReader r(j, kStatusType, s.unknown);
  r.String("version", s.Version);
  r.String("installphase", s.InstallPhase);
  r.String("installmessage", s.InstallMessage);
  r.Bool("enabled", s.Enabled);
  r.Bool("guestcbtenabled", s.GuestCBTEnabled);
  json conditions;
  // Fetched past the reader, because ConditionsFromJson does its own type checks and reports the
  // list's full name.
  if (auto it = j.find("conditions"); it != j.end()) conditions = *it;
  KL_TRY(r.Finish());
  // The reader was never asked for this key, so Finish has just copied it into `unknown`; without
  // the erase the status would hold a second, raw copy beside Conditions.
  s.unknown.erase("conditions");
  auto parsed = ConditionsFromJson(conditions, std::string(kStatusType) + ".conditions");
  KL_TRY(parsed);
  s.Conditions = std::move(*parsed);
  return s;
}

}  // namespace

json ToJson(const KessaroServiceSpec& s) {
  json out = s.unknown;
  // Null and empty stay distinct: an unset optional is written as null, an empty vector as [].
  // Reading keeps the difference, as StringList leaves the optional unset for null and sets it for
  // [].
  out["plugins"] = s.Plugins ? json(*s.Plugins) : json(nullptr);
  PutString(out, "version", s.Version);
  PutString(out, "image", s.Image);
  PutString(out, "objectstoreprovider", s.ObjectStoreProvider);
  PutString(out, "bucket", s.Bucket);
  PutString(out, "namespace", s.Namespace);
  PutString(out, "backuplocationconfig", s.BackupLocationConfig);
  PutString(out, "snapshotlocationconfig", s.SnapshotLocationConfig);
  PutBool(out, "nodefaultbackuplocation", s.NoDefaultBackupLocation);
  PutBool(out, "usevolumesnapshots", s.UseVolumeSnapshots);
  PutBool(out, "nosecret", s.NoSecret);
  PutBool(out, "guestcbtenabled", s.GuestCBTEnabled);
  PutBool(out, "useprivateregistry", s.UsePrivateRegistry);
  PutString(out, "upgradeoption", s.UpgradeOption);
  return out;
}

json ToJson(const KessaroServiceStatus& s) {
  json out = s.unknown;
  PutString(out, "version", s.Version);
  PutString(out, "installphase", s.InstallPhase);
  PutString(out, "installmessage", s.InstallMessage);
  PutBool(out, "enabled", s.Enabled);
  PutBool(out, "guestcbtenabled", s.GuestCBTEnabled);
  if (s.Conditions.empty()) {
    out.erase("conditions");
  } else {
    out["conditions"] = ToJson(s.Conditions);
  }
  return out;
}

json ToJson(const KessaroService& obj) {
  json out = obj.unknown;
  PutString(out, "apiVersion", obj.ApiVersion);
  PutString(out, "kind", obj.Kind);
  PutObject(out, "metadata", obj.Metadata);
  // The encoded spec always contains `plugins`, so it is never empty and this key is always
  // written; a status with nothing set encodes to {} and is left out.
  PutObject(out, "spec", ToJson(obj.Spec));
  PutObject(out, "status", ToJson(obj.Status));
  return out;
}

// Top-level list keys other than these four are not carried over, while each item keeps its own
// unknown keys.
json ToJson(const KessaroServiceList& list) {
  json out = json::object();
  PutString(out, "apiVersion", list.ApiVersion);
  PutString(out, "kind", list.Kind);
  PutObject(out, "metadata", list.Metadata);
  out["items"] = json::array();
  for (const auto& item : list.Items) out["items"].push_back(ToJson(item));
  return out;
}

Result<KessaroService> KessaroServiceFromJson(const json& j) {
  if (!j.is_object()) return Fail(UnmarshalTypeError(j, "", "v1alpha1.KessaroService"));
  KessaroService obj;
  FieldReader r(j, "KessaroService", obj.unknown);
  r.String("apiVersion", obj.ApiVersion);
  r.String("kind", obj.Kind);
  r.Object("metadata", obj.Metadata, "v1.ObjectMeta");
  // Both stay null when the key is missing, which the two decoders below accept.
  json spec, status;
  r.Object("spec", spec, "v1alpha1.KessaroServiceSpec");
  r.Object("status", status, "v1alpha1.KessaroServiceStatus");
  KL_TRY(r.Finish());
  auto parsed_spec = SpecFromJson(spec);
  KL_TRY(parsed_spec);
  obj.Spec = std::move(*parsed_spec);
  auto parsed_status = StatusFromJson(status);
  KL_TRY(parsed_status);
  obj.Status = std::move(*parsed_status);
  return obj;
}

Result<KessaroServiceList> KessaroServiceListFromJson(const json& j) {
  if (!j.is_object()) return Fail(UnmarshalTypeError(j, "", "v1alpha1.KessaroServiceList"));
  KessaroServiceList list;
  list.ApiVersion = j.value("apiVersion", "");
  list.Kind = j.value("kind", "");
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) list.Metadata = *it;
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const auto& item : *it) {
      auto obj = KessaroServiceFromJson(item);
      KL_TRY(obj);
      list.Items.push_back(std::move(*obj));
    }
  }
  return list;
}

std::string KessaroService::Name() const { return Metadata.value("name", ""); }
std::string KessaroService::Namespace() const { return Metadata.value("namespace", ""); }
std::string KessaroService::ResourceVersion() const { return Metadata.value("resourceVersion", ""); }

// Gives 0 when the field is missing or not an integer, the same value that Condition treats as not
// set.
std::int64_t KessaroService::Generation() const {
  auto it = Metadata.find("generation");
  return it != Metadata.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::vector<std::string> KessaroService::Finalizers() const {
  auto it = Metadata.find("finalizers");
  if (it == Metadata.end() || !it->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& f : *it) {
    if (f.is_string()) out.push_back(f.get<std::string>());
  }
  return out;
}

void KessaroService::SetName(std::string_view name) { Metadata["name"] = name; }
void KessaroService::SetNamespace(std::string_view ns) { Metadata["namespace"] = ns; }

void KessaroService::SetFinalizers(const std::vector<std::string>& finalizers) {
  // The key is removed rather than left as an empty array. Kubernetes finishes deleting an object
  // once its last finalizer is gone.
  if (finalizers.empty()) {
    Metadata.erase("finalizers");
  } else {
    Metadata["finalizers"] = finalizers;
  }
}

// An object built in code needs this before encoding, since PutString leaves out an empty
// apiVersion or kind.
void KessaroService::SetTypeMeta() {
  ApiVersion = KessaroServiceApiVersion();
  Kind = KessaroServiceKind;
}

// The copy is the encoded JSON form, not a struct, so the omit-when-empty rules apply to it.
json KessaroService::DeepCopyObject() const { return ToJson(*this); }
json KessaroServiceList::DeepCopyObject() const { return ToJson(*this); }

std::string KessaroServiceApiVersion() {
  return std::string(OperatorApiGroup) + "/" + std::string(OperatorApiVersion);
}

void AddToScheme(kube::Scheme& scheme) {
  scheme.Add({{std::string(OperatorApiGroup), std::string(OperatorApiVersion), std::string(KessaroServiceKind)},
              std::string(KessaroServiceResource),
              true});
}

}  // namespace kl::api
