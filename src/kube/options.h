// Options of API calls, as query parameters and DeleteOptions bodies carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kl::kube {

struct ListOptions {
  std::string label_selector;  // "a=b,c in (x,y),d,!e"
  std::string field_selector;  // "metadata.name=x"
  std::string resource_version;
  std::string resource_version_match;  // NotOlderThan | Exact
  std::int64_t limit = 0;
  std::string continue_token;
  // Each item is cut down to apiVersion/kind/metadata as soon as it is decoded.
  bool metadata_only = false;
};

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::int64_t timeout_seconds = 0;  // 0: the server's choice
  bool allow_watch_bookmarks = false;
  bool metadata_only = false;
};

struct WriteOptions {
  std::string field_manager;
  bool dry_run = false;
};

struct DeleteOptions {
  std::string propagation_policy;  // Foreground | Background | Orphan; empty: the server's default
  std::optional<std::int64_t> grace_period_seconds;
  std::string precondition_uid;
  std::string precondition_resource_version;
  bool dry_run = false;

  [[nodiscard]] bool Empty() const {
    return propagation_policy.empty() && !grace_period_seconds && precondition_uid.empty() &&
           precondition_resource_version.empty() && !dry_run;
  }
};

enum class PatchType { kMerge, kJson, kStrategicMerge };
const char* ContentType(PatchType type);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams ToQuery(const ListOptions& o);
QueryParams ToQuery(const WatchOptions& o);
QueryParams ToQuery(const WriteOptions& o);
// The JSON DeleteOptions body ("" when every field is default).
std::string DeleteBody(const DeleteOptions& o);

}  // namespace kl::kube
