// Health and readiness checks as served on /healthz and /readyz: the aggregate answers "ok" (200),
// or one line per check and "healthz check failed" (500); ?verbose lists every check; ?exclude=<name>
// skips one; /healthz/<name> runs a single check.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace kl::runtime {

using HealthCheck = std::function<Result<void>()>;

class HealthChecks {
 public:
  void Add(const std::string& name, HealthCheck check);
  struct Answer {
    int status;
    std::string body;
  };
  // `sub_path` is what follows the endpoint ("" or "/<name>").
  [[nodiscard]] Answer Serve(const std::string& sub_path, bool verbose, const std::vector<std::string>& exclude) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HealthCheck> checks_;
};

}  // namespace kl::runtime
