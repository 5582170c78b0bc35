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
  threads_.emplace_back([this] {
    Run("rbac.authorization.k8s.io", "clusterroles", [this](const WatchEvent&) { SyncAggregation(); });
  });
  threads_.emplace_back([this] {
    Run("", "secrets", [this](const WatchEvent& ev) {
      if (ev.type != "DELETED" && IsTokenSecret(*ev.object)) SyncTokenSecret(*ev.object);
    });
  });
  threads_.emplace_back([this] {
    Run("", "serviceaccounts", [this](const WatchEvent& ev) {
      if (ev.type == "ADDED") SyncServiceAccount(*ev.object);
    });
  });
}

Controllers::~Controllers() {
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    for (auto& w : watchers_) w->Close();
  }
  for (auto& t : threads_) t.join();
}

void Controllers::Run(const std::string& group, const std::string& resource,
                      const std::function<void(const WatchEvent&)>& sync) {
  auto type = store_.FindResource(group, "v1", resource);
  if (!type) return;
  while (!stopping_) {
    auto watcher = store_.Watch(*type, "", {}, {}, std::nullopt);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        store_.Unwatch(watcher);
        return;
      }
      std::erase_if(watchers_, [](const auto& w) { return w->closed(); });
      watchers_.push_back(watcher);
    }
    WatchEvent ev;
    while (!stopping_ && !watcher->closed()) {
      if (watcher->Next(std::chrono::milliseconds(200), &ev)) sync(ev);
    }
    store_.Unwatch(watcher);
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
  if (sa_name.empty() || (data.is_object() && data.contains("token"))) return;
  auto sa = store_.Get("v1", "ServiceAccount", ns, sa_name);
  if (!sa) return;  // filled in once the account exists
  std::string uid = (*sa)["metadata"].value("uid", "");
  std::string wanted_uid = Annotation(secret, kSaUidAnnotation);
  if (!wanted_uid.empty() && wanted_uid != uid) return;
  json next = secret;
  if (!next["data"].is_object()) next["data"] = json::object();
  next["data"]["token"] = Base64Encode(tokens_.IssueLegacy(*sa, md.value("name", "")));
  next["data"]["ca.crt"] = Base64Encode(ca_pem_);
  next["data"]["namespace"] = Base64Encode(ns);
  next["metadata"]["annotations"][kSaUidAnnotation] = uid;
  (void)store_.Update(next);
}

void Controllers::SyncServiceAccount(const json& sa) {
  std::string ns = sa["metadata"].value("namespace", "");
  std::string name = sa["metadata"].value("name", "");
  for (const auto& secret : store_.List("v1", "Secret", ns)) {
    if (IsTokenSecret(secret) && Annotation(secret, kSaNameAnnotation) == name) SyncTokenSecret(secret);
  }
}

}  // namespace kl::kubesim
