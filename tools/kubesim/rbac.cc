/*
 * Decides whether a user may make a request under the stored RBAC roles and bindings, and whether
 * a user may write a given role or binding. Current parses the stored objects into a snapshot,
 * GrantsFor collects from it the rules that reach one user in one namespace, and Authorize and
 * RulesFor read that set. CheckEscalation compares the rules being granted with those from
 * RulesFor. The snapshot and the grant cache are shared under mu_, and the cache is valid only for
 * the current snapshot. Free functions build the default roles and compute aggregated ones.
 */
#include "kubesim/rbac.h"

#include <algorithm>
#include <set>

#include "base/gofmt.h"
#include "kubesim/object_meta.h"
#include "kubesim/selector.h"

namespace kl::kubesim {
namespace {

constexpr const char* kRbacGroup = "rbac.authorization.k8s.io";
const std::vector<std::string> kRbacKeys = {"rbac.authorization.k8s.io/clusterroles",
                                            "rbac.authorization.k8s.io/roles",
                                            "rbac.authorization.k8s.io/clusterrolebindings",
                                            "rbac.authorization.k8s.io/rolebindings"};

std::vector<std::string> Strings(const json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool HasOrStar(const std::vector<std::string>& list, const std::string& v) { return Has(list, "*") || Has(list, v); }

bool UrlMatches(const std::vector<std::string>& urls, const std::string& path) {
  for (const auto& u : urls) {
    if (u == "*" || u == path) return true;
    if (!u.empty() && u.back() == '*' && path.rfind(u.substr(0, u.size() - 1), 0) == 0) return true;
  }
  return false;
}

// Go's %q, then the escaping the API server applies to its error texts.
std::string Quoted(const std::string& s) {
  std::string q = kl::gofmt::Quote(s);
  std::string out;
  // One pass over the quoted text, so the ampersand of an entity just written is not escaped
  // again.
  for (char c : q) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + kl::gofmt::Quote(items[i]);
  return out + "]";
}

}  // namespace

std::vector<PolicyRule> RulesFromJson(const json& rules) {
  std::vector<PolicyRule> out;
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    if (!r.is_object()) continue;
    out.push_back({Strings(r, "verbs"), Strings(r, "apiGroups"), Strings(r, "resources"), Strings(r, "resourceNames"),
                   Strings(r, "nonResourceURLs")});
  }
  return out;
}

json RuleToJson(const PolicyRule& r) {
  json out = {{"verbs", r.verbs}};
  if (!r.api_groups.empty()) out["apiGroups"] = r.api_groups;
  if (!r.resources.empty()) out["resources"] = r.resources;
  if (!r.resource_names.empty()) out["resourceNames"] = r.resource_names;
  if (!r.non_resource_urls.empty()) out["nonResourceURLs"] = r.non_resource_urls;
  return out;
}

// All parts have to match: the verb, then either the path or the group, resource and name. A
// resource request ignores the rule's URLs, and a path request ignores its groups and resources.
bool RuleAllows(const PolicyRule& rule, const RequestAttributes& a) {
  if (!HasOrStar(rule.verbs, a.verb)) return false;
  if (!a.resource_request) return UrlMatches(rule.non_resource_urls, a.path);
  if (!HasOrStar(rule.api_groups, a.api_group)) return false;
  std::string combined = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  bool resource = HasOrStar(rule.resources, combined) || (!a.subresource.empty() && Has(rule.resources, "*/" + a.subresource));
  if (!resource) return false;
  // An empty name list means every object. With names listed, a request that carries no name is
  // not covered.
  return rule.resource_names.empty() || (!a.name.empty() && Has(rule.resource_names, a.name));
}

// ---- Authorizer ----

RbacAuthorizer::RbacAuthorizer(Store& store) : store_(store) {}

// Rebuilds the parsed roles and bindings when the store's revision for the RBAC types has moved.
// The store is read without holding mu_, so several threads may rebuild at once, and an older
// result does not replace a newer one. The returned pointer keeps a caller's snapshot alive after
// it is replaced.
std::shared_ptr<const RbacAuthorizer::Snapshot> RbacAuthorizer::Current() {
  // Taken before the objects are read. A write that lands in between is then filed under the older
  // revision and causes one more rebuild; taken afterwards, the revision could mark old objects as
  // current.
  std::int64_t revision = store_.TypesRevision(kRbacKeys);
  {
    std::lock_guard lock(mu_);
    if (snapshot_ && snapshot_->revision == revision) return snapshot_;
  }
  auto snap = std::make_shared<Snapshot>();
  snap->revision = revision;
  for (const auto& role : store_.AllOf(kRbacGroup, "clusterroles")) {
    snap->cluster_roles[role["metadata"].value("name", "")] = RulesFromJson(role.value("rules", json()));
  }
  for (const auto& role : store_.AllOf(kRbacGroup, "roles")) {
    const auto& md = role["metadata"];
    snap->roles[md.value("namespace", "") + "/" + md.value("name", "")] = RulesFromJson(role.value("rules", json()));
  }
  auto binding = [](const json& b, const char* kind) {
    const auto& md = b["metadata"];
    json ref = b.value("roleRef", json::object());
    if (!ref.is_object()) ref = json::object();
    return Binding{kind, md.value("namespace", ""), md.value("name", ""), StringField(ref, "kind"), StringField(ref, "name"),
                   b.value("subjects", json::array())};
  };
  for (const auto& b : store_.AllOf(kRbacGroup, "clusterrolebindings")) {
    snap->cluster_bindings.push_back(binding(b, "ClusterRoleBinding"));
  }
  for (const auto& b : store_.AllOf(kRbacGroup, "rolebindings")) {
    auto parsed = binding(b, "RoleBinding");
    snap->bindings[parsed.ns].push_back(std::move(parsed));
  }
  std::lock_guard lock(mu_);
  // Another thread may have installed an equal or newer snapshot meanwhile; that one stays and is
  // returned. Cached grant sets come from the old roles, so they go when the snapshot does.
  if (!snapshot_ || snapshot_->revision < revision) {
    snapshot_ = snap;
    cache_.clear();
  }
  return snapshot_;
}

// Collects the rules that reach the user through bindings, with a text naming each binding.
// Cluster bindings come first and then those of ns; an empty ns takes cluster bindings alone,
// which is what Authorize asks for on path requests.
std::shared_ptr<const RbacAuthorizer::GrantSet> RbacAuthorizer::GrantsFor(const std::string& user,
                                                                          const std::vector<std::string>& groups,
                                                                          const std::string& ns) {
  auto snap = Current();
  // The separator keeps the parts apart: user bob, namespace dev and group ops are joined by it.
  // Group order is part of the key, so the same groups in another order make a second entry.
  std::string key = user + '\x1f' + ns;
  for (const auto& g : groups) key += '\x1f' + g;
  {
    std::lock_guard lock(mu_);
    // The cache belongs to snapshot_. If another thread has replaced it since Current returned, a
    // hit could hold grants from other roles than snap has, so the set is built from snap and not
    // stored.
    if (snapshot_ == snap) {
      auto it = cache_.find(key);
      if (it != cache_.end()) return it->second;
    }
  }
  auto set = std::make_shared<GrantSet>();
  auto subject_text = [&](const Binding& b) -> std::optional<std::string> {
    if (!b.subjects.is_array()) return std::nullopt;
    for (const auto& s : b.subjects) {
      if (!s.is_object()) continue;
      std::string kind = StringField(s, "kind");
      std::string name = StringField(s, "name");
      if (kind == "User" && name == user) return "User " + Quoted(name);
      if (kind == "Group" && Has(groups, name)) return "Group " + Quoted(name);
      if (kind == "ServiceAccount") {
        std::string sns = StringField(s, "namespace");
        // A subject without a namespace takes the binding's. For a ClusterRoleBinding that is
        // normally empty too, and the subject then matches nobody.
        if (sns.empty()) sns = b.ns;
        if (!sns.empty() && user == kServiceAccountPrefix + sns + ":" + name) {
          return "ServiceAccount " + Quoted(name + "/" + sns);
        }
      }
    }
    return std::nullopt;
  };
  auto add = [&](const Binding& b) {
    auto to = subject_text(b);
    if (!to) return;
    const std::vector<PolicyRule>* rules = nullptr;
    if (b.role_kind == "ClusterRole") {
      auto it = snap->cluster_roles.find(b.role_name);
      if (it != snap->cluster_roles.end()) rules = &it->second;
      // A binding to a missing role grants nothing but is no failure. The message is kept, and
      // Authorize shows it only if no other rule allows the request.
      if (!rules) set->errors.push_back("clusterrole.rbac.authorization.k8s.io " + Quoted(b.role_name) + " not found");
    } else if (b.role_kind == "Role" && !b.ns.empty()) {
      auto it = snap->roles.find(b.ns + "/" + b.role_name);
      if (it != snap->roles.end()) rules = &it->second;
      if (!rules) set->errors.push_back("role.rbac.authorization.k8s.io " + Quoted(b.role_name) + " not found");
    }
    if (!rules) return;
    std::string where = b.ns.empty() ? Quoted(b.name) : Quoted(b.name + "/" + b.ns);
    set->reasons.push_back(b.kind + " " + where + " of " + b.role_kind + " " + Quoted(b.role_name) + " to " + *to);
    for (const auto& r : *rules) set->grants.push_back({r, set->reasons.size() - 1});
  };
  for (const auto& b : snap->cluster_bindings) add(b);
  if (!ns.empty()) {
    auto it = snap->bindings.find(ns);
    if (it != snap->bindings.end()) {
      for (const auto& b : it->second) add(b);
    }
  }
  std::lock_guard lock(mu_);
  if (snapshot_ == snap) {
    // Bounds memory by starting over: once more than 4096 sets are stored, all are dropped before
    // this one goes in.
    if (cache_.size() > 4096) cache_.clear();
    cache_[key] = set;
  }
  return set;
}

// Members of system:masters pass without a look at the roles. For others the first rule that
// allows wins; rules only add rights, so their order affects just the reason text. A refusal
// carries the lookup errors, several of them as "RBAC: [a, b]".
Decision RbacAuthorizer::Authorize(const RequestAttributes& a) {
  if (Has(a.groups, "system:masters")) return {true, false, ""};
  auto set = GrantsFor(a.user, a.groups, a.resource_request ? a.ns : "");
  for (const auto& g : set->grants) {
    if (RuleAllows(g.rule, a)) return {true, false, "RBAC: allowed by " + set->reasons[g.source]};
  }
  if (set->errors.empty()) return {false, false, ""};
  if (set->errors.size() == 1) return {false, false, "RBAC: " + set->errors[0]};
  std::string joined;
  for (const auto& e : set->errors) joined += (joined.empty() ? "" : ", ") + e;
  return {false, false, "RBAC: [" + joined + "]"};
}

std::vector<PolicyRule> RbacAuthorizer::RulesFor(const User& user, const std::string& ns,
                                                 std::vector<std::string>* errors) {
  auto set = GrantsFor(user.name, user.groups, ns);
  std::vector<PolicyRule> out;
  // Authorize lets this group through without rules, so its full rights are spelled out here for
  // callers that compare lists. One rule covers resources and the other URLs.
  if (Has(user.groups, "system:masters")) {
    out.push_back({{"*"}, {"*"}, {"*"}, {}, {}});
    out.push_back({{"*"}, {}, {}, {}, {"*"}});
  }
  for (const auto& g : set->grants) out.push_back(g.rule);
  if (errors != nullptr) *errors = set->errors;
  return out;
}

// ---- Escalation checks ----

namespace {

// The smallest unit of permission: one verb on one resource, optionally for one object, or one
// verb on one URL. A filled url marks the second kind.
struct Atom {
  std::string group;
  std::string resource;
  std::string name;  // empty = every name
  std::string url;   // non-resource atoms
  std::string verb;
};

// Takes the product of the lists: get and list on pods and secrets in one group give 2 x 1 x 2 = 4
// atoms, and two resource names would make it 8. Stars are kept as they are. A rule without verbs
// gives none.
std::vector<Atom> Atoms(const PolicyRule& r) {
  std::vector<Atom> out;
  for (const auto& verb : r.verbs) {
    for (const auto& group : r.api_groups) {
      for (const auto& resource : r.resources) {
        if (r.resource_names.empty()) out.push_back({group, resource, "", "", verb});
        for (const auto& name : r.resource_names) out.push_back({group, resource, name, "", verb});
      }
    }
    for (const auto& url : r.non_resource_urls) out.push_back({"", "", "", url, verb});
  }
  return out;
}

// Tests whether a single owned rule holds the whole atom. A star in the atom is compared as plain
// text, so verb * is covered only by a rule that itself has *, not by one that lists each verb.
bool Covers(const PolicyRule& owner, const Atom& atom) {
  if (!HasOrStar(owner.verbs, atom.verb)) return false;
  if (!atom.url.empty()) {
    for (const auto& u : owner.non_resource_urls) {
      if (u == "*" || u == atom.url) return true;
      if (!u.empty() && u.back() == '*' && atom.url.rfind(u.substr(0, u.size() - 1), 0) == 0) return true;
    }
    return false;
  }
  if (!HasOrStar(owner.api_groups, atom.group)) return false;
  bool resource = HasOrStar(owner.resources, atom.resource);
  auto slash = atom.resource.find('/');
  if (!resource && slash != std::string::npos) resource = Has(owner.resources, "*" + atom.resource.substr(slash));
  if (!resource) return false;
  if (owner.resource_names.empty()) return true;
  // An atom for every name is wider than a rule limited to certain names, so it is not covered.
  return !atom.name.empty() && Has(owner.resource_names, atom.name);
}

// The missing atoms as the real server lists them: one line per rule, atoms differing only in verb merged.
std::vector<std::string> CompactMissing(const std::vector<Atom>& missing) {
  // Keyed by everything but the verb, so get and list on pods end up in one line: {APIGroups:[""],
  // Resources:["pods"], Verbs:["get" "list"]}.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::vector<std::string>> merged;
  for (const auto& a : missing) {
    auto& verbs = merged[{a.group, a.resource, a.url, a.name}];
    if (!Has(verbs, a.verb)) verbs.push_back(a.verb);
  }
  std::vector<std::string> lines;
  for (const auto& [k, verbs] : merged) {
    const auto& [group, resource, url, name] = k;
    std::vector<std::string> parts;
    if (url.empty()) {
      parts.push_back("APIGroups:" + QuotedList({group}));
      parts.push_back("Resources:" + QuotedList({resource}));
      if (!name.empty()) parts.push_back("ResourceNames:" + QuotedList({name}));
    } else {
      parts.push_back("NonResourceURLs:" + QuotedList({url}));
    }
    parts.push_back("Verbs:" + QuotedList(verbs));
    std::string line = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
    lines.push_back(line + "}");
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Each atom needs one owned rule that covers it, but different atoms may be covered by different
// rules. An empty result means that the user already holds everything wanted.
std::vector<Atom> Uncovered(const std::vector<PolicyRule>& owned, const std::vector<PolicyRule>& wanted) {
  std::vector<Atom> missing;
  for (const auto& r : wanted) {
    for (const auto& atom : Atoms(r)) {
      bool covered = std::any_of(owned.begin(), owned.end(), [&](const PolicyRule& o) { return Covers(o, atom); });
      if (!covered) missing.push_back(atom);
    }
  }
  return missing;
}

}  // namespace

// Keeps users from granting rights they do not hold; nullopt lets the write go on. Roles are
// judged by their own rules, bindings by the rules of the role they refer to. Types outside the
// RBAC group are not checked here.
std::optional<ApiError> RbacAuthorizer::CheckEscalation(const RequestAttributes& a, const ResourceType& type,
                                                        const json& object, const json* old_object) {
  if (type.group != kRbacGroup || Has(a.groups, "system:masters")) return std::nullopt;
  bool cluster = type.resource == "clusterroles" || type.resource == "clusterrolebindings";
  bool role = type.resource == "roles" || type.resource == "clusterroles";
  if (!role && type.resource != "rolebindings" && type.resource != "clusterrolebindings") return std::nullopt;
  const json& md = object.value("metadata", json::object());
  std::string name = md.is_object() ? StringField(md, "name") : "";
  // Cluster types are checked with an empty namespace, so rights that the user holds only through
  // a namespace's bindings do not count.
  std::string ns = cluster ? "" : a.ns;
  User user{a.user, a.groups, "", {}};
  auto allowed = [&](const std::string& verb, const std::string& group, const std::string& resource,
                     const std::string& rname) {
    RequestAttributes check = a;
    check.verb = verb;
    check.api_group = group;
    check.resource = resource;
    check.subresource.clear();
    check.name = rname;
    check.ns = ns;
    check.resource_request = true;
    return Authorize(check).allowed;
  };
  auto refuse = [&](const std::vector<Atom>& missing) {
    std::string lines;
    for (const auto& l : CompactMissing(missing)) lines += "\n" + l;
    return Forbidden(type.resource, type.group, name,
                     "user " + kl::gofmt::Quote(a.user) + " (groups=" + QuotedList(a.groups) +
                         ") is attempting to grant RBAC permissions not currently held:" + lines);
  };
  if (role) {
    // The escalate verb on this role, like bind for bindings further down, takes the place of
    // comparing rules.
    if (allowed("escalate", kRbacGroup, type.resource, name)) return std::nullopt;
    auto wanted = RulesFromJson(object.value("rules", json()));
    auto missing = Uncovered(RulesFor(user, ns), wanted);
    if (!missing.empty()) return refuse(missing);
    // The old object counts too, so an update that removes the aggregationRule needs the same
    // rights as one that adds it.
    bool aggregates = object.contains("aggregationRule") ||
                      (old_object != nullptr && old_object->contains("aggregationRule"));
    if (type.resource == "clusterroles" && aggregates) {
      // An aggregated role can collect further rules later, from roles that match its selectors,
      // so the user must hold everything cluster-wide.
      std::vector<PolicyRule> full = {{{"*"}, {"*"}, {"*"}, {}, {}}, {{"*"}, {}, {}, {}, {"*"}}};
      if (!Uncovered(RulesFor(user, ""), full).empty()) {
        return Forbidden(type.resource, type.group, name, "must have cluster-admin privileges to use the aggregationRule");
      }
    }
    return std::nullopt;
  }
  json ref = object.value("roleRef", json::object());
  if (!ref.is_object()) ref = json::object();
  std::string ref_kind = StringField(ref, "kind");
  std::string ref_name = StringField(ref, "name");
  std::string ref_resource = ref_kind == "ClusterRole" ? "clusterroles" : "roles";
  if (allowed("bind", StringField(ref, "apiGroup"), ref_resource, ref_name)) return std::nullopt;
  auto snap = Current();
  const std::vector<PolicyRule>* rules = nullptr;
  if (ref_kind == "ClusterRole") {
    auto it = snap->cluster_roles.find(ref_name);
    if (it != snap->cluster_roles.end()) rules = &it->second;
  } else {
    auto it = snap->roles.find(ns + "/" + ref_name);
    if (it != snap->roles.end()) rules = &it->second;
  }
  // Without the role there are no rules to compare. A user with the bind right has already
  // returned above and may refer to a role that does not exist yet.
  if (rules == nullptr) return NotFound(ref_resource, kRbacGroup, ref_name);
  auto missing = Uncovered(RulesFor(user, ns), *rules);
  if (!missing.empty()) return refuse(missing);
  return std::nullopt;
}

// ---- Messages ----

ApiError ForbiddenError(const RequestAttributes& a, const std::string& reason) {
  // Gives, for example, User "bob" cannot list resource "pods" in API group "" in the namespace
  // "dev", followed by the reason if there is one.
  std::string why = "User " + Quoted(a.user) + " cannot " + a.verb;
  if (!a.resource_request) {
    why += " path " + Quoted(a.path);
    if (!reason.empty()) why += ": " + reason;
    return ApiError{403, "Forbidden", "forbidden: " + why, json::object()};
  }
  std::string res = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  why += " resource " + Quoted(res) + " in API group " + Quoted(a.api_group);
  why += a.ns.empty() ? " at the cluster scope" : " in the namespace " + Quoted(a.ns);
  if (!reason.empty()) why += ": " + reason;
  return Forbidden(a.resource, a.api_group, a.name, why);
}

// ---- Bootstrap policy ----

namespace {

json Meta(const std::string& name, json labels = json::object()) {
  labels["kubernetes.io/bootstrapping"] = "rbac-defaults";
  return {{"name", name},
          {"labels", labels},
          {"annotations", {{"rbac.authorization.kubernetes.io/autoupdate", "true"}}}};
}

json Rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

json ClusterRole(const std::string& name, json rules, json labels = json::object()) {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRole"},
          {"metadata", Meta(name, std::move(labels))}, {"rules", std::move(rules)}};
}

// Starts with no rules; AggregatedRules computes them from the ClusterRoles that carry the given
// label with the value "true". The outermost braces around matchLabels make a list that holds one
// selector.
json Aggregated(const std::string& name, const std::string& label, json labels = json::object()) {
  json role = ClusterRole(name, json::array(), std::move(labels));
  role["aggregationRule"] = {{"clusterRoleSelectors", {{{"matchLabels", {{label, "true"}}}}}}};
  return role;
}

json Binding(const std::string& name, const std::vector<std::string>& groups) {
  json subjects = json::array();
  for (const auto& g : groups) subjects.push_back({{"apiGroup", kRbacGroup}, {"kind", "Group"}, {"name", g}});
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"}, {"kind", "ClusterRoleBinding"}, {"metadata", Meta(name)},
          {"roleRef", {{"apiGroup", kRbacGroup}, {"kind", "ClusterRole"}, {"name", name}}}, {"subjects", subjects}};
}

}  // namespace

std::vector<json> BootstrapPolicy() {
  const std::vector<std::string> read = {"get", "list", "watch"};
  const std::vector<std::string> write = {"create", "delete", "deletecollection", "patch", "update"};
  const std::string agg = "rbac.authorization.k8s.io/aggregate-to-";
  std::vector<json> out;
  // Two rules, because RuleAllows matches resource rights and URL rights separately.
  out.push_back(ClusterRole("cluster-admin", {Rule({"*"}, {"*"}, {"*"}), {{"nonResourceURLs", {"*"}}, {"verbs", {"*"}}}}));
  out.push_back(ClusterRole(
      "system:discovery",
      {{{"nonResourceURLs",
         {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez", "/openapi", "/openapi/*", "/readyz", "/version",
          "/version/"}},
        {"verbs", {"get"}}}}));
  out.push_back(ClusterRole("system:public-info-viewer",
                            {{{"nonResourceURLs", {"/healthz", "/livez", "/readyz", "/version", "/version/"}},
                              {"verbs", {"get"}}}}));
  out.push_back(ClusterRole("system:basic-user",
                            {Rule({"authorization.k8s.io"}, {"selfsubjectaccessreviews", "selfsubjectrulesreviews"},
                                  {"create"}),
                             Rule({"authentication.k8s.io"}, {"selfsubjectreviews"}, {"create"})}));
  // admin, edit and view are aggregated from the system:aggregate-to-* roles, as on a real cluster.
  out.push_back(Aggregated("admin", agg + "admin"));
  // The labels form a chain: view's rules flow into edit and edit's into admin, so a rule added to
  // view reaches all three.
  out.push_back(Aggregated("edit", agg + "edit", {{agg + "admin", "true"}}));
  out.push_back(Aggregated("view", agg + "view", {{agg + "edit", "true"}}));
  out.push_back(ClusterRole(
      "system:aggregate-to-view",
      {Rule({""}, {"configmaps", "events", "serviceaccounts", "services", "namespaces", "namespaces/status"}, read),
       Rule({"apps"}, {"daemonsets", "deployments", "statefulsets"}, read),
       Rule({"coordination.k8s.io"}, {"leases"}, read)},
      {{agg + "view", "true"}}));
  out.push_back(ClusterRole("system:aggregate-to-edit",
                            {Rule({""}, {"configmaps", "events", "secrets", "serviceaccounts", "services"}, write),
                             Rule({""}, {"secrets"}, read), Rule({""}, {"serviceaccounts/token"}, {"create"}),
                             Rule({"apps"}, {"daemonsets", "deployments", "statefulsets"}, write),
                             Rule({"coordination.k8s.io"}, {"leases"}, write)},
                            {{agg + "edit", "true"}}));
  json admin_verbs = read;
  for (const auto& v : write) admin_verbs.push_back(v);
  out.push_back(ClusterRole("system:aggregate-to-admin",
                            {Rule({"authorization.k8s.io"}, {"localsubjectaccessreviews"}, {"create"}),
                             Rule({kRbacGroup}, {"rolebindings", "roles"}, admin_verbs)},
                            {{agg + "admin", "true"}}));
  out.push_back(Binding("cluster-admin", {"system:masters"}));
  out.push_back(Binding("system:discovery", {"system:authenticated"}));
  out.push_back(Binding("system:basic-user", {"system:authenticated"}));
  // The only default binding that includes unauthenticated callers; its role is limited to get on
  // the health and version paths.
  out.push_back(Binding("system:public-info-viewer", {"system:authenticated", "system:unauthenticated"}));
  return out;
}

// Works out an aggregated ClusterRole's rules from the other roles. nullopt means that the role
// has no usable aggregationRule; an empty array means that nothing matched. It reads the rules
// that matching roles hold now, so admin sees a change in view only after edit has been
// recomputed.
std::optional<json> AggregatedRules(const json& role, const std::vector<json>& all_cluster_roles) {
  auto rule = role.find("aggregationRule");
  if (rule == role.end() || !rule->is_object()) return std::nullopt;
  auto selectors_it = rule->find("clusterRoleSelectors");
  if (selectors_it == rule->end() || !selectors_it->is_array()) return std::nullopt;
  std::vector<LabelSelector> selectors;
  for (const auto& s : *selectors_it) {
    if (s.is_object()) selectors.push_back(FromLabelSelectorJson(s));
  }
  std::string self = role["metadata"].value("name", "");
  std::vector<const json*> sorted;
  for (const auto& other : all_cluster_roles) sorted.push_back(&other);
  // Sorting by name makes the result independent of the order in which the roles are passed.
  std::sort(sorted.begin(), sorted.end(), [](const json* x, const json* y) {
    return (*x)["metadata"].value("name", "") < (*y)["metadata"].value("name", "");
  });
  json rules = json::array();
  for (const json* other : sorted) {
    const auto& md = (*other)["metadata"];
    // Without this, a role whose labels match its own selector would feed its old rules back to
    // itself, and a rule removed elsewhere would stay.
    if (md.value("name", "") == self) continue;
    json labels = md.value("labels", json::object());
    bool match = std::any_of(selectors.begin(), selectors.end(), [&](const LabelSelector& s) { return s.Matches(labels); });
    if (!match) continue;
    for (const auto& r : other->value("rules", json::array())) {
      // Equal rules from several roles are kept once, where first seen.
      if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
    }
  }
  return rules;
}

}  // namespace kl::kubesim
