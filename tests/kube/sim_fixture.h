// A kubesim server plus clients connected to it, shared by the client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kube/resource_client.h"
#include "kubesim/testing/test_server.h"

namespace kl::kube::testing {

inline constexpr const char* kWidgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
    subresources: {status: {}}
)";

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kubesim::TestServer::Options o;
    o.seed_yaml.push_back(kWidgetCrd);
    o.seed_yaml.push_back("apiVersion: v1\nkind: Namespace\nmetadata: {name: ns}\n");
    srv_ = kubesim::TestServer::Start(o);
    auto cfg = LoadKubeconfigFile(srv_->KubeconfigPath());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    auto rc = ResolveRestConfig(*cfg);
    ASSERT_TRUE(rc.has_value()) << rc.error().Message();
    rc->qps = 20;
    rc->burst = 50;
    config_ = *rc;
    auto rest = RestClient::New(config_);
    ASSERT_TRUE(rest.has_value()) << rest.error().Message();
    rest_ = *rest;
    auto scheme = std::make_shared<Scheme>();
    AddBuiltinKinds(*scheme);
    AddApiextensionsKinds(*scheme);
    scheme->Add({{"example.com", "v1", "Widget"}, "widgets", true});
    client_ = std::make_unique<Client>(rest_, scheme);
  }

  static nlohmann::json ConfigMap(const std::string& ns, const std::string& name,
                                  const nlohmann::json& labels = nlohmann::json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}},
            {"data", {{"k", "v"}}}};
  }

  ResourceClient ConfigMaps(const std::string& ns) const { return ResourceClient(rest_, {"", "v1", "configmaps"}, ns); }

  std::unique_ptr<kubesim::TestServer> srv_;
  RestConfig config_;
  std::shared_ptr<RestClient> rest_;
  std::unique_ptr<Client> client_;
};

}  // namespace kl::kube::testing
