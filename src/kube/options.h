// Options of API calls, as query parameters and DeleteOptions bodies carry them. Every layer (the
// client, the runtime, the installer's dynamic access) uses these same records.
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
  // Asks the server for a PartialObjectMetadataList (kAcceptPartialObjectMetadataList): each item is
  // {"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{…}}. Items of a server
  // that answers whole objects instead are reduced to that form.
  bool metadata_only = false;
};

struct WatchOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::int64_t timeout_seconds = 0;  // 0: the server's choice
  bool allow_watch_bookmarks = false;
  // Asks for events carrying PartialObjectMetadata objects (kAcceptPartialObjectMetadata), reduced to
  // that form when the server sends whole objects.
  bool metadata_only = false;
};

// Accept headers of metadata-only reads: the meta.k8s.io conversion a real API server offers, then
// plain JSON for a server that does not offer it.
inline constexpr const char* kAcceptPartialObjectMetadataList =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json";
inline constexpr const char* kAcceptPartialObjectMetadata =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1,application/json";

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

// kApply is server-side apply (a YAML or JSON document of the fields the caller owns).
enum class PatchType { kMerge, kJson, kStrategicMerge, kApply };
// The Content-Type header of a PATCH request of that type.
const char* ContentType(PatchType type);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams ToQuery(const ListOptions& o);
QueryParams ToQuery(const WatchOptions& o);
QueryParams ToQuery(const WriteOptions& o);
// The JSON DeleteOptions body ("" when every field is default).
std::string DeleteBody(const DeleteOptions& o);

}  // namespace kl::kube
