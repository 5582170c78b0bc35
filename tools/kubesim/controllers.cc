/*
 * A background thread polls the store every 50 ms and keeps derived objects current: aggregated
 * ClusterRoles and service-account token Secrets. Run compares one revision number per group of
 * types and starts the matching sync when it has moved. Each sync reads the stored objects,
 * computes the wanted content and writes back only what differs, so the passes its own writes
 * trigger soon find nothing to do. The mutex guards the stop flag alone; store calls are made
 * without it.
 */
#include "kubesim/controllers.h"

#include "kubesim/object_meta.h"
#include "kubesim/rbac.h"

namespace kl::kubesim {
namespace {

constexpr const char* kTokenType = "kubernetes.io/service-account-token";
constexpr const char* kSaNameAnnotation = "kubernetes.io/service-account.name";
constexpr const char* kSaUidAnnotation = "kubernetes.io/service-account.uid";

std::string Annotation(const json& o, const char* key) {
  const auto& md = o.value("metadata", json::object());
  if (!md.is_object()) return "";
  auto a = md.find("annotations");
  if (a == md.end() || !a->is_object()) return "";
  auto v = a->find(key);
  return v != a->end() && v->is_string() ? v->get<std::string>() : "";
}

bool IsTokenSecret(const json& s) { return s.is_object() && s.value("type", json()) == kTokenType; }

}  // namespace

Controllers::Controllers(Store& store, const ServiceAccountTokens& tokens, std::string ca_pem)
    : store_(store), tokens_(tokens), ca_pem_(std::move(ca_pem)) {
  // Started in the body, once every member is initialised, because Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

Controllers::~Controllers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Controllers::Run() {
  const std::vector<std::string> roles = {"rbac.authorization.k8s.io/clusterroles"};
  const std::vector<std::string> tokens = {"/secrets", "/serviceaccounts"};
  std::int64_t roles_seen = -1;
  std::int64_t tokens_seen = -1;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Released during the syncs so that the destructor can set stopping_ meanwhile; its join still
    // waits for a running pass to end.
    lock.unlock();
    if (auto r = store_.TypesRevision(roles); r != roles_seen) {
      // Recorded before the sync, so a write that lands during it moves the revision again and
      // gets its own pass.
      roles_seen = r;
      SyncAggregation();
    }
    if (auto r = store_.TypesRevision(tokens); r != tokens_seen) {
      tokens_seen = r;
      SyncTokenSecrets();
    }
    lock.lock();
    cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
  }
}

void Controllers::SyncAggregation() {
  auto type = store_.FindResource("rbac.authorization.k8s.io", "v1", "clusterroles");
  if (!type) return;
  auto all = store_.AllOf(type->group, type->resource);
  for (const auto& role : all) {
    auto rules = AggregatedRules(role, all);
    if (!rules || role.value("rules", json::array()) == *rules) continue;
    json next = role;
    next["rules"] = *rules;
    // A conflict means the role changed meanwhile; its event brings another pass.
    (void)store_.Update(*type, "", role["metadata"].value("name", ""), next, false);
  }
}

void Controllers::SyncTokenSecret(const json& secret) {
  const json& md = secret["metadata"];
  std::string ns = md.value("namespace", "");
  std::string sa_name = Annotation(secret, kSaNameAnnotation);
  auto data = secret.value("data", json::object());
  // A Secret that already has a token is never refilled, which also ends the cycle of update and
  // new revision.
  if (sa_name.empty() || (data.is_object() && data.contains("token"))) return;
  auto sa = store_.Get("v1", "ServiceAccount", ns, sa_name);
  if (!sa) return;  // filled in once the account exists
  std::string uid = (*sa)["metadata"].value("uid", "");
  std::string wanted_uid = Annotation(secret, kSaUidAnnotation);
  // A Secret pinned to another uid, such as that of a deleted account of the same name, stays
  // unfilled.
  if (!wanted_uid.empty() && wanted_uid != uid) return;
  json next = secret;
  if (!next["data"].is_object()) next["data"] = json::object();
  next["data"]["token"] = Base64Encode(tokens_.IssueLegacy(*sa, md.value("name", "")));
  next["data"]["ca.crt"] = Base64Encode(ca_pem_);
  next["data"]["namespace"] = Base64Encode(ns);
  next["metadata"]["annotations"][kSaUidAnnotation] = uid;
  (void)store_.Update(next);
}

void Controllers::SyncTokenSecrets() {
  for (const auto& secret : store_.AllOf("", "secrets")) {
    if (IsTokenSecret(secret)) SyncTokenSecret(secret);
  }
}

}  // namespace kl::kubesim
