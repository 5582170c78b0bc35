// The pure half of the resource client: the paths it addresses. A wrong path reaches a real server as
// a 404 or as another object, so each shape is pinned here without a server.
#include "kube/resource_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl::kube {
namespace {

TEST(ResourceClientPathTest, AddressesGroupsNamespacesNamesAndSubresources) {
  struct Case {
    GroupVersionResource gvr;
    std::string ns;
    std::string name;
    std::string subresource;
    std::string want;
  };
  const GroupVersionResource pods{"", "v1", "pods"};
  const GroupVersionResource deployments{"apps", "v1", "deployments"};
  const GroupVersionResource crds{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  const std::vector<Case> cases{
      {pods, "", "", "", "/api/v1/pods"},
      {pods, "kube-system", "", "", "/api/v1/namespaces/kube-system/pods"},
      {pods, "kube-system", "dns-0", "", "/api/v1/namespaces/kube-system/pods/dns-0"},
      {pods, "kube-system", "dns-0", "status", "/api/v1/namespaces/kube-system/pods/dns-0/status"},
      {deployments, "ns", "web", "scale", "/apis/apps/v1/namespaces/ns/deployments/web/scale"},
      {crds, "", "widgets.example.com", "", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com"},
      // A name or namespace can never add path segments or a query of its own.
      {pods, "a/b", "x y", "", "/api/v1/namespaces/a%2Fb/pods/x%20y"},
      {pods, "ns", "../secrets?watch=1", "", "/api/v1/namespaces/ns/pods/..%2Fsecrets%3Fwatch%3D1"},
  };
  for (const auto& c : cases) {
    ResourceClient client(nullptr, c.gvr, c.ns);
    EXPECT_EQ(client.Path(c.name, c.subresource), c.want) << c.want;
  }
  EXPECT_EQ(ResourceClient(nullptr, pods, "a").Namespace("b").Path("p"), "/api/v1/namespaces/b/pods/p");
  EXPECT_EQ(ResourceClient(nullptr, pods, "a").Namespace("").Path(), "/api/v1/pods");
}

}  // namespace
}  // namespace kl::kube
