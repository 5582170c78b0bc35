/*
 * Reads kubeconfig YAML into Kubeconfig values, merges several of them and turns one context into
 * a RestConfig. LoadKubeconfig picks the files from the LoadingRules and sends each through
 * LoadKubeconfigFile, ParseKubeconfig and ParseRoot, where relative paths are made absolute
 * against that file's folder. Parsing does not check that a context's cluster and user exist, nor
 * does it open certificate or key files. That is left to ResolveRestConfig, which looks at the
 * chosen context alone, so a broken entry elsewhere in the merged config does not stop it.
 */
#include "kube/kubeconfig.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/gofmt.h"
#include "kube/base64.h"
#include "kube/sys_error.h"

namespace kl::kube {
namespace {

// Folder part of a path, made absolute through the working directory first. From /work, "config"
// becomes /work/config and gives /work; "/config" has its last slash at 0 and gives "/".
std::string DirOf(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + path;
  }
  auto slash = abs.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : abs.substr(0, slash);
}

// An empty path stays empty, because callers read empty as "not set"; joining it would yield the
// folder itself. With dir /etc/k, "ca.crt" becomes /etc/k/ca.crt and "~/ca.crt" goes under HOME. A
// name such as "~bob/ca.crt" is not expanded and counts as relative to dir.
std::string Resolve(const std::string& dir, const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  if (p[0] == '~' && (p.size() == 1 || p[1] == '/')) {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + p.substr(1);
  }
  return dir + "/" + p;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + ErrnoText(errno));
  return ss.str();
}

// A missing key and a value that is a list, a mapping or null all read as "", so callers cannot
// tell them apart. The node is const, which keeps the lookup from adding the key to the tree.
std::string Str(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || !v.IsScalar()) return "";
  return v.as<std::string>();
}

bool Bool(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || !v.IsScalar()) return false;
  auto s = v.as<std::string>();
  // Compares the scalar's text, so just these three spellings count; "yes" or "on" reads as false.
  return s == "true" || s == "True" || s == "TRUE";
}

// Has three outcomes: an error for bad base64, an empty optional when the key is absent or blank,
// and otherwise the decoded bytes. Treating blank as absent lets the matching file path be used
// instead. The error names the key and the entry but does not repeat the data.
Result<std::optional<std::string>> Data(const YAML::Node& n, const char* key, const std::string& name) {
  auto v = n[key];
  if (!v || !v.IsScalar() || v.as<std::string>().empty()) return std::optional<std::string>{};
  auto decoded = Base64Decode(v.as<std::string>());
  if (!decoded) return Fail(std::string(key) + " of " + gofmt::Quote(name) + " is not valid base64");
  return decoded;
}

// Visits the {name, <field>} entries of one top-level list, refusing duplicate names.
template <class F>
Result<void> ForEachNamed(const YAML::Node& root, const char* list, const char* field, F&& f) {
  auto items = root[list];
  // A list that is absent or null counts as empty, so a config may leave out whole sections.
  if (!items || items.IsNull()) return {};
  if (!items.IsSequence()) return Fail(std::string(list) + " must be a list");
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!item.IsMap()) return Fail(std::string(list) + " entries must be mappings");
    std::string name = Str(item, "name");
    // An entry without a name gets the name "", so two unnamed entries in one list clash here as
    // well. Because of this check, the emplace calls in ParseRoot cannot silently drop an entry.
    if (!seen.insert(name).second) return Fail("duplicate name " + gofmt::Quote(name) + " in list");
    const YAML::Node found = item[field];
    // A missing or null body becomes an empty mapping, so f can look up keys without checking the
    // node's type first.
    YAML::Node body = (found && !found.IsNull()) ? found : YAML::Node(YAML::NodeType::Map);
    if (!body.IsMap())
      return Fail(std::string(list) + " entry " + gofmt::Quote(name) + ": " + field + " must be a mapping");
    KL_TRY(f(name, body));
  }
  return {};
}

// Fills a Kubeconfig from one document. yaml-cpp may throw while values are converted, for example
// on an exec argument that is a mapping, so callers have to catch YAML::Exception, as
// ParseKubeconfig does.
Result<Kubeconfig> ParseRoot(const YAML::Node& root, const std::string& dir) {
  Kubeconfig cfg;
  if (!root || root.IsNull()) return cfg;  // an empty file is an empty config
  if (!root.IsMap()) return Fail("not a kubeconfig: the document is not a mapping");
  cfg.current_context = Str(root, "current-context");
  KL_TRY(ForEachNamed(root, "clusters", "cluster", [&](const std::string& name, const YAML::Node& n) -> Result<void> {
    KubeconfigCluster c;
    c.server = Str(n, "server");
    c.tls_server_name = Str(n, "tls-server-name");
    c.insecure = Bool(n, "insecure-skip-tls-verify");
    c.certificate_authority = Resolve(dir, Str(n, "certificate-authority"));
    auto data = Data(n, "certificate-authority-data", name);
    if (!data) return Fail(data.error());
    c.ca_data = *data;
    c.proxy_url = Str(n, "proxy-url");
    cfg.clusters.emplace(name, std::move(c));
    return {};
  }));
  KL_TRY(ForEachNamed(root, "users", "user", [&](const std::string& name, const YAML::Node& n) -> Result<void> {
    KubeconfigUser u;
    u.client_certificate = Resolve(dir, Str(n, "client-certificate"));
    u.client_key = Resolve(dir, Str(n, "client-key"));
    auto cd = Data(n, "client-certificate-data", name);
    if (!cd) return Fail(cd.error());
    u.client_certificate_data = *cd;
    auto kd = Data(n, "client-key-data", name);
    if (!kd) return Fail(kd.error());
    u.client_key_data = *kd;
    u.token = Str(n, "token");
    u.token_file = Resolve(dir, Str(n, "tokenFile"));
    u.username = Str(n, "username");
    u.password = Str(n, "password");
    // Only the presence of an auth-provider is recorded; ResolveRestConfig uses it to refuse the
    // user.
    u.auth_provider = static_cast<bool>(n["auth-provider"]) && !n["auth-provider"].IsNull();
    if (auto e = n["exec"]; e && e.IsMap()) {
      ExecConfig x;
      x.command = Str(e, "command");
      // A command containing a slash is a path and is anchored like the other paths: with dir
      // /home/u/.kube, "bin/login" becomes /home/u/.kube/bin/login. A bare "login" is left as it
      // is, since prefixing the folder would turn a plain command name into a file path.
      if (x.command.find('/') != std::string::npos) x.command = Resolve(dir, x.command);
      if (auto args = e["args"]; args && args.IsSequence()) {
        for (const auto& a : args) x.args.push_back(a.as<std::string>());
      }
      if (auto env = e["env"]; env && env.IsSequence()) {
        for (const auto& kv : env) x.env.emplace_back(Str(kv, "name"), Str(kv, "value"));
      }
      x.api_version = Str(e, "apiVersion");
      x.install_hint = Str(e, "installHint");
      x.provide_cluster_info = Bool(e, "provideClusterInfo");
      x.interactive_mode = Str(e, "interactiveMode");
      u.exec = std::move(x);
    }
    cfg.users.emplace(name, std::move(u));
    return {};
  }));
  KL_TRY(ForEachNamed(root, "contexts", "context", [&](const std::string& name, const YAML::Node& n) -> Result<void> {
    cfg.contexts.emplace(name, KubeconfigContext{Str(n, "cluster"), Str(n, "user"), Str(n, "namespace")});
    return {};
  }));
  return cfg;
}

// Parses the key just to learn whether OpenSSL accepts it, then frees it; the caller goes on using
// the PEM text. The BIO reads straight from pem's buffer without copying, so pem must outlive it.
Result<void> CheckPrivateKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // Freed before the result is tested so that both outcomes release it.
  BIO_free(bio);
  if (key == nullptr) return Fail("tls: failed to find any PEM data in key input");
  EVP_PKEY_free(key);
  return {};
}

}  // namespace

LoadingRules LoadingRules::Default() {
  LoadingRules rules;
  const char* env = std::getenv("KUBECONFIG");
  if (env != nullptr && *env != '\0') {
    std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      auto colon = list.find(':', start);
      std::string p = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // Empty pieces and repeats are skipped while the first position is kept: "a:b::a" gives a,
      // b. A value of just ":" leaves the list empty and does not fall back to the home folder.
      if (!p.empty() && std::find(rules.precedence.begin(), rules.precedence.end(), p) == rules.precedence.end()) {
        rules.precedence.push_back(p);
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    const char* home = std::getenv("HOME");
    rules.precedence.push_back(std::string(home != nullptr ? home : "") + "/.kube/config");
  }
  return rules;
}

Result<Kubeconfig> ParseKubeconfig(const std::string& text, const std::string& dir, const std::string& name) {
  YAML::Node root;
  try {
    // Loading and walking the tree can each throw, so each has its own handler; both produce the
    // same message prefix.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail("error loading config file " + gofmt::Quote(name) + ": " + e.what());
  }
  try {
    auto cfg = ParseRoot(root, dir);
    if (!cfg) return Fail(cfg.error().Wrap("error loading config file " + gofmt::Quote(name)));
    return cfg;
  } catch (const YAML::Exception& e) {
    return Fail("error loading config file " + gofmt::Quote(name) + ": " + e.what());
  }
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error().Wrap("error loading config file " + gofmt::Quote(path)));
  // DirOf supplies the anchor for relative paths, while the path as given is what error messages
  // show.
  auto cfg = ParseKubeconfig(*text, DirOf(path), path);
  if (cfg) cfg->files.push_back(path);
  return cfg;
}

Result<Kubeconfig> LoadKubeconfig(const LoadingRules& rules) {
  std::vector<std::string> files;
  if (!rules.explicit_path.empty()) {
    struct stat st {};
    // An explicit path must exist, so a failed stat is an error here; for the precedence list
    // below, a failed stat just skips the entry.
    if (stat(rules.explicit_path.c_str(), &st) != 0) {
      return Fail("stat " + rules.explicit_path + ": " + ErrnoText(errno));
    }
    files.push_back(rules.explicit_path);
  } else {
    for (const auto& p : rules.precedence) {
      struct stat st {};
      if (stat(p.c_str(), &st) == 0) files.push_back(p);
    }
  }
  // With no files at all, the result is an empty config and not an error; ResolveRestConfig
  // reports that case later.
  Kubeconfig merged;
  for (const auto& f : files) {
    auto one = LoadKubeconfigFile(f);
    // A file that exists but cannot be read or parsed ends the whole load, even if other files are
    // good.
    if (!one) return Fail(one.error());
    // The first file to define a name keeps it, whole.
    merged.clusters.merge(one->clusters);
    merged.users.merge(one->users);
    merged.contexts.merge(one->contexts);
    if (merged.current_context.empty()) merged.current_context = one->current_context;
    merged.files.push_back(f);
  }
  return merged;
}

// Does not fail: a context name that is unknown or empty simply leads to "default".
std::string ResolveNamespace(const Kubeconfig& config, const ConfigOverrides& overrides) {
  if (!overrides.ns.empty()) return overrides.ns;
  std::string name = overrides.context.empty() ? config.current_context : overrides.context;
  auto it = config.contexts.find(name);
  if (it != config.contexts.end() && !it->second.ns.empty()) return it->second.ns;
  return "default";
}

bool IsEmptyConfigError(const Error& e) { return IsKind(e, ErrorKind::kEmptyConfig); }

Result<RestConfig> ResolveRestConfig(const Kubeconfig& config, const ConfigOverrides& overrides) {
  const std::string invalid = "invalid configuration: ";
  std::string context_name = overrides.context.empty() ? config.current_context : overrides.context;
  // This kind is what IsEmptyConfigError recognises. It is kept for a config with no entries and
  // no requested context; asking for a context by name in an empty config gives the "context was
  // not found" error instead.
  if (config.Empty() && overrides.context.empty()) return Fail(Error::OfKind(ErrorKind::kEmptyConfig, kEmptyConfigMessage));
  // Reached when entries exist but neither the override nor current-context names a context.
  if (context_name.empty()) return Fail(invalid + "cluster has no server defined");
  auto ctx = config.contexts.find(context_name);
  if (ctx == config.contexts.end()) {
    return Fail(invalid + "context was not found for specified context: " + context_name);
  }
  auto cl = config.clusters.find(ctx->second.cluster);
  if (cl == config.clusters.end() || cl->second.server.empty()) {
    return Fail(invalid + "no server found for cluster " + gofmt::Quote(ctx->second.cluster));
  }
  const KubeconfigCluster& cluster = cl->second;
  // Stays default-constructed when the context names no user, so the checks below see empty fields
  // and the connection carries no credentials. A user that is named but not defined is an error.
  KubeconfigUser user;
  if (!ctx->second.user.empty()) {
    auto u = config.users.find(ctx->second.user);
    if (u == config.users.end()) {
      return Fail(invalid + "user " + gofmt::Quote(ctx->second.user) + " was not found for context " +
                  gofmt::Quote(context_name));
    }
    user = u->second;
  }
  const std::string& user_name = ctx->second.user;

  // Validation, in the order kubectl reports it.
  if (cluster.insecure && !cluster.certificate_authority.empty()) {
    return Fail(invalid + "specifying a root certificates file with the insecure flag is not allowed");
  }
  // Giving both forms is refused here, whatever the message says about overriding. The same holds
  // for the client certificate and key below, so the later choice between data and file never has
  // to rank them.
  if (cluster.ca_data && !cluster.certificate_authority.empty()) {
    return Fail(invalid + "certificate-authority-data and certificate-authority are both specified for " +
                ctx->second.cluster + ". certificate-authority-data will override.");
  }
  if (user.client_certificate_data && !user.client_certificate.empty()) {
    return Fail(invalid + "client-cert-data and client-cert are both specified for " + user_name +
                ". client-cert-data will override.");
  }
  if (user.client_key_data && !user.client_key.empty()) {
    return Fail(invalid + "client-key-data and client-key are both specified for " + user_name +
                "; client-key-data will override");
  }
  // A token and a tokenFile count as one method, as do a username and a password. A user with a
  // token and a username therefore fails, while client certificates are not counted and may
  // accompany either method.
  std::vector<std::string> methods;
  if (!user.token.empty() || !user.token_file.empty()) methods.emplace_back("token");
  if (!user.username.empty() || !user.password.empty()) methods.emplace_back("basicAuth");
  if (methods.size() > 1) {
    return Fail(invalid + "more than one authentication method found for " + user_name + "; found " +
                gofmt::List(methods) + ", only one is allowed");
  }
  if (user.exec && user.auth_provider) {
    return Fail(invalid + "user " + user_name + " cannot have both an auth-provider and an exec plugin");
  }
  if (user.auth_provider) return Fail(invalid + "auth-provider plugins are not supported (user " + user_name + ")");
  if (user.exec) {
    const auto& x = *user.exec;
    if (x.command.empty())
      return Fail(invalid + "command must be specified for " + user_name + " to use exec authentication plugin");
    if (x.api_version != "client.authentication.k8s.io/v1" && x.api_version != "client.authentication.k8s.io/v1beta1") {
      return Fail(invalid + "exec plugin apiVersion " + gofmt::Quote(x.api_version) + " is not supported for " +
                  user_name);
    }
    // Only v1 demands interactiveMode; v1beta1 may leave it empty.
    if (x.api_version == "client.authentication.k8s.io/v1" && x.interactive_mode.empty()) {
      return Fail(invalid + "interactiveMode must be specified for " + user_name +
                  " to use exec authentication plugin");
    }
  }

  // From here on files are read, after the checks that need only the config, so a contradictory
  // config is reported before a missing file.
  RestConfig rc;
  rc.host = cluster.server;
  rc.tls_server_name = cluster.tls_server_name;
  rc.insecure = cluster.insecure;
  rc.proxy_url = cluster.proxy_url;
  rc.context_namespace = ctx->second.ns;
  // Inline data is already decoded; a path is read now, so RestConfig holds the PEM text in both
  // cases.
  if (cluster.ca_data) {
    rc.ca_pem = *cluster.ca_data;
  } else if (!cluster.certificate_authority.empty()) {
    auto ca = ReadFile(cluster.certificate_authority);
    if (!ca) {
      return Fail(invalid + "unable to read certificate-authority " + cluster.certificate_authority + " for " +
                  ctx->second.cluster + " due to " + ca.error().Message());
    }
    rc.ca_pem = *ca;
  }
  if (user.client_certificate_data) {
    rc.cert_pem = *user.client_certificate_data;
  } else if (!user.client_certificate.empty()) {
    auto c = ReadFile(user.client_certificate);
    if (!c) {
      return Fail(invalid + "unable to read client-cert " + user.client_certificate + " for " + user_name + " due to " +
                  c.error().Message());
    }
    rc.cert_pem = *c;
  }
  if (user.client_key_data) {
    rc.key_pem = *user.client_key_data;
  } else if (!user.client_key.empty()) {
    auto k = ReadFile(user.client_key);
    if (!k) {
      return Fail(invalid + "unable to read client-key " + user.client_key + " for " + user_name + " due to " +
                  k.error().Message());
    }
    rc.key_pem = *k;
  }
  if (!rc.key_pem.empty()) {
    // Runs before the pairing check, so an unusable key is reported even when the certificate is
    // missing too.
    auto ok = CheckPrivateKey(rc.key_pem);
    if (!ok) {
      std::string where = user.client_key_data ? "client-key-data" : "client-key " + user.client_key;
      return Fail(ok.error().Wrap("unable to load " + where + " for " + user_name));
    }
  }
  // True when exactly one of the two is empty. Having neither is fine, and so is having both.
  if (rc.cert_pem.empty() != rc.key_pem.empty()) {
    return Fail(invalid + "client certificate and key must both be given for " + user_name);
  }
  rc.bearer_token = user.token;
  rc.bearer_token_file = user.token_file;
  if (rc.bearer_token.empty() && !rc.bearer_token_file.empty()) {
    // Checks that the file can be read and drops its contents; the config keeps the path. With an
    // inline token present, the file is not opened here.
    auto t = ReadFile(rc.bearer_token_file);
    if (!t) return Fail(t.error().Wrap("unable to read tokenFile for " + user_name));
  }
  rc.username = user.username;
  rc.password = user.password;
  rc.exec = user.exec;
  return rc;
}

}  // namespace kl::kube
