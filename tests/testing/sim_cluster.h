// A kubesim server seeded with the KessaroService CRD and a Corvel platform layout (operator
// namespace, its plugin ConfigMap, the service namespace), plus a cluster client talking to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/manager_scheme.h"
#include "kube/client.h"
#include "kubesim/testing/test_server.h"

namespace kl::testing {

inline constexpr const char* kOperatorNs = "kessaro-operator";
inline constexpr const char* kServiceNs = "kessaro-svc";
inline constexpr const char* kEngineImage = "registry.example.com/kessaro/kessaro:v1.15.2_zentavo.1";
inline constexpr const char* kAwsPlugin = "registry.example.com/kessaro/kessaro-plugin-for-aws:v1.9.0";
inline constexpr const char* kLumoraPlugin = "registry.example.com/kessaro/kessaro-plugin-for-lumora:1.2.0";

inline std::string ReadSourceFile(const std::string& relative) {
  std::ifstream in(std::string(KL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline nlohmann::json Namespace(const std::string& name, const std::map<std::string, std::string>& annotations = {}) {
  nlohmann::json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}};
  if (!annotations.empty()) ns["metadata"]["annotations"] = annotations;
  return ns;
}

inline nlohmann::json PluginConfigMap(const std::string& ns, const std::map<std::string, std::string>& data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "kessaro-lumora-plugin-config"}, {"namespace", ns}}},
          {"data", data}};
}

inline std::map<std::string, std::string> DefaultPluginConfig() {
  return {{"config_namespace", kServiceNs},
          {"kessaro_image", kEngineImage},
          {"aws_plugin", kAwsPlugin},
          {"lumora_plugin", kLumoraPlugin}};
}

// The simulator logs a request after it has answered it: counts are read once they have settled.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Starts a server holding only the KessaroService CRD.
// A KessaroService status with the transition time of each condition left out once it has been
// checked to be an RFC 3339 time in UTC with whole seconds, so that whole statuses can be compared.
inline nlohmann::json Timeless(nlohmann::json status) {
  static const std::regex kTime("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
  if (!status.is_object() || !status.contains("conditions") || !status["conditions"].is_array()) return status;
  for (auto& c : status["conditions"]) {
    auto t = c.find("lastTransitionTime");
    if (t != c.end() && t->is_string() && std::regex_match(t->get<std::string>(), kTime)) c.erase(t);
  }
  return status;
}

// The Ready condition the operator writes, without its transition time.
inline nlohmann::json ReadyCondition(const std::string& status, const std::string& reason, const std::string& message,
                                     std::int64_t generation = 1) {
  return {{"type", "Ready"},
          {"status", status},
          {"observedGeneration", generation},
          {"reason", reason},
          {"message", message}};
}

inline std::unique_ptr<kubesim::TestServer> StartSim() {
  kubesim::TestServer::Options o;
  o.seed_yaml.push_back(ReadSourceFile("deploy/crds/kessaroservices.operator.kessaro.lumora.yaml"));
  return kubesim::TestServer::Start(o);
}

// Creates an object in the simulator's store, failing the test when that is refused.
inline nlohmann::json MustCreate(kubesim::TestServer& sim, const nlohmann::json& obj) {
  auto r = sim.store().Create(obj);
  EXPECT_TRUE(r.has_value()) << obj.dump();
  return r ? *r : nlohmann::json();
}

// The operator namespace, its ConfigMap and the service namespace.
inline void SeedPlatform(kubesim::TestServer& sim,
                         const std::map<std::string, std::string>& config = DefaultPluginConfig()) {
  MustCreate(sim, Namespace(kOperatorNs, {{"zentavo-system-service-id", "kessaro-lumora"}}));
  MustCreate(sim, Namespace(kServiceNs));
  MustCreate(sim, PluginConfigMap(kOperatorNs, config));
}

inline kube::Client SimClient(kubesim::TestServer& sim, const kube::Scheme& scheme = api::ManagerScheme()) {
  kube::RestConfig config;
  config.host = sim.Url();
  config.ca_pem = sim.CaPem();
  config.bearer_token = sim.AdminToken();
  config.qps = -1;
  auto client = kube::Client::New(config, std::make_shared<const kube::Scheme>(scheme));
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    std::abort();
  }
  return *client;
}

}  // namespace kl::testing
