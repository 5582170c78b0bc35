// The RBAC authorizer as a real API server applies it: Roles, ClusterRoles, RoleBindings and
// ClusterRoleBindings read from the store, rule matching for resource and non-resource requests, the
// escalation checks on writes to roles and bindings, and the bootstrap policy every cluster starts with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kubesim/api_error.h"
#include "kubesim/authn.h"
#include "kubesim/controls.h"
#include "kubesim/store.h"

namespace kl::kubesim {

struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> api_groups;
  std::vector<std::string> resources;
  std::vector<std::string> resource_names;
  std::vector<std::string> non_resource_urls;
};

// The rules of a Role or ClusterRole (`rules`); entries of the wrong shape are skipped.
std::vector<PolicyRule> RulesFromJson(const json& rules);
json RuleToJson(const PolicyRule& rule);
bool RuleAllows(const PolicyRule& rule, const RequestAttributes& a);

struct Decision {
  bool allowed = false;
  bool denied = false;  // an explicit refusal (kubesim's deny rules); RBAC only ever allows
  std::string reason;  // "RBAC: allowed by …", or the lookup errors when nothing matched
};

// A rule a user holds, with the binding that grants it.
struct Grant {
  PolicyRule rule;
  std::size_t source = 0;  // index into the grant set's reasons
};

class RbacAuthorizer {
 public:
  explicit RbacAuthorizer(Store& store);

  // system:masters first (allowed, no reason), then the bindings.
  Decision Authorize(const RequestAttributes& a);
  // Every rule the user holds in `ns` (cluster-wide ones included; ns empty = cluster-wide only),
  // and the errors met while resolving them.
  std::vector<PolicyRule> RulesFor(const User& user, const std::string& ns, std::vector<std::string>* errors = nullptr);
  // Refuses a create or update of a role or binding that would grant what the user does not hold.
  std::optional<ApiError> CheckEscalation(const RequestAttributes& a, const ResourceType& type, const json& object,
                                          const json* old_object);

 private:
  struct Binding {
    std::string kind;  // RoleBinding or ClusterRoleBinding
    std::string ns;    // empty for ClusterRoleBinding
    std::string name;
    std::string role_kind;  // Role or ClusterRole
    std::string role_name;
    json subjects;
  };
  struct Snapshot {
    std::int64_t revision = -1;
    std::map<std::string, std::vector<PolicyRule>> cluster_roles;
    std::map<std::string, std::vector<PolicyRule>> roles;  // "ns/name"
    std::vector<Binding> cluster_bindings;
    std::map<std::string, std::vector<Binding>> bindings;  // by namespace
  };
  struct GrantSet {
    std::vector<Grant> grants;
    std::vector<std::string> reasons;  // "ClusterRoleBinding \"b\" of ClusterRole \"r\" to User \"u\""
    std::vector<std::string> errors;
  };

  Store& store_;
  std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  // (user, groups, namespace) → the grants; dropped whenever a role or binding changes.
  std::map<std::string, std::shared_ptr<const GrantSet>> cache_;

  std::shared_ptr<const Snapshot> Current();
  std::shared_ptr<const GrantSet> GrantsFor(const std::string& user, const std::vector<std::string>& groups,
                                            const std::string& ns);
};

// 403 for a refused request, with the real server's message for resource and non-resource requests.
ApiError ForbiddenError(const RequestAttributes& a, const std::string& reason = "");

// The ClusterRoles and ClusterRoleBindings a new cluster has (cluster-admin for system:masters,
// discovery and self-reviews for every authenticated user, and the aggregated admin/edit/view roles).
std::vector<json> BootstrapPolicy();

// The rules an aggregated ClusterRole should hold: the de-duplicated union of the rules of every other
// ClusterRole matching one of its selectors, in the order of their names. nullopt without an aggregationRule.
std::optional<json> AggregatedRules(const json& role, const std::vector<json>& all_cluster_roles);

}  // namespace kl::kubesim
