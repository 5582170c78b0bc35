/*
 * Answers health probes by running named checks, either the one picked by the path or, in name
 * order, those not excluded.
 */
#include "runtime/health.h"

#include <algorithm>

namespace kl::runtime {

void HealthChecks::Add(const std::string& name, HealthCheck check) {
  std::lock_guard<std::mutex> l(mu_);
  // A second check under the same name replaces the first.
  checks_[name] = std::move(check);
}

HealthChecks::Answer HealthChecks::Serve(const std::string& sub_path, bool verbose,
                                         const std::vector<std::string>& exclude) const {
  std::map<std::string, HealthCheck> checks;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checks run on a copy, outside the lock, so a slow one does not hold up Add.
    checks = checks_;
  }
  if (checks.empty()) checks["ping"] = [] { return Result<void>{}; };
  if (!sub_path.empty() && sub_path != "/") {
    // "/db" looks up "db". Here verbose and exclude play no part, and a failure's message is
    // returned, which the aggregate withholds.
    auto it = checks.find(sub_path.substr(1));
    if (it == checks.end()) return {404, "404 page not found\n"};
    if (auto r = it->second(); !r) return {500, "internal server error: " + r.error().Message() + "\n"};
    return {200, "ok"};
  }
  std::string lines;
  bool failed = false;
  for (const auto& [name, check] : checks) {
    if (std::find(exclude.begin(), exclude.end(), name) != exclude.end()) continue;
    if (auto r = check(); !r) {
      failed = true;
      lines += "[-]" + name + " failed: reason withheld\n";
    } else {
      lines += "[+]" + name + " ok\n";
    }
  }
  if (failed) return {500, lines + "healthz check failed\n"};
  if (verbose) return {200, lines + "healthz check passed\n"};
  return {200, "ok"};
}

}  // namespace kl::runtime
