// The controllers a real cluster runs next to its API server whose work clients of kubesim can see:
// ClusterRole aggregation (an aggregated role's rules follow the roles its selectors match) and the
// service-account token controller (fills `token`, `ca.crt` and `namespace` into Secrets of type
// kubernetes.io/service-account-token). One thread notices writes to the types they follow (without
// holding a watch, so clients' watch counts stay theirs) and brings the objects up to date.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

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
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;

  void Run();
  void SyncAggregation();
  void SyncTokenSecrets();
  void SyncTokenSecret(const json& secret);
};

}  // namespace kl::kubesim
