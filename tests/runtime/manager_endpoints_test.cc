/*
 * Calls the health and metrics handlers directly with hand-built requests, without sockets or a
 * running manager. Each test fills the check sets or the registry first, then compares status,
 * body and headers of the answer, since probes and scrapers depend on the exact text.
 */
#include "runtime/manager_endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace kl::runtime {
namespace {

net::Request Get(const std::string& path, const std::string& query = "") {
  net::Request r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  return r;
}

// Returns the first header whose name matches exactly, including case, or an empty string if there
// is none.
std::string HeaderOf(const net::Response& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

TEST(ManagerEndpointsTest, HealthProbesRouteByPathAndQuery) {
  HealthChecks healthz;
  HealthChecks readyz;
  healthz.Add("ping", [] { return Result<void>{}; });
  // One failing check next to a passing one shows that a single failure turns the whole of /readyz
  // into a 500, unless the query excludes it.
  readyz.Add("informers", []() -> Result<void> { return Fail("not synced"); });
  readyz.Add("webhook", [] { return Result<void>{}; });
  struct Case {
    const char* path;
    const char* query;
    int status;
    const char* body;
  };
  // The combined answer withholds the reason of a failure, while the path of the single check
  // gives it. /readyzz shows that sharing a prefix with a known path is not enough.
  const Case cases[] = {
      {"/healthz", "", 200, "ok"},
      {"/healthz/ping", "", 200, "ok"},
      {"/healthz", "verbose", 200, "[+]ping ok\nhealthz check passed\n"},
      {"/readyz", "", 500, "[-]informers failed: reason withheld\n[+]webhook ok\nhealthz check failed\n"},
      {"/readyz", "exclude=informers", 200, "ok"},
      {"/readyz", "exclude=webhook&exclude=informers", 200, "ok"},
      {"/readyz/informers", "", 500, "internal server error: not synced\n"},
      {"/readyz/webhook", "", 200, "ok"},
      {"/readyzz", "", 404, "404 page not found\n"},
      {"/metrics", "", 404, "404 page not found\n"},
      {"/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = ServeHealthProbes(healthz, readyz, Get(c.path, c.query));
    EXPECT_EQ(r.status, c.status) << c.path << "?" << c.query;
    EXPECT_EQ(r.body, c.body) << c.path << "?" << c.query;
    EXPECT_EQ(HeaderOf(r, "Content-Type"), "text/plain; charset=utf-8") << c.path;
  }
  EXPECT_EQ(HeaderOf(ServeHealthProbes(healthz, readyz, Get("/readyz")), "X-Content-Type-Options"), "nosniff");
}

TEST(ManagerEndpointsTest, MetricsOnlyAtTheirPath) {
  metrics::Registry registry;
  // Incremented once so that the output has a sample line, "x_total 1", to look for.
  registry.Counters("x_total", "An x.", {}).With({}).Inc();
  auto ok = ServeMetrics(registry, Get("/metrics"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(HeaderOf(ok, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(ok.body.find("x_total 1\n"), std::string::npos) << ok.body;
  // A path below /metrics is refused, so the match is on the whole path and not on a prefix.
  auto other = ServeMetrics(registry, Get("/metrics/x"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
}

}  // namespace
}  // namespace kl::runtime
