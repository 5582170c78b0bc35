/*
 * Reads the user's JSON settings file and separately resolves cluster connection settings.
 * LoadConfig decodes one JSON value and wraps it in a KessaroConfig, whose getters look their key
 * up again on each call and treat a value that is not a string as absent. Config does not consult
 * that object: it works from its arguments, leaves the kubeconfig search to LoadDeferred, and then
 * lays the rate limits and the user agent over the result.
 */
#include "kube/engine_client/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/buildinfo.h"
#include "base/filepath.h"
#include "kube/engine_client/json_decoder.h"
#include "kube/get_config.h"
#include "kube/sys_error.h"

namespace kl::kube::engine {
namespace {

// The engine library's build texts; empty in the shipped build.
constexpr const char* kEngineVersion = "";
constexpr const char* kEngineGitSha = "";
constexpr const char* kEngineGitTreeState = "";

// A missing key and a value of another type both give "", so callers cannot tell the two apart.
std::string StringValue(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// The JSON value sits behind a pointer because the header only forward-declares its type, so the
// special members are defined here, where the type is complete. Every constructor allocates, which
// lets the getters dereference values_ without a check.
KessaroConfig::KessaroConfig() : values_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
KessaroConfig::KessaroConfig(const nlohmann::json& values) : values_(std::make_unique<nlohmann::json>(values)) {}
KessaroConfig::KessaroConfig(const KessaroConfig& other) : values_(std::make_unique<nlohmann::json>(*other.values_)) {}
KessaroConfig& KessaroConfig::operator=(const KessaroConfig& other) {
  if (this != &other) values_ = std::make_unique<nlohmann::json>(*other.values_);
  return *this;
}
KessaroConfig::~KessaroConfig() = default;

std::string KessaroConfig::Namespace() const { return StringValue(*values_, "namespace"); }

// Splits on commas without trimming and keeps empty pieces: "a,,b" gives "a", "" and "b". An
// absent key gives an empty list, while an empty string gives a list with one empty piece.
std::vector<std::string> KessaroConfig::Features() const {
  std::vector<std::string> out;
  auto it = values_->find("features");
  if (it == values_->end() || !it->is_string()) return out;
  std::string s = it->get<std::string>();
  size_t start = 0;
  for (;;) {
    auto comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Colour stays on unless the string is exactly one of these six spellings; "no" or "off" leaves it
// on.
bool KessaroConfig::Colorized() const {
  auto it = values_->find("colorized");
  if (it == values_->end() || !it->is_string()) return true;
  const std::string& s = it->get_ref<const std::string&>();
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return true;
}

std::string KessaroConfig::CACertFile() const { return StringValue(*values_, "cacert"); }

std::string ConfigFileName() {
  const char* home = std::getenv("HOME");
  return filepath::Join({home == nullptr ? "" : home, ".config", "kessaro", "config.json"});
}

Result<KessaroConfig> LoadConfig() {
  std::string path = ConfigFileName();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return KessaroConfig();
    return Fail("stat " + path + ": " + ErrnoText(errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  // One JSON value is decoded, reading no further than it goes.
  auto decoded = DecodeJsonValue([fd, &path](char* buffer, std::size_t size) -> Result<std::size_t> {
    // A read interrupted by a signal is repeated. A count of 0 is passed on, since the decoder
    // takes it as the end of the input.
    while (true) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail("read " + path + ": " + ErrnoText(errno));
    }
  });
  ::close(fd);
  // The descriptor is closed before the result is examined, so neither outcome leaves it open.
  if (!decoded) return Fail(decoded.error());
  const nlohmann::json& j = *decoded;
  if (!j.is_object()) {
    // Null also falls through to "number" here, but the next line returns an empty configuration
    // before the text is used.
    std::string type = j.is_array() ? "array" : j.is_string() ? "string" : j.is_boolean() ? "bool" : "number";
    if (j.is_null()) return KessaroConfig();
    return Fail("json: cannot unmarshal " + type + " into Go value of type map[string]interface {}");
  }
  return KessaroConfig(j);
}

std::string BuildUserAgent(const std::string& base_name, const std::string& version, const std::string& os,
                           const std::string& arch, const std::string& git_sha, const std::string& git_tree_state) {
  // A tree state other than "clean" is appended to the commit: "abc" with "dirty" gives
  // "abc-dirty".
  std::string commit = git_tree_state == "clean" ? git_sha : git_sha + "-" + git_tree_state;
  return base_name + "/" + version + " (" + os + "/" + arch + ") " + commit;
}

Result<RestConfig> Config(const std::string& kubeconfig, const std::string& context, const std::string& base_name,
                          int burst, float qps) {
  auto rc = LoadDeferred(kubeconfig, context);
  if (!rc) {
    return Fail(rc.error().Wrap(
        "error finding Kubernetes API server config in --kubeconfig, $KUBECONFIG, or in-cluster configuration"));
  }
  // Zero or a negative value means "not set" and keeps what LoadDeferred resolved.
  if (qps > 0) rc->qps = qps;
  if (burst > 0) rc->burst = burst;
  rc->user_agent =
      BuildUserAgent(base_name, kEngineVersion, buildinfo::kOS, buildinfo::kArch, kEngineGitSha, kEngineGitTreeState);
  return rc;
}

}  // namespace kl::kube::engine
