/*
 * Holds three mutex-guarded lists: deny rules, fault rules and a log of requests. For a request's
 * attributes, Denied scans the deny rules and TakeFault finds the first fitting fault and uses it
 * up, both through the same wildcard matching. Record appends to the log, which Count and Writes
 * scan afresh on each call. The JSON functions at the end touch no shared state.
 */
#include "kubesim/controls.h"

namespace kl::kubesim {
namespace {
bool Match(const std::string& rule, const std::string& value) { return rule.empty() || rule == "*" || rule == value; }
// An empty rule already means any group, so the core group, whose API name is empty, needs a word
// of its own: "core" matches "" but not "apps".
bool MatchGroup(const std::string& rule, const std::string& value) {
  if (rule == "core") return value.empty();
  return Match(rule, value);
}
bool IsWrite(const std::string& verb) {
  return verb == "create" || verb == "update" || verb == "patch" || verb == "delete" || verb == "deletecollection";
}
}  // namespace

void Controls::AddDeny(DenyRule rule) {
  std::lock_guard lock(mu_);
  deny_.push_back(std::move(rule));
}

void Controls::ClearDeny() {
  std::lock_guard lock(mu_);
  deny_.clear();
}

bool Controls::Denied(const RequestAttributes& a) const {
  std::lock_guard lock(mu_);
  for (const auto& r : deny_) {
    // The subresource is not compared, so a rule for pods also denies pods/log.
    if (Match(r.user, a.user) && Match(r.verb, a.verb) && MatchGroup(r.group, a.api_group) &&
        Match(r.resource, a.resource) && Match(r.ns, a.ns)) {
      return true;
    }
  }
  return false;
}

void Controls::AddFault(FaultRule rule) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(rule));
}

void Controls::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::optional<FaultRule> Controls::TakeFault(const RequestAttributes& a) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!(Match(it->user, a.user) && Match(it->verb, a.verb) && MatchGroup(it->group, a.api_group) && Match(it->resource, a.resource) &&
          Match(it->ns, a.ns) && Match(it->name, a.name))) {
      continue;
    }
    // Copied before the erase below destroys the rule.
    FaultRule out = *it;
    // With count 2 the first match leaves 1, and the second reaches 0 and removes the rule. A
    // count of zero or less is never decremented, so that rule stays until ClearFaults.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return out;
  }
  return std::nullopt;
}

void Controls::Record(RequestRecord r) {
  std::lock_guard lock(mu_);
  log_.push_back(std::move(r));
}

std::vector<RequestRecord> Controls::Requests() const {
  // The copy is made under the lock, so callers can walk it while requests are still being
  // recorded.
  std::lock_guard lock(mu_);
  return log_;
}

int Controls::Count(const std::string& verb, const std::string& resource) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : log_) n += (r.verb == verb && (resource.empty() || r.resource == resource)) ? 1 : 0;
  return n;
}

int Controls::Writes(const std::string& resource) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : log_) n += (IsWrite(r.verb) && (resource.empty() || r.resource == resource)) ? 1 : 0;
  return n;
}

void Controls::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

nlohmann::json ToJson(const RequestRecord& r) {
  return {{"method", r.method}, {"path", r.path},   {"verb", r.verb}, {"group", r.group},
          {"resource", r.resource}, {"subresource", r.subresource}, {"namespace", r.ns}, {"name", r.name},
          {"user", r.user}, {"code", r.code}, {"accept", r.accept}, {"contentType", r.content_type}};
}

FaultRule FaultFromJson(const nlohmann::json& j) {
  FaultRule f;
  f.user = j.value("user", "");
  f.verb = j.value("verb", "");
  f.group = j.value("group", "");
  f.resource = j.value("resource", "");
  f.ns = j.value("namespace", "");
  f.name = j.value("name", "");
  // Absent keys take these defaults, here a single use; a key of an incompatible type makes
  // value() throw.
  f.count = j.value("count", 1);
  f.status = j.value("status", 0);
  f.delay = std::chrono::milliseconds(j.value("delayMs", 0));
  f.message = j.value("message", "");
  return f;
}

DenyRule DenyFromJson(const nlohmann::json& j) {
  DenyRule d;
  d.user = j.value("user", "");
  d.verb = j.value("verb", "");
  d.group = j.value("group", "");
  d.resource = j.value("resource", "");
  d.ns = j.value("namespace", "");
  return d;
}

}  // namespace kl::kubesim
