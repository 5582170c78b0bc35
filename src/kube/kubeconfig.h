// Kubeconfig files as kubectl reads them: the explicit file, else the KUBECONFIG list merged (the
// first file to define a name or set current-context wins), else ~/.kube/config; then one context
// resolved into a RestConfig. Relative file paths resolve against the folder of the file that
// defined the stanza.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/rest_config.h"

namespace kl::kube {

struct KubeconfigCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure = false;
  std::string certificate_authority;   // absolute path
  std::optional<std::string> ca_data;  // decoded PEM
  std::string proxy_url;
};

struct KubeconfigUser {
  std::string client_certificate;  // absolute path
  std::optional<std::string> client_certificate_data;
  std::string client_key;  // absolute path
  std::optional<std::string> client_key_data;
  std::string token;
  std::string token_file;  // absolute path
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  bool auth_provider = false;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string ns;
};

struct Kubeconfig {
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
  std::string current_context;
  std::vector<std::string> files;  // files that were read, in order

  [[nodiscard]] bool Empty() const { return clusters.empty() && users.empty() && contexts.empty(); }
};

struct LoadingRules {
  std::string explicit_path;            // when set, only this file is read and it must exist
  std::vector<std::string> precedence;  // merged in order; missing files are skipped

  // KUBECONFIG split at ':' (duplicates dropped), or $HOME/.kube/config when KUBECONFIG is empty.
  static LoadingRules Default();
};

struct ConfigOverrides {
  std::string context;  // replaces current-context
  std::string ns;       // replaces the context's namespace
};

// Reads and parses one file ("error loading config file \"<path>\": <why>" on failure).
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);
// Parses kubeconfig text; `dir` anchors relative paths, `name` names the source in errors.
Result<Kubeconfig> ParseKubeconfig(const std::string& text, const std::string& dir, const std::string& name);
// Loads and merges the files of the rules.
Result<Kubeconfig> LoadKubeconfig(const LoadingRules& rules);
// Resolves a context into a connection; errors start with "invalid configuration: " when the
// kubeconfig itself is unusable.
Result<RestConfig> ResolveRestConfig(const Kubeconfig& config, const ConfigOverrides& overrides = {});
// The namespace: override, else the context's, else "default".
std::string ResolveNamespace(const Kubeconfig& config, const ConfigOverrides& overrides = {});

// The text of the error for a kubeconfig that defines nothing.
inline constexpr const char* kEmptyConfigMessage =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable";
bool IsEmptyConfigError(const Error& e);

}  // namespace kl::kube
