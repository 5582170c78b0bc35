// The backup engine's client configuration: the user's configuration file
// ($HOME/.config/kessaro/config.json) and the resolution of connection settings into a RestConfig.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/rest_config.h"

namespace kl::kube::engine {

// The decoded configuration file: any JSON object. Only string values of the known keys are read.
class KessaroConfig {
 public:
  KessaroConfig();
  explicit KessaroConfig(const nlohmann::json& values);
  KessaroConfig(const KessaroConfig& other);
  KessaroConfig& operator=(const KessaroConfig& other);
  ~KessaroConfig();

  [[nodiscard]] std::string Namespace() const;
  [[nodiscard]] std::vector<std::string> Features() const;
  [[nodiscard]] bool Colorized() const;
  [[nodiscard]] std::string CACertFile() const;
  [[nodiscard]] const nlohmann::json& values() const { return *values_; }

 private:
  std::unique_ptr<nlohmann::json> values_;
};

// HOME, ".config", "kessaro" and "config.json" joined as Go's filepath.Join does
// (".config/kessaro/config.json" when HOME is empty, "/.config/kessaro/config.json" when it is "/").
std::string ConfigFileName();
// An absent file is an empty configuration; other failures keep their message unchanged. The
// file is decoded as Go's json.Decoder does (its error texts; invalid UTF-8 read as U+FFFD).
Result<KessaroConfig> LoadConfig();

// Resolves connection settings: the kubeconfig search (explicit path, KUBECONFIG, ~/.kube/config)
// with `context` as the current-context override and the in-cluster fallback; QPS and burst set
// when positive; the user agent from `base_name`.
Result<RestConfig> Config(const std::string& kubeconfig, const std::string& context, const std::string& base_name,
                          int burst, float qps);

// "<base>/<version> (<os>/<arch>) <commit>"; the build texts are empty in the shipped build.
std::string BuildUserAgent(const std::string& base_name, const std::string& version, const std::string& os,
                           const std::string& arch, const std::string& git_sha, const std::string& git_tree_state);

}  // namespace kl::kube::engine
