/*
 * Turns request paths into attributes, writes the replies, and answers the discovery and OpenAPI
 * requests that clients send to learn which resources exist. ParseResourcePath is the step for
 * resource requests, while ServeDiscovery and ServeOpenApi match their own paths and build
 * documents from the store's served types. These two return false without sending anything when
 * the path is not theirs or names nothing served, so the caller still has to answer. Successful
 * bodies leave through Reply and errors through ReplyError, which both set the code, run the hook
 * and add warnings in the same order.
 */
#include "kubesim/handlers.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/gofmt.h"
#include "kubesim/object_meta.h"

namespace kl::kubesim {
namespace {

// Empty segments are dropped, so "/api//v1/" gives api and v1, and a trailing slash makes no
// difference.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

void AddWarningHeaders(const Call& call, std::vector<kl::net::Header>& headers) {
  // 299 is HTTP's code for a miscellaneous persistent warning and "-" stands for an unnamed agent;
  // the text has to be a quoted string.
  for (const auto& w : call.warnings) headers.push_back({"Warning", "299 - " + kl::gofmt::Quote(w)});
}

void Reply(Call& call, int code, const std::string& body, const std::string& content_type) {
  call.code = code;
  // Runs after call.code is set and before anything is sent, so the hook can read the code, and
  // warnings it adds still reach the headers below.
  if (call.before_reply) call.before_reply();
  std::vector<kl::net::Header> headers = {{"Content-Type", content_type}, {"Cache-Control", "no-cache, private"}};
  AddWarningHeaders(call, headers);
  call.writer.Send(kl::net::Response{code, headers, body});
}

// dump() throws on strings that are not valid UTF-8, so bodies passed here must be valid;
// ReplyError replaces such bytes instead.
void ReplyJson(Call& call, int code, const json& body) { Reply(call, code, body.dump()); }

void ReplyError(Call& call, const ApiError& e) {
  std::vector<kl::net::Header> headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache, private"}};
  // The wait is repeated as a header because HTTP clients look for it there; the value in details
  // must be a number.
  if (e.details.is_object() && e.details.contains("retryAfterSeconds")) {
    headers.push_back({"Retry-After", std::to_string(e.details["retryAfterSeconds"].get<int>())});
  }
  call.code = e.code;
  if (call.before_reply) call.before_reply();
  AddWarningHeaders(call, headers);
  // Messages may quote the request, bytes that are not UTF-8 included.
  call.writer.Send(kl::net::Response{e.code, headers, StatusBody(e).dump(-1, ' ', false, json::error_handler_t::replace)});
}

// Returns false for paths that do not address a resource. The attributes may be partly filled by
// then, so use them only after true.
bool ParseResourcePath(const std::string& method, const kl::net::Request& req, RequestAttributes& a) {
  auto seg = Split(req.path);
  size_t rest = 0;
  // The minimum sizes guarantee a segment after the version, which makes r[0] below valid.
  if (seg.size() >= 3 && seg[0] == "api") {
    a.api_version = seg[1];
    rest = 2;
  } else if (seg.size() >= 4 && seg[0] == "apis") {
    a.api_group = seg[1];
    a.api_version = seg[2];
    rest = 3;
  } else {
    return false;
  }
  std::vector<std::string> r(seg.begin() + static_cast<long>(rest), seg.end());
  // Separates a namespace used as scope from one that is the object. namespaces/x/pods/p gives ns
  // x, resource pods and name p, while namespaces/x and namespaces/x/status address the Namespace
  // x itself. The price is that a list of a resource called status or finalize cannot be
  // expressed.
  if (r[0] == "namespaces" && r.size() >= 3 && !(r.size() == 3 && (r[2] == "status" || r[2] == "finalize"))) {
    a.ns = r[1];
    r.erase(r.begin(), r.begin() + 2);
  }
  if (r.size() > 3) return false;
  a.resource = r[0];
  if (r.size() >= 2) a.name = r[1];
  if (r.size() == 3) a.subresource = r[2];
  // A Namespace object counts as lying in itself, so rules limited to namespace x also cover
  // requests for the object x.
  if (a.resource == "namespaces" && !a.name.empty() && a.ns.empty()) a.ns = a.name;
  a.resource_request = true;
  std::string watch = req.Query("watch").value_or("");
  bool watching = watch == "true" || watch == "1";
  if (method == "GET" || method == "HEAD") {
    // The watch parameter counts only for reads and wins over a name, so watching a single object
    // is "watch" and not "get".
    a.verb = watching ? "watch" : (a.name.empty() ? "list" : "get");
  } else if (method == "POST") {
    a.verb = "create";
  } else if (method == "PUT") {
    a.verb = "update";
  } else if (method == "PATCH") {
    a.verb = "patch";
  } else if (method == "DELETE") {
    a.verb = a.name.empty() ? "deletecollection" : "delete";
  } else {
    a.verb = method;
  }
  return true;
}

namespace {

json ResourceEntry(const ResourceType& t) {
  json r = {{"name", t.resource},
            {"singularName", t.singular},
            {"namespaced", t.namespaced},
            {"kind", t.kind},
            {"verbs", {"create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"}}};
  if (!t.short_names.empty()) r["shortNames"] = t.short_names;
  if (!t.categories.empty()) r["categories"] = t.categories;
  return r;
}

}  // namespace

bool ServeDiscovery(Store& store, Call& call) {
  auto seg = Split(call.req.path);
  if (seg.empty() || seg.size() > 3) return false;
  auto types = store.ServedTypes();
  if (seg.size() == 1 && seg[0] == "api") {
    ReplyJson(call, 200,
              {{"kind", "APIVersions"},
               {"versions", {"v1"}},
               {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:6443"}}}}});
    return true;
  }
  if (seg.size() == 1 && seg[0] == "apis") {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> versions;
    std::map<std::string, std::string> preferred;
    for (const auto& t : types) {
      // The core group is served under /api and has no entry in the group list.
      if (t.group.empty()) continue;
      // Tested before versions[t.group] creates the entry. The separate list keeps the store's
      // order, which the sorted map would lose.
      if (!versions.count(t.group)) order.push_back(t.group);
      auto& vs = versions[t.group];
      if (std::find(vs.begin(), vs.end(), t.version) == vs.end()) vs.push_back(t.version);
      // A built-in type sets the preferred version each time, so its last listed version stands. A
      // custom type only fills an empty slot, with the first entry of its own version list.
      if (!t.custom || preferred[t.group].empty()) preferred[t.group] = t.custom ? t.versions.front() : t.version;
    }
    json groups = json::array();
    for (const auto& g : order) {
      json vs = json::array();
      for (const auto& v : versions[g]) vs.push_back({{"groupVersion", g + "/" + v}, {"version", v}});
      groups.push_back({{"name", g},
                        {"versions", vs},
                        {"preferredVersion", {{"groupVersion", g + "/" + preferred[g]}, {"version", preferred[g]}}}});
    }
    ReplyJson(call, 200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}});
    return true;
  }
  std::string group;
  std::string version;
  if (seg.size() == 2 && seg[0] == "api") {
    version = seg[1];
  } else if (seg.size() == 3 && seg[0] == "apis") {
    group = seg[1];
    version = seg[2];
  } else if (seg.size() == 2 && seg[0] == "apis") {
    // /apis/<group>: the APIGroup.
    json vs = json::array();
    for (const auto& t : types) {
      if (t.group != seg[1]) continue;
      json v = {{"groupVersion", t.group + "/" + t.version}, {"version", t.version}};
      // Several resources share a group version, and each version may be listed only once.
      if (std::find(vs.begin(), vs.end(), v) == vs.end()) vs.push_back(v);
    }
    // An unknown group ends here, which also keeps vs[0] below valid.
    if (vs.empty()) return false;
    ReplyJson(call, 200, {{"kind", "APIGroup"}, {"apiVersion", "v1"}, {"name", seg[1]}, {"versions", vs},
                          {"preferredVersion", vs[0]}});
    return true;
  } else {
    return false;
  }
  json resources = json::array();
  for (const auto& t : types) {
    if (t.group != group || t.version != version) continue;
    resources.push_back(ResourceEntry(t));
    // Subresources get entries of their own after their parent, such as deployments/status, since
    // clients look them up by that name.
    if (t.status_subresource) {
      resources.push_back({{"name", t.resource + "/status"}, {"singularName", ""}, {"namespaced", t.namespaced},
                           {"kind", t.kind}, {"verbs", {"get", "patch", "update"}}});
    }
    if (ServesScale(t)) {
      resources.push_back({{"name", t.resource + "/scale"}, {"singularName", ""}, {"namespaced", t.namespaced},
                           {"group", "autoscaling"}, {"version", "v1"}, {"kind", "Scale"},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  if (resources.empty()) return false;
  ReplyJson(call, 200, {{"kind", "APIResourceList"}, {"apiVersion", "v1"},
                        {"groupVersion", group.empty() ? version : group + "/" + version}, {"resources", resources}});
  return true;
}

bool ServeOpenApi(Store& store, Call& call) {
  const std::string& path = call.req.path;
  if (path.rfind("/openapi/v3", 0) != 0) return false;
  auto types = store.ServedTypes();
  std::map<std::string, std::vector<ResourceType>> by_gv;
  // Keys have the form of the URL below /openapi/v3/, such as api/v1 or apis/apps/v1, so the
  // lookup further down can use the rest of the path as it is.
  for (const auto& t : types) by_gv[t.group.empty() ? "api/" + t.version : "apis/" + t.group + "/" + t.version].push_back(t);
  if (path == "/openapi/v3" || path == "/openapi/v3/") {
    json paths = json::object();
    for (const auto& [gv, ts] : by_gv) {
      std::size_t h = std::hash<std::string>{}(gv);
      // Mixes in each resource and kind, so the URL changes when the served set does and a client
      // that caches by URL fetches the document again. The multiplication makes the order count as
      // well.
      for (const auto& t : ts) h = h * 31 + std::hash<std::string>{}(t.resource + t.kind);
      std::ostringstream hex;
      hex << std::hex << std::uppercase << h;
      paths[gv] = {{"serverRelativeURL", "/openapi/v3/" + gv + "?hash=" + hex.str()}};
    }
    ReplyJson(call, 200, {{"paths", paths}});
    return true;
  }
  // Cannot run past the end: the path starts with /openapi/v3 and is not equal to it, so it is at
  // least as long as the prefix cut off here.
  std::string gv = path.substr(std::string("/openapi/v3/").size());
  auto it = by_gv.find(gv);
  if (it == by_gv.end()) return false;
  json paths = json::object();
  // kubectl looks for fieldValidation among the patch parameters to decide whether the server can
  // validate fields itself. That is why patch is the one operation described, and the schemas stay
  // empty.
  json patch_params = json::array({{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                                   {{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
  for (const auto& t : it->second) {
    std::string prefix = "/" + gv + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.resource + "/{name}";
    json gvk = {{"group", t.group}, {"version", t.version}, {"kind", t.kind}};
    json op = {{"x-kubernetes-group-version-kind", gvk}, {"x-kubernetes-action", "patch"}, {"parameters", patch_params}};
    paths[prefix] = {{"patch", op}};
  }
  ReplyJson(call, 200, {{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
                        {"paths", paths}, {"components", {{"schemas", json::object()}}}});
  return true;
}

}  // namespace kl::kubesim
