// The slice of a Kubernetes API client that the runtime needs: reads, writes and watches of generic
// JSON objects addressed by group/version/kind. The operator adapts its real client onto this; tests
// use fakes or the simulator.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "kube/scheme.h"

namespace kl::runtime {

using Json = nlohmann::json;
using kube::GroupVersionKind;

struct ListOptions {
  std::string namespace_name;  // empty: all namespaces (or a cluster-scoped kind)
  std::string resource_version;
  std::string label_selector;
  std::int64_t limit = 0;
  std::string continue_token;
  // Asks the server for metadata only (a PartialObjectMetadataList): items are
  // {"apiVersion":"meta.k8s.io/v1","kind":"PartialObjectMetadata","metadata":{…}}.
  bool metadata_only = false;
};

struct ObjectList {
  std::vector<Json> items;
  std::string resource_version;
  std::string continue_token;
};

struct WatchOptions {
  std::string namespace_name;
  std::string resource_version;
  std::string label_selector;
  int timeout_seconds = 0;
  bool allow_bookmarks = true;
  // Asks for events carrying PartialObjectMetadata objects (as ListOptions::metadata_only).
  bool metadata_only = false;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  Json* object;      // owned by the stream; the handler may move from it
};

enum class PatchType { kMerge, kStrategicMerge, kJson };

class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual Result<Json> Get(const GroupVersionKind& gvk, const std::string& namespace_name,
                           const std::string& name) = 0;
  virtual Result<ObjectList> List(const GroupVersionKind& gvk, const ListOptions& options) = 0;
  // The namespace comes from the object's metadata.
  virtual Result<Json> Create(const GroupVersionKind& gvk, const Json& object) = 0;
  virtual Result<Json> Update(const GroupVersionKind& gvk, const Json& object) = 0;
  virtual Result<Json> Patch(const GroupVersionKind& gvk, const std::string& namespace_name, const std::string& name,
                             PatchType type, const Json& patch) = 0;
  virtual Result<void> Delete(const GroupVersionKind& gvk, const std::string& namespace_name,
                              const std::string& name) = 0;
  // Streams events to `on_event` until the server ends the stream (success), `on_event` returns
  // false or `stop` is requested (success), or the stream fails (error; an HTTP error status is an
  // API error, so a 410 is seen by IsGone).
  virtual Result<void> Watch(const GroupVersionKind& gvk, const WatchOptions& options,
                             const std::function<bool(WatchEvent&)>& on_event, std::stop_token stop) = 0;
};

}  // namespace kl::runtime
