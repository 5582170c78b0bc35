/*
 * Builds a connection from what a pod's environment variables and service-account folder provide.
 * InClusterPossible only tests the preconditions, while InClusterConfig reads the files and takes
 * the namespace from InClusterNamespace. The folder path is the shared state, held in a static
 * behind a mutex.
 */
#include "kube/in_cluster.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/logger.h"
#include "kube/sys_error.h"

namespace kl::kube {
namespace {

std::mutex& DirMutex() {
  static std::mutex mu;
  return mu;
}
// Hold DirMutex for as long as the returned reference is used; ServiceAccountDir hands out a copy
// for that reason.
std::string& DirValue() {
  static std::string dir = kServiceAccountDir;
  return dir;
}

Result<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + ErrnoText(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string ServiceAccountDir() {
  std::lock_guard lock(DirMutex());
  return DirValue();
}

void SetServiceAccountDir(std::string dir) {
  std::lock_guard lock(DirMutex());
  DirValue() = std::move(dir);
}

bool InClusterPossible() {
  struct stat st {};
  return !Env("KUBERNETES_SERVICE_HOST").empty() && !Env("KUBERNETES_SERVICE_PORT").empty() &&
         stat((ServiceAccountDir() + "/token").c_str(), &st) == 0;
}

Result<RestConfig> InClusterConfig() {
  std::string host = Env("KUBERNETES_SERVICE_HOST");
  std::string port = Env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string dir = ServiceAccountDir();
  RestConfig rc;
  rc.host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto token = Read(dir + "/token");
  // The token text itself is dropped. Reading it here makes an unreadable file fail early, while
  // the config carries just the path.
  if (!token) return Fail(token.error());
  rc.bearer_token_file = dir + "/token";
  auto ca = Read(dir + "/ca.crt");
  // An unreadable CA is logged and not fatal; ca_pem is then left unset.
  if (ca) {
    rc.ca_pem = *ca;
  } else {
    log::ProcessLogger().WithName("kube").Error(ca.error(), "Expected to load root CA config, but got err");
  }
  rc.context_namespace = InClusterNamespace();
  return rc;
}

std::string InClusterNamespace() {
  std::string ns = Env("POD_NAMESPACE");
  if (!ns.empty()) return ns;
  auto f = Read(ServiceAccountDir() + "/namespace");
  if (f) {
    std::string s = *f;
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    // A file holding nothing but whitespace falls through to "default".
    if (b != std::string::npos) return s.substr(b, e - b + 1);
  }
  return "default";
}

}  // namespace kl::kube
