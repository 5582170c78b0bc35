// Credential sources that change while a client lives: a token file (re-read so rotated service
// account tokens are used) and exec credential plugins (client.authentication.k8s.io).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "kube/rest_config.h"

namespace kl::kube {

// A bearer token read from a file, cached for a minute less a 10 s leeway; Invalidate() (after a
// 401) forces the next call to read the file again. A failed re-read keeps the last good token.
class TokenFileSource {
 public:
  explicit TokenFileSource(std::string path, std::shared_ptr<Clock> clock = DefaultClock());
  Result<std::string> Token();
  void Invalidate();

 private:
  std::string path_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::string token_;
  std::optional<Clock::TimePoint> expires_;
};

struct ExecCredential {
  std::string token;
  std::string cert_pem;
  std::string key_pem;
  // Unix seconds; absent: valid until the server refuses it.
  std::optional<std::int64_t> expiration;
};

// Runs an exec credential plugin and caches its answer until it expires. One provider exists per
// (plugin configuration, cluster) in the process; only one run of a plugin happens at a time.
class ExecCredentialProvider {
 public:
  static std::shared_ptr<ExecCredentialProvider> For(const ExecConfig& exec, const RestConfig& cluster);

  ExecCredentialProvider(ExecConfig exec, RestConfig cluster_info);
  Result<ExecCredential> Get();
  // Drops the cached credential if it is still `stale_token` (another request may have rotated it).
  void Invalidate(const std::string& stale_token);
  // How many times the plugin ran (for tests and diagnostics).
  [[nodiscard]] int runs() const;

 private:
  Result<ExecCredential> Run();

  ExecConfig exec_;
  RestConfig cluster_;
  mutable std::mutex mu_;
  std::optional<ExecCredential> cached_;
  int runs_ = 0;
};

// Parses an ExecCredential response; exposed for tests.
Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view want_api_version);

// Output past this bound stops the plugin (killed) and fails the credential.
inline constexpr std::size_t kMaxExecPluginOutputBytes = std::size_t{1024} * 1024;

}  // namespace kl::kube
