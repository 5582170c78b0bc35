// The full client's roles against the API server simulator: writes of status go to the status
// subresource and change nothing else, plain writes leave the stored status alone.
#include "runtime/kube_api_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kube/client.h"
#include "kube/kubeconfig.h"
#include "kubesim/testing/test_server.h"

namespace kl::runtime {
namespace {

const GroupVersionKind kDeploy{"apps", "v1", "Deployment"};

class KubeApiClientTest : public ::testing::Test {
 protected:
  // Each test gets its own simulator and a client built from that simulator's kubeconfig, so no
  // stored object passes from one test to another. A failed ASSERT here is fatal for the setup,
  // and GoogleTest then skips the test body, which would otherwise use an empty api_.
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
    api_ = std::make_shared<KubeApiClient>(*client, cfg->host);
  }

  // The manifest starts at replicas 1 and sets no status, so a later replicas of 5 or
  // observedGeneration of 7 can only come from the write under test. The selector and the template
  // labels must agree, as Kubernetes requires of an apps/v1 Deployment.
  static Json Deployment() {
    auto d = Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment",
      "metadata":{"namespace":"default","name":"d"},
      "spec":{"replicas":1,"selector":{"matchLabels":{"app":"x"}},
              "template":{"metadata":{"labels":{"app":"x"}},"spec":{"containers":[{"name":"c","image":"busybox"}]}}}})");
    return d;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the client before the server
  // it talks to.
  std::unique_ptr<kubesim::TestServer> sim_;
  std::shared_ptr<KubeApiClient> api_;
};

// Each write asks for replicas 5 and observedGeneration 7; which of the two the server keeps shows
// which part of the object the write reached.
TEST_F(KubeApiClientTest, StatusWritesGoThroughTheStatusSubresourceOnly) {
  struct Case {
    std::string name;
    std::function<Result<Json>(const Json& stored)> write;
    std::string method;
    std::string subresource;
    bool spec_changed;
    bool status_changed;
  };
  const std::vector<Case> cases = {
      {"update status",
       [&](const Json& stored) {
         // Starting from the object that Create returned sends the metadata set by the server back
         // with the PUT.
         Json o = stored;
         o["spec"]["replicas"] = 5;
         o["status"]["observedGeneration"] = 7;
         // Calling through the StatusWriter reference picks the status role of the client; the
         // plain cases below use Writer on the same object.
         StatusWriter& w = *api_;
         return w.UpdateStatus(kDeploy, o);
       },
       "PUT", "status", false, true},
      {"patch status",
       [&](const Json&) {
         StatusWriter& w = *api_;
         return w.PatchStatus(kDeploy, "default", "d", PatchType::kMerge,
                              {{"spec", {{"replicas", 5}}}, {"status", {{"observedGeneration", 7}}}});
       },
       "PATCH", "status", false, true},
      {"update",
       [&](const Json& stored) {
         Json o = stored;
         o["spec"]["replicas"] = 5;
         o["status"]["observedGeneration"] = 7;
         Writer& w = *api_;
         return w.Update(kDeploy, o);
       },
       "PUT", "", true, false},
      {"patch",
       [&](const Json&) {
         Writer& w = *api_;
         return w.Patch(kDeploy, "default", "d", PatchType::kMerge,
                        {{"spec", {{"replicas", 5}}}, {"status", {{"observedGeneration", 7}}}});
       },
       "PATCH", "", true, false},
  };
  // Every case starts from a fresh Deployment. The result of the delete is dropped because the
  // first round has nothing to delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)api_->Delete(kDeploy, "default", "d");
    auto created = api_->Create(kDeploy, Deployment());
    ASSERT_TRUE(created) << created.error().Message();
    // Without this, the Delete and Create above would count towards the single request expected
    // below.
    sim_->ClearRequests();

    auto written = c.write(*created);
    ASSERT_TRUE(written) << written.error().Message();

    auto requests = sim_->Requests();
    // Exactly one request also rules out a hidden read before the write, and the ASSERT keeps
    // requests[0] valid.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].subresource, c.subresource);
    EXPECT_EQ(requests[0].path, "/apis/apps/v1/namespaces/default/deployments/d" +
                                    (c.subresource.empty() ? std::string() : "/" + c.subresource));

    auto stored = api_->Get(kDeploy, "default", "d");
    ASSERT_TRUE(stored) << stored.error().Message();
    // Compares two truths, not two numbers: for "update status" replicas stays 1, so 1 == 5 is
    // false and matches spec_changed false.
    EXPECT_EQ((*stored)["spec"]["replicas"] == 5, c.spec_changed) << stored->dump();
    // The default of 0 lets a Deployment without any status count as unchanged.
    EXPECT_EQ(stored->value("/status/observedGeneration"_json_pointer, 0) == 7, c.status_changed) << stored->dump();
    EXPECT_EQ(*written, *stored) << "the answer is the object as stored";
  }
}

}  // namespace
}  // namespace kl::runtime
