/*
 * Routes requests for metrics and health probes by path, hands them to the registry or to one of
 * two check sets, and wraps the result in a plain-text response. Paths that match nothing share
 * one 404.
 */
#include "runtime/manager_endpoints.h"

#include <string>
#include <utility>
#include <vector>

namespace kl::runtime {
namespace {

net::Response NotFound() { return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"}; }

// Every value of a repeated query parameter, in order (undecoded, as check names need no escaping).
std::vector<std::string> QueryAll(const std::string& query, const std::string& key) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The inclusive bound lets an empty query or a trailing '&' end in one empty part.
  // "exclude=a&exclude=b" gives a, then b, and a bare "exclude" counts as an empty value.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key) out.push_back(eq == std::string::npos ? "" : part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

net::Response ServeMetrics(const metrics::Registry& registry, const net::Request& request) {
  if (request.path != "/metrics") return NotFound();
  return {200, {{"Content-Type", std::string(metrics::kContentType)}}, registry.Render()};
}

net::Response ServeHealthProbes(const HealthChecks& healthz, const HealthChecks& readyz, const net::Request& request) {
  for (auto [prefix, checks] : {std::pair{std::string("/healthz"), &healthz}, std::pair{std::string("/readyz"), &readyz}}) {
    // The added slash keeps "/healthzfoo" from matching. "/healthz/ping" hands "/ping" to the
    // checks, and the bare prefix hands over an empty string.
    if (request.path != prefix && request.path.rfind(prefix + "/", 0) != 0) continue;
    auto answer = checks->Serve(request.path.substr(prefix.size()), request.Query("verbose").has_value(),
                                QueryAll(request.query, "exclude"));
    return {answer.status,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
            answer.body};
  }
  return NotFound();
}

}  // namespace kl::runtime
