// The controllers a real cluster runs next to its API server whose work clients of kubesim can see:
// ClusterRole aggregation (an aggregated role's rules follow the roles its selectors match) and the
// service-account token controller (fills `token`, `ca.crt` and `namespace` into Secrets of type
// kubernetes.io/service-account-token). Each watches the store on its own thread, like an informer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kubesim/authn.h"
#include "kubesim/store.h"

namespace kl::kubesim {

class Controllers {
 public:
  // `ca_pem` goes into token Secrets as ca.crt.
  Controllers(Store& store, const ServiceAccountTokens& tokens, std::string ca_pem);
  ~Controllers();
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

 private:
  Store& store_;
  const ServiceAccountTokens& tokens_;
  std::string ca_pem_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::vector<std::thread> threads_;

  // Watches a built-in type (re-opening the watch after a reset) and calls `sync` after each burst of events.
  void Run(const std::string& group, const std::string& resource, const std::function<void(const WatchEvent&)>& sync);
  void SyncAggregation();
  void SyncTokenSecret(const json& secret);
  void SyncServiceAccount(const json& sa);
};

}  // namespace kl::kubesim
