// The scale subresource: an autoscaling/v1 Scale over a workload's spec.replicas, read, replaced and
// patched as `kubectl scale` and autoscalers do.
#include <algorithm>

#include "kubesim/handlers.h"

namespace kl::kubesim {
namespace {

// Describes only the request body, for DecodeObject and ApplyPatchAs. Reads and writes of the
// store go through the workload's own type, so no Scale object is stored.
ResourceType ScaleType() {
  ResourceType t;
  t.group = "autoscaling";
  t.version = "v1";
  t.versions = {"v1"};
  t.resource = "scale";
  t.kind = "Scale";
  return t;
}

// Sorts the strings so that the order in the selector does not show in the text: ["b","a"] gives
// "a,b". Elements that are not strings are left out, and an empty array gives "".
std::string Join(const json& values) {
  std::vector<std::string> sorted;
  for (const auto& v : values) {
    if (v.is_string()) sorted.push_back(v.get<std::string>());
  }
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& v : sorted) out += (out.empty() ? "" : ",") + v;
  return out;
}

// A LabelSelector in the text form (`app=web,tier in (a,b)`), requirements sorted by key.
std::string SelectorText(const json& selector) {
  // The bare key is kept beside the text because the text is no good for sorting: "!tier" would
  // sort by its exclamation mark.
  std::vector<std::pair<std::string, std::string>> terms;
  if (!selector.is_object()) return "";
  if (auto ml = selector.find("matchLabels"); ml != selector.end() && ml->is_object()) {
    for (const auto& [k, v] : ml->items()) terms.emplace_back(k, k + "=" + (v.is_string() ? v.get<std::string>() : ""));
  }
  if (auto me = selector.find("matchExpressions"); me != selector.end() && me->is_array()) {
    for (const auto& e : *me) {
      if (!e.is_object()) continue;
      std::string key = e.value("key", "");
      std::string op = e.value("operator", "");
      json values = e.contains("values") ? e["values"] : json::array();
      if (op == "In") terms.emplace_back(key, key + " in (" + Join(values) + ")");
      if (op == "NotIn") terms.emplace_back(key, key + " notin (" + Join(values) + ")");
      if (op == "Exists") terms.emplace_back(key, key);
      if (op == "DoesNotExist") terms.emplace_back(key, "!" + key);
    }
  }
  // Stable, so terms on one key stay in the order they were added, matchLabels before
  // matchExpressions: app=web together with an Exists on app gives "app=web,app".
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : ",") + t.second;
  return out;
}

// Falls back when the section is missing or not an object, and when the field is missing or not an
// integer; a quoted "3" therefore counts as absent.
std::int64_t IntAt(const json& object, const char* section, const char* field, std::int64_t fallback) {
  auto s = object.find(section);
  if (s == object.end() || !s->is_object()) return fallback;
  auto f = s->find(field);
  return f != s->end() && f->is_number_integer() ? f->get<std::int64_t>() : fallback;
}

// Builds the Scale from the stored workload. The object must have metadata, as operator[] on a
// const json cannot insert a missing key. The resourceVersion is the workload's, which lets
// ServeScale hand it back to the store as a precondition.
json ScaleOf(const json& object) {
  const json& md = object["metadata"];
  json scale_md = json::object();
  // Absent fields are skipped rather than written as null.
  for (const char* k : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"}) {
    if (md.contains(k)) scale_md[k] = md[k];
  }
  // spec.replicas defaults to 1 on a real server's workloads.
  json status = {{"replicas", IntAt(object, "status", "replicas", 0)}};
  std::string selector = object.contains("spec") && object["spec"].is_object() && object["spec"].contains("selector")
                             ? SelectorText(object["spec"]["selector"])
                             : "";
  if (!selector.empty()) status["selector"] = selector;
  return {{"kind", "Scale"},
          {"apiVersion", "autoscaling/v1"},
          {"metadata", scale_md},
          {"spec", {{"replicas", IntAt(object, "spec", "replicas", 1)}}},
          {"status", status}};
}

}  // namespace

// Both the group and the plural name must fit, so a resource called deployments in another group
// has no scale here.
bool ServesScale(const ResourceType& type) {
  return type.group == "apps" && (type.resource == "deployments" || type.resource == "statefulsets");
}

// A get answers with the Scale built from the workload. A write works out the wanted Scale, takes
// from it only spec.replicas and perhaps the resourceVersion, puts them into a copy of the
// workload and stores that copy.
void ServeScale(Store& store, const ResourceType& type, Call& call) {
  const auto& a = call.attrs;
  const ResourceType scale_type = ScaleType();
  const bool dry_run = call.req.Query("dryRun").value_or("") == "All";
  // Holds null until a body is decoded, so a verb other than get, update or patch ends at the
  // is_object check below with a bad request.
  Outcome<json> body = json();
  if (a.verb == "update" || a.verb == "patch") {
    body = DecodeObject(call, scale_type, a.verb == "update");
    if (!body) return ReplyError(call, body.error());
  }
  // Each pass reads the workload again. Only an unpinned conflict leads to another pass; every
  // other path returns.
  while (true) {
    auto current = store.Get(type, a.ns, a.name);
    if (!current) return ReplyError(call, current.error());
    json scale = ScaleOf(*current);
    if (a.verb == "get") return ReplyJson(call, 200, scale);
    json wanted = *body;
    if (a.verb == "patch") {
      // The patch is applied to the Scale of this pass's read, so it meets the current replica
      // count.
      auto patched = ApplyPatchAs(BodyMediaType(call.req), scale_type, scale, *body);
      if (!patched) return ReplyError(call, patched.error());
      wanted = *patched;
    }
    if (!wanted.is_object()) return ReplyError(call, BadRequest("the body of the request must be a Scale object"));
    // An empty object stands in for missing metadata, so the lookups below need no further checks.
    // A body without a name is accepted and the name in the URL decides.
    const json md = wanted.contains("metadata") && wanted["metadata"].is_object() ? wanted["metadata"] : json::object();
    const std::string name = md.contains("name") && md["name"].is_string() ? md["name"].get<std::string>() : "";
    if (!name.empty() && name != a.name) {
      return ReplyError(call, BadRequest("the name of the object (" + name + ") does not match the name on the URL (" +
                                         a.name + ")"));
    }
    // A missing spec or replicas counts as 0 and so scales the workload to zero. An explicit null
    // is kept as null and refused by the integer check, as is 2.5.
    json replicas = wanted.contains("spec") && wanted["spec"].is_object() ? wanted["spec"].value("replicas", json(0))
                                                                            : json(0);
    if (!replicas.is_number_integer()) {
      return ReplyError(call, BadRequest("Scale in version \"v1\" cannot be handled as a Scale: json: cannot unmarshal " +
                                         std::string(replicas.type_name()) +
                                         " into Go struct field ScaleSpec.spec.replicas of type int32"));
    }
    if (replicas.get<std::int64_t>() < 0) {
      return ReplyError(call, Invalid("Scale", "autoscaling", a.name, "spec.replicas", "FieldValueInvalid",
                                      "Invalid value: " + replicas.dump() + ": must be greater than or equal to 0"));
    }
    // A resourceVersion in the body pins the workload's; without one the change is retried until it applies.
    const bool pinned = md.contains("resourceVersion") && md["resourceVersion"].is_string() &&
                        !md["resourceVersion"].get<std::string>().empty();
    // Starting from the whole workload keeps all its other fields. Unless the body pins one, the
    // copy carries the resourceVersion of this read.
    json updated = *current;
    if (pinned) updated["metadata"]["resourceVersion"] = md["resourceVersion"];
    updated["spec"]["replicas"] = replicas;
    auto result = store.Update(type, a.ns, a.name, updated, false, dry_run);
    // A pinned conflict goes back to the client, since retrying would override the version it
    // asked for. A 409 with another reason is returned too.
    if (!result && result.error().code == 409 && result.error().reason == "Conflict" && !pinned) continue;
    if (!result) return ReplyError(call, result.error());
    return ReplyJson(call, 200, ScaleOf(*result));
  }
}

}  // namespace kl::kubesim
