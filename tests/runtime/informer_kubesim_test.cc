// The informer against the API server simulator through the real client: resume after a server
// restart, relist after 410 (from a watch ERROR event and from the watch request's own status).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kubesim/testing/test_server.h"
#include "runtime/informer.h"
#include "runtime/kube_api_client.h"
#include "runtime/metrics.h"
#include "wait.h"

namespace kl::runtime {
namespace {

using testing::Eventually;

const GroupVersionKind kDeploy{"apps", "v1", "Deployment"};

nlohmann::json Deployment(const std::string& name) {
  auto d = nlohmann::json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
    "metadata":{"namespace":"default"},
    "spec":{"selector":{"matchLabels":{"app":"x"}},
            "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
  d["metadata"]["name"] = name;
  return d;
}

class InformerKubesimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = kubesim::TestServer::Start();
    auto kc = kube::LoadKubeconfigFile(sim_->KubeconfigPath());
    ASSERT_TRUE(kc) << kc.error().Message();
    auto cfg = kube::ResolveRestConfig(*kc);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    auto scheme = std::make_shared<kube::Scheme>();
    kube::AddBuiltinKinds(*scheme);
    auto client = kube::Client::New(*cfg, scheme);
    ASSERT_TRUE(client) << client.error().Message();
    api_ = std::make_shared<KubeApiClient>(*client, cfg->host, &reg_);
  }
  void StartInformer(Duration backoff) {
    InformerOptions o;
    o.gvk = kDeploy;
    o.backoff_initial = backoff;
    o.backoff_max = backoff * 2;
    informer_ = std::make_unique<Informer>(api_, o);
    thread_ = std::jthread([this](std::stop_token st) { informer_->Run(st); });
    ASSERT_TRUE(informer_->WaitForSync({}, std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  int Requests(const std::string& verb) {
    int n = 0;
    for (const auto& r : sim_->Requests()) {
      if (r.verb == verb && r.resource == "deployments") n++;
    }
    return n;
  }
  void Create(const std::string& name) { ASSERT_TRUE(sim_->store().Create(Deployment(name))); }

  std::unique_ptr<kubesim::TestServer> sim_;
  metrics::Registry reg_;
  std::shared_ptr<KubeApiClient> api_;
  std::unique_ptr<Informer> informer_;
  std::jthread thread_;
};

TEST_F(InformerKubesimTest, ResumesAfterAServerRestartWithoutRelisting) {
  Create("one");
  StartInformer(std::chrono::milliseconds(20));
  EXPECT_NE(informer_->store().Get("default/one"), nullptr);
  ASSERT_TRUE(Eventually([&] { return Requests("watch") == 1; }));
  sim_->Restart(/*keep_store=*/true);
  Create("two");
  ASSERT_TRUE(Eventually([&] { return informer_->store().Get("default/two") != nullptr; }));
  EXPECT_EQ(Requests("list"), 1);
  EXPECT_GE(Requests("watch"), 1);
  EXPECT_EQ(informer_->ListCount(), 1);
  std::string text = reg_.Render();
  EXPECT_NE(text.find("rest_client_requests_total{code=\"200\",method=\"GET\",host=\"" + sim_->Url() + "\"}"),
            std::string::npos)
      << text;
}

TEST_F(InformerKubesimTest, RelistsAfterTheHistoryWasCompacted) {
  Create("one");
  StartInformer(std::chrono::milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return sim_->store().WatcherCount() == 1; }));
  // While the informer waits to reconnect: a change, then the history goes.
  sim_->DropWatches();
  Create("missed");
  sim_->store().Compact();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
  EXPECT_NE(informer_->store().Get("default/missed"), nullptr);
}

TEST_F(InformerKubesimTest, RelistsWhenTheWatchRequestAnswers410) {
  StartInformer(std::chrono::milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return sim_->store().WatcherCount() == 1; }));
  sim_->InjectFault({.verb = "watch", .group = "apps", .resource = "deployments", .count = 1, .status = 410});
  sim_->DropWatches();
  ASSERT_TRUE(Eventually([&] { return informer_->ListCount() == 2; }));
  Create("after");
  ASSERT_TRUE(Eventually([&] { return informer_->store().Get("default/after") != nullptr; }));
}

}  // namespace
}  // namespace kl::runtime
