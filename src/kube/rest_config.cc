/*
 * Renders a connection config as one line of text with its secrets masked, and builds the fallback
 * user agent from build constants.
 */
#include "kube/rest_config.h"

#include "base/buildinfo.h"
#include "net/url.h"

namespace kl::kube {

std::string RestConfig::DebugString() const {
  // The host goes through RedactUrl because a URL can itself embed credentials. Later parts are
  // appended only when set, so a default config prints little more than "host=".
  std::string out = "host=" + net::RedactUrl(host);
  if (insecure) out += " insecure=true";
  if (!tls_server_name.empty()) out += " tls-server-name=" + tls_server_name;
  if (!ca_pem.empty()) out += " ca=<set>";
  if (!cert_pem.empty()) out += " client-certificate=<set>";
  if (!key_pem.empty()) out += " client-key=<masked>";
  if (!bearer_token.empty()) out += " token=<masked>";
  if (!bearer_token_file.empty()) out += " token-file=" + bearer_token_file;
  if (!username.empty()) out += " username=" + username + " password=<masked>";
  if (exec) out += " exec=" + exec->command;
  return out;
}

std::string DefaultUserAgent() {
  // A kGitSHA shorter than seven characters is used whole.
  return std::string("kessaro-lumora/") + kl::buildinfo::kVersion + " (" + kl::buildinfo::kOS + "/" +
         kl::buildinfo::kArch + ") kubernetes/" + std::string(kl::buildinfo::kGitSHA).substr(0, 7);
}

}  // namespace kl::kube
